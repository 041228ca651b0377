"""The load makes one node of each class both ways and compares them; here the counting call
slot makes the interpreter's `ast.Name` constructor differ from what the module knows while the
module loads, as a later micro release could. (A stand-in cannot make the call warn: a Python
callback in the slot cannot pass the exception of a warning raised as an error on.)

Usage: fast_nodes_load_check.py CASE COLLECTION. CASE: "gains-an-attribute" (the called node
gains one) or "stores-a-copy" (it holds an equal copy of its id instead of the value itself).
COLLECTION: "collection-due" (a collection is due at every allocation during the load) or
"none-due". Reports whether a later build equals the called tree (the call adjusted alike), and
the node classes that the build called, how many times.
"""

from __future__ import annotations

import gc
import importlib.util
import sys
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_calls import calls_of, set_adjust
from shared.fast_nodes_loading import import_dependencies
from shared.fast_nodes_trees import Collector, called_tree, check, finish

import_dependencies()
case, collection_due = sys.argv[1], sys.argv[2] == "collection-due"


def adjust(name: str, node: Any) -> None:
    if name != "Name":
        return
    if case == "gains-an-attribute":
        node.__dict__["extra"] = None
    else:
        node.__dict__["id"] = "".join(node.__dict__["id"])


set_adjust(adjust)
# Found first: the stand-in must see no class call that raises, and the finders make some.
spec = importlib.util.find_spec(MODULE_NAME)
assert spec is not None and spec.loader is not None
found_spec, loader = spec, spec.loader


def load() -> Any:
    module = importlib.util.module_from_spec(found_spec)
    loader.exec_module(module)
    return module


# With a collection due at every allocation, up to 3.11 no node could be made directly unless
# the load holds the collector off: its comparison must still make one of each class.
thresholds = gc.get_threshold()
if collection_due:
    gc.set_threshold(1)
module = calls_of(load)[0]
gc.set_threshold(*thresholds)

made, called_classes, calls = calls_of(
    lambda: module.build_validator_node("created_at", "validate_created_at", Collector(), check, [1])
)
called = calls_of(lambda: called_tree("created_at", "validate_created_at", check, [1]))[0]
made, called = finish(["tree", made], ["tree", called])
report(same=made == called, called_classes=called_classes, calls=calls)
