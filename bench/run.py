"""`make bench`: what one call of `build_validator_node` costs, against the two floors and the
plain-Python helper, with no options and with 1, 10, 100 and 1,000 of them.

The deciding figure is instructions per call from callgrind: every subject runs for two
numbers of calls N1 < N2 and per-call = (I(N2) - I(N1)) / (N2 - N1), so start-up cancels.
Wall-clock times and the allocated-block check run natively beside it. Writes, per CPython
version, results/3.X/table.txt, cost.png and profile.txt (where the module's instructions go,
function by function, next to the fast floor's).
"""

from __future__ import annotations

import argparse
import ast
import gc
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from importlib import metadata
from pathlib import Path
from typing import Any

import subjects
from subjects import OPTION_SIZES, call_arguments, new_collector, run_calls

RESULTS_DIR = subjects.BENCH_DIR / "results" / f"{sys.version_info.major}.{sys.version_info.minor}"
# (N1, N2) per options length: enough calls that each difference spans well over 10^7
# instructions, few enough that the whole benchmark stays within a few minutes.
CALLGRIND_CALLS = {0: (200, 1200), 1: (200, 1200), 10: (200, 1200), 100: (40, 240), 1000: (10, 60)}
# Calls per loop of the allocated-block check; a timed repeat makes a quarter of them.
NATIVE_CALLS = {0: 2000, 1: 2000, 10: 1000, 100: 200, 1000: 20}
TIMING_REPEATS = 30
BLOCK_LOOPS = 3
PROFILED_SIZES = (0, 10, 1000)
# Which type lookups collide in the interpreter's method cache follows the types' version tags
# and the names' addresses, and how many probes a dict lookup takes the string hashes. Each
# variant k runs with PYTHONHASHSEED=k and with the driver's tags shifted by k steps; each
# figure is the median over the variants, and the profile is the first one's.
VARIANTS = (0, 1, 2, 3, 4)
PROFILE_ROWS = 25
# The marginal cost of one option is taken between these two lengths.
MARGINAL_FROM, MARGINAL_TO = 1, 1000

LABELS = {"module": "module", "floor": "floor", "fastfloor": "fast floor", "python": "Python helper"}
# The module's fast path is judged against the fast floor; the profile sets the two side by side.
PROFILE_REFERENCE = "fastfloor"


class ListCollector:
    """Keeps every registration, for checking that the subjects register the same objects."""

    def __init__(self) -> None:
        self.registered: list[Any] = []

    def add_python_type_dependency(self, obj: Any) -> None:
        self.registered.append(obj)


@dataclass
class Results:
    names: list[str]
    read_annotations: bool = False
    instructions: dict[tuple[str, int], float] = field(default_factory=dict)
    # Per variant, (name, size, variant).
    by_variant: dict[tuple[str, int, int], float] = field(default_factory=dict)
    harness: dict[int, float] = field(default_factory=dict)
    seconds: dict[tuple[str, int], float] = field(default_factory=dict)
    blocks: dict[tuple[str, int], int] = field(default_factory=dict)
    profiles: dict[tuple[str, int], dict[str, float]] = field(default_factory=dict)

    def cost(self, name: str, size: int, variant: int | None = None) -> float:
        """The median over the variants, or one variant's own figure."""
        return self.instructions[name, size] if variant is None else self.by_variant[name, size, variant]

    def marginal(self, name: str, variant: int | None = None) -> float:
        return (self.cost(name, MARGINAL_TO, variant) - self.cost(name, MARGINAL_FROM, variant)) / (
            MARGINAL_TO - MARGINAL_FROM
        )


# --- checks -------------------------------------------------------------------------------


