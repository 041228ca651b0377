"""What the programs that change a node class after the load share: the same tree made by the
module and by calling the classes, each as an attempt; their start (the module loaded, the two
trees compared, and the node classes that a build calls before anything changes: none, every
one is made directly); and a recording `__init__` for a changed class.
"""

from __future__ import annotations

import importlib
from typing import Any

from shared.childlib import MODULE_NAME
from shared.fast_nodes_calls import calls_of
from shared.fast_nodes_trees import Collector, attempt, called_tree, check, finish

# What each recording `__init__` (and any other stand-in of a program) saw, in order.
records: list[list[Any]] = []


def record_inits(owner: Any) -> None:
    """Gives `owner` an `__init__` that records each node's class, keywords and number of
    positional arguments, and goes on to the one it had."""
    original_init = owner.__init__

    # No zero-argument super(): the stand-in call's frame would stand where it looks.
    def recording_init(self: Any, *args: Any, **kwargs: Any) -> None:
        records.append([type(self).__name__, list(kwargs), len(args)])
        original_init(self, *args, **kwargs)

    owner.__init__ = recording_init


def by_module(module: Any) -> list[Any]:
    return attempt(
        lambda: module.build_validator_node("created_at", "validate_created_at", Collector(), check, [1, "x"])
    )


def by_calls() -> list[Any]:
    return attempt(lambda: called_tree("created_at", "validate_created_at", check, [1, "x"]))


class Builds:
    """The module loaded and warmed; the same tree made by it and by the classes' calls."""

    def __init__(self) -> None:
        self.module: Any = importlib.import_module(MODULE_NAME)
        warm = finish(self.by_module(), self.by_calls())
        assert warm[0] == warm[1]
        self.warm_classes = calls_of(self.by_module)[1]

    def by_module(self) -> list[Any]:
        return by_module(self.module)

    def by_calls(self) -> list[Any]:
        return by_calls()
