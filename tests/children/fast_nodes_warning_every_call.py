"""Every call of `ast.Name` warns first (DeprecationWarning), while the module loads and after,
as the constructor of a later micro release that deprecates its values would. The load's sample
call raises that warning as an error, so `ast.Name` stays with its call: a build by the module
warns where calling the classes warns.

Usage: fast_nodes_warning_every_call.py FAILING_CALL, the path of the built
tests/support/failing_call.c. Reports the warnings of one build each way.
"""

from __future__ import annotations

import ast
import ctypes
import importlib
import sys
import warnings
from collections.abc import Callable
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_loading import import_dependencies
from shared.fast_nodes_trees import Collector, attempt, called_tree, check, finish

import_dependencies()
stand_in = ctypes.PyDLL(sys.argv[1])
stand_in.warn_in_calls_of.argtypes = [ctypes.py_object, ctypes.py_object]
stand_in.warn_in_calls_of.restype = None
stand_in.warn_in_calls_of(ast.Name, DeprecationWarning)
module = importlib.import_module(MODULE_NAME)


def warned(build: Callable[[], Any]) -> list[Any]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcome = finish(attempt(build))[0][0]
    return [outcome, [f"{w.category.__name__}: {w.message}" for w in caught]]


report(
    by_module=warned(lambda: module.build_validator_node("p", "v", Collector(), check, [1])),
    by_calls=warned(lambda: called_tree("p", "v", check, [1])),
)
