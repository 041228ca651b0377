"""Up to 3.11 the cyclic collector runs inside the allocation that takes the youngest generation's
count above its threshold. Each trial sets the threshold a number of allocations ahead and builds
one tree; the first collection's gc callback takes a census of the node objects and their fields,
then gives every node class a `__setattr__` that records each store and goes on to the generic
one. From that moment every store of a field goes through the class's `__setattr__`, as a call
makes it: each node of the tree must have each field either stored before the census or recorded
after it, never both and never neither. The classes get their own `__setattr__` back after
each trial, which makes them fit again.

Usage: factory_collection_in_a_node.py TRIALS. Reports the trials where some node broke the rule,
how many trials had their collection inside the build, and in how many it met a node whose fields
were only partly stored.
"""

from __future__ import annotations

import ast
import gc
import importlib
import sys
from typing import Any

from shared.childlib import MODULE_NAME, Collector, check, report
from shared.fast_nodes_trees import NODE_CLASS_NAMES

module: Any = importlib.import_module(MODULE_NAME)
NODE_CLASSES = [getattr(ast, name) for name in NODE_CLASS_NAMES]
# More than the interpreter's free list of dicts holds: with these alive, every dict is a fresh
# allocation, the instance dicts of the nodes included, and each counts towards the threshold.
FREE_DICTS = 200

seen: dict[str, Any] = {}


def instance_dict(node: ast.AST) -> dict[str, Any]:
    return next((item for item in gc.get_referents(node) if type(item) is dict), {})


def recording_setattr(self: ast.AST, name: str, value: Any) -> None:
    seen["stored"].append((self, name))
    object.__setattr__(self, name, value)


def on_collection(phase: str, info: dict[str, int]) -> None:
    if phase != "start" or "census" in seen:
        return
    nodes = [o for o in gc.get_objects() if type(o) in NODE_CLASSES]
    seen["census"] = {id(node): (node, set(instance_dict(node))) for node in nodes}
    seen["stored"] = []
    for cls in NODE_CLASSES:
        cls.__setattr__ = recording_setattr


def trial(ahead: int) -> tuple[bool, bool, bool]:
    """Whether every node kept the rule, whether the collection came inside the build, and
    whether it met a node partly filled."""
    seen.clear()
    gc.collect()
    spare_dicts: list[dict[str, Any]] = [{} for _ in range(FREE_DICTS)]
    gc.callbacks.append(on_collection)
    gc.set_threshold(gc.get_count()[0] + ahead)
    try:
        tree = module.build_validator_node("p", "v", Collector(), check, [1])
    finally:
        gc.set_threshold(1_000_000)
        gc.callbacks.remove(on_collection)
        for cls in NODE_CLASSES:
            if "__setattr__" in vars(cls):
                del cls.__setattr__
    del spare_dicts
    if "census" not in seen:
        return True, False, False
    stored: dict[int, list[str]] = {}
    for node, name in seen["stored"]:
        stored.setdefault(id(node), []).append(name)
    kept, partly = True, False
    for node in ast.walk(tree):
        before = seen["census"].get(id(node), (None, set()))[1]
        after = stored.get(id(node), [])
        fields = set(vars(node))
        partly = partly or bool(before) and before != fields
        if before & set(after) or before | set(after) != fields or len(after) != len(set(after)):
            kept = False
    inside = bool(stored) or any(0 < len(entry[1]) for entry in seen["census"].values())
    return kept, inside, partly


for _ in range(3):
    module.build_validator_node("p", "v", Collector(), check, [1])
gc.set_threshold(1_000_000)
broken, inside, partly = [], 0, 0
for ahead in range(1, int(sys.argv[1]) + 1):
    kept, was_inside, was_partly = trial(ahead)
    if not kept:
        broken.append(ahead)
    inside += was_inside
    partly += was_partly
report(broken=broken, inside=inside, partly=partly)
