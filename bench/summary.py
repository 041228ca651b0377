"""The benchmark across versions: the targeted ratios of every results/3.X/table.txt in one table,
written into the README between its markers, and one picture, results/summary.png; and the
wall-clock figures of every results/3.X/wall-time.txt (bench/wall_time.py --write) in the
README's wall-clock table and its opening paragraph, each between markers of its own.

Run it after `make bench` has written a version's table (`make bench` and `make wall-time` run
it themselves); with --check it only reports whether the README's sections are those of the
results now committed.

Usage: summary.py [--check] [--readme README.md]
"""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_DIR = BENCH_DIR / "results"
README = BENCH_DIR.parent / "README.md"
PICTURE = RESULTS_DIR / "summary.png"
BEGIN = "<!-- benchmark summary, written by bench/summary.py from bench/results/*/table.txt -->"
END = "<!-- end of benchmark summary -->"
WALL_BEGIN = "<!-- wall-clock table, written by bench/summary.py from bench/results/*/wall-time.txt -->"
WALL_END = "<!-- end of wall-clock table -->"
HEADLINE_BEGIN = "<!-- wall-clock headline, written by bench/summary.py -->"
HEADLINE_END = "<!-- end of wall-clock headline -->"

# (label, row of the table, ratio column, target): what the targets of the fast path judge.
COLUMNS = (
    ("module/Python helper, 0 options", "0", "module/Python", 0.55),
    ("module/Python helper, 10 options", "10", "module/Python", 0.55),
    ("module/fast floor, 0 options", "0", "module/fast floor", 1.05),
    ("module/fast floor, 10 options", "10", "module/fast floor", 1.05),
    ("module/fast floor, one more option", "+1 opt", "module/fast floor", 1.05),
)
COST_SUBJECTS = ("module", "fast floor", "Python helper")
COST_ROWS = ("0", "10")


@dataclass
class VersionTable:
    version: str  # 3.12.1
    pydantic: str
    # cells[row][column], both as the table names them ("0", "+1 opt"; "module/Python").
    cells: dict[str, dict[str, float]]

    @property
    def minor(self) -> tuple[int, ...]:
        return tuple(int(part) for part in self.version.split(".")[:2])


def read_table(path: Path) -> VersionTable:
    """The instruction table at the top of a table.txt as run.py writes it: its header names
    the columns, each row starts with the options length (or "+1 opt")."""
    lines = path.read_text().splitlines()
    about = next(
        (re.match(r"CPython (\S+), pydantic (\S+);", line) for line in lines if line.startswith("CPython ")), None
    )
    header_index = next((index for index, line in enumerate(lines) if line.split()[:1] == ["options"]), None)
    if about is None or header_index is None:
        sys.exit(f"summary: {path} is not a table that bench/run.py writes")
    columns = re.split(r"\s{2,}", lines[header_index].strip())
    cells: dict[str, dict[str, float]] = {}
    for line in lines[header_index + 1 :]:
        if not line.strip():
            break
        values = re.split(r"\s{2,}", line.strip())
        if len(values) != len(columns):
            break
        cells[values[0]] = {
            column: float(value.replace(",", "")) for column, value in zip(columns[1:], values[1:], strict=True)
        }
    for _, row, column, _ in COLUMNS:
        if column not in cells.get(row, {}):
            sys.exit(f"summary: {path} has no {column!r} in its {row!r} row")
    return VersionTable(about[1], about[2], cells)


def read_tables() -> list[VersionTable]:
    tables = [read_table(path) for path in RESULTS_DIR.glob("*/table.txt")]
    if not tables:
        sys.exit(f"summary: no {RESULTS_DIR}/*/table.txt")
    return sorted(tables, key=lambda table: table.minor)


@dataclass
class WallTime:
    version: str  # 3.12.1
    processor: str  # AMD EPYC at 2596 MHz
    core: str  # core 14 of 15
    loads: tuple[str, str]  # the load average before and after
    # microseconds[options length] = (module, Python helper)
    microseconds: dict[int, tuple[float, float]]

    @property
    def minor(self) -> tuple[int, ...]:
        return tuple(int(part) for part in self.version.split(".")[:2])

    def ratio(self, options_length: int) -> float:
        module, helper = self.microseconds[options_length]
        return module / helper


