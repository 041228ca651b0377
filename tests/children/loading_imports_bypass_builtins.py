"""Loads the module with builtins.__import__ recording every call and a stand-in module in the
module table as `ast`; reports the recorded imports and whether the module took the stand-in."""

from __future__ import annotations

import builtins
import collections.abc  # noqa: F401
import datetime  # noqa: F401
import importlib
import sys
import types
import typing  # noqa: F401
from typing import Any

import pydantic

from shared.childlib import MODULE_NAME, report

pydantic.field_validator  # noqa: B018  (its lazy loading runs import statements of its own)
# Everything else that the load touches is imported first, so that only the module's own
# imports could reach the replacement.
import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: E402, F401
import quorin_models.classes.builder.ast_generator.helpers  # noqa: E402, F401

stand_in = types.ModuleType("ast")
sys.modules["ast"] = stand_in
seen: list[str] = []
real_import = builtins.__import__


def recording_import(name: str, *args: Any, **kwargs: Any) -> types.ModuleType:
    seen.append(name)
    return real_import(name, *args, **kwargs)


builtins.__import__ = recording_import
module = importlib.import_module(MODULE_NAME)
seen_by_the_load = list(seen)
# An import statement does go through the replacement, so an empty record means something.
exec("import keyword")
builtins.__import__ = real_import
report(
    seen=seen_by_the_load,
    recorded_after=seen[len(seen_by_the_load) :],
    ast=module.ast is stand_in,
    loaded=callable(module.build_validator_node),
)
