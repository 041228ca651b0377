# shellcheck shell=bash
# Shared by dist.sh and wheel_check.sh; sourced from the repository root.

# The real interpreter behind a name such as python3.12: a pyenv shim resolves only in a
# directory whose .python-version lists it, and the checks run elsewhere.
interpreter_path() {
    "$1" -c 'import sys; print(sys.executable)'
}

# The ABI tag of an interpreter's wheels: cp310 for CPython 3.10, cp313t for a free-threaded
# 3.13. Its Python tag is the same without the "t" (${tag%t}).
cpython_tag() {
    "$1" -c 'import sys, sysconfig; print("cp%d%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))'
}

# The C library that an interpreter's wheels are built for: musl (musllinux) or gnu (manylinux).
interpreter_libc() {
    "$1" -c 'import sysconfig; print("musl" if (sysconfig.get_config_var("MULTIARCH") or "").endswith("-musl") else "gnu")'
}
# The platform tag family of a libc's wheels.
wheel_family() {
    if [[ $1 == musl ]]; then echo musllinux; else echo manylinux; fi
}
# Runs a command that sees a musl machine as auditwheel knows one: Alpine's name for musl's
# libc in /lib, added by a read-only overlay in a mount namespace of the command's own (as root).
# auditwheel judges every wheel of a machine with that name by the musllinux policy, so it must
# never be there for the host's own wheels.
as_musl_machine() {
    # shellcheck disable=SC2016  # the script's variables are its own, expanded where it runs
    unshare --mount --propagation private -- bash -euo pipefail -c '
        names=$(mktemp -d)
        trap "rm -rf \"\$names\"" EXIT
        ln -s "/usr/lib/$(uname -m)-linux-musl/libc.so" "$names/libc.musl-$(uname -m).so.1"
        lib=$(realpath /lib)
        mount -t overlay overlay -o "lowerdir=$names:$lib" "$lib"
        "$@"' as_musl_machine "$@"
}
# The one version, read from the project metadata.
project_version() {
    "$1" - <<'PY'
try:
    import tomllib
except ImportError:  # before 3.11
    import tomli as tomllib
with open("pyproject.toml", "rb") as file:
    print(tomllib.load(file)["project"]["version"])
PY
}

# Jobs run side by side, each with its output in a log of its own; wait_jobs prints the logs
# in the order the jobs were named, so that the output reads the same on every run.
declare -A job_pids job_logs
start_job() {
    local name=$1 log=$2
    shift 2
    "$@" >"$log" 2>&1 &
    job_pids[$name]=$!
    job_logs[$name]=$log
}

wait_jobs() {
    local what=$1 name failed=()
    shift
    for name in "$@"; do
        wait "${job_pids[$name]}" || failed+=("$name")
        echo "==== $what: $name"
        cat "${job_logs[$name]}"
    done
    if ((${#failed[@]})); then
        echo "$what failed: ${failed[*]}" >&2
        exit 1
    fi
}
