"""One build after a first one, under the counting call slot: the tree is made without calling
any node class, and equals the one the calls make.

Usage: fast_nodes_direct_build.py OPTIONS (a Python literal: None, a list or a tuple). Reports
whether the two trees describe alike, whether they still do once dumped and unparsed (which
adds their locations), and the node classes that the build called.
"""

from __future__ import annotations

import ast
import importlib
import sys
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_calls import calls_of
from shared.fast_nodes_trees import Collector, called_tree, check, describe, finish

module = importlib.import_module(MODULE_NAME)
options = ast.literal_eval(sys.argv[1])


def build() -> Any:
    return module.build_validator_node("created_at", "validate_created_at", Collector(), check, options)


build()
made, called_classes, _ = calls_of(build)
called = called_tree("created_at", "validate_created_at", check, options)
same = describe(made) == describe(called)
same_finished = finish(["tree", made], ["tree", called])
report(same=same, same_finished=same_finished[0] == same_finished[1], called_classes=called_classes)