def verify_same_work(functions: dict[str, Callable[..., Any]]) -> None:
    """Every subject must build the same tree and make the same registrations, or the
    comparison means nothing."""
    for size in OPTION_SIZES:
        seen: dict[str, tuple[str, list[int]]] = {}
        for name, function in functions.items():
            collector = ListCollector()
            tree = function(*call_arguments(size, collector))
            seen[name] = (ast.dump(tree), [id(obj) for obj in collector.registered])
        reference_name, reference = next(iter(seen.items()))
        for name, work in seen.items():
            if work != reference:
                sys.exit(f"bench: {name} and {reference_name} do not do the same work with {size} options")


# --- callgrind ----------------------------------------------------------------------------


def callgrind_command(subject: str, size: int, calls: int, out_file: Path) -> list[str]:
    return [
        "valgrind",
        "--tool=callgrind",
        "--instr-atstart=no",
        "--collect-atstart=no",
        f"--callgrind-out-file={out_file}",
        sys.executable,
        str(subjects.BENCH_DIR / "driver.py"),
        subject,
        str(size),
        str(calls),
    ]


def run_callgrind(subject: str, size: int, calls: int, variant: int, out_dir: Path, env: dict[str, str]) -> Path:
    out_file = out_dir / f"{subject}-{size}-{calls}-v{variant}.out"
    completed = subprocess.run(
        callgrind_command(subject, size, calls, out_file),
        env=dict(env, PYTHONHASHSEED=str(variant), BENCH_VARIANT=str(variant)),
        capture_output=True,
        text=True,
    )
    if completed.returncode != 0:
        raise RuntimeError(f"callgrind run {subject} {size} {calls} v{variant} failed:\n{completed.stderr[-3000:]}")
    return out_file


def total_instructions(out_file: Path) -> int:
    match = re.search(r"^totals:\s+(\d+)", out_file.read_text(), re.MULTILINE)
    if match is None:
        raise RuntimeError(f"no totals in {out_file}")
    return int(match.group(1))


_ANNOTATE_LINE = re.compile(r"^\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(\S.*)$")
_FUNCTION = re.compile(r"^(?P<file>[^:]*):(?P<function>.*?)(?:'\d+)?(?: \[(?P<object>[^\]]*)\])?$")


def function_costs(out_file: Path, object_labels: dict[str, str]) -> dict[str, int]:
    """Exclusive instructions per function, as callgrind_annotate reports them."""
    text = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--threshold=100", str(out_file)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    # The per-function table is the last one, after the "file:function" heading.
    rows = []
    for line in text.split("file:function", 1)[-1].splitlines():
        match = _ANNOTATE_LINE.match(line)
        where = _FUNCTION.match(match.group(2)) if match else None
        if where is not None:
            rows.append((int(match.group(1).replace(",", "")), where["file"], where["function"], where["object"]))
    # Some rows leave the object out; another function of the same source file names it.
    object_of_file = {file: obj for _, file, _, obj in rows if obj and file != "???"}
    costs: dict[str, int] = {}
    for cost, file, function, obj in rows:
        object_name = os.path.basename(obj or object_of_file.get(file, "?"))
        label = next((short for prefix, short in object_labels.items() if object_name.startswith(prefix)), object_name)
        if len(function) > 70:
            function = function[:67] + "..."
        key = f"{function} [{label}]"
        costs[key] = costs.get(key, 0) + cost
    return costs


