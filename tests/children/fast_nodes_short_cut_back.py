"""A class sent back to its call by a change gets its short cut back once it is fit again.

Builds the tree both ways at each stage: fresh, after the annotations of the node classes are
read, with `Name.__init__` patched, and with the patch undone. Reports for each stage whether
the trees are the same, what the module's build made, which node classes it called, how many
times, and the keywords of each node that the patched `__init__` saw in that build.
"""

from __future__ import annotations

import ast
import typing
from typing import Any

from shared.childlib import report
from shared.fast_nodes_builds import Builds
from shared.fast_nodes_calls import calls_of
from shared.fast_nodes_trees import finish

builds = Builds()
records: list[list[str]] = []


def stage() -> dict[str, Any]:
    records.clear()
    made, names, count = calls_of(builds.by_module)
    made_records = list(records)
    called = builds.by_calls()
    made, called = finish(made, called)
    return {"same": made == called, "made": made[0], "called_classes": names, "calls": count, "records": made_records}


stages = {"fresh": stage()}
_ = ast.AST.__annotations__
typing.get_type_hints(ast.Name)
stages["after the annotations read"] = stage()
original_init = ast.Name.__init__


def recording_init(self: ast.Name, *args: Any, **kwargs: Any) -> None:
    records.append(sorted(kwargs))
    original_init(self, *args, **kwargs)


ast.Name.__init__ = recording_init  # type: ignore[method-assign]
stages["Name.__init__ patched"] = stage()
del ast.Name.__init__
stages["patch undone"] = stage()
report(**stages)
