"""Imports the module under an audit hook that refuses `code.__new__`, as sandboxes do, after its
dependencies, and reports every event raised during the import beside those of a plain
extension's import made the same way."""

from __future__ import annotations

import collections.abc
import datetime
import importlib
import importlib.machinery
import importlib.util
import sys
import typing
from typing import Any

import pydantic
from pydantic import field_validator

import quorin_models.classes.builder.ast_generator.dependency_generator
import quorin_models.classes.builder.ast_generator.helpers
from shared.childlib import MODULE_NAME, report

del collections, datetime, typing, pydantic, field_validator, quorin_models
assert MODULE_NAME not in sys.modules


def is_unloaded_file_extension(name: str) -> bool:
    if name in sys.modules or name in sys.builtin_module_names:
        return False
    spec = importlib.util.find_spec(name)
    return spec is not None and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)


# A plain extension of the standard library, loaded from a file as the module is (some builds
# link a few of them into the interpreter, which loads them otherwise).
PLAIN_EXTENSION = next(filter(is_unloaded_file_extension, ["_csv", "_lsprof", "_bisect", "_json", "_queue", "mmap"]))
# Each directory's listing is cached before the events are recorded.
importlib.util.find_spec(MODULE_NAME)

recorded: list[str] | None = None


def hook(event: str, args: tuple[Any, ...]) -> None:
    if recorded is not None:
        recorded.append(event)
        if event == "code.__new__":
            raise RuntimeError("refused by the sandbox")


sys.addaudithook(hook)
events = {}
for name in (PLAIN_EXTENSION, MODULE_NAME):
    recorded = []
    try:
        importlib.import_module(name)
        outcome = "loaded"
    except Exception as error:
        outcome = repr(error)
    events[name] = (outcome, recorded)
    recorded = None
module: Any = sys.modules.get(MODULE_NAME)
code = module.build_validator_node.__code__ if module is not None else None
report(
    plain=events[PLAIN_EXTENSION],
    module=events[MODULE_NAME],
    varnames=list(code.co_varnames) if code is not None else None,
)
