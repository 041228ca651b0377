"""Nodes made without calling their classes cannot be told from called ones, and any change to a
class, its bases or where `ast` comes from sends the module back to calling it."""

from __future__ import annotations

import json
import os
import sys
from typing import Any

import pytest

from conftest import (
    FREE_THREADED,
    RecordingCollector,
    build_support_library,
    run_child,
    sample_validator,
)
from shared.fast_nodes_trees import NODE_CLASS_NAMES, called_tree, describe, finish

ALL_KINDS = set(NODE_CLASS_NAMES)


def leaves_by_identity(made: Any, called: Any) -> None:
    """The non-node values of the two trees are the very same objects where the caller gave them."""
    import ast

    if isinstance(made, ast.AST):
        assert list(vars(made)) == list(vars(called))
        for key in vars(made):
            leaves_by_identity(getattr(made, key), getattr(called, key))
    elif isinstance(made, list):
        for a, b in zip(made, called, strict=True):
            leaves_by_identity(a, b)
    else:
        assert made is called or made == called


@pytest.mark.parametrize(
    "options", [None, [1, "x", None], list(range(10)), (1.5,)], ids=["none", "three", "ten", "tuple"]
)
def test_the_tree_equals_the_called_one(bvn: Any, options: Any) -> None:
    # The size of an instance dict depends on what the class's shared keys went through before,
    # made or called; a first pair of each brings them to the same state.
    for _ in range(2):
        made = bvn.build_validator_node(
            "created_at", "validate_created_at", RecordingCollector(), sample_validator, options
        )
        called = called_tree("created_at", "validate_created_at", sample_validator, options)
    kinds: set[str] = set()
    assert describe(made, kinds) == describe(called)
    leaves_by_identity(made, called)
    made_description, called_description = finish(["tree", made], ["tree", called])
    assert made_description == called_description
    assert made.body[0].value.keywords is not called.body[0].value.keywords
    if options:
        assert kinds == ALL_KINDS
    import ast

    compile(ast.fix_missing_locations(ast.Module(body=[made], type_ignores=[])), "<made>", "exec")
    # The same build in a fresh interpreter (fast_nodes_direct_build.py), where the stand-in call
    # slot shows that no class was called: the tree compared above was made directly.
    child = run_child("fast_nodes_direct_build", repr(options))
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {"same": True, "same_finished": True, "called_classes": []}


# The classes that each change sends to their calls. A change that leaves a class fit (more
# fields that the constructor leaves alone, a change to a base's own `_fields`, a patch undone)
# sends none: each class is verified again and made directly again.
CALLED_AFTER_CHANGE = {
    "init-on-AST": sorted(ALL_KINDS),
    "init-on-the-class": ["Name"],
    "new-on-AST": sorted(ALL_KINDS),
    "setattr": ["Call"],
    "property-named-like-a-field": ["Constant"],
    "property-named-like-a-filled-field": ["FunctionDef"],
    "fields-a-list": ["Name"],
    "changed-fields": [],
    "changed-fields-on-a-base": [],
    "patched-after-a-fast-call-then-restored": [],
    "bases-with-an-init": ["Name"],
    "field-types-changed-in-place": ["FunctionDef"],
}

# The changes that only a constructor that fills omitted fields meets.
FILLED_SINCE_3_13 = ("field-types-changed-in-place", "property-named-like-a-filled-field")

# Each change (made by fast_nodes_changed_class.py) runs in a fresh interpreter: a class once
# changed stays on the called path for the rest of the process, which would hide the short cut
# from every later test. The stand-in `ast` calls classes that are not the interpreter's own.
CHANGES = [*CALLED_AFTER_CHANGE, "stand-in-ast-with-a-subclass"]


