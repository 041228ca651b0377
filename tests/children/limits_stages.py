"""What the programs on the limits of the module's guards share: one stage of such a program,
a build by the module beside the same tree built by calling the classes.

A stage reports both trees as a caller sees them, the node classes that the module's build
called (through the stand-in call slot, so the tree compared is the one whose path is shown),
and what a recording `__init__` saw during each build. Importing this module loads nothing of
the extension; import it before any change to `ast`.
"""

from __future__ import annotations

from typing import Any

from fast_nodes_calls import calls_of
from fast_nodes_trees import Collector, attempt, called_tree, check, finish

# What each recording `__init__` saw: the class of the node, its keywords, how many positional.
records: list[list[Any]] = []


def record_inits(owner: Any) -> None:
    """Gives `owner` an `__init__` that records each node and goes on to the one it had."""
    original_init = owner.__init__

    # No zero-argument super(): the stand-in call's frame would stand where it looks.
    def recording_init(self: Any, *args: Any, **kwargs: Any) -> None:
        records.append([type(self).__name__, list(kwargs), len(args)])
        original_init(self, *args, **kwargs)

    owner.__init__ = recording_init


def stage(module: Any) -> dict[str, Any]:
    """The module's build and the called one, side by side."""
    records.clear()
    made, called_classes, _ = calls_of(
        lambda: attempt(
            lambda: module.build_validator_node("created_at", "validate_created_at", Collector(), check, [1, "x"])
        )
    )
    made_records = list(records)
    records.clear()
    called = attempt(lambda: called_tree("created_at", "validate_created_at", check, [1, "x"]))
    called_records = list(records)
    made_description, called_description = finish(made, called)
    return {
        "made": made_description,
        "called": called_description,
        "called_classes": called_classes,
        "made_records": made_records,
        "called_records": called_records,
    }
