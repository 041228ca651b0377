"""Imports the module in the main interpreter, then a second copy of its file (in the directory
given as the argument) in a legacy subinterpreter, with a stand-in pydantic, then the copy in the
main interpreter. Reports the subinterpreter's error, the main interpreter's and the original's
tree."""

from __future__ import annotations

import importlib
import sys

from shared.childlib import MODULE_NAME, report
from shared.loading_copies import COPY_NAME, tree
from shared.loading_errors import error_of
from shared.loading_subinterpreters import in_subinterpreter, program_code

copy_directory = sys.argv[1]
sys.path.insert(0, copy_directory)
original = importlib.import_module(MODULE_NAME)
import_copy = program_code("loading_sub_import_and_call", COPY_NAME, "stand-in", paths=[copy_directory])
owner = in_subinterpreter("legacy", import_copy)
copy_in_main = error_of(lambda: importlib.import_module(COPY_NAME))
report(owner=owner, copy_in_main=copy_in_main, original=tree(original))