@pytest.mark.parametrize("change", CHANGES)
def test_a_changed_class_is_called(change: str) -> None:
    if change in FILLED_SINCE_3_13 and sys.version_info < (3, 13):
        pytest.skip("the constructor reads _field_types from 3.13 on")
    child = run_child("fast_nodes_changed_class", change)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["made"] == report["called"]
    assert report["made"][0] == "tree", report["made"]
    assert report["made_records"] == report["called_records"]
    if change in ("init-on-AST", "new-on-AST"):
        # Every node class was called, with the documented keywords in their order.
        assert len(report["made_records"]) == 27
        assert ["FunctionDef", ["name", "args", "body", "decorator_list", "returns"], 0] in report["made_records"]
        assert ["Load", [], 0] in report["made_records"]
    elif change in ("init-on-the-class", "stand-in-ast-with-a-subclass", "bases-with-an-init"):
        assert report["made_records"] == [["Name", ["id", "ctx"], 0]] * 7
    elif change == "setattr":
        assert report["made_records"] == [["Call", "func"], ["Call", "args"], ["Call", "keywords"]] * 2
    elif change == "property-named-like-a-field":
        assert report["made_records"] == [["Constant.value", text] for text in ("1", "'x'", "'created_at'")]
    elif change == "property-named-like-a-filled-field":
        assert report["made_records"] == [["FunctionDef.type_params", "[]"]]
    elif change == "patched-after-a-fast-call-then-restored":
        assert report["made_records"] == []
    if change == "field-types-changed-in-place":
        made = report["made"]
        assert made[0] == "tree" and "type_comment" in json.dumps(made[1]), made
    if change == "stand-in-ast-with-a-subclass":
        # Its classes are not the interpreter's, which the stand-in call slot counts.
        assert "__main__.Name" in json.dumps(report["made"])
    else:
        assert report["warm_classes"] == [] and report["called_classes"] == CALLED_AFTER_CHANGE[change]


def test_a_class_swapped_in_for_a_node_class_after_the_load_is_called() -> None:
    """A class that is not the interpreter's own is called even when it is an exact copy."""
    child = run_child("fast_nodes_changed_class", "a-subclass-swapped-in-for-Constant")
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["made"] == report["called"]
    assert "__main__.Constant" in json.dumps(report["made"])


@pytest.fixture(scope="module")
def stack_user(tmp_path_factory: pytest.TempPathFactory) -> str:
    return build_support_library(tmp_path_factory, "stack_user", "-O0")


def test_the_recursion_limit_is_met_where_calling_the_classes_meets_it(request: pytest.FixtureRequest) -> None:
    """A node made directly fails at the recursion limit exactly where calling its class fails:
    the scan (fast_nodes_recursion_limit.py) runs at every depth near the limit with the nodes
    made directly, then again with every class sent to its call."""
    if sys.version_info >= (3, 14):
        child = run_child("fast_nodes_recursion_limit", "stack", request.getfixturevalue("stack_user"))
    else:
        child = run_child("fast_nodes_recursion_limit", "counted")
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    # Each scan took the path it claims: no class called before the change, every one after.
    assert report["direct_calls"] == [[], 0]
    assert report["called_calls"] == [sorted(ALL_KINDS), 26]
    assert report["direct"] == report["called"]
    seen = {outcome for row in report["called"] for outcome in row if isinstance(outcome, str)}
    # The scan crossed both limits, the call's and the comparison's.
    assert "built" in seen
    for where in (" while calling a Python object", " in comparison"):
        assert any(outcome.endswith(where) for outcome in seen), (where, seen)


@pytest.mark.parametrize("change", ["init", "setattr"])
def test_a_class_changed_by_the_collector_inside_a_node(change: str) -> None:
    """Up to 3.11 the cyclic collector runs inside allocations: a gc callback changes a class in
    the middle of the last nodes (fast_nodes_mid_node.py). What the call does from that moment is
    told by what the callback saw then: a node not yet allocated gets the new `__init__`, a
    `FunctionDef` whose last field was not yet stored goes through the new `__setattr__`. The
    classes' own calls must satisfy the same rule."""
    child = run_child("fast_nodes_mid_node", change)
    assert child.returncode == 0, child.stderr
    trials = json.loads(child.stdout)["trials"]
    changed_mid_tree = set()
    for by, result in trials:
        if not result["changed"]:
            assert result["outcome"] == "tree", (by, result)
        elif change == "init":
            # Made before the change (seen by the callback) or initialised by the new __init__.
            assert all(made_before != initialised for made_before, initialised in result["loads"]), (by, result)
            if not all(made_before for made_before, _ in result["loads"]):
                changed_mid_tree.add(by)
        else:
            expected = "tree" if result["function_def_done"] else "refused"
            assert result["outcome"].startswith(expected), (by, result)
            if expected == "refused":
                changed_mid_tree.add(by)
    # The trials did change the class while the last nodes were being made. Before 3.12 that
    # happens inside an allocation, so on both sides, the module's guard included. From 3.12 on
    # the collector runs only between bytecodes: never inside the module's build, and inside the
    # calls only after the last `ast.Load`, before the `FunctionDef`.
    if sys.version_info < (3, 12):
        assert changed_mid_tree == {"module", "called"}
    elif FREE_THREADED:
        # Its collector runs where its own count of allocations says, which need not fall inside
        # the calls' last nodes; it never falls inside the module's build.
        assert "module" not in changed_mid_tree
    else:
        assert changed_mid_tree == ({"called"} if change == "setattr" else set())


