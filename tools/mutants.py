"""Runs the mutation table (tools/mutants.toml): each row's change applied to a scratch copy of the
work tree, built for each of its versions, and its named tests run against that build; the same
tests first run against the unchanged copy, where every one must pass.

Usage: python3 tools/mutants.py [--rows PATTERN...] [--versions 3.X...] [--jobs N] [--whole-suite] [--list]

A row is killed on a version when every test it names fails there (with --whole-suite, when any
test of the suite fails; an unproven row is then run too). The run fails when a row's
text is not found exactly once, a build fails, a named test passes on the unchanged copy or on
the mutant, or a row that is not marked equivalent survives. Versions the host lacks run in the
testing root (tools/testing_root.sh), its line of the file `versions`; a version found nowhere is reported as not
run. Scratch copies, build trees and logs live in build/mutants/.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import fnmatch
import functools
import os
import shlex
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from pathlib import Path

import tomllib

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mutant_generator import listed_versions  # noqa: E402

PROJECT = Path(__file__).resolve().parent.parent
TABLE = PROJECT / "tools" / "mutants.toml"
SCRATCH = PROJECT / "build" / "mutants"
HELPERS = Path("src/quorin_models/classes/builder/ast_generator/helpers")
ROOT_VERSIONS = listed_versions("testing-root")
# A free-threaded build is a version of its own, 3.13t, made from source (tools/source_pythons.sh).
FREE_THREADED_VERSIONS = tuple(f"{version}t" for version in listed_versions("free-threaded"))
# A job that outlives this is stopped and counted as a fault of the run, never as a kill.
JOB_SECONDS = 1800


@dataclass
class Row:
    name: str
    file: str
    find: str | list[str]
    replace: str | list[str]
    versions: list[str]
    tests: list[str] = field(default_factory=list)
    equivalent: str = ""
    unproven: str = ""


@dataclass
class Outcome:
    row: str
    version: str
    status: str  # killed, survived, passed (baseline), error, not run, equivalent
    detail: str = ""
    seconds: float = 0.0


SUPPORTED_VERSIONS = listed_versions("supported")


def resolve_versions(spec: str) -> list[str]:
    """A row's versions: "3.12-3.13" and "3.13-" (to the newest) are ranges of the supported
    versions, "3.10" one of them, "3.13t" a free-threaded build."""
    if spec in FREE_THREADED_VERSIONS:
        return [spec]
    first, dash, last = spec.partition("-")
    last = (last or SUPPORTED_VERSIONS[-1]) if dash else first
    if first not in SUPPORTED_VERSIONS or last not in SUPPORTED_VERSIONS:
        sys.exit(f"mutants.toml: versions {spec!r} names a version that the file versions does not support")
    start, end = SUPPORTED_VERSIONS.index(first), SUPPORTED_VERSIONS.index(last)
    if end < start:
        sys.exit(f"mutants.toml: versions {spec!r} is an empty range")
    return list(SUPPORTED_VERSIONS[start : end + 1])


def read_table() -> list[Row]:
    with TABLE.open("rb") as table:
        entries = tomllib.load(table)["mutant"]
    rows = [Row(**{**entry, "versions": resolve_versions(entry["versions"])}) for entry in entries]
    names = [row.name for row in rows]
    duplicated = {name for name in names if names.count(name) > 1}
    if duplicated:
        sys.exit(f"mutants.toml: rows named twice: {sorted(duplicated)}")
    for row in rows:
        if [bool(row.tests), bool(row.equivalent), bool(row.unproven)].count(True) != 1:
            sys.exit(f"mutants.toml: row {row.name} needs either tests or a reason (equivalent, unproven)")
    return rows


@functools.cache
def interpreter(version: str) -> str | None:
    """The host's interpreter of the version, or None; a free-threaded one is made when missing."""
    if version in FREE_THREADED_VERSIONS:
        made = subprocess.run(
            ["bash", "tools/source_pythons.sh", "bin", "ft"], cwd=PROJECT, capture_output=True, text=True
        )
        return made.stdout.strip() if made.returncode == 0 else None
    return f"python{version}" if shutil.which(f"python{version}") else None


