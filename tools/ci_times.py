"""CI's times: a run of .ci/run measured on two cores, its figures kept in a results file, and the
table of docs/maintaining.md written from those files and checked against them (make lint).

    python3 tools/ci_times.py measure KIND     a fresh clone of HEAD runs .ci/run (CI=true) pinned
                                               to two cores; KIND "fresh" makes every root and
                                               interpreter anew in a scratch folder, "cached" uses
                                               the machine's; writes docs/ci-times/KIND.txt
    python3 tools/ci_times.py record KIND LOG COMMIT   the same from the log of a run made by
                                               hand, on two cores, of that commit
    python3 tools/ci_times.py write | --check  the table between its markers in docs/maintaining.md

A results file holds the run's conditions (the commit, the cores, the processor, the machine's
load average when the run began and ended), each half's end, the run's end, the sum of the
processor time of its steps, and each step's wall and processor time, in seconds.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
RESULTS = PROJECT / "docs" / "ci-times"
DOCUMENT = PROJECT / "docs" / "maintaining.md"
BEGIN = "<!-- CI times, written by tools/ci_times.py from docs/ci-times/*.txt -->"
END = "<!-- end of CI times -->"
KINDS = {
    "fresh": "every root and free-threaded interpreter made in the run",
    "cached": "the roots and interpreters present",
}
STEP = re.compile(r"^==== (?P<half>\S+): (?P<command>.*) took (?P<wall>\d+)s, (?P<cpu>\d+)s of processor time$")
HALF_END = re.compile(r"^==== (?P<half>\S+): the half ended at (?P<end>\d+)s$")
CORES = "2"


def processor() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.partition(":")[2].strip()
    return "unknown"


def load_average() -> str:
    return f"{os.getloadavg()[0]:.1f}"


def figures(log: str) -> dict[str, int | str]:
    """Each half's end, the run's end (the last step's), the processor time of all steps, and
    each step's wall and processor time, in the log's order."""
    ends: dict[str, int] = {}
    steps: dict[str, str] = {}
    cpu = 0
    last = 0
    for line in log.splitlines():
        if step := STEP.match(line):
            cpu += int(step["cpu"])
            steps[f"step {len(steps) + 1}"] = f"{step['half']} | {step['command']} | {step['wall']} | {step['cpu']}"
        if half := HALF_END.match(line):
            ends[half["half"]] = int(half["end"])
            last = max(last, int(half["end"]))
    if not ends:
        sys.exit("ci_times: the log holds no end of a half: not a log of .ci/run")
    return {**{f"half {name}": end for name, end in ends.items()}, "run": last, "processor": cpu, **steps}


def outcome(log: str) -> str:
    """ "passed", or the steps that failed, as .ci/run lists them."""
    if "CI passed" in log:
        return "passed"
    failed = log.partition("CI failed:")[2].splitlines()
    steps = [line.strip() for line in failed if line.startswith("  ")]
    return "failed: " + "; ".join(steps) if steps else "failed"


def record(kind: str, log: str, conditions: dict[str, str]) -> None:
    RESULTS.mkdir(parents=True, exist_ok=True)
    lines = [f"{key}: {value}" for key, value in {**conditions, "outcome": outcome(log)}.items()]
    lines += [f"{key}: {value}" for key, value in figures(log).items()]
    (RESULTS / f"{kind}.txt").write_text("\n".join(lines) + "\n")
    print(f"ci_times: wrote {RESULTS / f'{kind}.txt'}")


def measure(kind: str) -> None:
    commit = subprocess.run(
        ["git", "rev-parse", "--short", "HEAD"], cwd=PROJECT, check=True, capture_output=True, text=True
    ).stdout.strip()
    scratch = Path(tempfile.mkdtemp(prefix="quorin-ci-"))
    try:
        subprocess.run(["git", "clone", "-q", str(PROJECT), str(scratch / "main")], check=True)
        shutil.copytree(PROJECT.parent / "shared", scratch / "shared")
        env = dict(os.environ, CI="true")
        if kind == "fresh":
            made = Path(tempfile.mkdtemp(prefix="quorin-ci-roots-", dir="/var/tmp"))
            env |= {
                "QUORIN_TESTING_ROOT": str(made / "testing"),
                "QUORIN_UNSTABLE_ROOT": str(made / "unstable"),
                "QUORIN_ARM64_ROOTS": str(made),
                "QUORIN_SOURCE_PYTHONS": str(made / "source-pythons"),
            }
        cores = sorted(os.sched_getaffinity(0))[-int(CORES) :]
        load_before = load_average()
        started = time.monotonic()
        run = subprocess.run(
            ["taskset", "-c", ",".join(map(str, cores)), "bash", ".ci/run"],
            cwd=scratch / "main",
            env=env,
            capture_output=True,
            text=True,
        )
        log = run.stdout + run.stderr
        (PROJECT / "build").mkdir(exist_ok=True)
        (PROJECT / "build" / f"ci-times-{kind}.log").write_text(log)
        conditions = {
            "kind": KINDS[kind],
            "commit": commit,
            "cores": f"{CORES} of {os.cpu_count()} ({processor()})",
            "load average": f"{load_before} when it began, {load_average()} when it ended",
            "wall": f"{time.monotonic() - started:.0f}",
        }
        record(kind, log, conditions)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def read_results() -> list[dict[str, str]]:
    results = []
    for kind in KINDS:
        path = RESULTS / f"{kind}.txt"
        if path.exists():
            results.append(dict(line.split(": ", 1) for line in path.read_text().splitlines()))
    if not results:
        sys.exit(f"ci_times: no {RESULTS}/*.txt")
    return results


def minutes(seconds: str) -> str:
    return f"{int(seconds) / 60:.1f}"


def table(results: list[dict[str, str]]) -> str:
    halves = sorted({key for result in results for key in result if key.startswith("half ")})
    rows = [
        "| run | in all | " + " | ".join(f"{half[5:]} half" for half in halves) + " | processor time | conditions |",
        "|---|---:|" + "---:|" * len(halves) + "---:|---|",
    ]
    for result in results:
        ends = " | ".join(minutes(result[half]) if half in result else "" for half in halves)
        rows.append(
            f"| {result['kind']} | {minutes(result['run'])} | {ends} | {minutes(result['processor'])} "
            f"| commit {result['commit']}, {result['cores']} cores, load average {result['load average']}; "
            f"{result['outcome']} |"
        )
    return "\n".join(rows)


def steps_table(result: dict[str, str]) -> str:
    """The run's steps, each with its half, its wall time and the processor time it used."""
    rows = [
        f"Steps of the run with {result['kind']} (commit {result['commit']}), minutes:",
        "",
        "| half | step | wall | processor time |",
        "|---|---|---:|---:|",
    ]
    for key in sorted((key for key in result if key.startswith("step ")), key=lambda key: int(key[5:])):
        half, command, wall, cpu = result[key].split(" | ")
        shown = command.replace("|", r"\|")
        rows.append(f"| {half} | `{shown}` | {minutes(wall)} | {minutes(cpu)} |")
    return "\n".join(rows)


def updated(text: str) -> str:
    begin, end = text.find(BEGIN), text.find(END)
    if begin < 0 or end < begin:
        sys.exit(f"ci_times: {DOCUMENT} has no section between {BEGIN!r} and {END!r}")
    results = read_results()
    tables = [table(results)] + [
        steps_table(result) for result in results if any(key.startswith("step ") for key in result)
    ]
    return text[:begin] + f"{BEGIN}\n" + "\n\n".join(tables) + f"\n{END}" + text[end + len(END) :]


def main() -> int:
    arguments = sys.argv[1:]
    if arguments[:1] == ["measure"] and len(arguments) == 2 and arguments[1] in KINDS:
        measure(arguments[1])
    elif arguments[:1] == ["record"] and len(arguments) == 4 and arguments[1] in KINDS:
        conditions = {
            "kind": KINDS[arguments[1]],
            "commit": arguments[3],
            "cores": f"{CORES} of {os.cpu_count()} ({processor()})",
            "load average": "not measured",
            "wall": "not measured",
        }
        record(arguments[1], Path(arguments[2]).read_text(), conditions)
    elif arguments in (["write"], ["--check"]):
        text = DOCUMENT.read_text()
        new = updated(text)
        if arguments == ["--check"]:
            if new != text:
                print(f"ci_times: the CI table in {DOCUMENT} is not that of docs/ci-times/*.txt")
                print("run tools/ci_times.py write")
                return 1
            print(f"ci_times: {DOCUMENT} has the times of docs/ci-times/*.txt")
            return 0
        DOCUMENT.write_text(new)
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
