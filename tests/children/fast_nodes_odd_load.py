"""States of the warnings machinery and of the node classes that the fast path's preparation at
load meets before it can compare a class with its call. None may fail the import or run the
caller's code there: the classes concerned are left to their calls.

Usage: fast_nodes_odd_load.py STATE (a key of STATES). Each state is set up after the
dependencies are imported (pydantic itself needs `warnings`). Reports whether the module
loaded, the caller's code that ran at the load, whether a build equals the called tree and ran
the same caller's code, and the node classes that a build called.
"""

from __future__ import annotations

import ast
import importlib
import sys
import types
import warnings
from collections.abc import Callable
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_calls import calls_of
from shared.fast_nodes_loading import import_dependencies
from shared.fast_nodes_trees import Collector, attempt, called_tree, check, finish

# What of the caller's code ran, in order.
caller_code: list[str] = []


def warnings_filters_a_tuple() -> None:
    warnings.filters = ()


def warnings_filters_deleted() -> None:
    del warnings.filters


def warnings_module_none() -> None:
    sys.modules["warnings"] = None  # type: ignore[assignment]


def warnings_filters_read_runs_code() -> None:
    class RecordingModule(types.ModuleType):
        @property
        def filters(self) -> Any:
            caller_code.append("filters read")
            return warnings.filters

    stand_in = RecordingModule("warnings")
    stand_in.__dict__.update({k: v for k, v in vars(warnings).items() if k != "filters"})
    sys.modules["warnings"] = stand_in


def keyword_setattr_records() -> None:
    def recording_setattr(self: ast.keyword, name: str, value: Any) -> None:
        caller_code.append(name)
        object.__setattr__(self, name, value)

    ast.keyword.__setattr__ = recording_setattr  # type: ignore[method-assign, assignment]


def keyword_setattr_raises() -> None:
    def refusing_setattr(self: ast.keyword, name: str, value: Any) -> None:
        caller_code.append(name)
        raise AttributeError("refused " + name)

    ast.keyword.__setattr__ = refusing_setattr  # type: ignore[method-assign, assignment]


def context_warnings_unused() -> None:
    assert sys.flags.context_aware_warnings  # type: ignore[attr-defined]


def context_warnings_in_use() -> None:
    # A context of its own, left open for the rest of the program: the interpreter's warnings
    # then read that context's filters, not the module's, which the load cannot swap.
    assert sys.flags.context_aware_warnings  # type: ignore[attr-defined]
    warnings.catch_warnings().__enter__()


STATES: dict[str, Callable[[], None]] = {
    "warnings-filters-a-tuple": warnings_filters_a_tuple,
    "warnings-filters-deleted": warnings_filters_deleted,
    "warnings-module-none": warnings_module_none,
    "warnings-filters-read-runs-code": warnings_filters_read_runs_code,
    "keyword-setattr-records": keyword_setattr_records,
    "keyword-setattr-raises": keyword_setattr_raises,
    "context-warnings-unused": context_warnings_unused,
    "context-warnings-in-use": context_warnings_in_use,
}

import_dependencies()
STATES[sys.argv[1]]()
loaded: bool | str
try:
    module = importlib.import_module(MODULE_NAME)
    loaded = True
except Exception as error:
    loaded = repr(error)
at_load, caller_code[:] = list(caller_code), []


def build() -> Any:
    return module.build_validator_node("p", "v", Collector(), check, [1])


made = attempt(build)
made_code, caller_code[:] = list(caller_code), []
called = attempt(lambda: called_tree("p", "v", check, [1]))
same_code = made_code == caller_code
# The counting call slot cannot pass on an exception from a call, so it looks only at a build
# that succeeds.
called_classes = calls_of(build)[1] if made[0] == "tree" else None
made, called = finish(made, called)
report(
    loaded=loaded, caller_code_at_load=at_load, same=made == called, same_code=same_code, called_classes=called_classes
)
