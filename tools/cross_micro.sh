#!/usr/bin/env bash
# The wheels are built against one micro release of each CPython and run under every other.
# This runs the whole suite across micro releases, both ways for each pair below: the shipped
# wheel (dist/, built where that version's wheel is made) installed into a fresh venv of the
# other micro release, and a wheel built the same way against the other micro release (from
# dist/'s sdist, retagged by auditwheel, into build/cross-micro/wheels/) installed into a fresh
# venv of the shipping one. The other micro releases come from this machine's Debian Pythons
# and the Debian unstable root (tools/unstable_root.sh), made when missing; the shipping side of
# the testing root's versions is that root (tools/testing_root.sh). Must run as root, after
# `make dist` and `tools/testing_root.sh make dist-wheels`.
#
#   tools/cross_micro.sh wheels TOOLS_VENV   the other micro releases' wheels alone
#   tools/cross_micro.sh check TOOLS_VENV    the suites (making those wheels first when they are
#                                            not those of dist/'s sdist); one line a direction
#   TOOLS_VENV  this machine's venv with the release tools (make dist-tools)
# Logs stay in build/cross-micro/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/release_lib.sh
source tools/root_lib.sh
source tools/versions.sh
source tools/module_name.sh

# Each pair: the version, the side whose wheel ships, the side with another micro release; a
# side is a place (host, testing or unstable root) and an interpreter there. The other micro
# releases are those of the file versions' host-debian and unstable-root lines; a version
# ships from the testing root where that root builds it, from the host otherwise.
testing_versions=$(versions testing-root)
host_debian_versions=$(versions host-debian)
unstable_versions=$(versions unstable-root)
PAIRS=()
for minor in $host_debian_versions; do
    PAIRS+=("$minor host:python$minor host:/usr/bin/python$minor")
done
for minor in $unstable_versions; do
    if [[ " $testing_versions " == *" $minor "* ]]; then place=testing; else place=host; fi
    PAIRS+=("$minor $place:python$minor unstable:python$minor")
done
# Each root's venv with the release tools, made with its first interpreter; the unstable root's
# is named apart from the host's .venv-dist-3.X, since the project directory is shared.
UNSTABLE_TOOLS=.venv-unstable-dist-${unstable_versions%% *}
TESTING_TOOLS=.venv-dist-${testing_versions%% *}
work=build/cross-micro
wheel_dir=$work/wheels
log_dir=$work/logs

die() { echo "cross_micro.sh: $*" >&2; exit 1; }

in_place() {
    local place=$1
    shift
    case $place in
        host) "$@" ;;
        testing) tools/testing_root.sh run "$@" ;;
        unstable) tools/unstable_root.sh run "$@" ;;
    esac
}

# Run inside a place: each interpreter's micro release.
micro_releases() {
    local python
    for python in "$@"; do
        echo "$python $("$python" -c 'import platform; print(platform.python_version())')"
    done
}

# Run inside a place: suites TOOLS_PYTHON TOOLS_VENV LABEL=PYTHON=WHEEL... makes the release
# tools venv with TOOLS_PYTHON when it is missing (- where it is made already), then runs the
# suite for each run side by side, each in a fresh venv of its own, installed with the tools'
# pip; the output goes to LABEL.log, the exit status to LABEL.status.
suites() {
    local tools_python=$1 tools_venv=$2 run label python wheel pids=()
    shift 2
    # Any pip installs; the testing root's tools are there once it has made its wheels.
    [[ $tools_python == - || -x $tools_venv/bin/python ]] ||
        make --no-print-directory dist-tools PYTHON="$tools_python" DIST_VENV="$tools_venv" >"$log_dir/tools-$tools_venv.log" 2>&1 ||
        { cat "$log_dir/tools-$tools_venv.log"; die "no release tools in $tools_venv"; }
    for run in "$@"; do
        IFS="=" read -r label python wheel <<<"$run"
        { one_suite "$tools_venv/bin/python" "$label" "$python" "$wheel" >"$log_dir/$label.log" 2>&1
          echo $? >"$log_dir/$label.status"; } &
        pids+=($!)
    done
    wait "${pids[@]}"
}

