"""Replaces builtins.classmethod by a subclass "before" or "after" the module's load, or deletes
it before ("deleted"); reports the name of the second decorator of a tree made afterwards, or
the load's error."""

from __future__ import annotations

import builtins
import importlib
import sys

import pydantic  # noqa: F401  (imported with the real classmethod in place)

from shared.childlib import MODULE_NAME, Collector, check, report


class other(classmethod):
    pass


when = sys.argv[1]
if when == "before":
    builtins.classmethod = other  # type: ignore[misc]
elif when == "deleted":
    del builtins.classmethod
try:
    module = importlib.import_module(MODULE_NAME)
except NameError as exc:
    report(error=[type(exc).__name__, str(exc)])
else:
    if when == "after":
        builtins.classmethod = other  # type: ignore[misc]
    node = module.build_validator_node("prop", "check_prop", Collector(), check)
    report(decorator=node.decorator_list[1].id)
