"""Subinterpreters import the module before the main interpreter does: an isolated one (3.12
on), then a legacy one, which becomes the owner; then the main interpreter three times and
another legacy subinterpreter. Reports each one's error and whether the module table has it."""

from __future__ import annotations

import importlib
import sys

from shared.childlib import MODULE_NAME, report
from shared.loading_errors import error_of
from shared.loading_subinterpreters import KINDS, in_subinterpreter, program_code

import_and_call = program_code("loading_sub_import_and_call", MODULE_NAME, "real")
isolated = [in_subinterpreter("isolated", import_and_call) for kind in KINDS if kind == "isolated"]
owner = in_subinterpreter("legacy", import_and_call)
main = [error_of(lambda: importlib.import_module(MODULE_NAME), ImportError) for _ in range(3)]
report(
    isolated=isolated,
    owner=owner,
    main=main,
    other=in_subinterpreter("legacy", import_and_call),
    in_table=MODULE_NAME in sys.modules,
)
