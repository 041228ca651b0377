"""The start shared by the programs that change a node class after the load: the module loaded,
one tree made by it and one by calling the classes, the two compared, and the node classes
that a build calls before anything changes (none: every one is made directly).
"""

from __future__ import annotations

import importlib
from typing import Any

from childlib import MODULE_NAME
from fast_nodes_calls import calls_of
from fast_nodes_trees import Collector, attempt, called_tree, check, finish


class Builds:
    """The same tree made by the module and by the classes' calls, each as an attempt."""

    def __init__(self) -> None:
        self.module: Any = importlib.import_module(MODULE_NAME)
        warm = finish(self.by_module(), self.by_calls())
        assert warm[0] == warm[1]
        self.warm_classes = calls_of(self.by_module)[1]

    def by_module(self) -> list[Any]:
        return attempt(
            lambda: self.module.build_validator_node("created_at", "validate_created_at", Collector(), check, [1, "x"])
        )

    def by_calls(self) -> list[Any]:
        return attempt(lambda: called_tree("created_at", "validate_created_at", check, [1, "x"]))
