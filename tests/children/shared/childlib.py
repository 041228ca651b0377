"""What every child program shares: the module's name, its one report line, a quiet collector.

Each program in this directory runs in a fresh interpreter (the module's load state is
process-wide), started by `conftest.run_child` with its own directory first on `sys.path`.
Nothing here imports the extension: a program chooses when its load happens.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, NoReturn


def read_module_name(project: Path) -> str:
    """The extension's dotted name, from the project's file `module_name` (its first line that
    is no comment)."""
    lines = (project / "module_name").read_text().splitlines()
    return next(line for line in lines if line and not line.startswith("#"))


MODULE_NAME = read_module_name(Path(__file__).resolve().parents[3])


def report(**result: Any) -> None:
    """The program's verdict: one JSON line, the last one it prints."""
    print(json.dumps(result))


class Collector:
    """A dependency collector that keeps nothing."""

    def add_python_type_dependency(self, obj: Any) -> None:
        pass


def check(value: Any, options: Any = None) -> Any:
    return value


def leave_fork() -> NoReturn:
    """Ends a forked child without the interpreter's exit. In a coverage build (make coverage)
    the extension's counts are written first: the gcov runtime writes them at exit, which
    os._exit skips. The extension is looked up only if it is loaded, never loaded here; ctypes
    is imported only here, since some programs import this module in subinterpreters, where 3.12's
    _ctypes refuses to load."""
    import ctypes
    import importlib.util

    spec = importlib.util.find_spec(MODULE_NAME)
    try:
        extension = ctypes.CDLL(spec.origin if spec else None, mode=os.RTLD_NOLOAD)
    except OSError:
        extension = None
    dump = getattr(extension, "__gcov_dump", None)
    if dump is not None:
        dump()
    os._exit(0)
