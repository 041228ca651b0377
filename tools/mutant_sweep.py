"""Runs the generated mutants (tools/mutant_generator.py): each against the whole suite, stopping at
its first failure, on each version where its line is compiled, side by side, in scratch copies of
the work tree under build/mutants/sweep/ (one per job, each with a build tree per version, so that
a mutant rebuilds its own file alone). Results go to tools/mutants_results.json as each ends, so an
interrupted run resumes where it stopped: a mutant whose result is there, for the same change, is
not run again (--rerun runs it). A mutant is killed (by the first test that failed, or by a crash),
did not build (counted apart), survived, or is equivalent: tools/mutants_equivalent.toml gives the
reason no caller can tell, and such a mutant is not run. The run fails on any survivor that is not
recorded as equivalent, on a record that names no mutant, and on any fault of the run itself.

Usage: python3 tools/mutant_sweep.py [--changed | --survivors] [--ids PATTERN...] [--files PATTERN...]
       [--operators NAME...] [--versions 3.X...] [--first-version] [--jobs N] [--rerun] [--list]

--changed picks the mutants of the lines changed since the sweep (each source file's text that the
results were recorded against, kept as its git blob), and those whose change differs from the one
recorded under their id (an edit earlier in the same function), and those whose killing test's
function has changed since the kill (a hash of its text is recorded with it).
--first-version runs each mutant on the first of its versions that runs here (and is among
--versions) alone.
"""

from __future__ import annotations

import argparse
import ast
import concurrent.futures
import difflib
import fnmatch
import hashlib
import json
import os
import queue
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

import tomllib

sys.path.insert(0, str(Path(__file__).resolve().parent))
import mutant_generator  # noqa: E402
import mutants as table_runner  # noqa: E402

PROJECT = mutant_generator.PROJECT
RESULTS = PROJECT / "tools" / "mutants_results.json"
EQUIVALENT = PROJECT / "tools" / "mutants_equivalent.toml"
SCRATCH = PROJECT / "build" / "mutants" / "sweep"
# A suite that outlives this (about forty times its length) is stopped: the mutant hangs.
SUITE_SECONDS = 600


def read_equivalent() -> dict[str, tuple[str, tuple[str, ...] | None]]:
    """Each recorded id's reason, and the versions where it holds (None: all of the mutant's)."""
    if not EQUIVALENT.exists():
        return {}
    with EQUIVALENT.open("rb") as records:
        entries = tomllib.load(records).get("equivalent", [])
    reasons: dict[str, tuple[str, tuple[str, ...] | None]] = {}
    for entry in entries:
        if not entry.get("reason", "").strip():
            sys.exit(f"{EQUIVALENT.name}: {entry.get('id')} has no reason")
        versions = tuple(entry["versions"]) if "versions" in entry else None
        for mutant_id in [entry["id"]] if isinstance(entry["id"], str) else entry["id"]:
            if mutant_id in reasons:
                sys.exit(f"{EQUIVALENT.name}: {mutant_id} is recorded twice")
            reasons[mutant_id] = (entry["reason"], versions)
    return reasons


def read_results() -> dict:
    if RESULTS.exists():
        return json.loads(RESULTS.read_text())
    return {"sources": {}, "mutants": {}}


def write_results(results: dict) -> None:
    """One line a mutant, sorted, so that two branches' results merge line by line."""
    lines = ["{", f' "sources": {json.dumps(results["sources"], sort_keys=True)},', ' "mutants": {']
    entries = sorted(results["mutants"].items())
    for index, (mutant_id, entry) in enumerate(entries):
        comma = "," if index + 1 < len(entries) else ""
        lines.append(f"  {json.dumps(mutant_id)}: {json.dumps(entry, sort_keys=True)}{comma}")
    lines += [" }", "}", ""]
    temporary = RESULTS.with_suffix(".tmp")
    temporary.write_text("\n".join(lines))
    temporary.replace(RESULTS)


def git(*arguments: str) -> str:
    return subprocess.run(["git", *arguments], cwd=PROJECT, check=True, capture_output=True, text=True).stdout


