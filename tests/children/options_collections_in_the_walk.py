"""Builds with a long exact list of options, and with an iterator over it, while the cyclic
collector's threshold is low, so that collections come due during the walk. A gc callback takes
a census of the `ast.Constant` nodes at each collection that starts inside a build. Reports, for
each walk, how many of those collections came before the walk's end (fewer nodes than options),
how many nodes they saw without their field, and whether the tree equals the classes' own."""

from __future__ import annotations

import ast
import gc
import importlib
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_trees import Collector, called_tree, check

module: Any = importlib.import_module(MODULE_NAME)
OPTIONS = list(range(1_000_000, 1_005_000))
censuses: list[tuple[int, int]] = []
building = False


def on_collection(phase: str, info: dict[str, int]) -> None:
    if phase == "start" and building:
        nodes = [node for node in gc.get_objects() if type(node) is ast.Constant]
        censuses.append((len(nodes), sum("value" not in vars(node) for node in nodes)))


gc.callbacks.append(on_collection)
walks = {}
for kind in ("list", "iterator"):
    censuses.clear()
    gc.collect()
    gc.set_threshold(200)
    building = True
    tree = module.build_validator_node("p", "v", Collector(), check, OPTIONS if kind == "list" else iter(OPTIONS))
    building = False
    gc.set_threshold(1_000_000)
    same = ast.dump(tree) == ast.dump(called_tree("p", "v", check, OPTIONS))
    walks[kind] = {
        "inside_the_walk": sum(seen < len(OPTIONS) for seen, _ in censuses),
        "half_made": sum(half for _, half in censuses),
        "same": same,
    }
    del tree
report(**walks)
