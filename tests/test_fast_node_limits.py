"""Where the module cannot guard a node class (a version it cannot record, a dict it cannot
watch), the class is called: the tree is the called one, and every later change is met as the
call meets it. Each case runs in a fresh interpreter, since what it uses up stays used up."""

from __future__ import annotations

import json
import sys
from typing import Any

import pytest

from conftest import run_child

ALL_KINDS = ["Call", "Constant", "FunctionDef", "List", "Load", "Name", "Return", "arg", "arguments", "keyword"]

NEEDS_3_13 = pytest.mark.skipif(
    sys.version_info < (3, 13),
    reason="up to 3.12 no class has a cap on its version tags and no node class's dict is watched",
)


def limits_report(program: str) -> dict[str, Any]:
    child = run_child(program)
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


@NEEDS_3_13
def test_a_class_whose_version_tags_ran_out_is_called_and_its_changes_are_met() -> None:
    report = limits_report("limits_version_tags")
    assert report["tag_refused"] and report["tags_given"] > 0
    stages = report["stages"]
    assert_stages(stages, {"loaded": [], "tags used up": ["Name"], "class changed": ["Name"]})
    assert stages["class changed"]["made_records"] == [["Name", ["id", "ctx"], 0]] * 7


@NEEDS_3_13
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
