"""A key of `_field_types` that is not a str but hashes like a field: the lookup of that field
runs its `__eq__`, which makes `ast.FunctionDef` refuse every later node (from 3.13 on, where
the constructor reads `_field_types`).

Usage: fast_nodes_field_types_key.py BY, where BY is "module" (the module builds the tree) or
"called" (the classes' calls do). Reports, for each of three builds, its outcome and how many
times the key's `__eq__` ran in it.
"""

from __future__ import annotations

import ast
import importlib
import sys
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_calls import calls_of
from shared.fast_nodes_trees import Collector, called_tree, check

module = importlib.import_module(MODULE_NAME)


def build() -> Any:
    if sys.argv[1] == "module":
        return module.build_validator_node("p", "v", Collector(), check)
    return called_tree("p", "v", check)


def refusing_init(self: ast.AST, *args: Any, **kwargs: Any) -> None:
    raise TypeError("refused")


eq_calls, armed = 0, False


class SameHash:
    def __hash__(self) -> int:
        return hash("type_params")

    def __eq__(self, other: object) -> bool:
        global eq_calls
        if armed:
            eq_calls += 1
            if eq_calls == 1:
                ast.FunctionDef.__init__ = refusing_init  # type: ignore[method-assign]
        return False


build()
field_types = ast.FunctionDef._field_types  # type: ignore[attr-defined]
declared = field_types.pop("type_params")
field_types[SameHash()] = int  # first in the probe sequence of "type_params"
field_types["type_params"] = declared
armed = True
outcomes = []
first_called_classes = None
for build_number in range(3):
    before = eq_calls
    try:
        if build_number == 0:
            _, first_called_classes, _ = calls_of(build)
        else:
            build()
        outcome = "tree"
    except TypeError as error:
        outcome = str(error)
    outcomes.append([outcome, eq_calls - before])
report(outcomes=outcomes, first_called_classes=first_called_classes)
