"""Gives the call endless iterators written in C as its options, with a timer signal whose
handler raises as Ctrl-C does. Reports, for each iterator, how its walk ended: "interrupted",
"MemoryError" (at a limit of the address space) or "built"."""

from __future__ import annotations

import faulthandler
import importlib
import itertools
import os
import resource
import signal
from collections.abc import Iterator
from types import FrameType
from typing import Any

from shared.childlib import MODULE_NAME, Collector, check, report

module = importlib.import_module(MODULE_NAME)


class Interrupted(Exception):
    pass


def interrupt(signum: int, frame: FrameType | None) -> None:
    raise Interrupted


# A sanitizer reserves more address space than any limit would leave.
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.RLIM_INFINITY))
faulthandler.dump_traceback_later(600, exit=True)
signal.signal(signal.SIGALRM, interrupt)
outcomes = []
endless: tuple[Iterator[Any], ...] = (itertools.count(), itertools.repeat(None), itertools.cycle("ab"))
for options in endless:
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        module.build_validator_node("p", "v", Collector(), check, options)
        outcomes.append("built")
    except Interrupted:
        outcomes.append("interrupted")
    except MemoryError:
        outcomes.append("MemoryError")
    signal.setitimer(signal.ITIMER_REAL, 0)
report(outcomes=outcomes)
