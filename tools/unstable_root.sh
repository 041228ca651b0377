#!/usr/bin/env bash
# Runs a command in a Debian unstable root, whose CPython releases are later micro releases
# than those of this machine and of the testing root (tools/testing_root.sh, of which this is a
# setting): for the cross-micro check (tools/cross_micro.sh). Its venvs must be named apart from
# the host's and the testing root's, since all of them share the project directory.
#
#   tools/unstable_root.sh run COMMAND...   any command, in the project directory
#   tools/unstable_root.sh shell            an interactive shell there
#
# QUORIN_UNSTABLE_ROOT chooses where it lives (default /var/tmp/quorin-unstable-root).
set -euo pipefail

# `make` would pick the .venv-3.X of the host's or the testing root's interpreters.
case ${1:-} in
  run | shell) ;;
  *) echo "usage: $0 run COMMAND... | shell" >&2; exit 1 ;;
esac

source "$(dirname "$0")/versions.sh"
pythons=$(pythons unstable-root)
packages="ca-certificates g++ cmake make git file patchelf"
for python in $pythons; do packages+=" $python $python-dev $python-venv"; done

QUORIN_TESTING_ROOT=${QUORIN_UNSTABLE_ROOT:-/var/tmp/quorin-unstable-root} \
  QUORIN_ROOT_SUITE=unstable QUORIN_ROOT_PYTHONS=$pythons QUORIN_ROOT_PACKAGES=$packages \
  exec "$(dirname "$0")/testing_root.sh" "$@"
