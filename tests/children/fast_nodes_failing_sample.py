"""While the module loads, the call of `ast.Name` fails, as that of a constructor that checks its
values (the samples are the field names) or warns (a warning raised as an error) would. The load
leaves `ast.Name` to its call and succeeds; only for want of memory does it fail, and the next
import loads afresh.

Usage: fast_nodes_failing_sample.py FAILING_CALL FAILURE. FAILING_CALL is the path of the built
tests/support/failing_call.c; FAILURE names the builtin exception that the call raises. Reports
how the first load ended, whether a build afterwards equals the called tree, and the node
classes that it called.
"""

from __future__ import annotations

import ast
import builtins
import ctypes
import importlib
import sys
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_loading import built_both_ways, import_dependencies

import_dependencies()
stand_in = ctypes.PyDLL(sys.argv[1])
stand_in.fail_calls_of.argtypes = [ctypes.py_object, ctypes.py_object]
stand_in.fail_calls_of.restype = None
stand_in.fail_calls_of(ast.Name, getattr(builtins, sys.argv[2]))
module: Any
try:
    module = importlib.import_module(MODULE_NAME)
    first_load = "loaded"
except BaseException as error:
    first_load = type(error).__name__
stand_in.fail_calls_of.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
stand_in.fail_calls_of(None, None)
if first_load != "loaded":
    module = importlib.import_module(MODULE_NAME)
same, called_classes, _ = built_both_ways(module)
report(first_load=first_load, same=same, called_classes=called_classes)
