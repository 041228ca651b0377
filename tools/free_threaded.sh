#!/usr/bin/env bash
# Free-threaded CPython 3.13 (tools/source_pythons.sh makes the interpreters).
#
#   tools/free_threaded.sh                         the checks:
#     1. the whole suite with the release build (python3.13t), in .venv-3.13t;
#     2. the leak tests with the debug build (python3.13td), which counts every reference;
#     3. the threads' stress program (tests/children/threads_stress.py) with the
#        ThreadSanitizer build, the extension built with ThreadSanitizer too: any report with a
#        frame in the extension fails it; CPython's own suppressions (of its source) cover the
#        rest. Every step runs even after another failed; fails when any did.
#   tools/free_threaded.sh wheel TOOLS_VENV        the cp313t wheel into dist/, from its sdist
#   tools/free_threaded.sh wheel-check TOOLS_VENV  that wheel installed into a fresh venv of the
#                                                  release build and its demo run there
# TOOLS_VENV as for tools/dist.sh.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

case ${1:-} in
  wheel | wheel-check)
    (($# == 2)) || { echo "usage: $0 $1 TOOLS_VENV" >&2; exit 1; }
    release=$(tools/source_pythons.sh bin ft) || exit 1
    if [[ $1 == wheel ]]; then
      exec bash tools/dist.sh wheels "$2" "$release"
    fi
    exec bash tools/wheel_check.sh --wheels-only "$2" "$release"
    ;;
  "") ;;
  *) echo "usage: $0 [wheel TOOLS_VENV | wheel-check TOOLS_VENV]" >&2; exit 1 ;;
esac

failed=()
step() {
  echo "==== free-threaded: $*"
  "$@" || failed+=("$*")
}

tools/source_pythons.sh ensure ft ft-debug ft-tsan || exit 1
release=$(tools/source_pythons.sh bin ft)
debug=$(tools/source_pythons.sh bin ft-debug)
tsan=$(tools/source_pythons.sh bin ft-tsan)

step make --no-print-directory test-one PYTHON="$release"

leak_tests() {
  make --no-print-directory install-test PYTHON="$debug" VENV=.venv-3.13td || return
  .venv-3.13td/bin/python tools/built_extension.py debug || return
  .venv-3.13td/bin/python -m pytest -p no:cacheprovider tests/test_leaks.py
}
step leak_tests

# The interpreter's own finalisation races; its build steps and pip's must not stop on that.
tsan_stress() {
  local venv=.venv-3.13t-tsan reports suppressions
  suppressions=$(dirname "$(dirname "$tsan")")/tsan-suppressions.txt
  TSAN_OPTIONS="exitcode=0 report_bugs=0" make --no-print-directory "$venv/bin/python" PYTHON="$tsan" VENV="$venv" || return
  TSAN_OPTIONS="exitcode=0 report_bugs=0" "$venv/bin/python" -m pip --disable-pip-version-check install -q \
    --only-binary=:all: "pydantic>=2,<3" || return
  QUORIN_TSAN=ON TSAN_OPTIONS="exitcode=0 report_bugs=0" "$venv/bin/python" -m pip --disable-pip-version-check \
    install -q --no-deps --config-settings=build-dir=build/"$venv" --config-settings=install.strip=false . || return
  reports=$(mktemp -d)
  TSAN_OPTIONS="suppressions=$suppressions halt_on_error=0 exitcode=0 log_path=$reports/report" \
    "$venv/bin/python" tests/children/threads_stress.py 100 0.005 | tee "$reports/result.json"
  local status=$?
  local in_module
  in_module=$(cat "$reports"/report.* 2>/dev/null | grep -c 'build_validator_node')
  echo "ThreadSanitizer: $(cat "$reports"/report.* 2>/dev/null | grep -c 'WARNING: ThreadSanitizer') reports, $in_module frames in the extension"
  if ((in_module > 0)); then
    cat "$reports"/report.*
    return 1
  fi
  ((status == 0)) && "$venv/bin/python" -c "
import json, sys
result = json.load(open(sys.argv[1]))
stable = result['stable']
sys.exit(None if not result['violations'] and not result['failures'] and result['registered_once']
         and result['global_lock_off'] and all(stable.values()) else result)" "$reports/result.json"
}
step tsan_stress

if ((${#failed[@]})); then
  printf 'free-threaded failed:\n' >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "free-threaded passed"
