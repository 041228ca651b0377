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