def changed_lines(file: str, blob: str | None) -> set[int] | None:
    """The lines of the file as it is now that differ from the blob's text (a line beside a
    removal counts as changed); None when the blob is unknown, so that every line counts."""
    if not blob:
        return None
    try:
        old = git("cat-file", "-p", blob).splitlines()
    except subprocess.CalledProcessError:
        return None
    new = (PROJECT / file).read_text().splitlines()
    changed: set[int] = set()
    for tag, _, _, j1, j2 in difflib.SequenceMatcher(None, old, new, autojunk=False).get_opcodes():
        if tag == "equal":
            continue
        changed.update(range(j1 + 1, j2 + 1))
        if j1 == j2:  # a removal: the lines on either side
            changed.update({j1, j1 + 1})
    return changed


def test_text_hash(node: str) -> str | None:
    """A hash of the source of the test function that a pytest node id names (its parameters
    and class left out), or None where the id names no test function of a file here."""
    path, _, name = node.partition("::")
    function = name.split("::")[-1].split("[")[0]
    try:
        text = (PROJECT / path).read_text()
    except OSError:
        return None
    for found in ast.walk(ast.parse(text)):
        if isinstance(found, ast.FunctionDef) and found.name == function:
            source = ast.get_source_segment(text, found) or ""
            return hashlib.sha1(source.encode()).hexdigest()[:12]
    return None


def killer_changed(entry: dict) -> bool:
    """Whether a test that killed the mutant on one of its versions has changed since (a hash
    recorded with the kill): the kill must be seen again."""
    return any(
        outcome.get("status") == "killed"
        and "by_hash" in outcome
        and test_text_hash(outcome["by"]) != outcome["by_hash"]
        for outcome in entry.get("results", {}).values()
    )


def same_change(entry: dict, mutant: mutant_generator.Mutant) -> bool:
    return entry.get("original") == mutant.original and entry.get("replacement") == mutant.replacement


def entry_of(results: dict, mutant: mutant_generator.Mutant) -> dict:
    """The mutant's record, emptied where it was of another change under the same id."""
    entry = results["mutants"].setdefault(mutant.id, {})
    if not same_change(entry, mutant):
        entry.clear()
    entry.update(
        {
            "line": mutant.line,
            "operator": mutant.operator,
            "original": mutant.original,
            "replacement": mutant.replacement,
            "versions": list(mutant.versions),
        }
    )
    return entry


class Slot:
    """A scratch copy of the work tree with a build tree per version; one job at a time."""

    def __init__(self, index: int) -> None:
        self.root = SCRATCH / f"slot-{index}"
        self.configured: set[str] = set()
        table_runner.copy_tree(self.root)
        self.pristine = {path: (PROJECT / path).read_text() for path in mutant_file_names()}

    def run(self, mutant: mutant_generator.Mutant, version: str, first_tests: list[str]) -> dict:
        started = time.monotonic()
        log = SCRATCH / "logs" / f"{mutant.id.replace('/', '_').replace(':', '-')}-{version}.log"
        log.unlink(missing_ok=True)
        target = self.root / mutant.file
        target.write_text(mutant.apply(self.pristine[mutant.file]))
        try:
            result = self.build_and_test(version, first_tests, log)
        finally:
            target.write_text(self.pristine[mutant.file])
        result["seconds"] = round(time.monotonic() - started)
        return result

    def run_unchanged(self, version: str) -> dict:
        """The whole suite against the unchanged copy, which must pass: else a kill proves nothing."""
        log = SCRATCH / "logs" / f"unchanged-{version}.log"
        log.unlink(missing_ok=True)
        return self.build_and_test(version, [], log)

    def build_and_test(self, version: str, first_tests: list[str], log: Path) -> dict:
        venv = PROJECT / f".venv-{version}"
        build = self.root / f"build-{version}"
        helpers = self.root / mutant_generator.HELPERS
        if version not in self.configured:
            configure = (
                f"{venv}/bin/cmake -S {self.root} -B {build} -DCMAKE_BUILD_TYPE=Release"
                f" -DPython_EXECUTABLE={venv}/bin/python -DCMAKE_CXX_FLAGS=-Werror=return-type > /dev/null"
            )
            if table_runner.run_logged(table_runner.in_place(version, configure), log) != 0:
                return {"status": "error", "by": f"cmake configure failed, see {log.relative_to(PROJECT)}"}
            self.configured.add(version)
        built = f"{venv}/bin/cmake --build {build} -j 1 && cp {build}/build_validator_node*.so {helpers}/"
        if table_runner.run_logged(table_runner.in_place(version, built), log) != 0:
            return {"status": "no-build", "by": ""}
        for tests in ([first_tests] if first_tests else []) + [["tests"]]:
            report = self.root / f"report-{version}.xml"
            report.unlink(missing_ok=True)
            quoted = " ".join(tests)
            suite = (
                f"cd {self.root} && PYTHONPATH={self.root / 'src'} {venv}/bin/python -m pytest -x -q"
                f" -p no:cacheprovider -o addopts= --junitxml={report} {quoted}"
            )
            status = table_runner.run_logged(table_runner.in_place(version, suite), log, timeout=SUITE_SECONDS)
            outcomes = table_runner.read_report(report)
            failed = [node for node, outcome in outcomes.items() if outcome == "failed"]
            if status == -1:
                return {"status": "killed", "by": f"timeout: the suite ran past {SUITE_SECONDS} s"}
            if status == 0:
                continue
            if failed:
                return {"status": "killed", "by": failed[0]}
            if status < 0 or status > 128:
                return {"status": "killed", "by": f"the run crashed (status {status})"}
            if status in (1, 2, 3, 4):
                return {"status": "killed", "by": f"pytest status {status} before any test failed (collection)"}
            return {"status": "error", "by": f"pytest status {status}, see {log.relative_to(PROJECT)}"}
        return {"status": "survived", "by": ""}


