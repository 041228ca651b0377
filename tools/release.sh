#!/usr/bin/env bash
# Makes the whole release into dist/ on an x86-64 machine, as root: the sdist, then from it a
# wheel for every supported version on x86-64 (the host's and the Debian testing root's) and on
# aarch64 (the Debian arm64 roots, emulated), the three places side by side, and the
# free-threaded and musl wheels of the interpreters made from source; then each place's
# wheel check (tools/wheel_check.sh: what each file holds, each wheel installed into a fresh venv
# of its own interpreter on its own architecture, the sdist built from source there); then
# `seal`. The roots are made when missing. Logs in build/release/.
#
#   tools/release.sh TOOLS_VENV        all of it
#   tools/release.sh seal TOOLS_VENV   the last step alone (CI, once its halves made the files):
#                                      dist/ must hold exactly the files that the file versions
#                                      calls for, twine checks them all, SHA256SUMS is written
#   TOOLS_VENV  this machine's venv with the release tools (make dist-tools)
# Fails when any step fails or any file is missing or unexpected.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/release_lib.sh
source tools/versions.sh

die() { echo "release.sh: $*" >&2; exit 1; }

log_dir=build/release

# The file names that the release must hold, one a line, for the version read with the tools.
expected_files() {
    local version=$1 minor tag
    echo "quorin_models-$version.tar.gz"
    local supported
    supported=$(versions supported)
    for minor in $supported; do
        tag=cp${minor/./}
        echo "quorin_models-$version-$tag-$tag-manylinux*_x86_64.whl"
    done
    # musl's (cp313-cp313-musllinux_1_2), from the interpreter made from source.
    local musl
    musl=$(versions musl)
    for minor in $musl; do
        tag=cp${minor/./}
        echo "quorin_models-$version-$tag-$tag-musllinux_*_x86_64.whl"
    done
    # Free-threaded builds (cp313-cp313t), from the interpreters made from source.
    local free_threaded
    free_threaded=$(versions free-threaded)
    for minor in $free_threaded; do
        tag=cp${minor/./}
        echo "quorin_models-$version-$tag-${tag}t-manylinux*_x86_64.whl"
    done
    local arm64
    arm64="$(versions arm64-bookworm) $(versions arm64-testing)"
    for minor in $arm64; do
        tag=cp${minor/./}
        echo "quorin_models-$version-$tag-$tag-manylinux*_aarch64.whl"
    done
}

seal() {
    local tools_venv=$1 version pattern file matches missing=() files=() unexpected=()
    version=$(project_version "$tools_venv/bin/python")
    rm -f dist/SHA256SUMS
    while IFS= read -r pattern; do
        # shellcheck disable=SC2206  # the pattern names one wheel whatever its manylinux tag
        matches=(dist/$pattern)
        if [[ -f ${matches[0]} && ${#matches[@]} == 1 ]]; then
            files+=("${matches[0]}")
        else
            missing+=("$pattern")
        fi
    done < <(expected_files "$version")
    for file in dist/*; do
        [[ " ${files[*]} " == *" $file "* ]] || unexpected+=("$file")
    done
    ((${#missing[@]} == 0)) || die "dist/ lacks (or holds more than one of): ${missing[*]}"
    ((${#unexpected[@]} == 0)) || die "dist/ holds files that are no part of the release: ${unexpected[*]}"
    "$tools_venv/bin/twine" check --strict "${files[@]}"
    (cd dist && sha256sum "${files[@]#dist/}" >SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS)
    echo "the release, in dist/ (${#files[@]} files, each twine-checked; SHA256SUMS):"
    (cd dist && ls -l "${files[@]#dist/}" SHA256SUMS)
}

# The three places side by side, each with its log; prints them in order and fails when any
# failed.
in_every_place() {
    local target=$1 host_pythons=()
    read -r -a host_pythons <<<"$2"
    start_job "host: make $target" "$log_dir/host-$target.log" \
        make --no-print-directory "$target" PYTHONS="${host_pythons[*]}"
    start_job "testing root: make $target" "$log_dir/testing-$target.log" tools/testing_root.sh make "$target"
    start_job "arm64 roots: make $target" "$log_dir/arm64-$target.log" tools/arm64_root.sh make "$target"
    wait_jobs "release" "host: make $target" "testing root: make $target" "arm64 roots: make $target"
}

release() {
    local tools_venv=$1 minor host_pythons=() testing
    [[ $(uname -m) == x86_64 ]] || die "the release is made on x86-64 (the aarch64 wheels come from its emulated roots)"
    [[ $(id -u) == 0 ]] || die "must run as root (the Debian roots)"
    testing=" $(versions testing-root) "
    # The host builds each version that the testing root does not, and must have each of them.
    local supported
    supported=$(versions supported)
    for minor in $supported; do
        [[ $testing == *" $minor "* ]] && continue
        command -v "python$minor" >/dev/null 2>&1 || die "no python$minor on this machine"
        host_pythons+=("python$minor")
    done
    rm -rf "$log_dir"
    mkdir -p "$log_dir"
    local start=$SECONDS
    bash tools/dist.sh sdist "$tools_venv"
    in_every_place dist-wheels "${host_pythons[*]}"
    bash tools/free_threaded.sh wheel "$tools_venv"
    bash tools/musl.sh wheel
    echo "release: the wheels made after $((SECONDS - start))s"
    in_every_place wheel-check "${host_pythons[*]}"
    bash tools/free_threaded.sh wheel-check "$tools_venv"
    bash tools/musl.sh wheel-check "$tools_venv"
    echo "release: the wheels checked after $((SECONDS - start))s"
    seal "$tools_venv"
    echo "release made in $((SECONDS - start))s"
}

case ${1:-} in
    seal) (($# == 2)) || die "usage: $0 seal TOOLS_VENV"; seal "$2" ;;
    "") die "usage: $0 TOOLS_VENV | seal TOOLS_VENV" ;;
    *) (($# == 1)) || die "usage: $0 TOOLS_VENV | seal TOOLS_VENV"; release "$1" ;;
esac
