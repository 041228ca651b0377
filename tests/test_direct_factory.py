"""The load's comparison of the direct nodes with the calls, as a caller sees it: where the state
at load lets it swap the warnings without running code, every class is compared and made
directly; where it does not, nothing is compared and every class is called, with the load
itself untouched."""

from __future__ import annotations

import importlib.util
import json
import os
import sys

import pytest

from conftest import FREE_THREADED, run_child
from shared.fast_nodes_trees import NODE_CLASS_NAMES

EVERY_CLASS = sorted(NODE_CLASS_NAMES)

# Each state, and the classes that a build then calls.
LOAD_STATES = {
    "plain": [],
    # No `warnings` in the module table: nothing to swap.
    "warnings-module-missing": EVERY_CLASS,
    # The exec step run from a frame of the caller's own: its globals take the samples' registry.
    "exec-step-plain-globals": [],
    "exec-step-globals-subclass": EVERY_CLASS,
    "exec-step-globals-non-str-key": EVERY_CLASS,
    # The exec step with no Python frame under it (a new thread's first call): no globals at all.
    "exec-step-without-a-frame": EVERY_CLASS,
}

# With warnings that read the filters of the context (3.14 on).
CONTEXT_STATES = {
    # The context variable that the warnings read is gone: the load cannot tell which filters apply.
    "context-deleted": EVERY_CLASS,
    # A context's filters in use: the module's own, which the load would swap, are not read.
    "context-in-use": EVERY_CLASS,
}


def states_report(states: dict[str, list[str]], env: dict[str, str] | None = None) -> dict[str, dict[str, object]]:
    child = run_child("factory_load_states", *states, env=env)
    assert child.returncode == 0, child.stderr
    results: dict[str, dict[str, object]] = json.loads(child.stdout)["results"]
    return results


def test_the_load_compares_only_where_it_can_swap_the_warnings() -> None:
    """Each state of `warnings` and of the exec step's frame (factory_load_states.py): the load
    succeeds, the tree equals the called one, and the classes called are every one where the load
    could not compare, none otherwise."""
    results = states_report(LOAD_STATES)
    for state, called in LOAD_STATES.items():
        assert results[state] == {"loaded": True, "same": True, "called_classes": called}, state


def test_a_context_of_warnings_at_load_leaves_every_class_to_its_call() -> None:
    """With context-aware warnings, a context in use or its variable gone sends every class to its
    call, and the value that the load read of the context variable is released."""
    if sys.version_info < (3, 14):
        pytest.skip("warnings read the filters of a context from 3.14 on")
    results = states_report(CONTEXT_STATES, env=dict(os.environ, PYTHON_CONTEXT_AWARE_WARNINGS="1"))
    for state, called in CONTEXT_STATES.items():
        expected: dict[str, object] = {"loaded": True, "same": True, "called_classes": called}
        if state == "context-in-use":
            expected["refcount_change"] = 0
        assert results[state] == expected, state


def test_no_collection_starts_inside_a_node_made_directly() -> None:
    """Up to 3.11 a collection runs inside the allocation that crosses the threshold, with the
    caller's gc callbacks: a callback that gives every node class a recording `__setattr__`, at a
    collection set to come at each allocation of one build in turn (factory_collection_in_a_node.py),
    must see each field of each node stored either before it ran or through the new `__setattr__`
    after, as the calls store them. A node made directly while its own allocation or its instance
    dict's could collect would have fields stored by neither."""
    if sys.version_info >= (3, 12):
        pytest.skip("from 3.12 on an allocation only schedules a collection, which runs between nodes")
    child = run_child("factory_collection_in_a_node", "90")
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["broken"] == []
    # The collections did fall inside the build, and some inside a node that a call was filling.
    assert report["inside"] >= 40 and report["partly"] > 0, report


def test_every_allocation_failure_of_the_calls_of_the_classes_is_survived() -> None:
    """With no class fit, every node is called, through a keyword dict of the module's own; each
    allocation of one such build refused in turn (factory_nomemory_calls.py) gives the tree or a
    MemoryError, never a crash, another tree or an error lost."""
    if importlib.util.find_spec("_testcapi") is None:
        pytest.skip("the allocation failures are injected through _testcapi")
    if FREE_THREADED:
        pytest.skip("the free-threaded build crashes under these sweeps with plain Python code alone")
    child = run_child("factory_nomemory_calls")
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["odd"] == [] and report["called_classes"] == EVERY_CLASS
    assert report["points"] > 50, report
