#!/usr/bin/env bash
# Makes a musl CPython 3.13.5, which no package provides anywhere reachable, from the sources that
# the Debian mirror serves: CPython of Debian's python3.13 package (the one tools/source_pythons.sh
# builds), and zlib, libffi, bzip2, xz, OpenSSL and SQLite of their Debian 12 source packages, all
# compiled with Debian's musl (musl-tools, musl 1.2.3). The libraries are static and position
# independent, so that the interpreter's extension modules link libc alone, as Alpine's do.
#
#   tools/musl_python.sh ensure   builds it when missing or out of date
#   tools/musl_python.sh bin      the interpreter (made when missing)
#
# It lives in the prefix `musl` beside the free-threaded builds (QUORIN_SOURCE_PYTHONS, default
# /var/tmp/quorin-source-pythons), with its compiler wrappers in musl/toolchain/, which the
# interpreter's sysconfig names as CC and CXX: what is built for it (the extension, the tests'
# helpers) is built with musl too. It is remade when this recipe or a source's checksum changes
# (a stamp of its own, so that the free-threaded builds are left as they are). Runs wait for each
# other, not for tools/source_pythons.sh. Installs what it needs with apt-get (as root).
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUORIN_SOURCE_PYTHONS:-/var/tmp/quorin-source-pythons}
prefix=$cache/musl
jobs=$(nproc)
# The machine's own: x86_64, or aarch64 in the arm64 roots (tools/arm64_root.sh run ...).
machine=$(uname -m)
triplet=$machine-linux-musl

# Each source: file, its folder in the mirror's pool, and its SHA-256 from the package's .dsc.
sources=(
  "python3.13_3.13.5.orig.tar.xz pool/main/p/python3.13 93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640"
  "zlib_1.2.13.dfsg.orig.tar.bz2 pool/main/z/zlib 71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1"
  "libffi_3.4.4.orig.tar.gz pool/main/libf/libffi d66c56ad259a82cf2a9dfc408b32bf5da52371500b84745f7fb8b645712df676"
  "bzip2_1.0.8.orig.tar.gz pool/main/b/bzip2 ab5a03176ee106d3f0fa90e381da478ddae405918153cca248e682cd0c4a2269"
  "xz-utils_5.4.1.orig.tar.xz pool/main/x/xz-utils 5d9827aa1875b21c288f78864bb26d2650b436ea8d2cad364e4921eb6266a5a5"
  "openssl_3.0.20.orig.tar.gz pool/main/o/openssl c80a01dfc70ece4dc21168932c37739042d404d46ccc81a5986dd75314ecda6f"
  "sqlite3_3.40.1.orig.tar.xz pool/main/s/sqlite3 aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655"
)
# musl and its C library; g++ for libstdc++'s headers; tclsh makes SQLite's amalgamation. The
# extension's build takes the host's CMake and Ninja: the musllinux wheels of both would be
# fetched otherwise, and the cmake one needs musl 1.2.4's loader (DT_RELR).
build_packages=(build-essential musl-tools musl-dev linux-libc-dev patchelf tcl pkg-config curl cmake ninja-build)

die() { echo "musl_python.sh: $*" >&2; exit 1; }

# root_lib.sh's debian_mirror and host_install; it needs `root` and `project` set.
root=$cache
source "$project/tools/root_lib.sh"

stamp() {
  printf 'recipe=%s' "$(sha256sum "$0" | cut -d' ' -f1)"
  printf ' %s' "${sources[@]##* }"
  echo
}

fetch_sources() {
  local entry file folder sha256
  for entry in "${sources[@]}"; do
    read -r file folder sha256 <<<"$entry"
    if [[ -f $cache/$file ]] && sha256sum --status -c <<<"$sha256  $cache/$file"; then
      continue
    fi
    # A name of its own: tools/source_pythons.sh may fetch the CPython source at the same time.
    local part
    part=$(mktemp "$cache/$file.XXXXXX")
    curl -fsSL --retry 3 -o "$part" "$(debian_mirror)/$folder/$file"
    sha256sum --status -c <<<"$sha256  $part" || die "$file does not match its checksum"
    mv "$part" "$cache/$file"
  done
}

