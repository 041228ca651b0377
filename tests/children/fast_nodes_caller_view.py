"""Changes `ast.Name` after the load in a way that makes its constructor warn, fail or run caller
code, then builds the tree on one side: by the module or by calling the classes. Each side runs
in a fresh interpreter, since what the change's code does the first time it runs changes the class
for the rest of the process.

Usage: fast_nodes_caller_view.py CHANGE module|calls (CHANGE a key of CHANGES). Reports the
finished attempt, the warnings it raised, and how often the change's code ran during it.
"""

from __future__ import annotations

import ast
import sys
import warnings
from collections.abc import Callable
from typing import Any

from shared.childlib import report
from shared.fast_nodes_builds import Builds
from shared.fast_nodes_trees import finish

# How often the change's caller code ran, in order.
ran: list[str] = []


class CountingEq(str):
    """Text whose every comparison is counted."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        ran.append("__eq__")
        return str.__eq__(self, other)


def keyword_missing_from_fields() -> None:
    ast.Name._fields = ("ctx",)


def str_subclass_in_fields() -> None:
    ast.Name._fields = (CountingEq("zz"), "id", "ctx")


def field_missing_from_field_types() -> None:
    ast.Name._fields = ("zz", "id", "ctx")


def required_field_omitted() -> None:
    ast.Name._fields = ("zz", "id", "ctx")
    if hasattr(ast.Name, "_field_types"):
        ast.Name._field_types = {**ast.Name._field_types, "zz": int}


def str_subclass_key_on_a_base() -> None:
    """A base under `ast.Name` whose dict holds, under a str subclass equal to "id", the None that
    the interpreter leaves for optional fields. The first lookup that compares with that key gives
    `ast.Name` a recording `__setattr__`."""

    def recording_setattr(self: ast.AST, name: str, value: Any) -> None:
        ran.append(name)
        object.__setattr__(self, name, value)

    class InstallingKey(str):
        __hash__ = str.__hash__

        def __eq__(self, other: object) -> bool:
            if "__setattr__" not in vars(ast.Name):
                ast.Name.__setattr__ = recording_setattr  # type: ignore[method-assign, assignment]
            return str.__eq__(self, other)

    base = type("Base", (ast.expr,), {"__slots__": (), InstallingKey("id"): None})
    assert any(type(key) is InstallingKey for key in vars(base)), list(vars(base))
    ast.Name.__bases__ = (base,)


CHANGES: dict[str, Callable[[], None]] = {
    "keyword-missing-from-fields": keyword_missing_from_fields,
    "str-subclass-in-fields": str_subclass_in_fields,
    "field-missing-from-field-types": field_missing_from_field_types,
    "required-field-omitted": required_field_omitted,
    "str-subclass-key-on-a-base": str_subclass_key_on_a_base,
}

change, side = sys.argv[1:]
builds = Builds()
CHANGES[change]()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    made = builds.by_module() if side == "module" else builds.by_calls()
ran_during_build = list(ran)
report(
    result=finish(made)[0],
    warnings=[[w.category.__name__, str(w.message)] for w in caught],
    ran=ran_during_build,
)
