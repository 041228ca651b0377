"""While the module loads, the call of `ast.Name` warns (UserWarning) from the frame that calls,
as a constructor written in C would: the load must see the warning, whatever the warnings'
state, or else run no sample and run none of the caller's code. The frame that the samples
warn in is the import system's, shared by every extension's exec step; a warning recorded in its
registry of warnings shown is read before any filter.

Usage: fast_nodes_warning_sample.py WARNING_CALL STATE. WARNING_CALL is the path of the built
tests/support/failing_call.c; STATE a key of STATES. Reports how the load ended, the caller's
code that ran at the load, the state of that frame's registry afterwards, and whether a build
then equals the called tree and which node classes it called.
"""

from __future__ import annotations

import ast
import ctypes
import importlib
import sys
import types
import warnings
from collections.abc import Callable
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_loading import built_both_ways, import_dependencies

TEXT = "warned by the stand-in"
caller_code: list[str] = []
call_with_frames_removed = sys.modules["_frozen_importlib"]._call_with_frames_removed
import_globals = call_with_frames_removed.__globals__
# The line that calls the exec step, the last one of the function.
CALL_LINE = max(line for _start, _end, line in call_with_frames_removed.__code__.co_lines() if line is not None)
KEY = (TEXT, UserWarning, CALL_LINE)


def registry_state() -> Any:
    registry = import_globals.get("__warningregistry__")
    return None if registry is None else registry.get(KEY)


def recorded() -> None:
    # As an earlier extension's exec step that warned the same would have left it, with the
    # version of the filters that the interpreter holds now.
    registry = import_globals.setdefault("__warningregistry__", {})
    warnings.warn_explicit(TEXT, UserWarning, "elsewhere.py", CALL_LINE, registry=registry)
    assert registry.get(KEY) is True


def no_registry() -> None:
    import_globals.pop("__warningregistry__", None)


def spec_attribute_runs_code() -> None:
    no_registry()

    class Spec:
        @property
        def _initializing(self) -> bool:
            caller_code.append("_initializing read")
            return False

    warnings.__spec__ = Spec()  # type: ignore[assignment]


def spec_truth_runs_code() -> None:
    no_registry()

    class Flag:
        def __bool__(self) -> bool:
            caller_code.append("truth of _initializing")
            return False

    warnings.__spec__ = types.SimpleNamespace(_initializing=Flag())  # type: ignore[assignment]


STATES: dict[str, Callable[[], None]] = {
    "recorded": recorded,
    "no-registry": no_registry,
    "spec-attribute-runs-code": spec_attribute_runs_code,
    "spec-truth-runs-code": spec_truth_runs_code,
}

import_dependencies()
STATES[sys.argv[2]]()
registry_before = registry_state()
stand_in = ctypes.PyDLL(sys.argv[1])
stand_in.warn_in_calls_of.argtypes = [ctypes.py_object, ctypes.py_object]
stand_in.warn_in_calls_of.restype = None
stand_in.warn_in_calls_of(ast.Name, UserWarning)
try:
    module = importlib.import_module(MODULE_NAME)
    loaded: bool | str = True
except BaseException as error:
    loaded = repr(error)
stand_in.fail_calls_of.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
stand_in.fail_calls_of(None, None)
at_load = list(caller_code)
registry_after = registry_state() if "__warningregistry__" in import_globals else "absent"
same, called_classes, _ = built_both_ways(module)
report(
    loaded=loaded,
    caller_code_at_load=at_load,
    registry=[registry_before, registry_after],
    same=same,
    called_classes=called_classes,
)
