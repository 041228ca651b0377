"""Puts the module table's `ast` into an odd state, runs `import ast` there, then loads the module;
reports what each did (the statement first: neither changes the state).

Usage: loading_odd_ast.py CASE, one of:
- initializing-raises: reading `ast.__spec__._initializing` raises.
- initializing-truth-raises: the truth value of `ast.__spec__._initializing` raises.
- spec-raises: reading `ast.__spec__` itself raises.
- none-in-table: `sys.modules["ast"]` is None, which halts an import of it.
"""

from __future__ import annotations

import ast
import collections.abc  # noqa: F401
import datetime  # noqa: F401
import importlib
import sys
import types
import typing  # noqa: F401
from typing import Any

import pydantic

from shared.childlib import MODULE_NAME, Collector, check, report

pydantic.field_validator  # noqa: B018  (its lazy loading runs import statements of its own)
import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: E402, F401
import quorin_models.classes.builder.ast_generator.helpers  # noqa: E402, F401


class Refused(LookupError):
    pass


class RaisingFlag:
    def __bool__(self) -> bool:
        raise Refused("truth of _initializing")


class RaisingSpec:
    @property
    def _initializing(self) -> bool:
        raise Refused("_initializing read")


class SpecRaisingModule(types.ModuleType):
    def __getattribute__(self, name: str) -> Any:
        if name == "__spec__":
            raise Refused("__spec__ read")
        return super().__getattribute__(name)


def outcome(action: Any) -> list[Any]:
    try:
        action()
    except Exception as error:  # noqa: BLE001  (what each raises is the report)
        return [type(error).__name__, str(error), getattr(error, "name", None)]
    return ["ok"]


case = sys.argv[1]
if case == "initializing-raises":
    ast.__spec__ = RaisingSpec()  # type: ignore[assignment]
elif case == "initializing-truth-raises":
    ast.__spec__ = types.SimpleNamespace(_initializing=RaisingFlag())  # type: ignore[assignment]
elif case == "spec-raises":
    ast.__class__ = SpecRaisingModule
elif case == "none-in-table":
    sys.modules["ast"] = None  # type: ignore[assignment]
else:
    raise SystemExit(f"unknown case {case}")

by_statement = outcome(lambda: exec("import ast", {}))
loaded: list[Any] = []
by_load = outcome(lambda: loaded.append(importlib.import_module(MODULE_NAME)))
builds = False
if loaded:
    module = loaded[0]
    builds = module.ast is ast and type(module.build_validator_node("sku", "check_sku", Collector(), check)) is (
        ast.FunctionDef
    )
report(by_statement=by_statement, by_load=by_load, builds=builds)
