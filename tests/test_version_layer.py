"""What a caller sees of the version layer: the lookups of module globals, the dict watcher that
guards `_field_types` (3.13 on) once a slot is free again, the collector's state (up to 3.11) and
the stack limits (3.14 on) that the load checks and the builds read."""

from __future__ import annotations

import builtins
import json
import sys
from typing import Any

import pytest

from conftest import RecordingCollector, build_support_library, run_child, sample_validator
from shared.fast_nodes_trees import NODE_CLASS_NAMES

REGISTERED_NAMES = ("date", "datetime", "Any", "field_validator")


class LookupFailure(LookupError):
    pass


class RaisingKey(str):
    """A namespace key that hashes as its text and raises when compared."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        raise LookupFailure(f"compared with {other}")


@pytest.mark.parametrize("name", REGISTERED_NAMES)
def test_a_namespace_lookup_that_raises_ends_the_call_though_builtins_has_the_name(
    bvn: Any, namespace: dict, monkeypatch: pytest.MonkeyPatch, name: str
) -> None:
    """A failed lookup in the namespace is the error of the call: the builtins module, which has
    the name too, is not asked, and nothing after the name is registered."""
    before = [namespace[earlier] for earlier in REGISTERED_NAMES[: REGISTERED_NAMES.index(name)]]
    del namespace[name]
    namespace[RaisingKey(name)] = None
    monkeypatch.setattr(builtins, name, object(), raising=False)
    collector = RecordingCollector()
    with pytest.raises(LookupFailure) as info:
        bvn.build_validator_node("x", "validate_x", collector, sample_validator)
    assert type(info.value) is LookupFailure and str(info.value) == f"compared with {name}"
    assert collector.registered == before


@pytest.mark.skipif(sys.version_info < (3, 13), reason="up to 3.12 no node class's dict is read, so none is watched")
def test_watcher_slots_given_back_after_the_load_let_every_class_be_made_directly_again() -> None:
    """With every dict watcher slot taken at the load, each class is called; once the slots are
    free and the classes change, each is verified again, watched, and made directly."""
    child = run_child("layer_watcher_slots_freed")
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.splitlines()[-1])
    assert report["slots_taken"] > 0
    stages = report["stages"]
    assert list(stages) == ["loaded", "slots given back"]
    for stage in stages.values():
        assert stage["made"][0] == "tree"
        assert stage["made"] == stage["called"]
        assert stage["made_records"] == stage["called_records"]
    assert stages["loaded"]["called_classes"] == sorted(NODE_CLASS_NAMES)
    assert stages["slots given back"]["called_classes"] == []


@pytest.mark.parametrize("state", ["threshold-0", "collecting"])
def test_a_load_and_build_under_a_state_of_the_collector_where_none_can_run_call_no_class(state: str) -> None:
    """With a youngest threshold of 0, or inside a collection (a gc callback), no allocation
    starts a collection: the load finds the collector's state plausible (up to 3.11), and a build
    then calls no node class."""
    child = run_child("layer_collector_state", state)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.splitlines()[-1]) == {"same": True, "called_classes": [], "calls": 0}


@pytest.fixture(scope="module")
def stack_limits_access(tmp_path_factory: pytest.TempPathFactory) -> str:
    return build_support_library(tmp_path_factory, "layer_stack_limits")


@pytest.mark.parametrize("case", ["soft-at-hard", "soft-above-stack", "top-at-hard", "build-above-soft"])
def test_stack_limits_out_of_order_leave_every_class_to_its_call(request: pytest.FixtureRequest, case: str) -> None:
    """Each order of the stack limits that the load checks (hard below soft, soft below the
    frame, the frame below the top), broken at the load, leaves every class to its call; a build
    whose frame lies below the soft limit has no room for a direct node (layer_stack_limits.py)."""
    if sys.version_info < (3, 14):
        pytest.skip("the stack limits are read from 3.14 on")
    library = request.getfixturevalue("stack_limits_access")
    child = run_child("layer_stack_limits", library, case)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.splitlines()[-1])
    assert report == {"same": True, "called_classes": sorted(NODE_CLASS_NAMES), "calls": 26}
