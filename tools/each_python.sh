#!/usr/bin/env bash
# Runs `make TARGET-one PYTHON=...` for each given interpreter side by side, all of them even
# after a failure, each one's output into LOG_DIR/TARGET-PYTHON.log. Says when each starts and
# when it ends, with its closing line (pytest's, or lint's verdict); at the end a table of every
# version's result, then the whole output of each that failed. Fails when any failed.
# Usage: MAKE=make tools/each_python.sh TARGET LOG_DIR PYTHON...
set -uo pipefail
shopt -s extglob
cd "$(dirname "$0")/.." || exit 1

target=$1
log_dir=$2
shift 2
(($#)) || { echo "no Python to run $target with" >&2; exit 1; }
make=${MAKE:-make}
mkdir -p "$log_dir"

# python3.12 -> 3.12; a path keeps its last part.
label() {
    local name=${1##*/}
    echo "${name#python}"
}

log_of() {
    echo "$log_dir/$target-${1##*/}.log"
}

# The line that says how a run went: pytest's closing line without its rule, else lint's
# verdict, else the log's last line that is not make's own.
closing_line() {
    local log=$1 line
    line=$(grep -E '^=+ .* in [0-9.]+s( \([0-9:]+\))? =+$' "$log" | tail -n 1 | sed -E 's/^=+ //; s/ =+$//')
    if [[ -z $line ]]; then
        line=$(grep -E '^lint passed$' "$log" | tail -n 1)
    fi
    if [[ -z $line ]] && grep -q '^lint failed: ' "$log"; then
        line="lint failed: $(sed -n 's/^lint failed: //p' "$log" | paste -sd ',' | sed 's/,/, /g')"
    fi
    if [[ -z $line ]]; then
        line=$(grep -Ev '^[[:space:]]*$|^make(\[[0-9]+\])?: ' "$log" | tail -n 1)
    fi
    echo "${line:-no output}"
}

run_one() {
    local python=$1 log start status seconds
    log=$(log_of "$python")
    start=$SECONDS
    "$make" --no-print-directory "$target-one" PYTHON="$python" >"$log" 2>&1
    status=$?
    seconds=$((SECONDS - start))
    echo "$status $seconds" >"$log.status"
    if ((status == 0)); then
        echo "$(label "$python"): $(closing_line "$log") ($seconds s in all)"
    else
        echo "$(label "$python") FAILED: $(closing_line "$log") ($seconds s in all)"
    fi
}

echo "$target with ${*##*/}, side by side; each one's output goes to $log_dir/"
pids=()
for python in "$@"; do
    rm -f "$(log_of "$python").status"
    echo "$(label "$python"): started"
    run_one "$python" &
    pids+=($!)
done
# While they run, every PROGRESS_SECONDS a line for each one still running, saying what it is
# doing, so that a long run is never silent.
progress_seconds=${PROGRESS_SECONDS:-10}
doing() {
    local log=$1 last percent step
    last=$(tail -n 20 "$log" 2>/dev/null | tr '\r' '\n' | grep -Ev '^[[:space:]]*$|^WARNING: ' | tail -n 1)
    if grep -q ' test session starts ' "$log" 2>/dev/null; then
        percent=$(grep -oE '\[ *[0-9]+%\]' "$log" | tail -n 1 | tr -d '[] ')
        [[ $last =~ ^(tests/[^ ]+\.py) ]] && last=${BASH_REMATCH[1]} || last=
        echo "testing${last:+ $last}, ${percent:-0%} done"
        return
    fi
    step=$(grep -E '^== ' "$log" 2>/dev/null | tail -n 1)
    if [[ -n $step ]]; then
        echo "lint: ${step#== }"
        return
    fi
    # The log's last line whole, its leading blanks dropped and its other runs of them made one.
    last=${last##+([[:space:]])}
    echo "${last//+([[:space:]])/ }"
}
next_report=$((SECONDS + progress_seconds))
while :; do
    # A job that died before it could write its status (killed from outside) counts as ended;
    # the table then shows it failed.
    running=()
    index=0
    for python in "$@"; do
        if [[ ! -f $(log_of "$python").status ]] && kill -0 "${pids[index]}" 2>/dev/null; then
            running+=("$python")
        fi
        index=$((index + 1))
    done
    ((${#running[@]})) || break
    if ((SECONDS >= next_report)); then
        for python in "${running[@]}"; do
            echo "  after ${SECONDS} s, $(label "$python"): $(doing "$(log_of "$python")")"
        done
        next_report=$((SECONDS + progress_seconds))
    fi
    sleep 1
done
wait "${pids[@]}"

failed=()
passed=0
not_passed=0
skipped=0
# Only when every version's closing line has counts: a total that leaves a version out would
# read as all of them.
counted=true
printf '\n%-8s %-7s %7s  %s\n' "$target" result time "closing line"
for python in "$@"; do
    log=$(log_of "$python")
    status=1 seconds='?'
    [[ -f $log.status ]] && read -r status seconds <"$log.status"
    line=$(closing_line "$log")
    result=passed
    if [[ $status != 0 ]]; then
        result=FAILED
        failed+=("$python")
    fi
    printf '%-8s %-7s %5s s  %s\n' "$(label "$python")" "$result" "$seconds" "$line"
    # pytest's counts, summed over the versions.
    if [[ ! $line =~ [0-9]+\ (passed|failed|errors?|skipped) ]]; then
        counted=false
    else
        [[ $line =~ ([0-9]+)\ passed ]] && passed=$((passed + BASH_REMATCH[1]))
        [[ $line =~ ([0-9]+)\ failed ]] && not_passed=$((not_passed + BASH_REMATCH[1]))
        [[ $line =~ ([0-9]+)\ errors? ]] && not_passed=$((not_passed + BASH_REMATCH[1]))
        [[ $line =~ ([0-9]+)\ skipped ]] && skipped=$((skipped + BASH_REMATCH[1]))
    fi
done
if $counted; then
    total="$target: $passed passed, $not_passed failed"
    ((skipped)) && total+=", $skipped skipped"
    echo "$total"
fi

for python in "${failed[@]}"; do
    echo
    echo "==== $target with $python failed; its whole output ($(log_of "$python")):"
    cat "$(log_of "$python")"
done
if ((${#failed[@]})); then
    echo "$target failed with: ${failed[*]}" >&2
    exit 1
fi
echo "$target passed with: $*"
