#!/usr/bin/env bash
# CPython 3.13 on musl (tools/musl_python.sh makes the interpreter), as on Alpine.
#
#   tools/musl.sh                         the whole suite in .venv-3.13-musl, the extension built
#                                         with the interpreter's own compilers
#   tools/musl.sh wheel                   the cp313 musllinux wheel into dist/, from its sdist,
#                                         checked and tagged by auditwheel run by the musl
#                                         interpreter (its own release tools, .venv-dist-3.13-musl)
#   tools/musl.sh wheel-check TOOLS_VENV  that wheel installed into a fresh venv of the musl
#                                         interpreter, the demo run there, then the whole suite
#                                         against it (make test-wheels-one)
# TOOLS_VENV as for tools/dist.sh: its pip installs into the fresh venvs. As root: auditwheel sees a musl machine only in a mount
# namespace of its own (tools/release_lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

musl=$(tools/musl_python.sh bin)
case ${1:-} in
  wheel)
    (($# == 1)) || { echo "usage: $0 wheel" >&2; exit 1; }
    make --no-print-directory dist-tools PYTHON="$musl"
    # The sdist is the host's; the wheel is built, checked and tagged with the musl interpreter's
    # release tools, in the venv that the Makefile names for it.
    suffix=
    [[ $(uname -m) == x86_64 ]] || suffix=-$(uname -m)
    exec bash tools/dist.sh wheels ".venv-dist-3.13$suffix-musl" "$musl"
    ;;
  wheel-check)
    (($# == 2)) || { echo "usage: $0 wheel-check TOOLS_VENV" >&2; exit 1; }
    bash tools/wheel_check.sh --wheels-only "$2" "$musl"
    exec make --no-print-directory test-wheels-one PYTHON="$musl" WHEELS_TOOLS_PYTHON="$PWD/$2/bin/python"
    ;;
  "") exec make --no-print-directory test-one PYTHON="$musl" ;;
  *) echo "usage: $0 [wheel | wheel-check TOOLS_VENV]" >&2; exit 1 ;;
esac
