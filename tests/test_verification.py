"""Verification of the node classes: which states it refuses, leaving every class to its call,
and which it accepts, making every node directly. Every case runs in a forked copy of one fresh
interpreter (tests/children/verification_cases.py)."""

from __future__ import annotations

import json
import sys
from typing import Any

import pytest

from conftest import run_child
from shared.fast_nodes_trees import NODE_CLASS_NAMES

EVERY_CLASS = sorted(NODE_CLASS_NAMES)

# Per case: the node classes that a build calls, and those that the load keeps a reference to
# (the record of each class that it found fit; a class refused for good is let go).
#
# The interpreter reads `warnings.__spec__._initializing` and its truth whenever a sample warns.
# Where that read could run the caller's code, or find another module's `__getattr__`, no sample
# is made and every class is called; where it is None, or a plain object without a true
# `_initializing`, the samples run and every class is made directly.
SPEC_CASES = {
    "spec-missing": (EVERY_CLASS, []),
    "spec-none": ([], EVERY_CLASS),
    "spec-without-initializing": ([], EVERY_CLASS),
    "spec-without-dict": ([], EVERY_CLASS),
    "spec-getattribute": (EVERY_CLASS, []),
    "spec-getattribute-without-dict": (EVERY_CLASS, []),
    # A key that is not an exact str, in the dict of the spec's class or of the spec: a lookup
    # of `_initializing` could run its `__eq__`.
    "spec-class-key-not-str": (EVERY_CLASS, []),
    "spec-instance-key-not-str": (EVERY_CLASS, []),
    # An instance dict of a dict subclass: not what the lookup reads as a plain dict.
    "spec-dict-a-subclass": (EVERY_CLASS, []),
    # Filters that the load cannot swap without running code: no sample, every class called.
    "filters-not-a-list": (EVERY_CLASS, []),
}

# `ast.AST.__init__` changed after the load: the next build verifies every class again, finds
# its constructor no longer the native one, and calls it; the calls show what the change does
# (no field set by object's `__init__`, an error from another slot's wrapper).
INIT_CASES = {
    "init-deleted-from-AST": "tree",
    "init-of-object-on-AST": "tree",
    "init-another-slot-of-AST": "raised",
}


# Other changes after the load that leave classes to their calls: a key in `ast.Name`'s own dict
# that is not an exact str; a `_fields` of it without a keyword that the build passes (from 3.15
# on its call refuses the keyword); a key on `ast.AST` that hashes as `__init__`, which no lookup
# of the verification may compare with (the extra: the comparisons that ran, none).
CLASS_CASES = {
    "key-not-str-in-the-class": ("tree", ["Name"], None),
    "fields-lack-a-keyword": ("tree", ["Name"], None) if sys.version_info < (3, 15) else ("raised", None, None),
    "key-like-init-on-AST": ("tree", EVERY_CLASS, []),
}
if sys.version_info >= (3, 14):
    # No `_fields` in the MRO: the class is refused, and its call raises (up to 3.13 the call
    # itself crashes the interpreter).
    CLASS_CASES["no-fields-in-the-mro"] = ("raised", None, None)

# From 3.13 on, where the constructor reads `_field_types`, changes to it after the load: the class
# whose `_field_types` is missing or not a plain dict is called; a new dict, met once while it
# makes the class unfit, then made fit again in place, gives the class its short cut back.
FIELD_TYPES_CASES: dict[str, tuple[str, list[str] | None]] = {
    "field-types-deleted": ("tree", ["Name"]),
    "field-types-a-dict-subclass": ("tree", ["Name"]),
    "field-types-replaced-then-changed-in-place": ("tree", []),
    # A caller's own field declared a list, then not: the record lets the name go (the test
    # reads the references to it that the builds left, 0).
    "list-field-released": ("tree", []),
    # An omitted field that `_field_types` lacks, named as no passed keyword is (from 3.15 on the
    # call refuses it).
    "omitted-field-named-ast": ("tree", ["Name"]) if sys.version_info < (3, 15) else ("raised", None),
}
FILLS_OMITTED_FIELDS = sys.version_info >= (3, 13)

