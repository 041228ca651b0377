"""Gives the call a long exact list of options, and then an iterator over it, with a timer
signal whose handler raises as Ctrl-C does, and a collector written in C (a list's append), which
runs no bytecode either. Reports, for each walk, how the call ended, how many registrations the
collector got, and whether the handler ran inside the call (at its call instruction) rather than
before it, in which case the walk is tried again."""

from __future__ import annotations

import dis
import importlib
import signal
import sys
from types import FrameType
from typing import Any

from shared.childlib import MODULE_NAME, check, report

module = importlib.import_module(MODULE_NAME)


class Interrupted(Exception):
    pass


class CCollector:
    def __init__(self) -> None:
        self.registered: list[Any] = []
        self.add_python_type_dependency = self.registered.append


def build(collector: CCollector, options: Any) -> Any:
    return module.build_validator_node("p", "v", collector, check, options)


CALL_OFFSETS = {
    instruction.offset for instruction in dis.get_instructions(build) if instruction.opname.startswith("CALL")
}
inside_the_call: list[bool] = []


def interrupt(signum: int, frame: FrameType | None) -> None:
    inside_the_call.append(frame is not None and frame.f_code is build.__code__ and frame.f_lasti in CALL_OFFSETS)
    raise Interrupted


signal.signal(signal.SIGALRM, interrupt)
# Far longer than 50 ms of walking on any machine.
options = [None] * int(sys.argv[1])
walks = {}
for kind in ("list", "iterator"):
    for _attempt in range(5):
        inside_the_call.clear()
        collector = CCollector()
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            build(collector, options if kind == "list" else iter(options))
            outcome = "built"
        except Interrupted:
            outcome = "interrupted"
        signal.setitimer(signal.ITIMER_REAL, 0)
        if inside_the_call != [False]:
            break
    walks[kind] = {"outcome": outcome, "registrations": len(collector.registered), "inside": inside_the_call}
report(**walks)
