"""What the programs about the module's load share: its dependencies imported first, and one
build compared with the classes' calls afterwards."""

from __future__ import annotations

import importlib
from typing import Any

from shared.fast_nodes_calls import calls_of
from shared.fast_nodes_trees import Collector, called_tree, check, finish


def import_dependencies() -> None:
    """Imports what the module imports as it loads, so that its load imports nothing. pydantic's
    lazy import runs zero-argument super() calls, which fail under the counting call slot."""
    import collections.abc  # noqa: F401
    import datetime  # noqa: F401
    import typing  # noqa: F401

    from pydantic import field_validator  # noqa: F401

    importlib.import_module("quorin_models.classes.builder.ast_generator.dependency_generator")


def built_both_ways(module: Any) -> tuple[bool, list[str], int]:
    """Whether the module's tree equals the called one, and the node classes that the module's
    build called, how many times."""
    made, called_classes, calls = calls_of(lambda: module.build_validator_node("p", "v", Collector(), check, [1]))
    made, called = finish(["tree", made], ["tree", called_tree("p", "v", check, [1])])
    return made == called, called_classes, calls
