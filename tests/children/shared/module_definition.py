"""The module's definition as the import system reaches it, for programs that run its create and
exec steps themselves: the extension's file, a loader of it, its definition (from its entry
function, which makes nothing) and PyModule_FromDefAndSpec2, which makes a module of it. Importing
this imports the module's packages, not the module."""

from __future__ import annotations

import ctypes
import importlib.util
from importlib.machinery import ExtensionFileLoader

from shared.childlib import MODULE_NAME

found = importlib.util.find_spec(MODULE_NAME)
assert found is not None and found.origin is not None
origin: str = found.origin
loader = ExtensionFileLoader(MODULE_NAME, origin)
entry = getattr(ctypes.PyDLL(origin), "PyInit_" + MODULE_NAME.rpartition(".")[2])
entry.restype = ctypes.c_void_p
definition: int = entry()
create = ctypes.pythonapi.PyModule_FromDefAndSpec2
create.restype = ctypes.py_object
create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