def where_runs(version: str) -> str | None:
    """'host', 'root' or None."""
    if interpreter(version):
        return "host"
    if version in ROOT_VERSIONS and os.geteuid() == 0:
        return "root"
    return None


def run_logged(command: list[str], log: Path, timeout: float = JOB_SECONDS) -> int:
    with log.open("a") as out:
        out.write(f"$ {shlex.join(command)}\n")
        out.flush()
        try:
            return subprocess.run(
                command, stdout=out, stderr=subprocess.STDOUT, cwd=PROJECT, timeout=timeout
            ).returncode
        except subprocess.TimeoutExpired:
            out.write(f"stopped after {timeout} s\n")
            return -1


def in_place(version: str, script: str) -> list[str]:
    """A bash script run on the host or in the testing root, from the project directory."""
    if where_runs(version) == "root":
        return ["bash", "tools/testing_root.sh", "run", "bash", "-euo", "pipefail", "-c", f"cd {PROJECT} && {script}"]
    return ["bash", "-euo", "pipefail", "-c", script]


def prepare_venv(version: str, log: Path) -> bool:
    """The version's test venv (make install-test) with CMake in it, made where missing."""
    venv = PROJECT / f".venv-{version}"
    script = (
        f"if [ ! -x {venv}/bin/pytest ]; then make --no-print-directory install-test"
        f" PYTHON={interpreter(version) or 'python' + version}; fi; "
        f"if [ ! -x {venv}/bin/cmake ]; then {venv}/bin/python -m pip --disable-pip-version-check install -q cmake; fi"
    )
    return run_logged(in_place(version, script), log) == 0


def copy_tree(target: Path) -> None:
    """The work tree's files as git sees them (committed or not, ignored ones left out)."""
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=PROJECT,
        check=True,
        capture_output=True,
    ).stdout.decode()
    if target.exists():
        shutil.rmtree(target)
    for name in filter(None, listed.split("\0")):
        source = PROJECT / name
        if not source.is_file() or name.startswith(("bench/", "build/")):
            continue
        destination = target / name
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, destination)


def apply(row: Row, target: Path) -> str | None:
    """Applies the row's edits to the copy; the fault when a text is not there exactly once."""
    path = target / HELPERS / row.file
    if not path.is_file():
        return f"no file {HELPERS / row.file}"
    finds = [row.find] if isinstance(row.find, str) else row.find
    replaces = [row.replace] if isinstance(row.replace, str) else row.replace
    if len(finds) != len(replaces):
        return "find and replace differ in length"
    text = path.read_text()
    for find, replace in zip(finds, replaces, strict=True):
        found = text.count(find)
        if found != 1:
            return f"its text {find.splitlines()[0]!r} is found {found} times in {row.file}"
        text = text.replace(find, replace)
    path.write_text(text)
    return None


def build_and_test(copy: Path, version: str, tests: list[str], log: Path) -> tuple[int, dict[str, str]]:
    """Builds the copy's extension for the version into the copy's package and runs the tests with
    the copy first on the path; the run's status and each test case's outcome."""
    venv = PROJECT / f".venv-{version}"
    build = copy / f"build-{version}"
    report = copy / f"report-{version}.xml"
    report.unlink(missing_ok=True)
    helpers = copy / HELPERS
    script = " && ".join(
        [
            f"{venv}/bin/cmake -S {copy} -B {build} -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE={venv}/bin/python"
            " > /dev/null",
            f"{venv}/bin/cmake --build {build} -j 2 > /dev/null",
            f"cp {build}/build_validator_node*.so {helpers}/",
            f"cd {copy}",
        ]
    )
    # pytest's status is read from its report: a failing test is the expected outcome.
    script += (
        f" && {{ PYTHONPATH={copy / 'src'} {venv}/bin/python -m pytest -p no:cacheprovider -q"
        f" --junitxml={report} {' '.join(shlex.quote(test) for test in tests)} || true; }}"
    )
    status = run_logged(in_place(version, script), log)
    return status, read_report(report)


