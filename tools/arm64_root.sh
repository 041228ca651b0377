#!/usr/bin/env bash
# Runs the project on 64-bit ARM (aarch64) in Debian arm64 roots, under qemu's user-mode
# emulation where the machine is not aarch64 itself: the Debian 12 (bookworm) root and the
# testing one, each with the CPythons that the file versions names for it (arm64-bookworm,
# arm64-testing).
#
#   tools/arm64_root.sh make TARGET...        make TARGET... in both roots side by side, with
#                                             PYTHONS set to each root's releases
#                                             (QUORIN_ARM64_ROOT_NAMES=bookworm: that one alone)
#   tools/arm64_root.sh ROOT make TARGET...   the same in one root (bookworm or testing)
#   tools/arm64_root.sh ROOT run COMMAND...   any command there, in the project directory
#   tools/arm64_root.sh ROOT shell            an interactive shell there
#   tools/arm64_root.sh prepare               only make (or refresh) both roots
#
# Each root is made when missing or out of date (its package list changed) and reused
# otherwise, in QUORIN_ARM64_ROOTS (default /var/tmp) as quorin-arm64-ROOT-root. Making one
# takes 10 to 20 minutes, since its second stage runs emulated. The emulation needs a
# binfmt_misc entry for aarch64 with the F flag (the interpreter is opened when it is
# registered, so it works inside a chroot): the file system is mounted and qemu-user-static's
# entry registered when there is none; an entry that is there is used and never changed.
# Everything else is as in testing_root.sh (a mount namespace a run, the mirror of this
# machine's apt); must run as root. Both roots share the project directory with the host: the
# Makefile names the venvs and build trees of an aarch64 interpreter apart from the host's.
set -euo pipefail

read -r -a ROOT_NAMES <<<"${QUORIN_ARM64_ROOT_NAMES:-bookworm testing}"
COMMON_PACKAGES=(ca-certificates g++ cmake make git valgrind file patchelf)

project=$(cd "$(dirname "$0")/.." && pwd)
roots_dir=${QUORIN_ARM64_ROOTS:-/var/tmp}

# qemu's default CPU authenticates pointers with the QARMA5 cipher, at such a cost that Debian
# testing's interpreters, most of whose functions sign their return address, run four to seven
# times slower than with the implementation-defined hash, which still signs and checks each one.
# qemu-user reads the setting from the environment of each emulated process (in_root passes it).
export QEMU_CPU=${QUORIN_QEMU_CPU:-max,pauth-impdef=on}
# Read by the tests (tests/conftest.py): under emulation the checks whose verdict cannot depend
# on the processor are left to the native runs.
if [ "$(uname -m)" != aarch64 ]; then
  export QUORIN_EMULATED=1
fi

die() { echo "arm64_root.sh: $*" >&2; exit 1; }

source "$project/tools/root_lib.sh"
source "$project/tools/versions.sh"

# Sets root_suite, root_script, root_pythons, root_extra, root_packages, root, stamp_file and
# stamp for one root.
select_root() {
  case $1 in
    bookworm) root_suite=bookworm root_script=bookworm root_extra=() ;;
    # The testing release has no script of its own in older debootstraps; sid's serves it. Its
    # clang builds the versions that the host lacks with a second compiler (docs/maintaining.md).
    testing) root_suite=testing root_script=sid root_extra=(clang) ;;
    *) die "unknown root $1 (${ROOT_NAMES[*]})" ;;
  esac
  local pythons
  pythons=$(pythons "arm64-$1")
  read -r -a root_pythons <<<"$pythons"
  root_packages=("${COMMON_PACKAGES[@]}" "${root_extra[@]}"
    "${root_pythons[@]}" "${root_pythons[@]/%/-dev}" "${root_pythons[@]/%/-venv}")
  root=$roots_dir/quorin-arm64-$1-root
  stamp_file=$root/.quorin-root-stamp
  stamp="arch=arm64 suite=$root_suite packages=${root_packages[*]}"
}

binfmt=/proc/sys/fs/binfmt_misc
# The start of an aarch64 ELF header as binfmt_misc shows an entry's magic.
AARCH64_ELF_MAGIC=7f454c460201010000000000000000000200b700

