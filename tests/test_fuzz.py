"""Random mixes of positional and keyword arguments bind exactly as the binding rules say.

A small model of the rules predicts, for every drawn call, the binding error, the error raised
by comparing a keyword name, or the five bound values. A predicted binding must behave exactly
like the plain positional call with those values. More examples on demand:
QUORIN_FUZZ_EXAMPLES=20000 pytest tests/test_fuzz.py
"""

from __future__ import annotations

import ast
import ctypes
import os
import sys
from dataclasses import dataclass
from typing import Any

from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from conftest import RecordingCollector, sample_validator

EXAMPLES = int(os.environ.get("QUORIN_FUZZ_EXAMPLES", "400"))

PARAMETERS = ("prop_name", "validator_name", "ast_dependency_generator", "validator", "options")
INTERNED = tuple(sys.intern(name) for name in PARAMETERS)
REQUIRED = 4

_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


class NameComparisonError(Exception):
    pass


class AliasName(str):
    """Equal in text to a plain name, yet a separate dict key: lets a call repeat a name."""

    def __hash__(self) -> int:
        return str.__hash__(self) ^ 0x5BD1E995


class RaisingName(str):
    def __eq__(self, other: object) -> bool:
        raise NameComparisonError(str.__str__(self))

    def __hash__(self) -> int:
        return str.__hash__(self) ^ 0x27D4EB2D


class RaisingKey:
    """A keyword name that is not text and cannot be compared."""

    def __eq__(self, other: object) -> bool:
        raise NameComparisonError("key")

    def __hash__(self) -> int:
        return 0x1234


class Nameless:
    pass


def copy_of(text: str) -> str:
    return "".join(list(text))


def other_validator(value: Any) -> Any:
    return value


NAMES = [
    *INTERNED,
    *(copy_of(name) for name in PARAMETERS),
    *(AliasName(name) for name in PARAMETERS),
    RaisingName("prop_name"),
    RaisingName("options"),
    RaisingName("zzz"),
    "bogus",
    "",
    "prop",
    AliasName("bogus"),
    7,
    None,
    b"validator",
    ("options",),
    RaisingKey(),
]

OBJECTS = [
    "alpha",
    "",
    AliasName("beta"),
    None,
    0,
    1,
    True,
    2.5,
    b"x",
    [],
    [1, "x", None],
    (3,),
    {"k": 1},
    sample_validator,
    Nameless(),
    object(),
]

SUITABLE = [
    st.sampled_from(["alpha", "beta", ""]),
    st.sampled_from(["validate_alpha", "v"]),
    st.builds(RecordingCollector),
    st.sampled_from([sample_validator, other_validator]),
    st.sampled_from([None, [1, "x"], (), (3,), "ab"]),
]

objects = st.one_of(st.sampled_from(OBJECTS), st.builds(RecordingCollector))
names = st.sampled_from(NAMES)


@st.composite
def random_calls(draw: Any) -> tuple[tuple[Any, ...], list[tuple[Any, Any]]]:
    return tuple(draw(st.lists(objects, max_size=7))), draw(st.lists(st.tuples(names, objects), max_size=7))


@st.composite
def nearly_valid_calls(draw: Any) -> tuple[tuple[Any, ...], list[tuple[Any, Any]]]:
    """A binding call (some positional, the rest by some spelling of their names), perturbed."""
    values = [
        draw(st.one_of(SUITABLE[i], objects) if draw(st.booleans()) else SUITABLE[i]) for i in range(len(PARAMETERS))
    ]
    positional = draw(st.integers(0, len(PARAMETERS)))
    keywords = []
    for i in range(positional, len(PARAMETERS)):
        if i < REQUIRED or draw(st.booleans()):
            spelling = draw(st.sampled_from([INTERNED[i], copy_of(PARAMETERS[i]), AliasName(PARAMETERS[i])]))
            keywords.append((spelling, values[i]))
    keywords += draw(st.lists(st.tuples(names, objects), max_size=2))
    return tuple(values[:positional]), draw(st.permutations(keywords))


@dataclass
class Refused:
    message: str


@dataclass
class Bound:
    values: list[Any]


MISSING = object()
REFUSALS = (
    "at least",
    "at most",
    "keywords must be strings",
    "multiple values",
    "unexpected keyword",
    "incorrect type",
)


def count_message(bound: str, expected: int, given: int) -> Refused:
    return Refused(f"build_validator_node() takes {bound} {expected} positional arguments ({given} given)")


