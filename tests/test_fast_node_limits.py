"""Where the module cannot guard a node class (a version it cannot record, a dict it cannot
watch), the class is called: the tree is the called one, and every later change is met as the
call meets it. Each case runs in a fresh interpreter, since what it uses up stays used up."""

from __future__ import annotations

import json
import sys
from typing import Any

import pytest

from conftest import build_support_library, run_child
from shared.fast_nodes_trees import NODE_CLASS_NAMES

# As the stand-in call slot names the classes a build called: sorted.
ALL_KINDS = sorted(NODE_CLASS_NAMES)


def limits_report(program: str, *args: str) -> dict[str, Any]:
    child = run_child(program, *args)
    assert child.returncode == 0, child.stderr
    report: dict[str, Any] = json.loads(child.stdout.splitlines()[-1])
    return report


def assert_stages(stages: dict[str, Any], called_classes: dict[str, list[str]]) -> None:
    """Each stage's tree is the called one, its recording `__init__` saw the same calls, and the
    module's build called the classes named."""
    assert list(stages) == list(called_classes)
    for name, stage in stages.items():
        assert stage["made"][0] == "tree", (name, stage["made"])
        assert stage["made"] == stage["called"], name
        assert stage["made_records"] == stage["called_records"], name
        assert stage["called_classes"] == called_classes[name], name


def test_a_class_with_a_longer_mro_than_the_version_record_is_called_and_its_far_bases_are_met() -> None:
    """3.10 records the dicts of at most four classes of an MRO; a longer one is called, so that a
    change to `ast.AST`, fifth, is met. From 3.11 on the tag covers every base: still made
    directly, and the change met all the same."""
    report = limits_report("limits_long_mro")
    assert report["mro"] == ["Name", "InnerSpacer", "Spacer", "expr", "AST", "object"]
    longer_mro_calls = ["Name"] if sys.version_info < (3, 11) else []
    stages = report["stages"]
    assert_stages(stages, {"loaded": [], "longer MRO": longer_mro_calls, "far base changed": ALL_KINDS})
    assert {record[0] for record in stages["far base changed"]["made_records"]} == set(ALL_KINDS)


@pytest.fixture(scope="module")
def tag_counter_end(tmp_path_factory: pytest.TempPathFactory) -> str:
    """A library that ends the interpreter's counter of heap type version tags."""
    return build_support_library(tmp_path_factory, "version_tags")


# How a class can be left without a tag: its own tags used up (3.13 on cap them per class), or
# the interpreter's counter at its end (it never wraps from 3.11 on; 3.11 keeps it in a static
# of typeobject.c, out of a test's reach).
@pytest.mark.parametrize(
    "tags_spent",
    [
        pytest.param(
            "class",
            marks=pytest.mark.skipif(sys.version_info < (3, 13), reason="up to 3.12 tags have no cap per class"),
        ),
        pytest.param(
            "interpreter",
            marks=pytest.mark.skipif(
                sys.version_info < (3, 12), reason="3.10 guards by dict versions; 3.11's counter is out of reach"
            ),
        ),
    ],
)
def test_a_class_left_without_a_version_tag_is_called_and_its_changes_are_met(
    tags_spent: str, request: pytest.FixtureRequest
) -> None:
    library = [request.getfixturevalue("tag_counter_end")] if tags_spent == "interpreter" else []
    report = limits_report("limits_version_tags", tags_spent, *library)
    # The class's own tags run out after many; the interpreter's counter refuses the first.
    if tags_spent == "class":
        assert report["tags_given"] > 0
    else:
        assert report["tags_given"] == 0
    stages = report["stages"]
    assert_stages(stages, {"loaded": [], "no tag to be had": ["Name"], "class changed": ["Name"]})
    assert stages["class changed"]["made_records"] == [["Name", ["id", "ctx"], 0]] * 7


@pytest.mark.skipif(sys.version_info < (3, 13), reason="up to 3.12 no node class's dict is read, so none is watched")
def test_every_dict_watcher_slot_taken_leaves_the_classes_to_their_calls() -> None:
    """Every node class has a `_field_types` that the module would watch; unwatched, each is
    called, and an in-place change of one is met as the constructor meets it."""
    report = limits_report("limits_dict_watchers")
    assert report["slots_taken"] > 0 and report["refusal"] == "no more dict watcher IDs available"
    assert report["events"] == 0
    stages = report["stages"]
    assert_stages(stages, {"loaded": ALL_KINDS, "field types changed": ALL_KINDS})
    assert "type_comment" not in json.dumps(stages["loaded"]["made"][1])
    assert "type_comment" in json.dumps(stages["field types changed"]["made"][1])


@pytest.mark.skipif(sys.version_info < (3, 13), reason="up to 3.12 no node class's dict is read, so none is watched")
def test_a_watcher_cleared_by_another_extension_leaves_in_place_changes_unseen_as_stated() -> None:
    """What the README states: once another extension clears the module's watcher, an in-place
    change of `_field_types` reaches no guard, and the class is still made directly as verified
    (the omitted `type_comment` left to the class default, where the call fills a list)."""
    report = limits_report("limits_watcher_cleared")
    assert report["load_took_the_free_slot"]
    loaded, changed = report["stages"]["loaded"], report["stages"]["field types changed"]
    assert (loaded["made"], loaded["called_classes"]) == (loaded["called"], [])
    assert changed["called_classes"] == []
    assert "type_comment" in json.dumps(changed["called"][1])
    assert "type_comment" not in json.dumps(changed["made"][1])
