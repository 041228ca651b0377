#!/usr/bin/env bash
# Every static check, each reported on its own; fails when any of them fails.
# Usage: tools/lint.sh VENV BUILD_DIR (the venv has the package and the lint tools installed;
# BUILD_DIR holds the compile database of that venv's build).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

venv=$1
build_dir=$2
bin=$venv/bin
source tools/module_name.sh
python_paths=(src tests examples bench tools)
mapfile -t cxx_sources < <(find src -name '*.cpp' -o -name '*.hpp' | sort)
mapfile -t cxx_units < <(find src -name '*.cpp' | sort)
mapfile -t shell_scripts < <(find tools .ci -name '*.sh' -o -path .ci/run | sort)

# Lint runs for several versions at once; each keeps its own type-checker cache.
MYPY_CACHE_DIR=build/mypy-cache-$(basename "$venv")
export MYPY_CACHE_DIR

failed=()
check() {
    local name=$1
    shift
    echo "== $name"
    if ! "$@"; then
        failed+=("$name")
    fi
}

werror_build() {
    # A build of its own, so that the venv's build tree keeps its flags.
    local wheel_dir
    wheel_dir=$(mktemp -d)
    QUORIN_WERROR=ON "$bin/python" -m pip --disable-pip-version-check wheel --no-deps -q \
        --config-settings=build-dir="build/werror-$(basename "$venv")" -w "$wheel_dir" .
    local status=$?
    rm -rf "$wheel_dir"
    return $status
}

stubtest() {
    # The callable is an instance of the extension's own function type, not a Python function,
    # so stubtest reports "is not a function"; a stub can only declare it with `def`, which is
    # what type checkers need. The allowlist entry hides every finding on the name, so stubtest
    # also runs without it below: the signature stays compared.
    "$bin/python" -m mypy.stubtest --allowlist <(printf '%s\n' "${module//./\\.}\\.build_validator_node") \
        "$module" || return 1
    local others
    others=$("$bin/python" -m mypy.stubtest --concise "$module" |
        grep -vx "$module.build_validator_node is not a function")
    if [[ -n $others ]]; then
        echo "$others"
        return 1
    fi
}

check "ruff check" "$bin/ruff" check --no-cache --output-format concise "${python_paths[@]}"
check "ruff format" "$bin/ruff" format --no-cache --check --output-format concise "${python_paths[@]}"
check "clang-format" "$bin/clang-format" --dry-run -Werror "${cxx_sources[@]}"
# One process per source file: they are independent, and each takes a while.
tidy() {
    printf '%s\0' "${cxx_units[@]}" | xargs -0 -P "$(nproc)" -n 1 "$bin/clang-tidy" --quiet -p "$build_dir"
}
check "clang-tidy" tidy
check "build with -Werror" werror_build
check "mypy --strict examples" "$bin/mypy" --strict examples/
# The programs that tests run in fresh interpreters handle odd objects on purpose: every body is
# checked and every ignore must still be needed, but annotations are not demanded.
children_mypy_flags=(--check-untyped-defs --strict-equality --warn-unused-ignores --warn-redundant-casts)
check "mypy tests/children" "$bin/mypy" "${children_mypy_flags[@]}" tests/children/
check "stubtest" stubtest
# Each script with what it sources, found beside it. Its wheel needs 3.11 or later, and what it
# checks is the same with every version: the others run it.
if [[ -x $bin/shellcheck ]]; then
    check "shellcheck" "$bin/shellcheck" -x --source-path=SCRIPTDIR "${shell_scripts[@]}"
else
    echo "== shellcheck: not with this version (its wheel needs 3.11); the other versions run it"
fi
check "README benchmark table" "$bin/python" bench/summary.py --check
check "CI times" "$bin/python" tools/ci_times.py --check
# The mutation tools read TOML with the standard library's reader, which 3.11 brought.
if "$bin/python" -c 'import tomllib' 2>/dev/null; then
    check "mutation figures" "$bin/python" tools/mutant_sweep.py --doc check
else
    echo "== mutation figures: not with this version (no tomllib); the other versions check them"
fi
check "package page" "$bin/python" tools/check_package_page.py

if ((${#failed[@]})); then
    printf 'lint failed: %s\n' "${failed[@]}"
    exit 1
fi
echo "lint passed"
