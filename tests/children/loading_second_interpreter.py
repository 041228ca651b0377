"""The main interpreter imports the module ("succeeds") or fails to, with pydantic blocked
("fails"); then a subinterpreter of the kind given second imports the module and makes a tree.
Reports the main interpreter's load, the subinterpreter's error and a load in the main
interpreter afterwards."""

from __future__ import annotations

import importlib
import sys

from shared.childlib import MODULE_NAME, report
from shared.loading_subinterpreters import in_subinterpreter, program_code

main_load, kind = sys.argv[1:]
failing = main_load == "fails"
if failing:
    sys.modules["pydantic"] = None  # type: ignore[assignment]
try:
    importlib.import_module(MODULE_NAME)
    main = "loaded"
except ImportError as exc:
    main = type(exc).__name__
sub_error = in_subinterpreter(kind, program_code("loading_sub_import_and_call", MODULE_NAME, "real"))
if failing:
    del sys.modules["pydantic"]
# The main interpreter still owns the module and may load it again.
module = importlib.import_module(MODULE_NAME)
report(main=main, sub_error=sub_error, main_after=callable(module.build_validator_node))
