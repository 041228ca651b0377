"""Loads the module again and again, each load a new module object whose exec step runs with no
instance in the module table, so that each verifies the node classes afresh and checks the
interpreter's state (direct_nodes_compat.hpp). Everything the module imports is imported first.
Reports the set of outcomes (the error's type name, "None" for a load that completed) and the
blocks that each measured load left behind."""

from __future__ import annotations

import ast  # noqa: F401
import collections.abc  # noqa: F401
import datetime  # noqa: F401
import gc
import importlib.util
import sys
import typing  # noqa: F401

from pydantic import field_validator  # noqa: F401

import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: F401
from shared.childlib import MODULE_NAME, report

WARMUP, MEASURED = 100, 500

SPEC = importlib.util.find_spec(MODULE_NAME)
assert SPEC is not None and SPEC.loader is not None
FOUND, LOADER = SPEC, SPEC.loader


def load() -> str | None:
    module = importlib.util.module_from_spec(FOUND)
    sys.modules[MODULE_NAME] = module
    try:
        LOADER.exec_module(module)
    except Exception as exc:
        return type(exc).__name__
    finally:
        sys.modules.pop(MODULE_NAME, None)
    return None


outcomes = {load() for _ in range(WARMUP)}
gc.collect()
blocks_before = sys.getallocatedblocks()
outcomes |= {load() for _ in range(MEASURED)}
gc.collect()
report(outcomes=sorted(map(str, outcomes)), blocks_per_load=(sys.getallocatedblocks() - blocks_before) / MEASURED)
