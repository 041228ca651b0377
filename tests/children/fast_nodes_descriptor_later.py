"""A class attribute named like a field that is a plain object when the module loads, and whose
own class gains `__set__` after the load: the store runs Python code in the middle of a node.

Usage: fast_nodes_descriptor_later.py CASE (a key of CASES). Reports the tree built both ways
as finished attempts, and the node classes that the module's build called before the change.
"""

from __future__ import annotations

import ast
import sys
import warnings
from typing import Any

from shared.childlib import report
from shared.fast_nodes_builds import Builds
from shared.fast_nodes_trees import finish


class Plain:
    pass


def field_types() -> dict[str, Any]:
    """What `FunctionDef` declares of its fields (from 3.13 on, unknown to the type checker's 3.10)."""
    return ast.FunctionDef._field_types  # type: ignore[attr-defined]


class Case:
    def before_load(self) -> None:
        """Runs before the module loads and verifies the classes."""

    def later(self) -> None:
        """Runs after the load and a first build both ways."""

    def reset(self) -> None:
        """Runs before each of the two builds that are compared."""


class RefusingLaterStores(Case):
    """The store into `Call.func` makes `ast.Call` refuse every later store."""

    def before_load(self) -> None:
        ast.Call.func = Plain()  # type: ignore[assignment]

    def later(self) -> None:
        def set_func(descriptor: Plain, node: ast.Call, value: Any) -> None:
            node.__dict__["func"] = value
            ast.Call.__setattr__ = refusing_setattr  # type: ignore[method-assign, assignment]

        def refusing_setattr(node: ast.Call, name: str, value: Any) -> None:
            raise AttributeError("refused " + name)

        Plain.__set__ = set_func  # type: ignore[attr-defined]

    def reset(self) -> None:
        if "__setattr__" in vars(ast.Call):
            del ast.Call.__setattr__


class FieldTypesChanged(Case):
    """The store into `FunctionDef.name` changes the declared type of a field that the
    constructor fills in later, which then warns (as an error)."""

    def before_load(self) -> None:
        warnings.simplefilter("error", DeprecationWarning)
        ast.FunctionDef.name = Plain()  # type: ignore[assignment]

    def later(self) -> None:
        self.declared = field_types()["type_params"]

        def set_name(descriptor: Plain, node: ast.FunctionDef, value: Any) -> None:
            node.__dict__["name"] = value
            field_types()["type_params"] = int

        Plain.__set__ = set_name  # type: ignore[attr-defined]

    def reset(self) -> None:
        field_types()["type_params"] = self.declared


CASES: dict[str, type[Case]] = {"refusing-later-stores": RefusingLaterStores, "field-types-changed": FieldTypesChanged}

case = CASES[sys.argv[1]]()
case.before_load()
builds = Builds()
case.later()
case.reset()
made = builds.by_module()
case.reset()
called = builds.by_calls()
made, called = finish(made, called)
report(made=made, called=called, warm_classes=builds.warm_classes)