def read_wall_time(path: Path) -> WallTime:
    """A wall-time.txt as wall_time.py --write writes it: the line of conditions, then the rows."""
    lines = path.read_text().splitlines()
    about = re.fullmatch(
        r"CPython (\S+) on (.+), (core \d+ of \d+|any core); minimum of .*; "
        r"load average (\S+) before, (\S+) after",
        lines[0] if lines else "",
    )
    if about is None:
        sys.exit(f"summary: {path} is not a table that bench/wall_time.py writes")
    microseconds: dict[int, tuple[float, float]] = {}
    for line in lines[2:]:
        options_length, module, helper, _ = line.split()
        microseconds[int(options_length)] = (float(module), float(helper))
    if sorted(microseconds) != [0, 10]:
        sys.exit(f"summary: {path} has not the rows of 0 and 10 options")
    return WallTime(about[1], about[2], about[3], (about[4], about[5]), microseconds)


def read_wall_times() -> list[WallTime]:
    times = [read_wall_time(path) for path in RESULTS_DIR.glob("*/wall-time.txt")]
    if not times:
        sys.exit(f"summary: no {RESULTS_DIR}/*/wall-time.txt")
    return sorted(times, key=lambda time: time.minor)


def wall_markdown(times: list[WallTime]) -> str:
    rows = [
        "| CPython | module, 0 options | Python helper, 0 options | ratio | module, 10 options "
        "| Python helper, 10 options | ratio | measured on |",
        "|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for time in times:
        cells = []
        for options_length in (0, 10):
            module, helper = time.microseconds[options_length]
            cells += [f"{module:.2f}", f"{helper:.2f}", f"{time.ratio(options_length):.2f}"]
        where = f"{time.processor}, {time.core}, load average {time.loads[0]} to {time.loads[1]}"
        rows.append(f"| {time.version} | " + " | ".join(cells) + f" | {where} |")
    return "\n".join(rows)


def headline(times: list[WallTime]) -> str:
    newest = times[-1]
    ratios = [time.ratio(options_length) for time in times for options_length in (0, 10)]
    (module_0, helper_0), (module_10, helper_10) = newest.microseconds[0], newest.microseconds[10]
    first, last = (".".join(map(str, time.minor)) for time in (times[0], times[-1]))
    return (
        f"on one core of {newest.processor}, a build takes {module_0:.1f} µs on CPython {newest.version} "
        f"where a plain-Python helper that builds it with `ast` calls takes {helper_0:.1f} µs, and "
        f"{module_10:.1f} against {helper_10:.1f} µs with ten options; across CPython {first} to {last} "
        f"the module takes {min(ratios):.2f} to {max(ratios):.2f} of the helper's time"
    )


def markdown(tables: list[VersionTable]) -> str:
    rows = [
        "| CPython | " + " | ".join(label for label, _, _, _ in COLUMNS) + " |",
        "|---|" + "---:|" * len(COLUMNS),
        "| target | " + " | ".join(f"at most {target:.2f}" for _, _, _, target in COLUMNS) + " |",
    ]
    for table in tables:
        rows.append(
            f"| {table.version} | "
            + " | ".join(f"{table.cells[row][column]:.3f}" for _, row, column, _ in COLUMNS)
            + " |"
        )
    return "\n".join(rows)


def readme_section(tables: list[VersionTable]) -> str:
    return f"{BEGIN}\n{markdown(tables)}\n{END}"


def replace_section(text: str, section: str, begin_marker: str = BEGIN, end_marker: str = END) -> str:
    begin, end = text.find(begin_marker), text.find(end_marker)
    if begin < 0 or end < begin:
        sys.exit(f"summary: the README has no section between {begin_marker!r} and {end_marker!r}")
    return text[:begin] + section + text[end + len(end_marker) :]


def updated_readme(text: str, tables: list[VersionTable], times: list[WallTime]) -> str:
    text = replace_section(text, readme_section(tables))
    text = replace_section(text, f"{WALL_BEGIN}\n{wall_markdown(times)}\n{WALL_END}", WALL_BEGIN, WALL_END)
    return replace_section(text, f"{HEADLINE_BEGIN}{headline(times)}{HEADLINE_END}", HEADLINE_BEGIN, HEADLINE_END)


def plot(tables: list[VersionTable], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    versions = [".".join(map(str, table.minor)) for table in tables]
    positions = range(len(tables))
    figure, (costs, python, fast) = plt.subplots(1, 3, figsize=(16, 4.8))

    # Instructions per call: each subject a bar per version, for 0 and for 10 options.
    colours = {"module": "tab:blue", "fast floor": "tab:purple", "Python helper": "tab:orange"}
    groups = [(subject, row) for row in COST_ROWS for subject in COST_SUBJECTS]
    width = 0.8 / len(groups)
    for index, (subject, row) in enumerate(groups):
        offsets = [position + (index - (len(groups) - 1) / 2) * width for position in positions]
        costs.bar(
            offsets,
            [table.cells[row][subject] for table in tables],
            width,
            color=colours[subject],
            alpha=1.0 if row == COST_ROWS[0] else 0.55,
            hatch=None if row == COST_ROWS[0] else "//",
            label=f"{subject}, {row} options",
        )
    costs.yaxis.set_major_formatter(lambda value, _: f"{value:,.0f}")
    costs.set_ylabel("instructions per call (callgrind)")
    costs.set_title("Cost of one call")
    costs.legend(fontsize=8, ncol=2, loc="upper left")

    # The targeted ratios, each panel with its target; points, since the ratios near 1 that
    # matter would vanish in bars drawn from 0.
    markers = ("o", "s", "D")
    for axis, bottom, title in (
        (python, "Python helper", "module / Python helper"),
        (fast, "fast floor", "module / fast floor"),
    ):
        chosen = [column for column in COLUMNS if column[0].startswith(f"module/{bottom},")]
        width = 0.6 / len(chosen)
        shown: list[float] = []
        for index, (label, row, column, _) in enumerate(chosen):
            offsets = [position + (index - (len(chosen) - 1) / 2) * width for position in positions]
            values = [table.cells[row][column] for table in tables]
            shown += values
            axis.plot(offsets, values, markers[index], markersize=8, label=label.split(", ", 1)[1])
            for offset, value in zip(offsets, values, strict=True):
                axis.annotate(
                    f"{value:.3f}",
                    (offset, value),
                    xytext=(0, -14),
                    textcoords="offset points",
                    ha="center",
                    fontsize=7,
                )
        target = chosen[0][3]
        axis.axhline(target, color="black", linestyle="--", linewidth=1, label=f"target, at most {target:.2f}")
        spread = max(shown + [target]) - min(shown)
        axis.set_ylim(min(shown) - 0.35 * spread, max(shown + [target]) + 0.2 * spread)
        axis.set_xlim(-0.5, len(tables) - 0.5)
        axis.set_title(title)
        axis.set_ylabel("ratio of instructions per call")
        axis.legend(fontsize=8, loc="lower left")

    for axis in (costs, python, fast):
        axis.set_xticks(list(positions))
        axis.set_xticklabels(versions)
        axis.set_xlabel("CPython")
        axis.grid(True, axis="y", alpha=0.3)
    figure.suptitle(f"build_validator_node across CPython versions (pydantic {tables[-1].pydantic})")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only check the README's table")
    parser.add_argument("--readme", type=Path, default=README)
    parser.add_argument("--no-picture", action="store_true", help="write the README alone, not the picture")
    options = parser.parse_args()
    tables, times = read_tables(), read_wall_times()
    text = options.readme.read_text()
    updated = updated_readme(text, tables, times)
    if options.check:
        if updated != text:
            sys.exit(
                f"summary: the benchmark figures in {options.readme} are not those of bench/results/*/table.txt "
                "and */wall-time.txt; run bench/summary.py in a venv with matplotlib (make bench makes one)"
            )
        print(
            f"summary: {options.readme} has the tables of {', '.join(table.version for table in tables)} "
            f"and the wall-clock figures of {', '.join(time.version for time in times)}"
        )
        return
    options.readme.write_text(updated)
    if not options.no_picture:
        plot(tables, PICTURE)
    print(f"summary: wrote the tables into {options.readme}" + ("" if options.no_picture else f" and {PICTURE}"))


if __name__ == "__main__":
    main()