one_suite() {
    local tools_python=$1 label=$2 python=$3 wheel=$4 venv=$work/venvs/$2
    rm -rf "$venv"
    "$(interpreter_path "$python")" -m venv --without-pip "$venv" || return
    "$tools_python" -m pip --disable-pip-version-check --python "$venv/bin/python" install -q "$PWD/${wheel}[test]" || return
    # The suite must test that wheel, in that interpreter, and not the source tree.
    "$venv/bin/python" - "$PWD/$venv" "${wheel##*/}" "$module" <<'PY' || return
import importlib
import importlib.metadata
import json
import platform
import sys

venv, wheel, name = sys.argv[1:]
module = importlib.import_module(name)
if not module.__file__.startswith(venv + "/"):
    sys.exit(f"extension loaded from {module.__file__}, not from {venv}")
url = json.loads(importlib.metadata.distribution("quorin-models").read_text("direct_url.json") or "{}").get("url", "")
if not url.endswith("/" + wheel):
    sys.exit(f"installed from {url!r}, not from {wheel}")
print(f"{wheel} installed under {platform.python_version()}, extension {module.__file__}")
PY
    "$venv/bin/python" -m pytest -p no:cacheprovider
}

# pytest's closing line in a log, without its rule.
closing_line() {
    grep -E '^=+ .* in [0-9.]+s( \([0-9:]+\))? =+$' "$1" 2>/dev/null | tail -n 1 | sed -E 's/^=+ //; s/ =+$//'
}

# The version and sdist of the project, read with the tools' Python.
read_project() {
    version=$(project_version "$1/bin/python")
    sdist=dist/quorin_models-$version.tar.gz
    [[ -f $sdist ]] || die "no $sdist: run make dist first"
}

# The interpreters of the pairs and their micro releases, into micro_of (PLACE:PYTHON).
declare -A micro_of
find_micro_releases() {
    local place pythons python micro
    for place in host testing unstable; do
        pythons=$(printf '%s\n' "${PAIRS[@]}" | tr ' ' '\n' | sed -n "s/^$place://p" | sort -u)
        # shellcheck disable=SC2086  # one word a version
        while read -r python micro; do
            micro_of[$place:$python]=$micro
        done < <(in_place "$place" bash tools/cross_micro.sh micro-releases $pythons)
    done
}

# The machine's Debian Pythons with what a venv and a build need.
host_debian_python() {
    local minor packages=()
    for minor in $host_debian_versions; do
        packages+=("python$minor" "python$minor-venv" "python$minor-dev")
    done
    dpkg -s "${packages[@]}" >/dev/null 2>&1 || host_install "${packages[@]}"
}

