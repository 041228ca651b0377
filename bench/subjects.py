"""The measured subjects and the one set of arguments that every measured call receives."""

from __future__ import annotations

import importlib
import os
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
# The extension's dotted name, kept in the project's file `module_name`.
MODULE_NAME = next(
    line for line in (BENCH_DIR.parent / "module_name").read_text().splitlines() if line and not line.startswith("#")
)
# Where the floor extension was built; `run.py` passes it on to every driver it starts.
FLOOR_DIR_VARIABLE = "VALIDATOR_FLOOR_DIR"
# Set by `run.py --read-annotations` for every driver it starts.
READ_ANNOTATIONS_VARIABLE = "BENCH_READ_ANNOTATIONS"

SUBJECTS = ("module", "floor", "fastfloor", "python")
OPTION_SIZES = (0, 1, 10, 100, 1000)


def check_value(value: Any, options: Any = None) -> Any:
    """The validator that every generated method delegates to."""
    return value


def floor_module() -> Any:
    floor_dir = os.environ.get(FLOOR_DIR_VARIABLE)
    if floor_dir and floor_dir not in sys.path:
        sys.path.insert(0, floor_dir)
    return importlib.import_module("validator_floor")


def load(subject: str) -> Callable[..., Any]:
    if subject == "module":
        return importlib.import_module(MODULE_NAME).build_validator_node
    if subject == "floor":
        return floor_module().build_validator_node
    if subject == "fastfloor":
        return floor_module().build_validator_node_fast
    if subject == "python":
        if str(BENCH_DIR) not in sys.path:
            sys.path.insert(0, str(BENCH_DIR))
        return importlib.import_module("python_helper").build_validator_node
    if subject == "noop":
        return floor_module().noop
    raise ValueError(f"unknown subject {subject!r}")


def read_annotations() -> None:
    """What introspection tools do to the node classes: reading `__annotations__` on a class that
    has none stores a new dict in it, which changes the class."""
    import ast
    import typing

    ast.AST.__annotations__  # noqa: B018
    typing.get_type_hints(ast.Name)


def new_collector() -> Any:
    # The project's own collector: it records each object once, so after the first call every
    # registration is a set probe and nothing accumulates across the loops.
    from quorin_models.classes.builder.ast_generator.dependency_generator import AstDependencyGenerator

    return AstDependencyGenerator()


def call_arguments(options_length: int, collector: Any) -> tuple[Any, ...]:
    """Positional arguments of one call; no options means the parameter is left out."""
    arguments: tuple[Any, ...] = ("created_at", "validate_created_at", collector, check_value)
    if options_length:
        arguments += (list(range(options_length)),)
    return arguments


def _loop4(function: Callable[..., Any], calls: int, a: Any, b: Any, c: Any, d: Any) -> None:
    for _ in range(calls):
        function(a, b, c, d)


def _loop5(function: Callable[..., Any], calls: int, a: Any, b: Any, c: Any, d: Any, e: Any) -> None:
    for _ in range(calls):
        function(a, b, c, d, e)


def run_calls(function: Callable[..., Any], calls: int, arguments: tuple[Any, ...]) -> None:
    """Calls the subject `calls` times with plain positional arguments; each tree is dropped."""
    loop = _loop5 if len(arguments) == 5 else _loop4
    loop(function, calls, *arguments)
