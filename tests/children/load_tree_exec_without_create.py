"""Runs the module's exec step, through the public C API (PyModule_ExecDef with the definition
from the entry function), on a module of the program's own, in a process where no create step
has run. Reports whether it succeeded, what the module table holds under the module's name, and
the tree that the bound callable builds."""

from __future__ import annotations

import ast
import ctypes
import importlib
import sys
import types

from shared.childlib import MODULE_NAME, Collector, check, report
from shared.module_definition import definition

execute = ctypes.pythonapi.PyModule_ExecDef
execute.restype = ctypes.c_int
execute.argtypes = [ctypes.py_object, ctypes.c_void_p]
module = types.ModuleType(MODULE_NAME)
status = execute(module, definition)
tree = module.build_validator_node("prop", "check_prop", Collector(), check)
report(
    status=status,
    in_table=sys.modules.get(MODULE_NAME) is module,
    tree=ast.unparse(ast.fix_missing_locations(tree)).splitlines()[:2],
    imported=importlib.import_module(MODULE_NAME) is module,
)