# The other micro releases' wheels, built from the sdist where each runs, side by side.
make_wheels() {
    local tools_venv=$1 pair other place python failed=() host_pythons=() unstable_pythons=()
    read_project "$tools_venv"
    rm -rf "$wheel_dir"
    mkdir -p "$wheel_dir" "$log_dir"
    for pair in "${PAIRS[@]}"; do
        read -r _ _ other <<<"$pair"
        place=${other%%:*} python=${other#*:}
        case $place in
            host) host_pythons+=("$python") ;;
            unstable) unstable_pythons+=("$python") ;;
            *) die "no wheels are built in the $place root" ;;
        esac
    done
    host_debian_python
    start_job host "$log_dir/wheels-host.log" \
        bash tools/dist.sh wheels "$tools_venv" --into "$wheel_dir/host" "${host_pythons[@]}"
    start_job unstable "$log_dir/wheels-unstable.log" tools/unstable_root.sh run bash -c \
        'make --no-print-directory dist-tools PYTHON=$1 DIST_VENV=$2 && shift && exec bash tools/dist.sh wheels "$@"' \
        _ "${unstable_pythons[0]}" "$UNSTABLE_TOOLS" --into "$wheel_dir/unstable" "${unstable_pythons[@]}"
    for place in host unstable; do
        wait "${job_pids[$place]}" || { cat "${job_logs[$place]}"; failed+=("$place"); }
    done
    ((${#failed[@]} == 0)) || die "the other micro releases' wheels failed: ${failed[*]}"
    sha256sum "$sdist" >"$wheel_dir/made-from"
    echo "wheels of the other micro releases, from $sdist:"
    (cd "$wheel_dir" && ls -1 host/*.whl unstable/*.whl)
}

check() {
    local tools_venv=$1 pair minor shipping other tag wheel other_wheel built own place label
    local labels=() failed=() pids=()
    declare -A runs
    read_project "$tools_venv"
    sha256sum --status -c "$wheel_dir/made-from" 2>/dev/null || make_wheels "$tools_venv"
    find_micro_releases
    for pair in "${PAIRS[@]}"; do
        read -r minor shipping other <<<"$pair"
        tag=cp${minor/./}
        # This machine's glibc one: dist/ may hold an aarch64 or a musllinux wheel of the same version too.
        wheel=$(compgen -G "dist/quorin_models-$version-$tag-$tag-manylinux*_$(uname -m).whl" | head -n 1) ||
            die "no $tag wheel in dist/: run make dist and tools/testing_root.sh make dist-wheels"
        other_wheel=$(compgen -G "$wheel_dir/${other%%:*}/quorin_models-$version-$tag-$tag-*.whl" | head -n 1) ||
            die "no $tag wheel in $wheel_dir/${other%%:*}"
        built=${micro_of[$shipping]:-} own=${micro_of[$other]:-}
        [[ -n $built && -n $own ]] || die "$minor: no micro release found for $shipping or $other"
        # Two equal releases would prove nothing.
        [[ $built != "$own" ]] || die "$minor: $shipping and $other are both $built"
        # The shipped wheel under the other micro release, the other's wheel under the shipping one.
        label=$tag-built-$built-under-$own
        runs[${other%%:*}]+=" $label=${other#*:}=$wheel"
        labels+=("$label")
        label=$tag-built-$own-under-$built
        runs[${shipping%%:*}]+=" $label=${shipping#*:}=$other_wheel"
        labels+=("$label")
    done
    rm -rf "$work/venvs" "$log_dir"/cp3*
    mkdir -p "$log_dir"
    for place in "${!runs[@]}"; do
        # shellcheck disable=SC2086  # one word a run
        case $place in
            host) in_place host bash tools/cross_micro.sh suites - "$tools_venv" ${runs[$place]} ;;
            testing) in_place testing bash tools/cross_micro.sh suites "python${testing_versions%% *}" "$TESTING_TOOLS" ${runs[$place]} ;;
            unstable) in_place unstable bash tools/cross_micro.sh suites "python${unstable_versions%% *}" "$UNSTABLE_TOOLS" ${runs[$place]} ;;
        esac >"$log_dir/suites-$place.log" 2>&1 &
        pids+=($!)
    done
    wait "${pids[@]}" || true
    echo "cross-micro: each wheel under another micro release of its version (logs in $log_dir/)"
    for label in "${labels[@]}"; do
        local status line
        status=$(cat "$log_dir/$label.status" 2>/dev/null || echo 1)
        line=$(closing_line "$log_dir/$label.log")
        [[ $label =~ ^cp3([0-9]+)-built-(.*)-under-(.*)$ ]]
        if [[ $status == 0 ]]; then
            printf '  3.%s: built against %s, run under %s: %s\n' "${BASH_REMATCH[@]:1:3}" "${line:-no closing line}"
        else
            printf '  3.%s: built against %s, run under %s: FAILED: %s\n' "${BASH_REMATCH[@]:1:3}" \
                "${line:-$(tail -n 1 "$log_dir/$label.log" 2>/dev/null)}"
            failed+=("$label")
        fi
    done
    for label in "${failed[@]}"; do
        echo
        echo "==== $label failed; its whole output ($log_dir/$label.log):"
        cat "$log_dir/$label.log" 2>/dev/null || cat "$log_dir"/suites-*.log
    done
    ((${#failed[@]} == 0)) || die "failed: ${failed[*]}"
    echo "cross-micro passed"
}

(($# >= 1)) || die "usage: $0 wheels TOOLS_VENV | check TOOLS_VENV"
step=$1
shift
case $step in
    wheels) (($# == 1)) || die "wheels takes TOOLS_VENV"; make_wheels "$1" ;;
    check) (($# == 1)) || die "check takes TOOLS_VENV"; check "$1" ;;
    micro-releases) micro_releases "$@" ;;
    suites) suites "$@" ;;
    *) die "unknown step $step" ;;
esac