def read_report(report: Path) -> dict[str, str]:
    if not report.exists():
        return {}
    outcomes = {}
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        module, _, _ = case.get("classname", "").rpartition(".")
        last = case.get("classname", "").rsplit(".", 1)[-1]
        # classname is the dotted module path, or module.Class for a method.
        path = case.get("classname", "").replace(".", "/") + ".py"
        if last[:1].isupper():
            path = module.replace(".", "/") + ".py::" + last
        node = f"{path}::{case.get('name')}"
        kinds = {child.tag for child in case}
        outcomes[node] = "failed" if kinds & {"failure", "error"} else "skipped" if "skipped" in kinds else "passed"
    return outcomes


def cases_of(test: str, outcomes: dict[str, str]) -> list[str]:
    """The outcomes of a named test: a node id, or a test function with all its parameters."""
    return [outcome for node, outcome in outcomes.items() if node == test or node.startswith(test + "[")]


def judge(row: Row, version: str, outcomes: dict[str, str]) -> Outcome:
    failing, passing = [], []
    for test in row.tests:
        cases = cases_of(test, outcomes)
        if not cases:
            return Outcome(row.name, version, "error", f"{test} did not run")
        (failing if "failed" in cases else passing).append(test)
    if passing:
        return Outcome(row.name, version, "survived", "passed: " + ", ".join(short(t) for t in passing))
    return Outcome(row.name, version, "killed", ", ".join(short(t) for t in failing))


def short(test: str) -> str:
    return test.removeprefix("tests/")


def judge_by_suite(row: Row, version: str, outcomes: dict[str, str]) -> Outcome:
    """With the whole suite: killed by whatever fails; an unproven row that survives stays so."""
    failing = [short(node) for node, outcome in outcomes.items() if outcome == "failed"]
    if failing:
        shown = ", ".join(failing[:4]) + (f" and {len(failing) - 4} more" if len(failing) > 4 else "")
        return Outcome(row.name, version, "killed", shown)
    return Outcome(row.name, version, "unproven" if row.unproven else "survived", "the whole suite passes")


def run_mutant(row: Row, version: str, whole_suite: bool) -> Outcome:
    start = time.monotonic()
    copy = SCRATCH / row.name
    log = SCRATCH / "logs" / f"{row.name}-{version}.log"
    status, outcomes = build_and_test(copy, version, ["tests"] if whole_suite else row.tests, log)
    if status != 0 or not outcomes:
        outcome = Outcome(row.name, version, "error", f"build or run failed, see {log.relative_to(PROJECT)}")
    elif whole_suite:
        outcome = judge_by_suite(row, version, outcomes)
    else:
        outcome = judge(row, version, outcomes)
    outcome.seconds = time.monotonic() - start
    return outcome


def run_baseline(version: str, tests: list[str]) -> Outcome:
    start = time.monotonic()
    log = SCRATCH / "logs" / f"unchanged-{version}.log"
    status, outcomes = build_and_test(SCRATCH / "unchanged", version, tests, log)
    bad = [f"{short(node)}: {outcome}" for node, outcome in outcomes.items() if outcome == "failed"]
    missing = [short(test) for test in tests if test != "tests" and not cases_of(test, outcomes)]
    if status != 0 or not outcomes:
        outcome = Outcome("(unchanged)", version, "error", f"build or run failed, see {log.relative_to(PROJECT)}")
    elif bad or missing:
        outcome = Outcome("(unchanged)", version, "error", "; ".join(bad + [f"{m}: did not run" for m in missing]))
    else:
        outcome = Outcome("(unchanged)", version, "passed", f"{len(outcomes)} cases")
    outcome.seconds = time.monotonic() - start
    return outcome


