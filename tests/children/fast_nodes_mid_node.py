"""Python code that runs while one node is being made: a gc callback changes a class at the first
collection after a stand-in for `Any` arms it.

Usage: fast_nodes_mid_node.py CHANGE, where CHANGE is "init" (`ast.Load` gains an `__init__`
that records the nodes it initialises) or "setattr" (`ast.FunctionDef` gains a `__setattr__`
that refuses every store).

The stand-in arms the collection on its second `__name__` read, right before the last
`ast.Load`, `ast.Name` and `ast.FunctionDef` of the tree are made. Each trial runs in a child
forked from a warm interpreter (so the short cut is on), with the collection set to come at
each of the next allocations in turn; the same trials run the classes' own calls. Reports each
trial: by whom the tree was made, its outcome, whether the class changed, and what the callback
saw then (whether the `FunctionDef` had its last field, which `ast.Load` nodes existed) beside
which `ast.Load` nodes of the tree the new `__init__` initialised.
"""

from __future__ import annotations

import ast
import gc
import importlib
import json
import os
import sys
from typing import Any

from shared.childlib import MODULE_NAME, leave_fork, report
from shared.fast_nodes_trees import Collector, called_tree, check

module: Any = importlib.import_module(MODULE_NAME)
change = sys.argv[1]
build = module.build_validator_node


class Spacer:
    pass


seen: dict[str, Any] = {}


class ArmingAny:
    def __init__(self, spacers: int, threshold: int) -> None:
        self.spacers, self.threshold, self.reads = spacers, threshold, 0

    @property
    def __name__(self) -> str:
        self.reads += 1
        if self.reads == 2:
            gc.collect()
            seen["spacers"] = [Spacer() for _ in range(self.spacers)]
            gc.callbacks.append(on_collection)
            gc.set_threshold(self.threshold)
        return "Any"


def refusing_setattr(self: ast.AST, name: str, value: Any) -> None:
    raise AttributeError("refused " + name)


def recording_init(self: ast.AST, *args: Any, **kwargs: Any) -> None:
    seen["initialised"].append(self)
    ast.AST.__init__(self, *args, **kwargs)


def instance_dict(node: ast.AST) -> dict[str, Any]:
    return next((item for item in gc.get_referents(node) if type(item) is dict), {})


def on_collection(phase: str, info: dict[str, int]) -> None:
    if phase != "start" or "census" in seen:
        return
    seen["census"] = [o for o in gc.get_objects() if type(o) is ast.Load]
    seen["function_def_done"] = any(
        type(o) is ast.FunctionDef and "returns" in instance_dict(o) for o in gc.get_objects()
    )
    seen["initialised"] = []
    if change == "init":
        ast.Load.__init__ = recording_init  # type: ignore[method-assign, assignment]
    else:
        ast.FunctionDef.__setattr__ = refusing_setattr  # type: ignore[method-assign, assignment]


def by_calls(validator_name: str, any_object: ArmingAny) -> Any:
    return called_tree("p", validator_name, check, any_name=lambda: any_object.__name__)


def trial(by: str, spacers: int, threshold: int) -> dict[str, Any]:
    any_object = ArmingAny(spacers, threshold)
    try:
        if by == "module":
            module.Any = any_object
            tree = build("p", "v", Collector(), check)
        else:
            tree = by_calls("v", any_object)
        outcome = "tree"
    except AttributeError as error:
        tree, outcome = None, str(error)
    gc.set_threshold(1_000_000)
    if "census" not in seen:
        return {"outcome": outcome, "changed": False}
    census = {id(o) for o in seen["census"]}
    initialised = {id(o) for o in seen["initialised"]}
    loads = [node for node in ast.walk(tree) if type(node) is ast.Load] if tree is not None else []
    return {
        "outcome": outcome,
        "changed": True,
        "function_def_done": seen["function_def_done"],
        "loads": [[id(node) in census, id(node) in initialised] for node in loads],
    }


for _ in range(3):
    build("p", "v", Collector(), check)
gc.set_threshold(1_000_000)
trials = []
for by in ("module", "called"):
    for spacers in (0, 1):
        for threshold in range(1, 7):
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read)
                os.write(write, json.dumps(trial(by, spacers, threshold)).encode())
                leave_fork()
            os.close(write)
            with os.fdopen(read) as pipe:
                trials.append([by, json.loads(pipe.read())])
            os.waitpid(pid, 0)
report(trials=trials)
