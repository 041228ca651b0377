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
# at a path of its own: QUORIN_ROOT_SUITE (default testing), QUORIN_ROOT_PYTHONS (default
# "python3.14 python3.15") and QUORIN_ROOT_PACKAGES (default: the tools and those Pythons with
# their -dev, -venv and -dbg builds).
set -euo pipefail

read -r -a ROOT_PYTHONS <<<"${QUORIN_ROOT_PYTHONS:-python3.14 python3.15}"
ROOT_SUITE=${QUORIN_ROOT_SUITE:-testing}
ROOT_PACKAGES=(
  ca-certificates g++ cmake make git valgrind file patchelf
  "${ROOT_PYTHONS[@]}"
  "${ROOT_PYTHONS[@]/%/-dev}" "${ROOT_PYTHONS[@]/%/-venv}" "${ROOT_PYTHONS[@]/%/-dbg}"
)
[[ -n ${QUORIN_ROOT_PACKAGES:-} ]] && read -r -a ROOT_PACKAGES <<<"$QUORIN_ROOT_PACKAGES"

project=$(cd "$(dirname "$0")/.." && pwd)
root=${QUORIN_TESTING_ROOT:-/var/tmp/quorin-testing-root}
stamp_file=$root/.quorin-root-stamp
stamp="suite=$ROOT_SUITE packages=${ROOT_PACKAGES[*]}"

die() { echo "testing_root.sh: $*" >&2; exit 1; }

# Other settings at the default path would remake the testing root for everyone who uses it.
if [[ -n ${QUORIN_ROOT_SUITE:-}${QUORIN_ROOT_PYTHONS:-}${QUORIN_ROOT_PACKAGES:-} && -z ${QUORIN_TESTING_ROOT:-} ]]; then
  die "QUORIN_ROOT_SUITE, QUORIN_ROOT_PYTHONS and QUORIN_ROOT_PACKAGES need a QUORIN_TESTING_ROOT of their own"
fi

# The first Debian archive this machine's apt uses (not its security archive), in either the
# deb822 or the one-line format.
debian_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }')
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\/.*\/debian\/?$/) { print $i; exit } }')
  fi
  [ -n "$uri" ] || die "no Debian archive found in /etc/apt"
  echo "${uri%/}"
}

# What the machine needs to reach the registries, copied in on every run since it may change.
copy_machine_config() {
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
    mkdir -p "$root/etc/ssl/certs"
    cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
  fi
  [ -f /etc/pip.conf ] && cp -L /etc/pip.conf "$root/etc/pip.conf"
  if [ -d /etc/xdg/pip ]; then
    mkdir -p "$root/etc/xdg"
    rm -rf "$root/etc/xdg/pip"
    cp -rL /etc/xdg/pip "$root/etc/xdg/pip"
  fi
  return 0
}

# Runs a command in the root, in a private mount namespace, with the project at its own path.
in_root() {
  unshare --mount --propagation private -- /bin/bash -euo pipefail -c '
    root=$1 project=$2 git_dir=$3; shift 3
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mkdir -p "$root$project"
    mount --bind "$project" "$root$project"
    # A git worktree keeps its repository outside itself; the release checks list its files.
    case $git_dir in
      "" | "$project"/*) ;;
      *) mkdir -p "$root$git_dir"; mount --bind -o ro "$git_dir" "$root$git_dir" ;;
    esac
    # Local package folders that the pip configuration may name.
    for dir in /opt/wheels /opt/pypi /opt/pypi-more; do
      if [ -d "$dir" ]; then mkdir -p "$root$dir"; mount --bind -o ro "$dir" "$root$dir"; fi
    done
    # A clean environment but for what pip, TLS and the project read.
    passed=()
    while IFS= read -r setting; do passed+=("$setting"); done < <(env |
      grep -E "^(PIP_[A-Z_]*|[A-Z_]*CA_?(BUNDLE|CERTS?)[A-Z_]*|SSL_CERT_(FILE|DIR)|MAKEFLAGS|QUORIN_[A-Z_]*)=" |
      grep -Ev "^QUORIN_(TESTING_ROOT|ROOT_[A-Z_]*)=" || true)
    exec chroot "$root" /usr/bin/env -i \
      HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      "${passed[@]}" \
      /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$project" "$@"
  ' in_root "$root" "$project" "$(git -C "$project" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)" "$@"
}

make_root() {
  command -v debootstrap >/dev/null 2>&1 || { apt-get update -q && apt-get install -y -q debootstrap; }
  local mirror
  mirror=$(debian_mirror)
  echo "testing_root.sh: making the Debian $ROOT_SUITE root in $root from $mirror"
  rm -rf "$root"
  mkdir -p "$root"
  # The testing release has no script of its own in older debootstraps; sid's serves it.
  debootstrap --variant=minbase "$ROOT_SUITE" "$root" "$mirror" /usr/share/debootstrap/scripts/sid
  # The mirror may be a dated snapshot, whose Release files are past their validity.
  echo 'Acquire::Check-Valid-Until "false";' > "$root/etc/apt/apt.conf.d/99quorin-snapshot"
  copy_machine_config
  in_root sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ${ROOT_PACKAGES[*]}"
  echo "$stamp" > "$stamp_file"
}

ensure_root() {
  [ "$(id -u)" = 0 ] || die "must run as root (debootstrap, chroot and mounts)"
  mkdir -p "$(dirname "$root")"
  # One maker at a time; later runs wait and then find the root current.
  exec 9> "$root.lock"
  flock 9
  if [ "$(cat "$stamp_file" 2>/dev/null)" != "$stamp" ]; then
    make_root
  fi
  copy_machine_config
  flock -u 9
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