def measure_instructions(results: Results, floor_dir: Path, jobs: int, read_annotations: bool) -> None:
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env[subjects.FLOOR_DIR_VARIABLE] = str(floor_dir)
    if read_annotations:
        env[subjects.READ_ANNOTATIONS_VARIABLE] = "1"
    runs = [(name, size) for name in results.names for size in OPTION_SIZES]
    # The harness's own loop and call, with four and with five arguments.
    runs += [("noop", 0), ("noop", 1)]
    object_labels = {"libpython": "libpython", "build_validator_node": "module", "validator_floor": "floor"}
    # Kept after the run, for a closer look with callgrind_annotate.
    out_dir = floor_dir / ("callgrind-after-annotations-read" if read_annotations else "callgrind")
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir(parents=True)
    with ThreadPoolExecutor(jobs) as pool:
        futures = {
            (name, size, calls, variant): pool.submit(run_callgrind, name, size, calls, variant, out_dir, env)
            for name, size in runs
            for calls in CALLGRIND_CALLS[size]
            for variant in VARIANTS
        }
        for name, size in runs:
            first, second = CALLGRIND_CALLS[size]
            per_variant = []
            for variant in VARIANTS:
                low, high = futures[name, size, first, variant].result(), futures[name, size, second, variant].result()
                per_call = (total_instructions(high) - total_instructions(low)) / (second - first)
                per_variant.append(per_call)
                results.by_variant[name, size, variant] = per_call
                if variant == VARIANTS[0] and name in ("module", PROFILE_REFERENCE) and size in PROFILED_SIZES:
                    low_costs, high_costs = function_costs(low, object_labels), function_costs(high, object_labels)
                    results.profiles[name, size] = {
                        key: (high_costs.get(key, 0) - low_costs.get(key, 0)) / (second - first)
                        for key in high_costs.keys() | low_costs.keys()
                    }
            if name == "noop":
                results.harness[size] = statistics.median(per_variant)
            else:
                results.instructions[name, size] = statistics.median(per_variant)


# --- native runs --------------------------------------------------------------------------


def seconds_per_call(functions: dict[str, Callable[..., Any]], size: int) -> dict[str, float]:
    """Best time per call of each subject; the subjects take turns, repeat by repeat, so that
    a busy machine slows them alike."""
    calls = NATIVE_CALLS[size] // 4 or 1
    arguments = {name: call_arguments(size, new_collector()) for name in functions}
    best = dict.fromkeys(functions, float("inf"))
    for name, function in functions.items():
        run_calls(function, calls, arguments[name])
    for _ in range(TIMING_REPEATS):
        for name, function in functions.items():
            start = time.perf_counter()
            run_calls(function, calls, arguments[name])
            best[name] = min(best[name], (time.perf_counter() - start) / calls)
    return best


def block_growth(function: Callable[..., Any], size: int) -> int:
    """The largest growth of allocated blocks over one loop, after a first loop to warm up."""
    calls = NATIVE_CALLS[size]
    arguments = call_arguments(size, new_collector())
    run_calls(function, calls, arguments)
    readings = [0] * (BLOCK_LOOPS + 1)
    for index in range(BLOCK_LOOPS + 1):
        gc.collect()
        readings[index] = sys.getallocatedblocks()
        if index < BLOCK_LOOPS:
            run_calls(function, calls, arguments)
    return max(after - before for before, after in zip(readings[:-1], readings[1:], strict=True))


def measure_natively(results: Results, functions: dict[str, Callable[..., Any]]) -> None:
    noop = subjects.load("noop")
    for size in OPTION_SIZES:
        for name, seconds in seconds_per_call(functions, size).items():
            results.seconds[name, size] = seconds
        # Each reading is an int that stays alive: the harness's own growth, taken off below.
        baseline = block_growth(noop, size)
        for name in results.names:
            results.blocks[name, size] = block_growth(functions[name], size) - baseline


# --- report -------------------------------------------------------------------------------


def ratio(results: Results, top: str, bottom: str, size: int) -> float | None:
    if top in results.names and bottom in results.names:
        return results.instructions[top, size] / results.instructions[bottom, size]
    return None


def format_ratio(value: float | None) -> str:
    return "-" if value is None else f"{value:.3f}"


# The ratios of the table: (top, bottom, short labels).
RATIOS = (
    ("module", "python", "module", "Python"),
    ("module", "fastfloor", "module", "fast floor"),
    ("module", "floor", "module", "floor"),
    ("fastfloor", "python", "fast floor", "Python"),
)


