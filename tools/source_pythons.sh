#!/usr/bin/env bash
# Makes the CPython builds that no Debian package provides, from the source of Debian's own
# python3.13 package (3.13.5, trixie), which the Debian mirror serves: free-threaded
# interpreters, each in a prefix of its own, cached outside the clone.
#
#   tools/source_pythons.sh ensure VARIANT...   builds each that is missing or out of date
#   tools/source_pythons.sh bin VARIANT         the interpreter of VARIANT (made when missing)
#
# Each prefix also holds CPython's ThreadSanitizer suppressions of that source
# (tsan-suppressions.txt).
#
# VARIANT is one of
#   ft        free-threaded release build (python3.13t)
#   ft-debug  free-threaded debug build, counting references (python3.13td)
#   ft-tsan   free-threaded release build under ThreadSanitizer (python3.13t)
#
# A build is remade when this recipe or the source's checksum changes; QUORIN_SOURCE_PYTHONS
# chooses where they live (default /var/tmp/quorin-source-pythons). Several runs at once wait
# for each other. Installs Debian's build dependencies with apt-get where they are missing (as
# root).
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUORIN_SOURCE_PYTHONS:-/var/tmp/quorin-source-pythons}

source_version=3.13.5
source_file=python3.13_${source_version}.orig.tar.xz
source_pool_path=pool/main/p/python3.13/$source_file
# From the package's .dsc (Checksums-Sha256): a download is used only when it matches.
source_sha256=93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640
build_packages=(
  build-essential libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev
  libreadline-dev uuid-dev libncurses-dev libgdbm-dev libgdbm-compat-dev tk-dev pkg-config
)

die() { echo "source_pythons.sh: $*" >&2; exit 1; }

# root_lib.sh's debian_mirror and host_install; it needs `root` and `project` set.
root=$cache
source "$project/tools/root_lib.sh"

configure_flags() {
  case $1 in
    ft) echo "--disable-gil" ;;
    ft-debug) echo "--disable-gil --with-pydebug" ;;
    ft-tsan) echo "--disable-gil --with-thread-sanitizer" ;;
    *) die "unknown variant $1 (ft, ft-debug or ft-tsan)" ;;
  esac
}

interpreter_name() {
  case $1 in
    ft-debug) echo python3.13td ;;
    *) echo python3.13t ;;
  esac
}

# The build's own inputs: the source, the flags and the function that builds, so that an edit
# elsewhere in this script keeps the interpreters made.
stamp_of() {
  echo "source=$source_sha256 flags=$(configure_flags "$1") recipe=$(declare -f build_variant configure_flags | sha256sum | cut -d' ' -f1)"
}

fetch_source() {
  local file=$cache/$source_file
  if [[ -f $file ]] && sha256sum --status -c <<<"$source_sha256  $file"; then
    return
  fi
  mkdir -p "$cache"
  curl -fsSL --retry 3 -o "$file.part" "$(debian_mirror)/$source_pool_path"
  sha256sum --status -c <<<"$source_sha256  $file.part" || die "$source_file does not match its checksum"
  mv "$file.part" "$file"
}

build_variant() {
  local variant=$1 prefix=$cache/$1 work
  local -a flags
  read -r -a flags <<<"$(configure_flags "$variant")"
  echo "source_pythons.sh: building CPython $source_version ($variant: ${flags[*]}) into $prefix"
  rm -rf "$prefix"
  work=$(mktemp -d "$cache/build-$variant.XXXXXX")
  tar -xf "$cache/$source_file" -C "$work" --strip-components=1
  (
    cd "$work"
    # Under ThreadSanitizer the build runs the new interpreter, whose own finalisation races.
    export TSAN_OPTIONS="exitcode=0 report_bugs=0"
    ./configure --prefix="$prefix" "${flags[@]}" >"$work/configure.log" 2>&1 ||
      { tail -n 30 "$work/configure.log"; exit 1; }
    make -j"$(nproc)" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log"; exit 1; }
    make install >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log"; exit 1; }
    # CPython's own ThreadSanitizer suppressions, for the races it knows of in itself.
    cp Tools/tsan/suppressions_free_threading.txt "$prefix/tsan-suppressions.txt"
  )
  rm -rf "$work"
  stamp_of "$variant" >"$prefix/.quorin-stamp"
}

ensure() {
  local variant
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  for variant in "$@"; do
    configure_flags "$variant" >/dev/null
    if [[ $(cat "$cache/$variant/.quorin-stamp" 2>/dev/null) == "$(stamp_of "$variant")" ]]; then
      continue
    fi
    host_install_missing "${build_packages[@]}"
    fetch_source
    build_variant "$variant"
  done
  flock -u 9
}

[[ $# -ge 2 ]] || die "usage: $0 ensure VARIANT... | bin VARIANT"
mode=$1
shift
case $mode in
  ensure) ensure "$@" ;;
  bin)
    ensure "$1" >&2
    echo "$cache/$1/bin/$(interpreter_name "$1")"
    ;;
  *) die "unknown mode $mode (ensure or bin)" ;;
esac
