"""Loads the module again and again, through the loader's create and exec steps as an import runs
them, each load failing for the cause named by argv[1] (or, for "reimport", finding the module
loaded). Reports the set of outcomes (the error's type name, "None" for a load that completed)
and the blocks and references that each measured load left behind. Everything the module imports
is imported first, so that the loads measured import nothing of their own."""

from __future__ import annotations

import ast  # noqa: F401
import builtins
import collections.abc  # noqa: F401
import datetime  # noqa: F401
import gc
import importlib.util
import sys
import types
import typing  # noqa: F401

from pydantic import field_validator  # noqa: F401

import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: F401
from shared.childlib import MODULE_NAME, report

DEPENDENCY_GENERATOR = "quorin_models.classes.builder.ast_generator.dependency_generator"
WARMUP, MEASURED = 200, 1000

CAUSE = sys.argv[1]
SPEC = importlib.util.find_spec(MODULE_NAME)
assert SPEC is not None and SPEC.loader is not None
FOUND, LOADER = SPEC, SPEC.loader


def load() -> str | None:
    """One load; a failed one is dropped from the module table, so that the next starts over."""
    module = importlib.util.module_from_spec(FOUND)
    sys.modules[MODULE_NAME] = module
    try:
        LOADER.exec_module(module)
    except Exception as exc:
        sys.modules.pop(MODULE_NAME, None)
        return type(exc).__name__
    return None


def total_references() -> int:
    return sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0


if CAUSE == "reimport":
    assert load() is None
elif CAUSE == "no-classmethod":
    del builtins.classmethod
elif CAUSE == "no-pydantic":
    sys.modules["pydantic"] = None  # type: ignore[assignment]
elif CAUSE == "no-field-validator":
    sys.modules["pydantic"] = types.ModuleType("pydantic")
elif CAUSE == "no-dependency-generator":
    sys.modules[DEPENDENCY_GENERATOR] = None  # type: ignore[assignment]

outcomes = {load() for _ in range(WARMUP)}
gc.collect()
blocks_before, references_before = sys.getallocatedblocks(), total_references()
outcomes |= {load() for _ in range(MEASURED)}
gc.collect()
report(
    outcomes=sorted(map(str, outcomes)),
    blocks_per_load=(sys.getallocatedblocks() - blocks_before) / MEASURED,
    references_per_load=(total_references() - references_before) / MEASURED,
)