@pytest.mark.parametrize("case", ["refusing-later-stores", "field-types-changed"])
def test_a_class_attribute_that_becomes_a_descriptor(case: str) -> None:
    """A class attribute named like a field, plain at the load, whose class gains `__set__` later
    (fast_nodes_descriptor_later.py): the store runs Python code in the middle of the node."""
    if case == "field-types-changed" and sys.version_info < (3, 13):
        pytest.skip("the constructor reads _field_types from 3.13 on")
    child = run_child("fast_nodes_descriptor_later", case)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["made"] == report["called"]
    assert report["made"][0] == "raised", report["made"]
    # The class with the attribute was never made directly, the others were.
    assert report["warm_classes"] == ["Call" if case == "refusing-later-stores" else "FunctionDef"]


def test_a_field_types_key_that_runs_code_is_met_as_the_call_meets_it() -> None:
    """A key of `_field_types` that hashes like a field runs its `__eq__` at the lookup of that
    field, and makes `ast.FunctionDef` refuse every later node (fast_nodes_field_types_key.py).
    The constructor looks the omitted field up for each node; so must the module."""
    if sys.version_info < (3, 13):
        pytest.skip("the constructor reads _field_types from 3.13 on")
    reports, first_called_classes = {}, {}
    for by in ("module", "called"):
        child = run_child("fast_nodes_field_types_key", by)
        assert child.returncode == 0, child.stderr
        report = json.loads(child.stdout)
        reports[by], first_called_classes[by] = report["outcomes"], report["first_called_classes"]
    # The module saw the dict change: it called `ast.FunctionDef` alone and made the rest.
    assert first_called_classes["module"] == ["FunctionDef"]
    assert "Name" in first_called_classes["called"]
    # Both children have one hash seed, so their dicts probe alike; how often a probe meets the
    # key is the dict's business (twice under some seeds), only that it does so in the first
    # build is the constructor's.
    assert reports["module"] == reports["called"]
    (first, first_comparisons), *later = reports["called"]
    assert first == "tree" and first_comparisons >= 1
    assert later == [["refused", 0], ["refused", 0]]


def test_a_changed_class_gets_its_short_cut_back() -> None:
    """Any change sends a class back to being called; once it is fit again, its nodes are made
    directly again, which the stand-in call slot shows."""
    child = run_child("fast_nodes_short_cut_back")
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    for stage, seen in report.items():
        assert seen["same"] and seen["made"] == "tree", stage
    calls = {stage: (seen["called_classes"], seen["calls"], seen["records"]) for stage, seen in report.items()}
    assert calls == {
        "fresh": ([], 0, []),
        "after the annotations read": ([], 0, []),
        "Name.__init__ patched": (["Name"], 7, [["ctx", "id"]] * 7),
        "patch undone": ([], 0, []),
    }


@pytest.mark.parametrize(
    ("case", "collection"),
    [("gains-an-attribute", "none-due"), ("stores-a-copy", "none-due"), ("gains-an-attribute", "collection-due")],
)
def test_a_class_whose_call_differs_at_load_is_always_called(case: str, collection: str) -> None:
    """The load compares one node of each class made both ways; a stand-in makes the call of
    `ast.Name` differ while the module loads, as a later micro release could
    (fast_nodes_load_check.py). The module must then call `ast.Name`, and only it."""
    child = run_child("fast_nodes_load_check", case, collection)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report == {"same": True, "called_classes": ["Name"], "calls": 7}


CONTEXT_AWARE_WARNINGS = pytest.mark.skipif(sys.version_info < (3, 14), reason="context-aware warnings came in 3.14")