def target_lines(results: Results) -> list[str]:
    lines = []

    def check(label: str, value: float | None, limit: float, strict: bool = False) -> None:
        if value is None:
            return
        met = value < limit if strict else value <= limit
        sign = "<" if strict else "<="
        lines.append(f"  {label:<44} {value:7.3f}  (target {sign} {limit:g})  {'met' if met else 'MISSED'}")

    names = results.names
    if "module" in names and "python" in names:
        check("module/Python helper, no options", ratio(results, "module", "python", 0), 0.55)
        check("module/Python helper, 10 options", ratio(results, "module", "python", 10), 0.55)
    if "module" in names and "fastfloor" in names:
        check("module/fast floor, no options", ratio(results, "module", "fastfloor", 0), 1.05)
        check("module/fast floor, 10 options", ratio(results, "module", "fastfloor", 10), 1.05)
        check(
            "module/fast floor, marginal cost of one option",
            results.marginal("module") / results.marginal("fastfloor"),
            1.05,
        )
    growth = max(abs(results.blocks[name, size]) for name in names for size in OPTION_SIZES)
    verdict = "met" if growth == 0 else "MISSED"
    lines.append(f"  {'allocated-block growth, any subject and size':<44} {growth:7d}  (target 0)  {verdict}")
    return lines + variant_spread_lines(results)


def variant_spread_lines(results: Results) -> list[str]:
    """How far the targeted ratios move from one variant to another: each variant's own ratio."""
    names = results.names
    rows: list[tuple[str, list[float]]] = []
    for bottom in ("python", "fastfloor"):
        if "module" in names and bottom in names:
            rows += [
                (
                    f"module/{LABELS[bottom]}, {size} options",
                    [
                        results.cost("module", size, variant) / results.cost(bottom, size, variant)
                        for variant in VARIANTS
                    ],
                )
                for size in (0, 10)
            ]
    if "module" in names and "fastfloor" in names:
        rows.append(
            (
                "module/fast floor, marginal",
                [results.marginal("module", variant) / results.marginal("fastfloor", variant) for variant in VARIANTS],
            )
        )
    if not rows:
        return []
    lines = [
        "",
        f"Each figure above is the median over the variants {', '.join(map(str, VARIANTS))}; each one's own ratio:",
    ]
    for label, values in rows:
        lines.append(f"  {label:<44} " + " ".join(f"{value:.3f}" for value in values))
    return lines


def table_text(results: Results) -> str:
    names = results.names
    pydantic_version = metadata.version("pydantic")
    out = [
        "Per-call cost of build_validator_node, instructions (callgrind Ir, (I(N2) - I(N1)) / (N2 - N1))",
        f"CPython {platform.python_version()}, pydantic {pydantic_version}; collector: AstDependencyGenerator",
        *(
            ["Every subject runs after reading ast.AST.__annotations__ and typing.get_type_hints(ast.Name)"]
            if results.read_annotations
            else []
        ),
        "",
        f"{'options':>8}"
        + "".join(f"{LABELS[name]:>15}" for name in names)
        + "".join(f"{top_label + '/' + bottom_label:>19}" for _, _, top_label, bottom_label in RATIOS),
    ]
    for size in OPTION_SIZES:
        row = f"{size:>8}" + "".join(f"{results.instructions[name, size]:>15,.0f}" for name in names)
        row += "".join(f"{format_ratio(ratio(results, top, bottom, size)):>19}" for top, bottom, _, _ in RATIOS)
        out.append(row)
    marginals = {name: results.marginal(name) for name in names}
    row = f"{'+1 opt':>8}" + "".join(f"{marginals[name]:>15,.1f}" for name in names)
    for top, bottom, _, _ in RATIOS:
        value = marginals[top] / marginals[bottom] if top in names and bottom in names else None
        row += f"{format_ratio(value):>19}"
    out.append(row)
    out += [
        f"(+1 opt: marginal cost of one more option, between {MARGINAL_FROM} and {MARGINAL_TO} options.)",
        "Calls per run, N1/N2: "
        + ", ".join(f"{low}/{high} with {size} options" for size, (low, high) in CALLGRIND_CALLS.items())
        + ".",
        f"The harness's loop and call are included in every figure: {results.harness[0]:,.0f} Ir with four "
        f"arguments, {results.harness[1]:,.0f} with five.",
        "",
        f"Wall clock, microseconds per call (best of {TIMING_REPEATS}; for orientation only)",
        f"{'options':>8}" + "".join(f"{LABELS[name]:>15}" for name in names),
    ]
    for size in OPTION_SIZES:
        out.append(f"{size:>8}" + "".join(f"{results.seconds[name, size] * 1e6:>15.2f}" for name in names))
    out += [
        "",
        f"Allocated blocks gained over one loop (largest of {BLOCK_LOOPS} loops, harness's own taken off)",
        f"{'options':>8}" + "".join(f"{LABELS[name]:>15}" for name in names),
    ]
    for size in OPTION_SIZES:
        out.append(f"{size:>8}" + "".join(f"{results.blocks[name, size]:>15d}" for name in names))
    out += ["", "Targets"] + target_lines(results)
    return "\n".join(out) + "\n"


