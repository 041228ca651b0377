"""Wall-clock time of one build, the module against the plain-Python helper, as a user would
time it: `python bench/wall_time.py` with the package installed (the release build).

Each figure is the minimum over REPEATS runs of CALLS calls, on one core (the process pins
itself to the last core it may run on, unless --no-pin), with the project's collector and the
validator of the callgrind benchmark (subjects.py). The first line names the processor, the core
and the machine's load average before and after the run, since a busy machine slows every
figure. With --write the table is also written to results/3.X/wall-time.txt, from which
summary.py writes the README's wall-clock table (`make wall-time` runs both). The figures are
for orientation: the instruction counts of `make bench` are what the targets use.
"""

from __future__ import annotations

import argparse
import ast
import gc
import os
import platform
import sys
import time
from collections.abc import Callable
from typing import Any

import subjects

RESULTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")


def cpu_model() -> str:
    """The processor's name and clock as the kernel states them (a virtual machine's may vary)."""
    fields: dict[str, str] = {}
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    name = fields.get("model name") or platform.processor() or platform.machine()
    clock = fields.get("cpu MHz")
    return f"{name} at {float(clock):.0f} MHz" if clock else name


def load_average() -> str:
    try:
        return f"{os.getloadavg()[0]:.2f}"
    except OSError:
        return "unknown"


def seconds_per_call(function: Callable[..., Any], arguments: tuple[Any, ...], calls: int, repeats: int) -> float:
    subjects.run_calls(function, 1000, arguments)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        subjects.run_calls(function, calls, arguments)
        best = min(best, time.perf_counter() - start)
    return best / calls


def main() -> None:
    parser = argparse.ArgumentParser(
        description="Wall-clock time of one build: the module against the plain-Python helper."
    )
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--no-pin", action="store_true", help="run on whatever cores the process may use")
    parser.add_argument("--write", action="store_true", help="also write the table to results/3.X/wall-time.txt")
    args = parser.parse_args()
    pinned = "any core"
    if not args.no_pin and hasattr(os, "sched_setaffinity"):
        core = max(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {core})
        pinned = f"core {core}"
    ast.parse("def f(a: b) -> c:\n    return g(k=[1])\n")
    module, helper = subjects.load("module"), subjects.load("python")
    gc.collect()
    load_before = load_average()
    rows = [f"{'options':>7}  {'module':>7}  {'Python helper':>13}  {'ratio':>5}"]
    for options_length in (0, 10):
        arguments = subjects.call_arguments(options_length, subjects.new_collector())
        timed = [seconds_per_call(subject, arguments, args.calls, args.repeats) * 1e6 for subject in (module, helper)]
        rows.append(f"{options_length:>7}  {timed[0]:>7.2f}  {timed[1]:>13.2f}  {timed[0] / timed[1]:>5.2f}")
    about = (
        f"CPython {platform.python_version()} on {cpu_model()}, {pinned} of {os.cpu_count()}; "
        f"minimum of {args.repeats} x {args.calls:,} calls, in microseconds per build; "
        f"load average {load_before} before, {load_average()} after"
    )
    table = "\n".join([about, *rows]) + "\n"
    print(table, end="")
    if args.write:
        folder = os.path.join(RESULTS_DIR, "{}.{}".format(*sys.version_info[:2]))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "wall-time.txt"), "w", encoding="utf-8") as results:
            results.write(table)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
