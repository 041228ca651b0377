#!/usr/bin/env bash
# Runs a command for the CPython releases this machine lacks, in a Debian testing root that
# packages them (release, -dbg, -dev and -venv builds).
#
#   tools/testing_root.sh make TARGET...   make TARGET... with PYTHONS set to those releases
#   tools/testing_root.sh run COMMAND...   any command, in the project directory
#   tools/testing_root.sh shell            an interactive shell there
#
# The root is made when missing or out of date (its package list changed) and reused
# otherwise; QUORIN_TESTING_ROOT chooses where it lives. The Debian mirror is read from this
# machine's apt configuration each time. Each run works in a mount namespace of its own, so its
# mounts (/proc, /dev, the project) vanish when it ends, however it ends; must run as root.
#
# Other roots (tools/unstable_root.sh) come from the same code with settings of their own, each
# at a path of its own: QUORIN_ROOT_SUITE (default testing), QUORIN_ROOT_PYTHONS (default the
# testing-root line of the file versions) and QUORIN_ROOT_PACKAGES (default: the tools and those
# Pythons with their -dev, -venv and -dbg builds).
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
source "$project/tools/versions.sh"
default_pythons=$(pythons testing-root)
read -r -a ROOT_PYTHONS <<<"${QUORIN_ROOT_PYTHONS:-$default_pythons}"
ROOT_SUITE=${QUORIN_ROOT_SUITE:-testing}
ROOT_PACKAGES=(
  ca-certificates g++ cmake make git valgrind file patchelf
  "${ROOT_PYTHONS[@]}"
  "${ROOT_PYTHONS[@]/%/-dev}" "${ROOT_PYTHONS[@]/%/-venv}" "${ROOT_PYTHONS[@]/%/-dbg}"
)
[[ -n ${QUORIN_ROOT_PACKAGES:-} ]] && read -r -a ROOT_PACKAGES <<<"$QUORIN_ROOT_PACKAGES"

root=${QUORIN_TESTING_ROOT:-/var/tmp/quorin-testing-root}
stamp_file=$root/.quorin-root-stamp
stamp="suite=$ROOT_SUITE packages=${ROOT_PACKAGES[*]}"

die() { echo "testing_root.sh: $*" >&2; exit 1; }

# Other settings at the default path would remake the testing root for everyone who uses it.
if [[ -n ${QUORIN_ROOT_SUITE:-}${QUORIN_ROOT_PYTHONS:-}${QUORIN_ROOT_PACKAGES:-} && -z ${QUORIN_TESTING_ROOT:-} ]]; then
  die "QUORIN_ROOT_SUITE, QUORIN_ROOT_PYTHONS and QUORIN_ROOT_PACKAGES need a QUORIN_TESTING_ROOT of their own"
fi

source "$project/tools/root_lib.sh"

# The testing release has no script of its own in older debootstraps; sid's serves it.
make_root() {
  make_debian_root testing_root.sh "$ROOT_SUITE" sid "" "${ROOT_PACKAGES[@]}"
}

ensure_root() {
  [ "$(id -u)" = 0 ] || die "must run as root (debootstrap, chroot and mounts)"
  mkdir -p "$(dirname "$root")"
  ensure_current_root
}

[ $# -ge 1 ] || die "usage: $0 make TARGET... | run COMMAND... | shell"
mode=$1
shift
case $mode in
  make) ensure_root; in_root make PYTHONS="${ROOT_PYTHONS[*]}" "$@" ;;
  run) [ $# -ge 1 ] || die "run needs a command"; ensure_root; in_root "$@" ;;
  shell) ensure_root; in_root /bin/bash -i ;;
  *) die "unknown mode $mode (make, run or shell)" ;;
esac