def lookup(items: list[tuple[Any, Any]], position: int) -> Any:
    """The very name first, then any name equal to it; the comparison may raise."""
    for name, value in items:
        if name is INTERNED[position]:
            return value
    for name, value in items:
        if name == PARAMETERS[position]:
            return value
    return MISSING


def same_text(name: str, position: int) -> bool:
    return str.__eq__(name, PARAMETERS[position]) is True


def expected_binding(args: tuple[Any, ...], kwargs: dict[Any, Any]) -> Refused | Bound:
    """The binding rules, step by step; a name comparison that raises raises here too."""
    n, items = len(args), list(kwargs.items())
    if n > len(PARAMETERS):
        return count_message("at most", 5, n)
    if not items and n < REQUIRED:
        return count_message("at least", 4, n)
    bound = [*args, *[None] * (len(PARAMETERS) - n)]
    unconsumed = len(items)
    for position in range(n, REQUIRED):
        value = lookup(items, position)
        if value is MISSING:
            return count_message("at least", 4, position)
        bound[position] = value
        unconsumed -= 1
    if n < len(PARAMETERS) and unconsumed > 0:
        value = lookup(items, len(PARAMETERS) - 1)
        if value is not MISSING:
            bound[-1] = value
            unconsumed -= 1
    if unconsumed > 0:
        free = range(n, len(PARAMETERS))
        for name, value in items:
            position = next((i for i in free if name is INTERNED[i]), None)
            if position is None:
                if not isinstance(name, str):
                    return Refused("build_validator_node() keywords must be strings")
                position = next((i for i in free if same_text(name, i)), None)
            if position is None:
                text = str.__str__(name)
                if any(name is INTERNED[i] or same_text(name, i) for i in range(n)):
                    return Refused(f"build_validator_node() got multiple values for keyword argument '{text}'")
                return Refused(f"build_validator_node() got an unexpected keyword argument '{text}'")
            bound[position] = value
    for position in (0, 1):
        if type(bound[position]) is not str:
            return Refused(
                f"Argument '{PARAMETERS[position]}' has incorrect type "
                f"(expected str, got {type(bound[position]).__name__})"
            )
    return Bound(bound)


def collectors_in(*groups: Any) -> list[RecordingCollector]:
    found = {id(obj): obj for group in groups for obj in group if isinstance(obj, RecordingCollector)}
    return list(found.values())


def run(call: Any) -> tuple[str, Any]:
    try:
        return "returned", call()
    except Exception as exc:  # every outcome is compared with the model's
        return "raised", exc


def summary(outcome: tuple[str, Any]) -> tuple[Any, ...]:
    kind, value = outcome
    if kind == "returned":
        return (kind, type(value), ast.dump(value) if isinstance(value, ast.AST) else value)
    return (kind, type(value), str(value))


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(call=st.one_of(random_calls(), nearly_valid_calls()), through_c_api=st.booleans())
def test_random_calls_bind_as_the_rules_say(
    bvn: Any, call: tuple[tuple[Any, ...], list[tuple[Any, Any]]], through_c_api: bool
) -> None:
    function = bvn.build_validator_node
    args, keyword_items = call
    kwargs = dict(keyword_items)
    collectors = collectors_in(args, kwargs.values())

    if through_c_api:
        outcome = run(lambda: _object_call(function, args, kwargs))
    else:
        outcome = run(lambda: function(*args, **kwargs))
    registered = [list(collector.registered) for collector in collectors]

    try:
        expected = expected_binding(args, kwargs)
    except NameComparisonError as exc:
        event("a name comparison raised")
        assert outcome[0] == "raised" and type(outcome[1]) is NameComparisonError
        assert outcome[1].args == exc.args
        assert registered == [[] for _ in collectors]
        return

    if isinstance(expected, Refused):
        event("refused: " + next(kind for kind in REFUSALS if kind in expected.message))
        assert summary(outcome) == ("raised", TypeError, expected.message)
        assert registered == [[] for _ in collectors]
        return

    # Bound: exactly what the positional call with the bound values does.
    for collector in collectors:
        collector.registered.clear()
    reference = run(lambda: function(*expected.values))
    assert summary(outcome) == summary(reference)
    assert registered == [collector.registered for collector in collectors]
    if outcome[0] == "returned":
        event("bound and built")
        tree = outcome[1]
        assert isinstance(tree, ast.FunctionDef)
        assert tree.name is expected.values[1]
        assert tree.decorator_list[0].args[0].value is expected.values[0]
    else:
        event(f"bound, then the body raised {type(outcome[1]).__name__}")
