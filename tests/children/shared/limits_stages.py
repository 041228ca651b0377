"""What the programs on the limits of the module's guards share: one stage of such a program,
a build by the module beside the same tree built by calling the classes.

A stage reports both trees as a caller sees them, the node classes that the module's build
called (through the stand-in call slot, so the tree compared is the one whose path is shown),
and what a recording `__init__` saw during each build. Importing this module loads nothing of
the extension; import it before any change to `ast`.
"""

from __future__ import annotations

from typing import Any

from shared.fast_nodes_builds import by_calls, by_module, records
from shared.fast_nodes_calls import calls_of
from shared.fast_nodes_trees import finish


def stage(module: Any) -> dict[str, Any]:
    """The module's build and the called one, side by side."""
    records.clear()
    made, called_classes, _ = calls_of(lambda: by_module(module))
    made_records = list(records)
    records.clear()
    called = by_calls()
    called_records = list(records)
    made_description, called_description = finish(made, called)
    return {
        "made": made_description,
        "called": called_description,
        "called_classes": called_classes,
        "made_records": made_records,
        "called_records": called_records,
    }
