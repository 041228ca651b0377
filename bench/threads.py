"""Builds per second on 1, 2, 4 and 8 threads at once, for the module and the plain-Python helper,
in one run: for a free-threaded build, how the builds scale with threads.

Each worker builds into a collector of its own and times itself from a common start (a barrier)
to its own end; a figure is the builds of all workers over the longest worker's time. Wall-clock
figures move with the machine's load: read them as ratios within one run, on a quiet machine.

    python bench/threads.py [--builds N] [--options K]
"""

from __future__ import annotations

import argparse
import os
import sys
import sysconfig
import threading
import time
from collections.abc import Callable
from typing import Any

sys.path.insert(0, os.path.dirname(__file__))

from python_helper import build_validator_node as helper_build  # noqa: E402
from quorin_models.classes.builder.ast_generator.helpers.build_validator_node import (  # noqa: E402
    build_validator_node as module_build,
)

THREAD_COUNTS = (1, 2, 4, 8)


class Collector:
    def add_python_type_dependency(self, obj: Any) -> None:
        pass


def check(value: Any, options: Any = None) -> Any:
    return value


def builds_per_second(build: Callable[..., Any], threads: int, builds: int, options: list[int]) -> float:
    start = threading.Barrier(threads)
    elapsed = [0.0] * threads

    def work(n: int) -> None:
        collector = Collector()
        start.wait()
        began = time.perf_counter()
        for _ in range(builds):
            build("sku", "check_sku", collector, check, options)
        elapsed[n] = time.perf_counter() - began

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return threads * builds / max(elapsed)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--builds", type=int, default=20000, help="builds per thread")
    parser.add_argument("--options", type=int, default=0, help="options per build")
    arguments = parser.parse_args()
    options = list(range(arguments.options))
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    lock = "off" if free_threaded and not sys._is_gil_enabled() else "on"
    cores = len(os.sched_getaffinity(0))
    print(f"CPython {sys.version.split()[0]}, free-threaded: {free_threaded}, global lock {lock}, {cores} cores")
    print(f"{arguments.builds} builds per thread, {arguments.options} options each")
    rates: dict[str, dict[int, float]] = {}
    for name, build in (("module", module_build), ("helper", helper_build)):
        for _ in range(2000):
            build("sku", "check_sku", Collector(), check, options)
        rates[name] = {n: builds_per_second(build, n, arguments.builds, options) for n in THREAD_COUNTS}
    print("threads  module builds/s  helper builds/s  module/helper time  module scaling  helper scaling")
    for n in THREAD_COUNTS:
        module, helper = rates["module"][n], rates["helper"][n]
        print(
            f"{n:7d}  {module:15,.0f}  {helper:15,.0f}  {helper / module:18.3f}"
            f"  {module / rates['module'][1]:14.2f}  {helper / rates['helper'][1]:14.2f}"
        )


if __name__ == "__main__":
    main()
