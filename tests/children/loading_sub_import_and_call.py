"""Runs in a new subinterpreter (see loading_subinterpreters.program_code): imports the module
named by the first argument, with the dependencies named by the second (loading_dependencies),
and makes a tree with it. The module must work there: an exception that escapes is the verdict.
"""

from __future__ import annotations

import ast
import importlib
import sys

from shared.childlib import Collector, check
from shared.loading_dependencies import use_dependencies

module_name, dependencies = sys.argv[1:]
use_dependencies(dependencies)
module = importlib.import_module(module_name)
assert isinstance(module.build_validator_node("p", "v", Collector(), check), ast.FunctionDef)