# The call of one class made to show something else while the module loads, as a later micro
# release's constructor could: the load's sample of it differs from the one made directly, and
# the class is called from then on (and let go by its record).
SAMPLE_CASES = {
    "sample-field-renamed": "Name",
    "sample-untracked": "Name",
    "sample-of-a-subclass": "Name",
}
# From 3.13 on, where a sample of `ast.FunctionDef` holds a new empty list.
LIST_SAMPLE_CASES = {"sample-list-not-empty": "FunctionDef", "sample-empty-str-for-the-list": "FunctionDef"}


@pytest.fixture(scope="module")
def cases() -> dict[str, Any]:
    since_3_13 = {**FIELD_TYPES_CASES, **LIST_SAMPLE_CASES} if FILLS_OMITTED_FIELDS else {}
    child = run_child("verification_cases", *SPEC_CASES, *INIT_CASES, *CLASS_CASES, *SAMPLE_CASES, *since_3_13)
    assert child.returncode == 0, child.stderr
    result: dict[str, Any] = json.loads(child.stdout.splitlines()[-1])
    return result


def expected(
    made: Any, called_classes: Any, referenced_classes: Any = EVERY_CLASS, extra: Any = None
) -> dict[str, Any]:
    """A case's report: loaded, with no comparison of a key of the caller's at the load, and the
    tree made alike by both sides."""
    return {
        "loaded": True,
        "compared_at_load": [],
        "same": True,
        "made": made,
        "called_classes": called_classes,
        "referenced_classes": referenced_classes,
        "extra": extra,
    }


@pytest.mark.parametrize("case", list(SPEC_CASES))
def test_the_warnings_state_at_load_decides_whether_the_samples_run(cases: dict[str, Any], case: str) -> None:
    called_classes, referenced_classes = SPEC_CASES[case]
    assert cases[case] == expected("tree", called_classes, referenced_classes)


@pytest.mark.parametrize("case", list(INIT_CASES))
def test_a_root_init_that_is_not_the_native_constructor_is_called(cases: dict[str, Any], case: str) -> None:
    made = INIT_CASES[case]
    # A build whose calls fail is not counted (None); its error is the calls' own.
    assert cases[case] == expected(made, EVERY_CLASS if made == "tree" else None)


@pytest.mark.parametrize("case", list(CLASS_CASES))
def test_a_class_made_unfit_after_the_load_is_called(cases: dict[str, Any], case: str) -> None:
    made, called_classes, extra = CLASS_CASES[case]
    assert cases[case] == expected(made, called_classes, extra=extra)


@pytest.mark.skipif(not FILLS_OMITTED_FIELDS, reason="the constructor reads _field_types from 3.13 on")
@pytest.mark.parametrize("case", list(FIELD_TYPES_CASES))
def test_a_changed_field_types_is_verified_as_the_constructor_reads_it(cases: dict[str, Any], case: str) -> None:
    made, called_classes = FIELD_TYPES_CASES[case]
    assert cases[case] == expected(made, called_classes, extra=0 if case == "list-field-released" else None)


@pytest.mark.parametrize(
    "case",
    [
        *SAMPLE_CASES,
        *(
            pytest.param(case, marks=pytest.mark.skipif(not FILLS_OMITTED_FIELDS, reason="a list sample from 3.13 on"))
            for case in LIST_SAMPLE_CASES
        ),
    ],
)
def test_a_sample_that_differs_from_its_call_at_load_leaves_its_class_to_its_call(
    cases: dict[str, Any], case: str
) -> None:
    differing = {**SAMPLE_CASES, **LIST_SAMPLE_CASES}[case]
    assert cases[case] == expected("tree", [differing], [name for name in EVERY_CLASS if name != differing])