# The compilers: gcc and g++ with musl's specs. The specs' copy links against a copy of musl's
# libc.so that bears Alpine's soname, libc.musl-$machine.so.1 (Debian's has none, and a NEEDED of
# plain libc.so is refused by the musllinux policy); musl's loader takes every libc.* name for
# itself, so the name need not exist here. libstdc++ comes as headers alone, which is all the
# extension uses. The kernel headers come after musl's own, as on Alpine.
make_toolchain() {
  local toolchain=$prefix/toolchain musl_lib=/usr/lib/$triplet file gcc_version
  mkdir -p "$toolchain/lib" "$toolchain/kernel-include"
  for file in "$musl_lib"/*; do
    ln -s "$file" "$toolchain/lib/"
  done
  rm "$toolchain/lib/libc.so" "$toolchain/lib/musl-gcc.specs"
  cp "$musl_lib/libc.so" "$toolchain/lib/libc.so"
  patchelf --set-soname "libc.musl-$machine.so.1" "$toolchain/lib/libc.so"
  sed "s|-L$musl_lib |-L$toolchain/lib |" "$musl_lib/musl-gcc.specs" >"$toolchain/musl.specs"
  grep -q -- "-L$toolchain/lib " "$toolchain/musl.specs" || die "musl's specs do not name $musl_lib as expected"
  ln -s /usr/include/linux /usr/include/asm-generic "$toolchain/kernel-include/"
  ln -s "/usr/include/$(gcc -dumpmachine)/asm" "$toolchain/kernel-include/asm"
  gcc_version=$(gcc -dumpversion)
  # CPython's configure compares the platform it finds (musl) with the compiler's multiarch.
  cat >"$toolchain/$triplet-gcc" <<EOF
#!/bin/sh
if [ "\$*" = --print-multiarch ]; then echo $triplet; exit 0; fi
exec gcc -specs "$toolchain/musl.specs" -idirafter "$toolchain/kernel-include" "\$@"
EOF
  # The C driver compiles C++ without linking libstdc++ (the host's, built for glibc). Its headers
  # were configured for glibc and ask glibc's version, which musl does not define: no feature of a
  # newer glibc is taken.
  cat >"$toolchain/$triplet-g++" <<EOF
#!/bin/sh
exec gcc -specs "$toolchain/musl.specs" -isystem /usr/include/c++/$gcc_version \
  -isystem /usr/include/$(gcc -dumpmachine)/c++/$gcc_version -idirafter "$toolchain/kernel-include" \
  '-D__GLIBC_PREREQ(major, minor)=0' "\$@"
EOF
  chmod +x "$toolchain/$triplet-gcc" "$toolchain/$triplet-g++"
}

unpack() {
  local file=$1 into=$2
  mkdir -p "$into"
  tar -xf "$cache/$file" -C "$into" --strip-components=1
}

# Runs a build step quietly, showing the end of its log when it fails.
quiet() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; die "failed: $* (log $log)"; }
}

build_libraries() {
  local work=$1 deps=$prefix/deps log=$1/libraries.log
  local -a autoconf=(--prefix="$deps" --libdir="$deps/lib" --disable-shared --enable-static --with-pic)
  export CC=$prefix/toolchain/$triplet-gcc CFLAGS="-O2 -fPIC"
  unpack zlib_1.2.13.dfsg.orig.tar.bz2 "$work/zlib"
  (cd "$work/zlib" && quiet "$log" ./configure --static --prefix="$deps" && quiet "$log" make -j"$jobs" install)
  unpack bzip2_1.0.8.orig.tar.gz "$work/bzip2"
  (cd "$work/bzip2" && quiet "$log" make -j"$jobs" CC="$CC" CFLAGS="$CFLAGS -D_FILE_OFFSET_BITS=64" libbz2.a)
  install -D -m 644 "$work/bzip2/libbz2.a" "$deps/lib/libbz2.a"
  install -D -m 644 "$work/bzip2/bzlib.h" "$deps/include/bzlib.h"
  # shellcheck disable=SC2016  # ${prefix} is pkg-config's own variable
  printf 'prefix=%s\nName: bzip2\nDescription: bzip2\nVersion: 1.0.8\nLibs: -L${prefix}/lib -lbz2\nCflags: -I${prefix}/include\n' \
    "$deps" >"$deps/lib/pkgconfig/bzip2.pc"
  unpack xz-utils_5.4.1.orig.tar.xz "$work/xz"
  (cd "$work/xz" && quiet "$log" ./configure "${autoconf[@]}" --disable-xz --disable-xzdec --disable-lzmadec \
    --disable-lzmainfo --disable-scripts --disable-doc --disable-nls && quiet "$log" make -j"$jobs" install)
  unpack libffi_3.4.4.orig.tar.gz "$work/libffi"
  (cd "$work/libffi" && quiet "$log" ./configure "${autoconf[@]}" --disable-docs --disable-multi-os-directory &&
    quiet "$log" make -j"$jobs" install)
  unpack sqlite3_3.40.1.orig.tar.xz "$work/sqlite"
  (cd "$work/sqlite" && quiet "$log" ./configure "${autoconf[@]}" --disable-tcl --disable-readline &&
    quiet "$log" make -j"$jobs" install)
  # Certificates where Debian and Alpine keep them; no engines or async jobs (musl has no
  # makecontext).
  unpack openssl_3.0.20.orig.tar.gz "$work/openssl"
  (cd "$work/openssl" && quiet "$log" ./Configure "linux-$machine" no-shared no-tests no-async no-afalgeng no-engine \
    --prefix="$deps" --libdir=lib --openssldir=/etc/ssl -fPIC &&
    quiet "$log" make -j"$jobs" build_libs && quiet "$log" make install_dev)
}

build_python() {
  local work=$1 deps=$prefix/deps log=$1/python.log
  unpack python3.13_3.13.5.orig.tar.xz "$work/python"
  (
    cd "$work/python"
    # pkg-config sees the libraries above alone, so that none of the host's (glibc) come in.
    export PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig PKG_CONFIG_PATH=""
    quiet "$log" ./configure --prefix="$prefix" --with-openssl="$deps" --with-ensurepip=install \
      CC="$prefix/toolchain/$triplet-gcc" CXX="$prefix/toolchain/$triplet-g++" \
      CPPFLAGS="-I$deps/include" LDFLAGS="-L$deps/lib"
    quiet "$log" make -j"$jobs"
    quiet "$log" make install
  )
  local module
  for module in ssl zlib ctypes lzma bz2 sqlite3 _testcapi; do
    "$prefix/bin/python3.13" -c "import $module" || die "the musl interpreter lacks $module"
  done
}

ensure() {
  mkdir -p "$cache"
  # A lock of its own, so that the free-threaded builds are made meanwhile.
  exec 9>"$cache/.lock-musl"
  flock 9
  if [[ $(cat "$prefix/.quorin-stamp" 2>/dev/null) != "$(stamp)" ]]; then
    local work
    host_install_missing "${build_packages[@]}"
    fetch_sources
    echo "musl_python.sh: building musl CPython 3.13.5 and its libraries into $prefix"
    # A failed build leaves its folder, with its logs, until the next one starts.
    rm -rf "$prefix" "$cache"/build-musl.*
    mkdir -p "$prefix/deps/lib/pkgconfig"
    work=$(mktemp -d "$cache/build-musl.XXXXXX")
    make_toolchain
    (build_libraries "$work")
    build_python "$work"
    rm -rf "$work"
    stamp >"$prefix/.quorin-stamp"
  fi
  flock -u 9
}

[[ $# -eq 1 ]] || die "usage: $0 ensure | bin"
case $1 in
  ensure) ensure ;;
  bin)
    ensure >&2
    echo "$prefix/bin/python3.13"
    ;;
  *) die "unknown mode $1 (ensure or bin)" ;;
esac
