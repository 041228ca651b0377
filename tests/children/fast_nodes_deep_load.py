"""A load near the stack limit (from 3.14 on, where a node is made directly only with room on
the stack for every check of the call): a class whose sample could not be made directly at the
load is left to its call.

Usage: fast_nodes_deep_load.py STACK_USER USED. STACK_USER is the path of the built
tests/support/stack_user.c; the load runs on a thread of its own with USED bytes of its stack
taken. Reports whether the module loaded and, if it did, how many node classes a build
afterwards called, at a depth where nodes are made directly.
"""

from __future__ import annotations

import importlib
import sys
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_calls import calls_of
from shared.fast_nodes_loading import import_dependencies
from shared.fast_nodes_stack import CALLBACK, on_a_thread, stack_user
from shared.fast_nodes_trees import Collector, check

import_dependencies()
call_with_stack_used = stack_user(sys.argv[1])
result: dict[str, Any] = {"loaded": False}


def load() -> None:
    try:
        result["module"] = importlib.import_module(MODULE_NAME)
        result["loaded"] = True
    except RecursionError:
        pass


def load_deep_then_build() -> None:
    call_with_stack_used(int(sys.argv[2]), CALLBACK(load))
    if result["loaded"]:
        build = result.pop("module").build_validator_node
        result["calls"] = calls_of(lambda: build("p", "v", Collector(), check, [1]))[2]


on_a_thread(load_deep_then_build)
report(**result)