def mutant_file_names() -> list[str]:
    return [str(path.relative_to(PROJECT)) for path in mutant_generator.source_files()]


REPORT_COLUMNS = ("mutants", "killed", "equivalent", "no-build", "survived", "not run", "ft only")
DOCUMENT = PROJECT / "docs" / "maintaining.md"
DOC_BEGIN = "<!-- mutation figures, written by tools/mutant_sweep.py --doc write -->"
DOC_END = "<!-- end of mutation figures -->"


def report_tables(
    chosen: list[mutant_generator.Mutant], results: dict, equivalent_on: Callable[[str, str], bool]
) -> list[tuple[str, list[tuple[str, dict[str, int]]]]]:
    """Per file and per operator: mutants, and how each ended on its recorded versions (a mutant
    counts as killed where any version killed it, survived where one let it survive); each
    table's last row is the total."""

    def verdict(mutant: mutant_generator.Mutant) -> str:
        entry = results["mutants"].get(mutant.id, {})
        outcomes = [
            outcome["status"]
            for version, outcome in entry.get("results", {}).items()
            if same_change(entry, mutant) and version in mutant.versions and not equivalent_on(mutant.id, version)
        ]
        if "survived" in outcomes:
            return "survived"
        if "killed" in outcomes:
            return "killed"
        if "no-build" in outcomes:
            return "no-build"
        if all(equivalent_on(mutant.id, version) for version in mutant.versions):
            return "equivalent"
        if mutant.versions == (mutant_generator.FREE_THREADED,):
            return "ft only"
        return "not run"

    tables = []
    for title, key in (("file", lambda m: Path(m.file).name), ("operator", lambda m: m.operator)):
        table: dict[str, dict[str, int]] = {}
        for mutant in chosen:
            row = table.setdefault(key(mutant), dict.fromkeys(REPORT_COLUMNS, 0))
            row["mutants"] += 1
            row[verdict(mutant)] += 1
        total = {column: sum(row[column] for row in table.values()) for column in REPORT_COLUMNS}
        tables.append((title, sorted(table.items()) + [("all", total)]))
    return tables


def print_report(
    chosen: list[mutant_generator.Mutant], results: dict, equivalent_on: Callable[[str, str], bool]
) -> None:
    for title, rows in report_tables(chosen, results, equivalent_on):
        print(f"{title:<26}" + "".join(f"{column:>11}" for column in REPORT_COLUMNS))
        for name, row in rows:
            print(f"{name:<26}" + "".join(f"{row[column]:>11}" for column in REPORT_COLUMNS))
        print()


