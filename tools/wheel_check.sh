#!/usr/bin/env bash
# Checks what `make dist` wrote into dist/: what each file holds, then each wheel installed into
# a fresh virtual environment of its own CPython and the sdist installed (built from source)
# into another, each running the demo away from the source tree; the sdist's own README test
# then runs the README's examples from the unpacked sdist. A wheel whose CPython is not on this
# machine has only its contents checked here.
# Usage: tools/wheel_check.sh [--wheels-only] TOOLS_VENV PYTHON...
#   --wheels-only  the sdist's contents are checked, but it is not built
#   TOOLS_VENV     a venv of Python 3.11 or later, or one with tomli
#   PYTHON         the interpreters that must have a wheel; the first also installs the sdist
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/release_lib.sh

build_sdist=yes
if [[ ${1:-} == --wheels-only ]]; then
    build_sdist=no
    shift
fi
tools_python=$1/bin/python
shift
(($#)) || { echo "no Python to check with" >&2; exit 1; }
source tools/module_name.sh
version=$(project_version "$tools_python")
sdist=dist/quorin_models-$version.tar.gz
machine=$(uname -m)
[[ -f $sdist ]] || { echo "no $sdist: run make dist first" >&2; exit 1; }

# Each wheel is checked with its own CPython; each given one must have a wheel. A wheel's key is
# its ABI tag, with -musl for a musllinux one, whose CPython is musl's (tools/musl.sh).
declare -A python_of tag_of
for python in "$@"; do
    executable=$(interpreter_path "$python")
    key=$(cpython_tag "$executable")
    if [[ $(interpreter_libc "$executable") == musl ]]; then key+=-musl; fi
    python_of[$key]=$executable
done
wheels=()
elsewhere=()
unexpected=()
# A sealed release (tools/release.sh) lists every file's checksum, which must still hold.
if [[ -f dist/SHA256SUMS ]]; then
    (cd dist && sha256sum --quiet --strict -c SHA256SUMS) || { echo "dist/SHA256SUMS does not match dist/" >&2; exit 1; }
fi
for file in dist/*; do
    [[ $file == "$sdist" || $file == dist/SHA256SUMS ]] && continue
    # The ABI tag names the interpreter: cp313t for a free-threaded 3.13.
    if [[ $file =~ ^dist/quorin_models-$version-cp3([0-9]+)-(cp3[0-9]+t?)-([^-]+)\.whl$ ]]; then
        tag=${BASH_REMATCH[2]}
        if [[ ${BASH_REMATCH[3]} == musllinux_* ]]; then tag+=-musl; fi
        wheels+=("$file")
        tag_of[$file]=$tag
        # A wheel of a version that this machine lacks (added from the testing root), or of
        # another architecture (from an arm64 root), has its contents checked here and is
        # installed where it runs.
        if [[ ${BASH_REMATCH[3]} != *_"$machine" ]]; then
            elsewhere+=("$file")
        elif [[ $tag == *-musl && -z ${python_of[$tag]:-} ]]; then
            elsewhere+=("$file")
        elif [[ -z ${python_of[$tag]:-} ]]; then
            flavour=
            [[ $tag == *t ]] && flavour=t  # python3.13t
            if executable=$(interpreter_path "python3.${BASH_REMATCH[1]}$flavour" 2>/dev/null); then
                python_of[$tag]=$executable
            else
                elsewhere+=("$file")
            fi
        fi
    else
        unexpected+=("$file")
    fi
done
((${#unexpected[@]} == 0)) || { echo "not made by make dist: ${unexpected[*]}" >&2; exit 1; }
for key in "${!python_of[@]}"; do
    tag=${key%-musl} family=manylinux
    if [[ $key == *-musl ]]; then family=musllinux; fi
    compgen -G "dist/quorin_models-$version-${tag%t}-$tag-${family}*_$machine.whl" >/dev/null ||
        { echo "no $tag $family wheel for $machine in dist/" >&2; exit 1; }
done

"$tools_python" tools/dist_contents.py "$version" "$sdist" "${wheels[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The demo and its validators come from the sdist, which must hold them.
tar -xzf "$sdist" -C "$scratch"
examples=$scratch/quorin_models-$version/examples

# Installs one file into a fresh venv in DIR and runs the demo from there.
check_install() {
    local python=$1 file=$2 dir=$3
    # The tools' pip installs into the venv: seeding every venv with a pip of its own would
    # double the time this takes.
    "$python" -m venv --without-pip "$dir/venv"
    cp -R "$examples" "$dir/examples"
    local quiet=-q extras="" binary=()
    [[ $file == *.tar.gz ]] && quiet="" extras="[test]"
    # On a free-threaded build the newest pydantic-core has no wheel, and its Rust source cannot
    # fetch its crates here: the releases with wheels are taken, as a user there gets them.
    if "$python" -c 'import sys, sysconfig; sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED"))'; then
        binary=(--only-binary=:all:)
    fi
    "$tools_python" -m pip --disable-pip-version-check --python "$dir/venv/bin/python" install $quiet "${binary[@]}" \
        "$PWD/$file$extras" 2>&1 | tee "$dir/pip.log"
    if [[ $file == *.tar.gz ]]; then
        grep -q "Building wheel for quorin-models" "$dir/pip.log" ||
            { echo "pip did not build the sdist" >&2; return 1; }
    fi
    cd "$dir"
    "$dir/venv/bin/python" - "$dir/venv" "$version" "${file#dist/}" <<PY
import importlib.metadata
import json
import sys
import sysconfig

import $module as module

if sysconfig.get_config_var("Py_GIL_DISABLED") and sys._is_gil_enabled():
    sys.exit("the import turned the free-threaded build's global lock on")

venv, version, file = sys.argv[1:]
if not module.__file__.startswith(venv + "/"):
    sys.exit(f"extension loaded from {module.__file__}, not from the fresh environment")
installed = importlib.metadata.version("quorin-models")
if installed != version:
    sys.exit(f"installed version {installed}, pyproject.toml has {version}")
licence = importlib.metadata.metadata("quorin-models")["License-Expression"]
if licence != "MIT":
    sys.exit(f"installed metadata has License-Expression {licence!r}, not 'MIT'")
url = json.loads(importlib.metadata.distribution("quorin-models").read_text("direct_url.json") or "{}").get("url", "")
if not url.endswith("/" + file):
    sys.exit(f"installed from {url!r}, not from {file}")
print(f"quorin-models {installed} installed from {file}; extension {module.__file__}")
PY
    # The options reach the generated source, and valid input passes only when the validator
    # received them.
    if "$dir/venv/bin/python" examples/demo.py >"$dir/demo.out" 2>&1 &&
        grep -qF "return check_prefix(value, options=['SKU-', 'ITM-'])" "$dir/demo.out" &&
        grep -qF "2 validation errors for Order" "$dir/demo.out"; then
        echo "demo ran as expected"
    else
        cat "$dir/demo.out"
        echo "demo failed" >&2
        return 1
    fi
    if [[ $file == *.tar.gz ]]; then
        (cd "$scratch/quorin_models-$version" && "$dir/venv/bin/python" -m pytest -q -p no:cacheprovider tests/test_readme.py)
    fi
}

# Side by side, each in a directory of its own.
jobs=()
for wheel in "${wheels[@]}"; do
    tag=${tag_of[$wheel]}
    [[ -n ${python_of[$tag]:-} && $wheel == *_"$machine".whl ]] || continue
    mkdir "$scratch/$tag"
    jobs+=("$tag wheel")
    start_job "$tag wheel" "$scratch/$tag.log" check_install "${python_of[$tag]}" "$wheel" "$scratch/$tag"
done
if [[ $build_sdist == yes ]]; then
    sdist_python=$(interpreter_path "$1")
    mkdir "$scratch/sdist"
    jobs+=("sdist with $(cpython_tag "$sdist_python")")
    start_job "${jobs[-1]}" "$scratch/sdist.log" check_install "$sdist_python" "$sdist" "$scratch/sdist"
fi
((${#jobs[@]})) || { echo "nothing to install here: no wheel for $machine, and the sdist left out" >&2; exit 1; }
wait_jobs "install check" "${jobs[@]}"
installed=$((${#wheels[@]} - ${#elsewhere[@]}))
if [[ $build_sdist == yes ]]; then
    echo "wheel check passed: $sdist and ${#wheels[@]} wheels, $installed of them installed here"
else
    echo "wheel check passed: $sdist (contents only, not built here) and ${#wheels[@]} wheels, $installed of them installed here"
fi
for wheel in "${elsewhere[@]}"; do
    if [[ ${tag_of[$wheel]} == *-musl && $wheel == *_"$machine".whl ]]; then
        echo "  ${wheel#dist/}: contents only, no musl interpreter given; tools/musl.sh wheel-check installs it"
    else
        echo "  ${wheel#dist/}: contents only, python3.${tag_of[$wheel]#cp3} for its architecture is not here; make wheel-check where it runs installs it"
    fi
done
