"""Loads the module with `typing` in the module table replaced by a module that lacks `Any`, so
that the load looks for the submodule `typing.Any` in the table, by the module's __name__.
Reports the load's error, as [type name, text], and the error it was raised during (its
context), if any.

Usage: loading_from_import_fallback.py CASE, one of:
- name-raises: reading the module's __name__ raises;
- name-not-str: its __name__ is an int;
- table-lookup-raises: its __name__ is "typing", and the table lookup of "typing.Any" raises
  (a key that hashes as "typing.Any" and cannot be compared is ahead of it).
"""

from __future__ import annotations

import importlib
import sys
import types

import pydantic  # noqa: F401  (imported whole before the load, typing with it)

import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: F401
from shared.childlib import MODULE_NAME, report


class NameRaises(types.ModuleType):
    @property
    def __name__(self) -> str:  # type: ignore[override]
        raise ZeroDivisionError("no name")


class RaisingKey:
    def __hash__(self) -> int:
        return hash("typing.Any")

    def __eq__(self, other: object) -> bool:
        raise ZeroDivisionError("the key cannot be compared")


case = sys.argv[1]
odd = NameRaises("typing") if case == "name-raises" else types.ModuleType("typing")
if case == "name-not-str":
    odd.__name__ = 5  # type: ignore[assignment]
real_typing = sys.modules["typing"]
sys.modules["typing"] = odd
if case == "table-lookup-raises":
    sys.modules[RaisingKey()] = None  # type: ignore[index, assignment]
try:
    importlib.import_module(MODULE_NAME)
except Exception as exc:
    context = exc.__context__
    error = [type(exc).__name__, str(exc)]
    report(error=error, context=None if context is None else [type(context).__name__, str(context)])
else:
    report(error=None)
