"""The stack limits that the module reads at offsets of its build's headers (from 3.14 on), each
made implausible in one way while the module loads, as another micro release's layout could make
them, or the soft limit set above the stack while a build runs.

Usage: layer_stack_limits.py LIMITS CASE. LIMITS is the path of the built
tests/support/layer_stack_limits.c. CASE is one of:
  soft-at-hard      at the load, the soft limit equal to the hard one
  soft-above-stack  at the load, the soft limit above the stack's top
  top-at-hard       at the load, the stack's top at the hard limit, below every frame
  build-above-soft  at a build, the soft limit above the stack's top: no room for a direct node
The interpreter's own checks go on: a stack pointer below the soft limit by more than their
margin reads as limits of another stack, and passes. Reports whether a build (the one of the case,
or a later one) equals the called tree, and the node classes that it called, how many times.
"""

from __future__ import annotations

import ctypes
import importlib
import sys
from collections.abc import Callable
from typing import TypeVar

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_loading import built_both_ways, import_dependencies

HARD, SOFT, TOP = 0, 1, 2
# Far above the top of any stack, by more than the interpreter's margins.
ABOVE_THE_STACK = 1 << 24

import_dependencies()
access = ctypes.PyDLL(sys.argv[1])
access.stack_limit.argtypes = [ctypes.c_int]
access.stack_limit.restype = ctypes.c_size_t
access.set_stack_limit.argtypes = [ctypes.c_int, ctypes.c_size_t]
case = sys.argv[2]
saved = {which: access.stack_limit(which) for which in (HARD, SOFT, TOP)}
changed = {
    "soft-at-hard": {SOFT: saved[HARD]},
    "soft-above-stack": {SOFT: saved[TOP] + ABOVE_THE_STACK},
    "top-at-hard": {TOP: saved[HARD]},
    "build-above-soft": {SOFT: saved[TOP] + ABOVE_THE_STACK},
}[case]


Result = TypeVar("Result")


def with_limits_changed(operation: Callable[[], Result]) -> Result:
    for which, value in changed.items():
        access.set_stack_limit(which, value)
    try:
        return operation()
    finally:
        for which in changed:
            access.set_stack_limit(which, saved[which])


if case == "build-above-soft":
    module = importlib.import_module(MODULE_NAME)
    same, called_classes, calls = with_limits_changed(lambda: built_both_ways(module))
else:
    module = with_limits_changed(lambda: importlib.import_module(MODULE_NAME))
    same, called_classes, calls = built_both_ways(module)
report(same=same, called_classes=called_classes, calls=calls)