def print_table(outcomes: list[Outcome]) -> None:
    width = max(len(outcome.row) for outcome in outcomes)
    for outcome in outcomes:
        seconds = f"{outcome.seconds:5.0f} s" if outcome.seconds else "       "
        print(f"{outcome.row:<{width}}  {outcome.version:<5} {outcome.status:<10} {seconds}  {outcome.detail}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", nargs="*", default=[], help="row names or glob patterns (default: all)")
    parser.add_argument("--versions", nargs="*", default=[], help="3.X versions (default: every row's own)")
    # The cores this process may run on (taskset), not every core of the machine.
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--list", action="store_true", help="list the rows and exit")
    parser.add_argument(
        "--whole-suite",
        action="store_true",
        help="run the whole suite against each mutant, the unproven rows' too, instead of the named tests",
    )
    parser.add_argument(
        "--once",
        action="store_true",
        help="each row on the first of its versions that runs here (and is among --versions), not on each",
    )
    options = parser.parse_args()

    rows = read_table()
    if options.rows:
        rows = [row for row in rows if any(fnmatch.fnmatch(row.name, pattern) for pattern in options.rows)]
        if not rows:
            sys.exit(f"no row matches {options.rows}")
    if options.list:
        for row in rows:
            print(f"{row.name}: {' '.join(row.versions)}")
        return 0

    started = time.monotonic()
    (SCRATCH / "logs").mkdir(parents=True, exist_ok=True)
    results: list[Outcome] = []
    jobs: list[tuple[Row, str]] = []
    copy_tree(SCRATCH / "unchanged")
    for row in rows:
        copy = SCRATCH / row.name
        copy_tree(copy)
        fault = apply(row, copy)
        if fault:
            results.append(Outcome(row.name, "-", "error", fault))
            continue
        if row.equivalent or (row.unproven and not options.whole_suite):
            status = "equivalent" if row.equivalent else "unproven"
            results.append(Outcome(row.name, " ".join(row.versions), status, row.equivalent or row.unproven))
            continue
        for version in row.versions:
            if options.versions and version not in options.versions:
                continue
            if where_runs(version) is None:
                results.append(Outcome(row.name, version, "not run", f"no python{version} here"))
                continue
            jobs.append((row, version))
            if options.once:
                break

    versions = sorted({version for _, version in jobs})
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(versions))) as pool:
        prepared = dict(
            zip(
                versions, pool.map(lambda v: prepare_venv(v, SCRATCH / "logs" / f"venv-{v}.log"), versions), strict=True
            )
        )
    for version, ready in prepared.items():
        if not ready:
            results.append(Outcome("(venv)", version, "error", f"see build/mutants/logs/venv-{version}.log"))
    jobs = [(row, version) for row, version in jobs if prepared[version]]
    baseline_tests = {
        version: ["tests"] if options.whole_suite else sorted({t for row, v in jobs if v == version for t in row.tests})
        for version in versions
    }

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        baselines = [pool.submit(run_baseline, v, baseline_tests[v]) for v in versions if prepared[v]]
        mutants = [pool.submit(run_mutant, row, version, options.whole_suite) for row, version in jobs]
        for future in concurrent.futures.as_completed(baselines + mutants):
            outcome = future.result()
            print(f"{outcome.row} {outcome.version}: {outcome.status} ({outcome.seconds:.0f} s)", flush=True)
            results.append(outcome)

    order = {row.name: index for index, row in enumerate(rows)}
    results.sort(key=lambda o: (order.get(o.row, -1), o.version))
    print()
    print_table(results)
    faults = [o for o in results if o.status in ("error", "survived")]
    counts = {status: sum(o.status == status for o in results) for status in ("killed", "equivalent", "unproven")}
    print(
        f"\n{counts['killed']} killed, {counts['equivalent']} equivalent, {counts['unproven']} unproven,"
        f" {len(faults)} faults, {len(jobs)} mutant builds in {time.monotonic() - started:.0f} s"
        f" with {options.jobs} jobs"
    )
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
