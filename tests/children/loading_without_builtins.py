"""Loads the module with the builtins module gone from sys.modules ("module") or with
builtins.classmethod deleted ("classmethod"), `ast` unloaded beforehand; reports the load's
error, whether the failed load went on to import `ast`, and whether it left the module in
sys.modules."""

from __future__ import annotations

import builtins
import importlib
import sys

import pydantic  # noqa: F401  (imported whole before the load, ast with it)

from shared.childlib import MODULE_NAME, report
from shared.loading_errors import error_of

missing = sys.argv[1]
del sys.modules["ast"]
if missing == "module":
    saved = sys.modules.pop("builtins")
else:
    del builtins.classmethod
error = error_of(lambda: importlib.import_module(MODULE_NAME))
if missing == "module":
    sys.modules["builtins"] = saved
report(error=error, imported_ast="ast" in sys.modules, left_in_modules=MODULE_NAME in sys.modules)
