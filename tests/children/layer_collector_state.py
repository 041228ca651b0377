"""Loads the module under a state of the cyclic collector that a program may be in: its youngest
threshold 0 (collections off by threshold), or inside a collection (a gc callback). Up to 3.11
the load checks the collector's state that it reads (direct_nodes_compat.hpp); either state is
the interpreter's own, so the classes stay made directly.

Usage: layer_collector_state.py STATE, STATE "threshold-0" or "collecting". Reports whether a
later build equals the called tree, and the node classes that it called, how many times.
"""

from __future__ import annotations

import gc
import importlib
import sys
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_loading import built_both_ways, import_dependencies

import_dependencies()
loaded: list[Any] = []

if sys.argv[1] == "threshold-0":
    thresholds = gc.get_threshold()
    gc.set_threshold(0)
    loaded.append(importlib.import_module(MODULE_NAME))
    gc.set_threshold(*thresholds)
else:

    def load_at_start(phase: str, info: dict[str, int]) -> None:
        if phase == "start" and not loaded:
            loaded.append(importlib.import_module(MODULE_NAME))

    gc.callbacks.append(load_at_start)
    gc.collect()
    gc.callbacks.remove(load_at_start)

same, called_classes, calls = built_both_ways(loaded[0])
report(same=same, called_classes=called_classes, calls=calls)