def doc_figures(
    mutants: list[mutant_generator.Mutant], results: dict, equivalent_on: Callable[[str, str], bool]
) -> str:
    """The figures that docs/maintaining.md quotes: the table's rows and builds, the generated
    mutants' results, and the processor time their recorded runs took."""
    rows = table_runner.read_table()
    builds = sum(len(row.versions) for row in rows)
    lines = [
        f"The mutation table holds {len(rows)} rows, {builds} builds across the versions they name."
        " The generated mutants, as the results file records them:",
        "",
    ]
    for title, table in report_tables(mutants, results, equivalent_on):
        lines += [f"| {title} | " + " | ".join(REPORT_COLUMNS) + " |", "|---|" + "---:|" * len(REPORT_COLUMNS)]
        lines += [
            f"| {name} | " + " | ".join(str(row[column]) for column in REPORT_COLUMNS) + " |" for name, row in table
        ]
        lines.append("")
    runs = [
        outcome
        for entry in results["mutants"].values()
        for outcome in entry.get("results", {}).values()
        if "seconds" in outcome
    ]
    seconds = sum(outcome["seconds"] for outcome in runs)

    def mean(status: str) -> str:
        chosen = [outcome["seconds"] for outcome in runs if outcome["status"] == status]
        return f"{sum(chosen) / len(chosen):.0f} s" if chosen else "none"

    every_version = sum(1 for mutant in mutants for version in mutant.versions if not equivalent_on(mutant.id, version))
    lines.append(
        f"Its {len(runs)} recorded runs took {seconds / 3600:.1f} hours of one job in all, a mean of"
        f" {seconds / max(len(runs), 1):.1f} s (a killed mutant {mean('killed')}, a survivor {mean('survived')}):"
        f" with 6 jobs, about {seconds / 6 / 60:.0f} minutes. A sweep on every version of each mutant would be"
        f" {every_version} runs, about {every_version * seconds / max(len(runs), 1) / 3600:.0f} hours of one job."
    )
    return "\n".join(lines)


ARGUMENT = PROJECT / "docs" / "argument.md"


def unknown_argument_mutants(mutants: list[mutant_generator.Mutant]) -> list[str]:
    """The names in the Mutants column of docs/argument.md's tables that are neither a row of the
    mutation table nor a generated mutant's id."""
    known = {row.name for row in table_runner.read_table()} | {mutant.id for mutant in mutants}
    unknown = []
    column = None
    for line in ARGUMENT.read_text().splitlines():
        if not line.startswith("|"):
            column = None
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split(" | ")]
        if column is None:
            column = cells.index("Mutants") if "Mutants" in cells else -1
        elif column >= 0 and not set(line) <= set("|-: "):
            names = cells[column].split("`")[1::2] if column < len(cells) else []
            unknown += [name for name in names if name not in known]
    return unknown


