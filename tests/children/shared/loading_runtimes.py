"""What the programs of tests/support/embed_runtimes.c share: the start of each round and a
load in the main interpreter.

The embedding program runs a program once in each of several runtimes of one process, as
`PROGRAM ROUND PATHS SITE_DIRS DEPENDENCIES`: PATHS and SITE_DIRS are JSON lists, the sys.path
and the site directories of the environment that runs the tests, DEPENDENCIES is a name of
loading_dependencies.
"""

from __future__ import annotations

import ast
import importlib
import json
import site
import sys
from typing import Any

from shared.childlib import MODULE_NAME, check
from shared.loading_dependencies import use_dependencies


def start_round() -> tuple[int, str]:
    """The round's number and dependencies, with the environment's packages on the path.

    The embedded interpreter finds the standard library of the installation that runs the
    tests (PYTHONHOME), and its packages only through the paths handed over.
    """
    round_number, paths, site_dirs, dependencies = sys.argv[1:]
    sys.path[:0] = json.loads(paths)
    for folder in json.loads(site_dirs):
        site.addsitedir(folder)
    use_dependencies(dependencies)
    return int(round_number), dependencies


class NamesCollector:
    """A dependency collector that keeps the name of each registered object, in order."""

    def __init__(self) -> None:
        self.registered: list[str] = []

    def add_python_type_dependency(self, obj: Any) -> None:
        self.registered.append(obj.__name__)


def in_main() -> list[Any]:
    """Imports the module in the main interpreter and makes a tree: [source, registrations],
    or the error as [type, text]."""
    try:
        module = importlib.import_module(MODULE_NAME)
        collector = NamesCollector()
        node = module.build_validator_node("p", "v", collector, check, [1])
    except Exception as exc:
        return [type(exc).__name__, str(exc)]
    return [ast.unparse(ast.fix_missing_locations(node)), collector.registered]