@pytest.mark.parametrize(
    "state",
    [
        "warnings-filters-a-tuple",
        "warnings-filters-deleted",
        "warnings-module-none",
        "warnings-filters-read-runs-code",
        "keyword-setattr-records",
        "keyword-setattr-raises",
        pytest.param("context-warnings-unused", marks=CONTEXT_AWARE_WARNINGS),
        pytest.param("context-warnings-in-use", marks=CONTEXT_AWARE_WARNINGS),
    ],
)
def test_the_load_meets_odd_states_without_failing_or_running_caller_code(state: str) -> None:
    """States of the warnings machinery and of the node classes that the preparation at load meets
    (fast_nodes_odd_load.py): none may fail the import or run the caller's code there."""
    env = None
    if state.startswith("context-warnings"):
        # Warnings that take their filters from the context where one was set (3.14 on).
        env = dict(os.environ, PYTHON_CONTEXT_AWARE_WARNINGS="1")
    child = run_child("fast_nodes_odd_load", state, env=env)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["loaded"] is True and report["caller_code_at_load"] == []
    assert report["same"] and report["same_code"]
    # The classes that the load could not compare with their calls are called from then on.
    if state == "keyword-setattr-raises":
        assert report["called_classes"] is None
    elif state == "context-warnings-unused":
        # With no context's filters in use, the module's own are swapped and every class compared.
        assert report["called_classes"] == []
    else:
        expected = ["keyword"] if state.startswith("keyword") else sorted(ALL_KINDS)
        assert report["called_classes"] == expected


@pytest.fixture(scope="module")
def thread_state_access(tmp_path_factory: pytest.TempPathFactory) -> str:
    return build_support_library(tmp_path_factory, "thread_state")


@pytest.mark.parametrize("limit", ["as-read", "implausible"])
def test_an_implausible_stack_limit_at_load_leaves_every_class_to_its_call(
    request: pytest.FixtureRequest, limit: str
) -> None:
    """The soft stack limit that the module reads, made implausible while it loads
    (fast_nodes_stack_limit.py): the load leaves every class to its call, and nothing else
    changes."""
    if sys.version_info < (3, 14):
        pytest.skip("the soft stack limit is read from 3.14 on")
    library = request.getfixturevalue("thread_state_access")
    child = run_child("fast_nodes_stack_limit", library, limit)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    if limit == "implausible":
        assert report == {"same": True, "called_classes": sorted(ALL_KINDS), "calls": 26}
    else:
        assert report == {"same": True, "called_classes": [], "calls": 0}


def test_a_load_near_the_stack_limit_leaves_the_classes_it_cannot_compare_to_their_calls(
    stack_user: str,
) -> None:
    """From 3.14 on a node is made directly only with room on the stack for every check of the
    call; a load near the limit (fast_nodes_deep_load.py) must then not compare two calls."""
    if sys.version_info < (3, 14):
        pytest.skip("the room for a direct node is a depth of the C stack from 3.14 on")

    def load_with(used: int) -> Any:
        child = run_child("fast_nodes_deep_load", stack_user, str(used))
        assert child.returncode == 0, child.stderr
        return json.loads(child.stdout)

    # The deepest load that succeeds, to a quarter of a kilobyte.
    loads, refused = 0, 1 << 20
    assert load_with(loads) == {"loaded": True, "calls": 0}
    while refused - loads > 256:
        middle = (loads + refused) // 2
        if load_with(middle)["loaded"]:
            loads = middle
        else:
            refused = middle
    # Within the last kilobytes above the limit, the room for a direct sample is gone.
    for used in (loads, loads - 4096):
        assert load_with(used) == {"loaded": True, "calls": 26}, used


@pytest.fixture(scope="module")
def failing_call(tmp_path_factory: pytest.TempPathFactory) -> str:
    return build_support_library(tmp_path_factory, "failing_call")


