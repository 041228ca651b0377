"""A node made directly fails at the recursion limit exactly where calling its class fails.

Usage: fast_nodes_recursion_limit.py counted (up to 3.13: the limit counts levels), or
fast_nodes_recursion_limit.py stack STACK_USER (from 3.14 on: the limit is a depth of the C
stack; STACK_USER is the path of the built tests/support/stack_user.c).

The scan runs once with every node made directly and once more after a store into `ast.AST`
has sent every node class to its call. Reports both scans' outcomes and, before each, the node
classes that one build called and how many calls.
"""

from __future__ import annotations

import importlib
import sys
import types
from collections.abc import Callable
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_calls import calls_of, every_class_called
from shared.fast_nodes_stack import CALLBACK, on_a_thread, stack_user
from shared.fast_nodes_trees import check

module = importlib.import_module(MODULE_NAME)
build = module.build_validator_node
# A collector with no Python frame of its own, which would count a level.
collector = types.SimpleNamespace(add_python_type_dependency=[].append)
REFUSED = "refused before the build"


def counted_outcomes() -> list[list[str]]:
    """The call counts one level, and the constructor's comparison of a keyword with the field
    names before it one more. The scan steps down one level of the counter at a time, through
    repr of nested lists, to the depth where the build itself is refused."""

    class Trigger:
        def __init__(self, outcome: list[str]) -> None:
            self.outcome = outcome

        def __repr__(self) -> str:
            try:
                build("p", "v", collector, check, [1])
                self.outcome.append("built")
            except RecursionError as error:
                self.outcome.append(error.args[0])
            return ""

    def descend(levels: int, nesting: int, outcome: list[str]) -> None:
        if levels:
            for _ in map(lambda _: descend(levels - 1, nesting, outcome), [None]):
                pass
            return
        target: Any = Trigger(outcome)
        for _ in range(nesting):
            target = [target]
        repr(target)

    def row_at(levels: int) -> list[str]:
        row = []
        for nesting in range(4):
            outcome: list[str] = []
            try:
                descend(levels, nesting, outcome)
            except RecursionError:
                outcome.append(REFUSED)
            row.append(outcome[0])
        return row

    low, high = 0, 1
    while row_at(high)[0] != REFUSED:
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if row_at(middle)[0] == REFUSED:
            high = middle
        else:
            low = middle
    return [row_at(levels) for levels in range(max(high - 4, 0), high + 1)]


def stack_outcomes() -> list[list[Any]]:
    """The error names the stack used. The scan takes more and more of the stack, in steps of
    its alignment, from where the build still succeeds to where the call that starts it is
    refused."""

    def outcome_at(used: int) -> str:
        outcome = []

        def trigger() -> None:
            try:
                build("p", "v", collector, check, [1])
                outcome.append("built")
            except RecursionError as error:
                outcome.append(error.args[0])

        call_with_stack_used(used, CALLBACK(trigger))
        return outcome[0] if outcome else REFUSED

    def first_where(used: int, step: int, found: Callable[[str], bool]) -> int:
        while not found(outcome_at(used)):
            used += step
        return used

    failing = first_where(0, 1024, lambda outcome: outcome != "built")
    refused = first_where(failing, 256, lambda outcome: outcome == REFUSED)
    return [[used, outcome_at(used)] for used in range(max(failing - 2048, 0), refused + 256, 16)]


def both_scans(outcomes: Callable[[], list[Any]]) -> dict[str, Any]:
    direct_calls = calls_of(lambda: build("p", "v", collector, check, [1]))[1:]
    direct = outcomes()
    every_class_called()
    called_calls = calls_of(lambda: build("p", "v", collector, check, [1]))[1:]
    return {"direct": direct, "called": outcomes(), "direct_calls": direct_calls, "called_calls": called_calls}


if sys.argv[1] == "counted":
    if sys.version_info >= (3, 12):
        sys.setrecursionlimit(100_000)  # only the counter of C levels is left to reach
    report(**both_scans(counted_outcomes))
else:
    call_with_stack_used = stack_user(sys.argv[2])
    # Both scans on one thread, so that they measure from the same start of the stack.
    result: list[dict[str, Any]] = []
    on_a_thread(lambda: result.append(both_scans(stack_outcomes)))
    report(**result[0])
