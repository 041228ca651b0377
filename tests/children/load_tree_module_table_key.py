"""Makes the module from its spec outside the module table, then puts there a key that hashes as
the module's full name and whose first comparison raises, and runs the exec step. Reports the exec
step's error and how many comparisons it made: the lookup that raised ends the load."""

from __future__ import annotations

import importlib.util
import sys

import pydantic  # noqa: F401  (imported whole before the load, ast with it)

import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: F401
from shared.childlib import MODULE_NAME, report
from shared.loading_errors import error_of

compared: list[object] = []


class RaisingOnceKey:
    armed = False

    def __hash__(self) -> int:
        return hash(MODULE_NAME)

    def __eq__(self, other: object) -> bool:
        if self.armed:
            compared.append(other)
            if len(compared) == 1:
                raise ZeroDivisionError("the key cannot be compared")
        return False


spec = importlib.util.find_spec(MODULE_NAME)
assert spec is not None and spec.loader is not None
module = importlib.util.module_from_spec(spec)
key = RaisingOnceKey()
sys.modules[key] = None  # type: ignore[index, assignment]
RaisingOnceKey.armed = True
error = error_of(lambda: spec.loader.exec_module(module))  # type: ignore[union-attr]
RaisingOnceKey.armed = False
del sys.modules[key]  # type: ignore[arg-type]
report(error=error, comparisons=len(compared), in_table=MODULE_NAME in sys.modules)