def updated_document(text: str, figures: str) -> str:
    begin, end = text.find(DOC_BEGIN), text.find(DOC_END)
    if begin < 0 or end < begin:
        sys.exit(f"mutant_sweep: {DOCUMENT} has no section between {DOC_BEGIN!r} and {DOC_END!r}")
    return text[:begin] + f"{DOC_BEGIN}\n{figures}\n{DOC_END}" + text[end + len(DOC_END) :]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--changed", action="store_true", help="the mutants of lines changed since the sweep")
    parser.add_argument("--ids", nargs="*", default=[], help="mutant ids or glob patterns")
    parser.add_argument("--files", nargs="*", default=[], help="file name patterns (direct_nodes.cpp, *.py)")
    parser.add_argument("--operators", nargs="*", default=[], choices=sorted(mutant_generator.OPERATORS))
    parser.add_argument("--versions", nargs="*", default=[], help="3.X versions (default: each mutant's own)")
    parser.add_argument("--first-version", action="store_true", help="each mutant on one version alone")
    parser.add_argument("--jobs", type=int, default=min(6, len(os.sched_getaffinity(0))))
    parser.add_argument("--rerun", action="store_true", help="run mutants that already have a result")
    parser.add_argument("--survivors", action="store_true", help="rerun the recorded survivors alone (after new tests)")
    parser.add_argument(
        "--mark-swept",
        action="store_true",
        help="record every file's text as swept, its mutants run or not (a sweep cut short)",
    )
    parser.add_argument(
        "--report", action="store_true", help="count the recorded results per file and operator, and exit"
    )
    parser.add_argument("--list", action="store_true", help="list the chosen mutants and their versions")
    parser.add_argument(
        "--doc",
        choices=("write", "check"),
        help="write the figures of docs/maintaining.md from the results, or check that they are those"
        " (either fails where docs/argument.md names a mutant that is no row and no generated one)",
    )
    parser.add_argument("--no-record", action="store_true", help="leave the results file as it is")
    options = parser.parse_args()

    mutants = mutant_generator.generate()
    known = {m.id for m in mutants}
    if len(known) != len(mutants):
        sys.exit("two generated mutants share an id")
    equivalent = read_equivalent()

    def equivalent_on(mutant_id: str, version: str) -> bool:
        found = equivalent.get(mutant_id)
        return found is not None and (found[1] is None or version in found[1])

    def wholly_equivalent(mutant: mutant_generator.Mutant) -> bool:
        return all(equivalent_on(mutant.id, version) for version in mutant.versions)

    results = read_results()
    faults = [
        f"{EQUIVALENT.name}: {mutant_id} is no generated mutant" for mutant_id in equivalent if mutant_id not in known
    ]

    chosen = mutants
    if options.ids:
        chosen = [m for m in chosen if any(fnmatch.fnmatch(m.id, pattern) for pattern in options.ids)]
    if options.files:
        chosen = [m for m in chosen if any(fnmatch.fnmatch(Path(m.file).name, p) for p in options.files)]
    if options.operators:
        chosen = [m for m in chosen if m.operator in options.operators]
    if options.survivors:
        chosen = [
            m
            for m in chosen
            if any(o["status"] == "survived" for o in results["mutants"].get(m.id, {}).get("results", {}).values())
        ]
    if options.changed:
        per_file = {file: changed_lines(file, results["sources"].get(file)) for file in {m.file for m in chosen}}
        chosen = [
            m
            for m in chosen
            if per_file[m.file] is None
            or per_file[m.file] & set(range(m.line, m.line + m.original.count("\n") + 1))
            or (m.id in results["mutants"] and not same_change(results["mutants"][m.id], m))
            or killer_changed(results["mutants"].get(m.id, {}))
        ]

    if options.report:
        print_report(chosen, results, equivalent_on)
        return 0
    if options.doc:
        text = DOCUMENT.read_text()
        new = updated_document(text, doc_figures(mutants, results, equivalent_on))
        unknown = unknown_argument_mutants(mutants)
        for name in unknown:
            print(f"mutant_sweep: {ARGUMENT} names {name!r}, which is no row of the table and no generated mutant")
        if options.doc == "write":
            DOCUMENT.write_text(new)
        elif new != text:
            print(f"mutant_sweep: the mutation figures of {DOCUMENT} are not those of the results")
            print("run tools/mutant_sweep.py --doc write")
            return 1
        else:
            print(f"mutant_sweep: {DOCUMENT} has the figures of the mutation table and the results")
        return 1 if unknown else 0

    jobs: list[tuple[mutant_generator.Mutant, str]] = []
    skipped: list[str] = []
    for mutant in chosen:
        entry = results["mutants"].get(mutant.id)
        if entry and not same_change(entry, mutant):
            entry = None
        done = (entry or {}).get("results", {})
        for version in mutant.versions:
            if equivalent_on(mutant.id, version) or (options.versions and version not in options.versions):
                continue
            if table_runner.where_runs(version) is None:
                skipped.append(f"{mutant.id} {version}")
                continue
            again = (
                options.rerun
                or options.changed
                or (options.survivors and done.get(version, {}).get("status") == "survived")
            )
            if version in done and done[version]["status"] != "error" and not again:
                if options.first_version:
                    break
                continue
            jobs.append((mutant, version))
            if options.first_version:
                break
    if options.list:
        for mutant, version in jobs:
            print(f"{mutant.id} {version}  line {mutant.line}  {mutant.describe()[:120]}")
        print(f"{len(jobs)} runs of {len(chosen)} mutants")
        return 0

    started = time.monotonic()
    (SCRATCH / "logs").mkdir(parents=True, exist_ok=True)
    versions = sorted({version for _, version in jobs})
    for version in versions:
        if not table_runner.prepare_venv(version, SCRATCH / "logs" / f"venv-{version}.log"):
            sys.exit(f"no venv for {version}: see build/mutants/sweep/logs/venv-{version}.log")
    lock = threading.Lock()
    slots: queue.Queue[Slot] = queue.Queue()
    for index in range(max(1, min(options.jobs, len(jobs)))):
        slots.put(Slot(index))
    outcomes: list[tuple[mutant_generator.Mutant, str, dict]] = []
    first_slot = slots.get()
    for version in versions:
        unchanged = first_slot.run_unchanged(version)
        if unchanged["status"] != "survived":
            sys.exit(f"the unchanged copy fails on {version}: {unchanged['status']} {unchanged['by']}")
        print(f"the unchanged copy passes the suite on {version}", flush=True)
    slots.put(first_slot)

    def run(mutant: mutant_generator.Mutant, version: str) -> None:
        previous = results["mutants"].get(mutant.id, {}).get("results", {}).get(version, {}).get("by", "")
        # A killer that no longer exists would fail to collect, which is no kill.
        first = [previous] if previous.startswith("tests/") and test_text_hash(previous) else []
        slot = slots.get()
        try:
            outcome = slot.run(mutant, version, first)
        finally:
            slots.put(slot)
        with lock:
            outcomes.append((mutant, version, outcome))
            print(
                f"[{len(outcomes)}/{len(jobs)}] {mutant.id} {version}: {outcome['status']}"
                f" {outcome['by']} ({outcome['seconds']} s)",
                flush=True,
            )
            if options.no_record:
                return
            if outcome["status"] == "killed" and (by_hash := test_text_hash(outcome["by"])):
                outcome["by_hash"] = by_hash
            entry_of(results, mutant).setdefault("results", {})[version] = outcome
            write_results(results)

    with concurrent.futures.ThreadPoolExecutor(max_workers=slots.qsize()) as pool:
        for future in [pool.submit(run, mutant, version) for mutant, version in jobs]:
            future.result()

    if not options.no_record:
        with lock:
            for mutant_id in list(results["mutants"]):
                if mutant_id not in known:
                    del results["mutants"][mutant_id]
            for mutant in mutants:
                entry = results["mutants"].get(mutant.id)
                if entry and same_change(entry, mutant):
                    # Versions a mutant is no longer compiled for (its gates changed) are dropped.
                    entry["versions"] = list(mutant.versions)
                    for version in set(entry.get("results", {})) - set(mutant.versions):
                        del entry["results"][version]
                if mutant.id in equivalent:
                    reason, versions = equivalent[mutant.id]
                    entry = entry_of(results, mutant)
                    entry.update({"equivalent": reason, "equivalent_on": list(versions or mutant.versions)})
                    for version in versions or mutant.versions:
                        entry.get("results", {}).pop(version, None)
                    if not entry.get("results"):
                        entry.pop("results", None)
            # A sweep records each file's text once each of its mutants that runs here has a result
            # for it (--mark-swept: whatever is left); --changed is measured from there.
            for file in {m.file for m in mutants} if not options.changed else ():
                pending = [
                    m
                    for m in mutants
                    if m.file == file
                    and not wholly_equivalent(m)
                    and any(table_runner.where_runs(v) for v in m.versions)
                    and not (
                        same_change(results["mutants"].get(m.id, {}), m)
                        and results["mutants"].get(m.id, {}).get("results")
                    )
                ]
                if not pending or options.mark_swept:
                    results["sources"][file] = git("hash-object", "-w", file).strip()
            write_results(results)

    counts: dict[str, int] = {}
    for mutant, version, outcome in outcomes:
        counts[outcome["status"]] = counts.get(outcome["status"], 0) + 1
        if outcome["status"] == "error":
            faults.append(f"{mutant.id} {version}: error {outcome['by']}")
    # Every survivor among the chosen mutants, of this run or recorded before, unless equivalent.
    for mutant in chosen:
        entry = results["mutants"].get(mutant.id, {})
        for version, outcome in sorted(entry.get("results", {}).items()):
            if equivalent_on(mutant.id, version) or version not in mutant.versions or not same_change(entry, mutant):
                continue
            if outcome["status"] == "survived":
                faults.append(f"{mutant.id} {version}: survived, line {mutant.line}: {mutant.describe()[:160]}")
    for message in faults:
        print(message)
    summary = ", ".join(f"{count} {status}" for status, count in sorted(counts.items())) or "nothing run"
    chosen_equivalent = sum(wholly_equivalent(m) for m in chosen)
    print(
        f"{summary}; {chosen_equivalent} equivalent (not run), {len(skipped)} runs on versions not here;"
        f" {len(jobs)} runs of {len(chosen)} mutants in {time.monotonic() - started:.0f} s with {slots.qsize()} jobs"
    )
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
