# shellcheck shell=bash disable=SC2154  # the variables the caller sets, below
# Shared by the scripts that run the project in a Debian root (testing_root.sh, arm64_root.sh),
# and by cross_micro.sh, source_pythons.sh and musl_python.sh for host_install and
# host_install_missing: the caller sets root (the root's directory) and project (this checkout)
# and defines die, and for make_debian_root and ensure_current_root also
# stamp_file, stamp and make_root.

# Installs Debian packages on this machine itself. CI makes the roots and the cross-micro run side
# by side, and apt-get fails at once where another holds its lock, so they install one at a time.
host_install() {
  (
    flock 7
    apt-get update -q && apt-get install -y -q "$@"
  ) 7> /var/lock/quorin-host-packages.lock
}

# Installs those of the given Debian packages that this machine lacks (host_install).
host_install_missing() {
  local package missing=()
  for package in "$@"; do
    grep -q 'install ok installed' <<<"$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" || missing+=("$package")
  done
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive host_install --no-install-recommends "${missing[@]}"
  fi
}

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
    cp -RL /etc/xdg/pip "$root/etc/xdg/pip"
  fi
  return 0
}

# The settings of this environment that a run in a root receives, one a line: what pip, TLS, the
# project and the emulation (QEMU_CPU) read, and CI, so that a suite there runs as the host's
# does under the same CI setting (hypothesis, for one, picks its profile by it).
passed_settings() {
  env |
    grep -E "^(CI|PIP_[A-Z_]*|[A-Z_]*CA_?(BUNDLE|CERTS?)[A-Z_]*|SSL_CERT_(FILE|DIR)|MAKEFLAGS|QUORIN_[A-Z_]*|QEMU_CPU)=" |
    grep -Ev "^QUORIN_(TESTING_ROOT|ROOT_[A-Z_]*)=" || true
}

# Runs a command in the root, in a private mount namespace, with the project at its own path.
in_root() {
  local settings
  mapfile -t settings < <(passed_settings)
  # shellcheck disable=SC2016  # the script's variables are its own, expanded where it runs
  unshare --mount --propagation private -- /bin/bash -euo pipefail -c '
    root=$1 project=$2 git_dir=$3 count=$4; shift 4
    passed=("${@:1:count}"); shift "$count"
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
    # A clean environment but for the settings passed.
    exec chroot "$root" /usr/bin/env -i \
      HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      "${passed[@]}" \
      /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$project" "$@"
  ' in_root "$root" "$project" "$(git -C "$project" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)" \
    "${#settings[@]}" "${settings[@]}" "$@"
}

# Makes the root afresh: make_debian_root TOOL SUITE SCRIPT ARCH PACKAGE... (ARCH empty for the
# machine's own; TOOL names the calling script in what it prints).
make_debian_root() {
  local tool=$1 suite=$2 script=$3 arch=$4
  shift 4
  command -v debootstrap >/dev/null 2>&1 || host_install debootstrap
  local mirror
  mirror=$(debian_mirror)
  echo "$tool: making the Debian $suite${arch:+ $arch} root in $root from $mirror"
  rm -rf "$root"
  mkdir -p "$root"
  debootstrap ${arch:+"--arch=$arch"} --variant=minbase "$suite" "$root" "$mirror" "/usr/share/debootstrap/scripts/$script"
  # The mirror may be a dated snapshot, whose Release files are past their validity.
  echo 'Acquire::Check-Valid-Until "false";' > "$root/etc/apt/apt.conf.d/99quorin-snapshot"
  copy_machine_config
  in_root sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $*"
  echo "$stamp" > "$stamp_file"
}

# Makes the root when it is missing or its stamp differs (make_root), one maker at a time: later
# runs wait and then find the root current.
ensure_current_root() {
  exec 9> "$root.lock"
  flock 9
  if [ "$(cat "$stamp_file" 2>/dev/null)" != "$stamp" ]; then
    make_root
  fi
  copy_machine_config
  flock -u 9
}
