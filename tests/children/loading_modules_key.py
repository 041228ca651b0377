"""Puts into the module table, ahead of `ast`'s own entry, a key that hashes as "ast" and whose
comparison counts itself and raises; then loads the module, and runs `import ast`. Reports each
one's error and how many comparisons each made: the load looks `ast` up as the statement does."""

from __future__ import annotations

import importlib
import sys

import pydantic  # noqa: F401  (imported whole before the load, ast with it)

import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: F401
from shared.childlib import MODULE_NAME, report
from shared.loading_errors import error_of

compared: list[object] = []


class RaisingKey:
    armed = False

    def __hash__(self) -> int:
        return hash("ast")

    def __eq__(self, other: object) -> bool:
        if not self.armed:
            return False
        compared.append(other)
        raise ZeroDivisionError("the key cannot be compared")


key = RaisingKey()
ast_module = sys.modules.pop("ast")
# The key takes the slot that `ast` left, the first that a lookup of "ast" probes.
sys.modules[key] = None  # type: ignore[index, assignment]
sys.modules["ast"] = ast_module
RaisingKey.armed = True
by_load = error_of(lambda: importlib.import_module(MODULE_NAME))
load_comparisons = len(compared)
compared.clear()
by_statement = error_of(lambda: exec("import ast", {}))
statement_comparisons = len(compared)
RaisingKey.armed = False
del sys.modules[key]  # type: ignore[arg-type]
report(load=[by_load, load_comparisons], statement=[by_statement, statement_comparisons])
