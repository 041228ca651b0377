"""The soft stack limit that the module reads at an offset of its build's headers (from 3.14
on), made implausible while the module loads, as another micro release's layout could make it:
it lies below the hard limit. The load then leaves every class to its call, and nothing else
changes. (The interpreter's own checks go on: with the limit that low, none fails.)

Usage: fast_nodes_stack_limit.py THREAD_STATE LIMIT. THREAD_STATE is the path of the built
tests/support/thread_state.c; LIMIT is "as-read" or "implausible". Reports whether a later build
equals the called tree, and the node classes that it called, how many times.
"""

from __future__ import annotations

import ctypes
import importlib
import sys

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_loading import built_both_ways, import_dependencies

import_dependencies()
access = ctypes.PyDLL(sys.argv[1])
access.soft_stack_limit.restype = ctypes.c_size_t
access.set_soft_stack_limit.argtypes = [ctypes.c_size_t]
limit = access.soft_stack_limit()
if sys.argv[2] == "implausible":
    access.set_soft_stack_limit(1)
module = importlib.import_module(MODULE_NAME)
access.set_soft_stack_limit(limit)
same, called_classes, calls = built_both_ways(module)
report(same=same, called_classes=called_classes, calls=calls)