def profile_text(results: Results) -> str:
    out = [
        "Where the instructions of one call go: exclusive Ir per call and function",
        "(callgrind_annotate of the N2 and N1 runs, difference divided by N2 - N1).",
        f"Rows: the largest differences between the module and the {LABELS[PROFILE_REFERENCE]} first.",
    ]
    for size in PROFILED_SIZES:
        if ("module", size) not in results.profiles or (PROFILE_REFERENCE, size) not in results.profiles:
            continue
        module, floor = results.profiles["module", size], results.profiles[PROFILE_REFERENCE, size]
        keys = sorted(module.keys() | floor.keys(), key=lambda key: -abs(module.get(key, 0) - floor.get(key, 0)))
        out += [
            "",
            f"== {size} options: module {sum(module.values()):,.0f} Ir, "
            f"{LABELS[PROFILE_REFERENCE]} {sum(floor.values()):,.0f} Ir, "
            f"difference {sum(module.values()) - sum(floor.values()):+,.0f}",
        ]
        by_object: dict[str, list[float]] = {}
        for costs, column in ((module, 0), (floor, 1)):
            for key, cost in costs.items():
                label = key.rsplit(" [", 1)[-1].rstrip("]")
                label = "own code" if label in ("module", "floor") else label
                by_object.setdefault(label, [0.0, 0.0])[column] += cost
        out.append(f"{'module':>12}{'fast floor':>12}{'difference':>12}  summed by object")
        for label, (a, b) in sorted(by_object.items(), key=lambda item: -max(item[1])):
            if max(a, b) >= 0.5:
                out.append(f"{a:>12,.1f}{b:>12,.1f}{a - b:>+12,.1f}  {label}")
        out += ["", f"{'module':>12}{'fast floor':>12}{'difference':>12}  function [object]"]
        for key in keys[:PROFILE_ROWS]:
            a, b = module.get(key, 0.0), floor.get(key, 0.0)
            if abs(a - b) < 0.5:
                break
            out.append(f"{a:>12,.1f}{b:>12,.1f}{a - b:>+12,.1f}  {key}")
        top = sorted(module.items(), key=lambda item: -item[1])[:15]
        out += ["", f"-- the module's own top functions with {size} options", f"{'Ir/call':>12}  function [object]"]
        out += [f"{cost:>12,.1f}  {key}" for key, cost in top]
    return "\n".join(out) + "\n"


