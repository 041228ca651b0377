"""Walks the cyclic collector's objects before each option's node is made, through a stand-in for
the module's `ast` that the walk runs in. Reports the number of walks, whether the element list
that came back is tracked, and the values of its elements."""

from __future__ import annotations

import ast
import gc
import importlib
from typing import Any

from shared.childlib import MODULE_NAME, Collector, check, report

module: Any = importlib.import_module(MODULE_NAME)
walks: list[int] = []


class Walking:
    """Delegates to `ast`; before each `Constant` sums the lengths of every list the collector sees."""

    def __getattr__(self, name: str) -> Any:
        if name == "Constant":
            walks.append(sum(len(list(obj)) for obj in gc.get_objects() if type(obj) is list))
        return getattr(ast, name)


module.ast = Walking()
options = list(range(5))
tree = module.build_validator_node("p", "v", Collector(), check, options)
elts = tree.body[0].value.keywords[0].value.elts
report(walks=len(walks), tracked=gc.is_tracked(elts), values=[node.value for node in elts])
