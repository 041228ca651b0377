"""Loads the module with everything else that the load touches imported first, where one of the
states that the load reads holds caller code; reports what that code saw during the load and
what the same step of an import statement makes it see.

Usage: loading_caller_code.py CASE, one of:
- warnings-key: the key of `warnings.filters` in the warnings module's dict is a str subclass
  that counts its comparisons. The load must run none of them.
- ast-initializing: the module table's `ast` says that it is still being initialised
  (`__spec__._initializing`), and the import system's wait for a module being initialised is
  recorded. The load must wait on `ast` as `import ast` does.
- ast-without-spec: the same record, with `ast.__spec__` deleted: neither waits.
- ast-initialized-read, ast-initializing-raises: reading `ast.__spec__._initializing` records
  itself and gives False, or raises. The load reads it as often as `import ast` does, and fails
  or goes on as that statement does.
"""

from __future__ import annotations

import ast
import collections.abc  # noqa: F401
import datetime  # noqa: F401
import importlib
import importlib._bootstrap
import sys
import typing  # noqa: F401
import warnings
from typing import Any

import pydantic

from shared.childlib import MODULE_NAME, report
from shared.loading_errors import error_of

pydantic.field_validator  # noqa: B018  (its lazy loading runs import statements of its own)
import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: E402, F401
import quorin_models.classes.builder.ast_generator.helpers  # noqa: E402, F401

seen: list[str] = []


class CountingKey(str):
    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        seen.append(str(other))
        return str.__eq__(self, other)


def load_and_compare(reference: str) -> None:
    """The load, then the statement that stands for the step that the case is about."""
    module = importlib.import_module(MODULE_NAME)
    by_load = list(seen)
    seen.clear()
    exec(reference, {})
    report(by_load=by_load, by_statement=seen, loaded=callable(module.build_validator_node))


case = sys.argv[1]
if case == "warnings-key":
    filters = vars(warnings).pop("filters")
    vars(warnings)[CountingKey("filters")] = filters
    assert warnings.filters is filters and seen
    seen.clear()
    # What the load must not do: look the filters up, as any code that reads them does.
    load_and_compare("import warnings; warnings.filters")
elif case in ("ast-initialized-read", "ast-initializing-raises"):

    class RecordingSpec(type(ast.__spec__)):  # type: ignore[misc]
        @property
        def _initializing(self) -> bool:
            seen.append("ast")
            if case == "ast-initializing-raises":
                raise ZeroDivisionError("initializing")
            return False

    ast.__spec__.__class__ = RecordingSpec
    by_load = error_of(lambda: importlib.import_module(MODULE_NAME))
    load_reads = list(seen)
    seen.clear()
    report(by_load=[by_load, load_reads], by_statement=[error_of(lambda: exec("import ast", {})), seen])
else:
    real_wait = importlib._bootstrap._lock_unlock_module  # type: ignore[attr-defined]

    def recording_wait(name: str) -> Any:
        seen.append(name)
        return real_wait(name)

    importlib._bootstrap._lock_unlock_module = recording_wait  # type: ignore[attr-defined]
    if case == "ast-initializing":
        ast.__spec__._initializing = True  # type: ignore[attr-defined]
    else:
        del ast.__spec__
    load_and_compare("import ast")