ensure_emulation() {
  [ "$(uname -m)" = aarch64 ] && return 0
  # Both roots may start at once; one sets up, the other then finds it done.
  exec 8> "$roots_dir/quorin-arm64-binfmt.lock"
  flock 8
  if [ ! -f /usr/lib/binfmt.d/qemu-aarch64.conf ]; then
    host_install qemu-user-static
  fi
  mountpoint -q "$binfmt" || mount -t binfmt_misc binfmt_misc "$binfmt"
  # Any entry for aarch64 executables, under whatever name another tool gave it.
  local entry found=
  for entry in "$binfmt"/*; do
    case ${entry##*/} in register | status) continue ;; esac
    if grep -q "^magic $AARCH64_ELF_MAGIC" "$entry"; then found=$entry; break; fi
  done
  if [ -z "$found" ]; then
    cat /usr/lib/binfmt.d/qemu-aarch64.conf > "$binfmt/register"
    found=$binfmt/qemu-aarch64
  fi
  grep -qx enabled "$found" || die "the binfmt_misc entry $found is disabled"
  grep -q '^flags:.*F' "$found" ||
    die "the binfmt_misc entry $found lacks the F flag, so it cannot run inside a chroot"
  flock -u 8
}

make_root() {
  make_debian_root arm64_root.sh "$root_suite" "$root_script" arm64 "${root_packages[@]}"
}

# An emulated CPU without pointer authentication would run the interpreters' signed returns as
# no-ops and so leave that part of the machine untested: the kernel's hardware capabilities
# (AT_HWCAP in the auxiliary vector, as qemu presents it) must include PACA.
AT_HWCAP=16 HWCAP_PACA_BIT=30
check_pointer_authentication() {
  [ "$(uname -m)" = aarch64 ] && return 0
  local hwcap
  hwcap=$(in_root od -An -v -tu8 -w16 /proc/self/auxv | awk -v type=$AT_HWCAP '$1 == type { print $2 }')
  [[ -n $hwcap ]] || die "no AT_HWCAP in the emulated auxiliary vector (QEMU_CPU=$QEMU_CPU)"
  (((hwcap >> HWCAP_PACA_BIT) & 1)) ||
    die "the emulated CPU (QEMU_CPU=$QEMU_CPU) has no pointer authentication (AT_HWCAP $hwcap)"
}

ensure_root() {
  [ "$(id -u)" = 0 ] || die "must run as root (binfmt_misc, debootstrap, chroot and mounts)"
  mkdir -p "$roots_dir"
  ensure_emulation
  ensure_current_root
  check_pointer_authentication
}

# make TARGET... in every root, side by side, each one's output in build/logs/arm64-ROOT.log
# and printed whole when all have ended. Fails when any failed.
make_in_every_root() {
  local name pids=() failed=()
  mkdir -p "$project/build/logs"
  for name in "${ROOT_NAMES[@]}"; do
    echo "arm64 $name root: make $* (output in build/logs/arm64-$name.log)"
    "$0" "$name" make "$@" > "$project/build/logs/arm64-$name.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!ROOT_NAMES[@]}"; do
    name=${ROOT_NAMES[$i]}
    wait "${pids[$i]}" || failed+=("$name")
    echo "==== arm64 $name root: make $*"
    cat "$project/build/logs/arm64-$name.log"
  done
  ((${#failed[@]} == 0)) || die "make $* failed in the arm64 root(s): ${failed[*]}"
}

[ $# -ge 1 ] || die "usage: $0 make TARGET... | ROOT make TARGET... | ROOT run COMMAND... | ROOT shell | prepare"
case $1 in
  make) shift; make_in_every_root "$@"; exit ;;
  prepare)
    pids=() status=0
    for name in "${ROOT_NAMES[@]}"; do "$0" "$name" run true & pids+=($!); done
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    exit $status ;;
esac
select_root "$1"
[ $# -ge 2 ] || die "usage: $0 $1 make TARGET... | run COMMAND... | shell"
mode=$2
shift 2
case $mode in
  make) ensure_root; in_root make PYTHONS="${root_pythons[*]}" "$@" ;;
  run) [ $# -ge 1 ] || die "run needs a command"; ensure_root; in_root "$@" ;;
  shell) ensure_root; in_root /bin/bash -i ;;
  *) die "unknown mode $mode (make, run or shell)" ;;
esac