@pytest.mark.parametrize("failure", ["TypeError", "DeprecationWarning", "MemoryError"])
def test_a_sample_call_that_fails_at_load_leaves_its_class_to_its_call(failing_call: str, failure: str) -> None:
    """The call of `ast.Name` fails while the module loads (fast_nodes_failing_sample.py): the
    load succeeds and leaves `ast.Name` to its call; only for want of memory does it fail, as the
    contract's own load could, and the next import loads afresh."""
    child = run_child("fast_nodes_failing_sample", failing_call, failure)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    if failure == "MemoryError":
        assert report == {"first_load": "MemoryError", "same": True, "called_classes": []}
    else:
        assert report == {"first_load": "loaded", "same": True, "called_classes": ["Name"]}


# A free-threaded build swaps no registry, which every other thread shares: a sample's warning
# is seen by the entry it records there, so one recorded already goes unseen, and the registry
# that the interpreter makes for it stays.
FREE_THREADED_SAMPLES = {"recorded": ([True, True], []), "no-registry": ([None, True], ["Name"])}


@pytest.mark.parametrize(
    ("state", "registry", "called_classes"),
    [
        # A warning recorded where the samples warn would hide theirs: it is seen all the same.
        ("recorded", [True, True], ["Name"]),
        # The registry that the interpreter makes for a sample's warning is taken away again.
        ("no-registry", [None, "absent"], ["Name"]),
        # The warnings machinery reads `warnings.__spec__._initializing` and its truth value when
        # a sample warns: where that could run the caller's code, no sample is made.
        ("spec-attribute-runs-code", [None, "absent"], sorted(ALL_KINDS)),
        ("spec-truth-runs-code", [None, "absent"], sorted(ALL_KINDS)),
    ],
    ids=["recorded", "no-registry", "spec-attribute-runs-code", "spec-truth-runs-code"],
)
def test_a_sample_call_that_warns_at_load_is_seen_whatever_the_warnings_state(
    failing_call: str, state: str, registry: list[Any], called_classes: list[str]
) -> None:
    """The call of `ast.Name` warns while the module loads (fast_nodes_warning_sample.py)."""
    child = run_child("fast_nodes_warning_sample", failing_call, state)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    if FREE_THREADED and state in FREE_THREADED_SAMPLES:
        registry, called_classes = FREE_THREADED_SAMPLES[state]
    assert report == {
        "loaded": True,
        "caller_code_at_load": [],
        "registry": registry,
        "same": True,
        "called_classes": called_classes,
    }


def test_a_sample_call_that_warns_at_load_leaves_its_class_to_its_call(failing_call: str) -> None:
    """Every call of `ast.Name` warns, from before the load on (fast_nodes_warning_every_call.py): the
    load's sample call raises the warning as an error, so the module's build warns as the calls do."""
    child = run_child("fast_nodes_warning_every_call", failing_call)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["by_module"] == report["by_calls"] == ["tree", ["DeprecationWarning: warned by the stand-in"] * 7]


# What each change shows a caller on both sides, from the versions where it shows: the calls warn
# (3.13, 3.14) or fail (3.15) for a keyword that `_fields` lacks, and for an omitted field that
# `_field_types` lacks or declares required; the constructor compares the keywords with a str
# subclass in `_fields`; a store finds the base's str-subclass key, whose comparison gives the
# class a recording `__setattr__`.
CALLER_VIEW_SINCE = {
    "keyword-missing-from-fields": (3, 13),
    "field-missing-from-field-types": (3, 13),
    "required-field-omitted": (3, 13),
    "str-subclass-in-fields": (3, 10),
    "str-subclass-key-on-a-base": (3, 10),
}


@pytest.mark.parametrize("change", CALLER_VIEW_SINCE)
def test_a_class_whose_constructor_would_warn_or_run_code_is_called(change: str) -> None:
    """Each side in a fresh interpreter (fast_nodes_caller_view.py): the module's build shows the
    same tree or error, the same warnings and the same runs of the change's code as the calls."""
    if sys.version_info < CALLER_VIEW_SINCE[change]:
        pytest.skip("the constructor of this version shows nothing of this change")
    sides = []
    for side in ("module", "calls"):
        child = run_child("fast_nodes_caller_view", change, side)
        assert child.returncode == 0, child.stderr
        sides.append(json.loads(child.stdout))
    made, called = sides
    assert made == called
    if CALLER_VIEW_SINCE[change] == (3, 13):
        shown = called["result"][0] == "raised" or any(kind == "DeprecationWarning" for kind, _ in called["warnings"])
    else:
        shown = bool(called["ran"])
    assert shown, called