def plot(results: Results, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # The module is drawn last and hollow, so that it stays visible where it meets the floor.
    styles = {
        "floor": dict(color="tab:green", marker="s", linestyle="--", markersize=6),
        "fastfloor": dict(color="tab:purple", marker="D", linestyle="--", markersize=6),
        "python": dict(color="tab:orange", marker="^", linestyle="-", markersize=6),
        "module": dict(color="tab:blue", marker="o", linestyle="-", markersize=9, markerfacecolor="none"),
    }
    figure, (costs, ratios) = plt.subplots(1, 2, figsize=(12, 5))
    for name in sorted(results.names, key=lambda name: name == "module"):
        costs.plot(
            OPTION_SIZES,
            [results.instructions[name, size] for size in OPTION_SIZES],
            label=LABELS[name],
            **styles[name],
        )
    costs.set_yscale("log")
    costs.set_ylabel("instructions per call (callgrind)")
    costs.set_title("Cost of one call")
    costs.legend()

    for top, bottom, colour in (("module", "fastfloor", "tab:purple"), ("module", "python", "tab:orange")):
        values = [ratio(results, top, bottom, size) for size in OPTION_SIZES]
        if values[0] is not None:
            ratios.plot(OPTION_SIZES, values, marker="o", color=colour, label=f"{top} / {LABELS[bottom]}")
    ratios.axhline(1.0, color="grey", linewidth=1)
    ratios.axhline(1.05, color="tab:purple", linestyle="--", linewidth=1, label="target against the fast floor (1.05)")
    ratios.axhline(
        0.55, color="tab:orange", linestyle="--", linewidth=1, label="target against the Python helper (0.55)"
    )
    if "module" in results.names and "fastfloor" in results.names:
        marginal = results.marginal("module") / results.marginal("fastfloor")
        ratios.plot([], [], " ", label=f"one more option: module/fast floor {marginal:.3f} (target 1.05)")
    ratios.set_ylabel("ratio of instructions per call")
    ratios.set_title("Module relative to the fast floor and the Python helper")
    # Below the axes, where it can cover no line whatever the figures.
    ratios.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2, fontsize=9)
    for axis in (costs, ratios):
        axis.set_xscale("symlog", linthresh=1)
        axis.set_xlim(-0.2, 1500)
        axis.set_xticks(OPTION_SIZES)
        axis.set_xticklabels([str(size) for size in OPTION_SIZES])
        axis.set_xlabel("options length")
        axis.grid(True, which="major", alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floor-dir", type=Path, required=True, help="where validator_floor was built")
    parser.add_argument("--results", type=Path, help=f"where to write (default {RESULTS_DIR}/, or its subfolder)")
    parser.add_argument(
        "--read-annotations",
        action="store_true",
        help="read ast.AST.__annotations__ and typing.get_type_hints(ast.Name) before measuring",
    )
    # The cores this process may run on (taskset), not every core of the machine.
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument(
        "--subjects",
        default=",".join(subjects.SUBJECTS),
        help="comma-separated subset of module,floor,fastfloor,python",
    )
    options = parser.parse_args()
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        sys.exit("bench: valgrind (with callgrind_annotate) is needed")
    floor_dir = options.floor_dir.resolve()
    os.environ[subjects.FLOOR_DIR_VARIABLE] = str(floor_dir)

    results_dir = options.results or (
        RESULTS_DIR / "after-annotations-read" if options.read_annotations else RESULTS_DIR
    )

    names = [name for name in subjects.SUBJECTS if name in options.subjects.split(",")]
    functions = {name: subjects.load(name) for name in names}
    if options.read_annotations:
        subjects.read_annotations()
    verify_same_work(functions)
    results = Results(names, options.read_annotations)
    print(f"bench: measuring {', '.join(names)} with callgrind ({options.jobs} jobs) ...", flush=True)
    measure_instructions(results, floor_dir, options.jobs, options.read_annotations)
    print("bench: wall clock and allocated blocks ...", flush=True)
    measure_natively(results, functions)

    results_dir.mkdir(parents=True, exist_ok=True)
    table = table_text(results)
    (results_dir / "table.txt").write_text(table)
    (results_dir / "profile.txt").write_text(profile_text(results))
    plot(results, results_dir / "cost.png")
    print()
    print(table, end="")
    print(f"\nbench: wrote {results_dir / 'table.txt'}, cost.png and profile.txt")


if __name__ == "__main__":
    main()
