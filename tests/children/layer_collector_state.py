"""Loads the module and builds under a state of the cyclic collector that a program may be in:
its youngest threshold 0 (collections off by threshold), or inside a collection (a gc callback,
with a threshold of 1 that any allocation outside a collection would pass). Up to 3.11 the load
checks the collector's state that it reads, and each node is made directly only where none of its
allocations can collect (direct_nodes_compat.hpp); in either state none can.

Usage: layer_collector_state.py STATE, STATE "threshold-0" or "collecting". Reports whether the
build equals the called tree, and the node classes that it called, how many times.
"""

from __future__ import annotations

import gc
import importlib
import sys

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_loading import built_both_ways, import_dependencies

import_dependencies()
results: list[tuple[bool, list[str], int]] = []


def load_and_build() -> None:
    results.append(built_both_ways(importlib.import_module(MODULE_NAME)))


thresholds = gc.get_threshold()
if sys.argv[1] == "threshold-0":
    gc.set_threshold(0)
    load_and_build()
else:

    def at_start(phase: str, info: dict[str, int]) -> None:
        if phase == "start" and not results:
            load_and_build()

    gc.set_threshold(1)
    gc.callbacks.append(at_start)
    gc.collect()
    gc.callbacks.remove(at_start)
gc.set_threshold(*thresholds)
same, called_classes, calls = results[0]
report(same=same, called_classes=called_classes, calls=calls)
