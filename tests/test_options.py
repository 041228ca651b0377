"""The `options` keyword of the delegated call: what goes in, in what order, and what fails."""

from __future__ import annotations

import ast
import builtins
import json
import sys
import textwrap
from collections.abc import Callable
from datetime import date, datetime
from typing import Any

import pytest
from pydantic import BaseModel, field_validator

from conftest import RecordingCollector, run_child, sample_validator

P, V = "amount", "check_amount"
OMITTED = object()
REGISTERED = [date, datetime, Any, field_validator, sample_validator]


class AstProxy:
    """Stands in for `ast`: reports each attribute fetch, then delegates to the real module."""

    def __init__(self, on_fetch: Callable[[str], None]) -> None:
        self._on_fetch = on_fetch

    def __getattr__(self, name: str) -> Any:
        self._on_fetch(name)
        return getattr(ast, name)


class Steps:
    """An iterator that yields the items, then raises `end` on every later step."""

    def __init__(self, items: list[Any], end: BaseException) -> None:
        self.items = list(items)
        self.end = end

    def __iter__(self) -> Steps:
        return self

    def __next__(self) -> Any:
        if self.items:
            return self.items.pop(0)
        raise self.end


class Recorded:
    """Truthy options that log the truth test, the start of the walk, each draw and the end."""

    def __init__(self, items: list[Any], events: list[Any]) -> None:
        self.items = items
        self.events = events

    def __bool__(self) -> bool:
        self.events.append(("truth",))
        return True

    def __iter__(self) -> Any:
        self.events.append(("iter",))
        return self._walk()

    def _walk(self) -> Any:
        for item in self.items:
            self.events.append(("draw", item))
            yield item
        self.events.append(("end",))


class Halt(StopIteration):
    pass


class Boom(Exception):
    pass


class Falsy:
    def __bool__(self) -> bool:
        return False


class BadTruth:
    def __bool__(self) -> bool:
        raise Boom("truth test")


def delegated_call(tree: ast.FunctionDef) -> ast.Call:
    return tree.body[0].value


def call(bvn: Any, collector: Any, options: Any) -> ast.FunctionDef:
    extra = () if options is OMITTED else (options,)
    return bvn.build_validator_node(P, V, collector, sample_validator, *extra)


def growing(namespace: dict) -> tuple[list, list]:
    # Appends while the walk is under way, up to three elements.
    items = [0]

    def on_fetch(name: str) -> None:
        if name == "Constant" and len(items) < 3:
            items.append(len(items))

    namespace["ast"] = AstProxy(on_fetch)
    return items, items


def shrinking(namespace: dict) -> tuple[list, list]:
    # Drops the last element once the first has been drawn.
    items = ["a", "b", "c"]
    dropped: list[Any] = []

    def on_fetch(name: str) -> None:
        if name == "Constant" and not dropped:
            dropped.append(items.pop())

    namespace["ast"] = AstProxy(on_fetch)
    return items, items


def same(items: list[Any]) -> Callable[[dict], tuple[Any, list]]:
    return lambda namespace: (items, items)


def halted(namespace: dict) -> tuple[Steps, list]:
    items = ["first", "second"]
    return Steps(items, Halt()), list(items)


def two_values(namespace: dict) -> tuple[Any, list]:
    items = [10**20, "x"]
    return (item for item in items), items


def no_keyword(options: Any) -> Callable[[dict], tuple[Any, None]]:
    return lambda namespace: (options, None)


MUTABLE = [[1], {"k": 2}, object()]
MIXED = [1, "a", None]
MAPPING = {"first": 1, "second": 2}

# Each row makes (options, the elements expected in the keyword or None for no keyword).
SUCCESSES = [
    pytest.param(no_keyword(OMITTED), id="omitted"),
    pytest.param(no_keyword(None), id="none"),
    pytest.param(no_keyword(False), id="false"),
    pytest.param(no_keyword(0), id="zero"),
    pytest.param(no_keyword([]), id="empty-list"),
    pytest.param(no_keyword(()), id="empty-tuple"),
    pytest.param(no_keyword(Falsy()), id="falsy-object"),
    pytest.param(same(MIXED), id="list"),
    pytest.param(lambda namespace: (tuple(MIXED), MIXED), id="tuple"),
    # The characters as the string's own iteration yields them: identity of one-character
    # strings is the interpreter's choice.
    pytest.param(lambda namespace: ("ab", list("ab")), id="string-by-character"),
    pytest.param(lambda namespace: (MAPPING, list(MAPPING)), id="dict-keys"),
    pytest.param(same(MUTABLE), id="mutable-elements-by-identity"),
    pytest.param(lambda namespace: ((x for x in ()), []), id="empty-generator"),
    pytest.param(two_values, id="generator"),
    pytest.param(halted, id="stopiteration-subclass-ends-walk"),
    pytest.param(growing, id="list-grows-during-walk"),
    pytest.param(shrinking, id="list-shrinks-during-walk"),
]


@pytest.mark.parametrize("make", SUCCESSES)
def test_options_kinds(bvn, collector, namespace, make):
    options, expected = make(namespace)
    keywords = delegated_call(call(bvn, collector, options)).keywords
    assert collector.registered == REGISTERED
    if expected is None:
        assert keywords == []
        return
    (keyword,) = keywords
    assert keyword.arg == "options"
    elts = keyword.value.elts
    assert all(type(node) is ast.Constant for node in elts)
    assert len(elts) == len(expected)
    assert all(node.value is item for node, item in zip(elts, expected, strict=True))
    if hasattr(options, "__next__"):
        # An iterator is consumed by the walk.
        assert next(options, OMITTED) is OMITTED


def raising_after_one(namespace: dict) -> tuple[Steps, Boom]:
    error = Boom("second step")
    return Steps(["only"], error), error


def bad_truth(namespace: dict) -> tuple[BadTruth, type]:
    return BadTruth(), Boom


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(raising_after_one, id="iterator-raises"),
        pytest.param(lambda namespace: (True, TypeError), id="true-not-iterable"),
        pytest.param(lambda namespace: (7, TypeError), id="number-not-iterable"),
        pytest.param(bad_truth, id="truth-test-raises"),
    ],
)
def test_failing_options_reach_caller_before_any_registration(bvn, collector, make):
    options, expected = make({})
    with pytest.raises(BaseException) as caught:
        call(bvn, collector, options)
    if isinstance(expected, BaseException):
        assert caught.value is expected
    else:
        assert type(caught.value) is expected
    assert collector.registered == []


def test_options_keyword_shape(bvn, collector):
    items = [1, "a", None]
    tree = call(bvn, collector, items)
    keywords = delegated_call(tree).keywords
    assert type(keywords) is list
    (keyword,) = keywords
    # Only the named fields are set: no source positions, no `kind`.
    assert type(keyword) is ast.keyword and set(vars(keyword)) == {"arg", "value"}
    assert type(keyword.arg) is str and keyword.arg == "options"
    listing = keyword.value
    assert type(listing) is ast.List and set(vars(listing)) == {"elts", "ctx"}
    assert type(listing.elts) is list and listing.elts is not items
    assert [type(node) for node in listing.elts] == [ast.Constant] * 3
    assert all(set(vars(node)) == {"value"} for node in listing.elts)
    assert [node.value for node in listing.elts] == items
    assert type(listing.ctx) is ast.Load and vars(listing.ctx) == {}
    assert all(node.ctx is not listing.ctx for node in ast.walk(tree) if isinstance(node, ast.Name))


class EventCollector:
    def __init__(self, events: list[Any]) -> None:
        self.events = events

    def add_python_type_dependency(self, obj: Any) -> None:
        self.events.append(("register", obj))


def test_fetches_draws_and_registrations_come_in_order(bvn, namespace):
    events: list[Any] = []
    namespace["ast"] = AstProxy(events.append)
    call(bvn, EventCollector(events), Recorded(["x", "y"], events))
    load_name = ["Name", "Load"]
    assert events == [
        ("truth",),
        "keyword",
        "List",
        ("iter",),
        ("draw", "x"),
        "Constant",
        ("draw", "y"),
        "Constant",
        ("end",),
        "Load",
        *[("register", obj) for obj in REGISTERED],
        "FunctionDef",
        "arguments",
        "arg",
        *load_name,
        "arg",
        *load_name,
        "Return",
        "Call",
        *load_name,
        *load_name,
        "Call",
        *load_name,
        "Constant",
        *load_name,
        *load_name,
    ]


@pytest.mark.parametrize(
    "missing, before",
    [
        ("keyword", []),
        ("List", ["keyword"]),
        ("Constant", ["keyword", "List", ("iter",), ("draw", "x")]),
        ("Load", ["keyword", "List", ("iter",), ("draw", "x"), "Constant", ("draw", "y"), "Constant", ("end",)]),
    ],
)
def test_missing_node_class_fails_at_its_step(bvn, namespace, collector, missing, before):
    events: list[Any] = []

    def on_fetch(name: str) -> None:
        events.append(name)
        if name == missing:
            raise AttributeError(f"no {name} here")

    namespace["ast"] = AstProxy(on_fetch)
    with pytest.raises(AttributeError) as caught:
        call(bvn, collector, Recorded(["x", "y"], events))
    assert caught.value.args == (f"no {missing} here",)
    assert events == [("truth",), *before, missing]
    assert collector.registered == []


@pytest.fixture
def builtins_ast():
    """Lets a test bind `ast` in builtins; removes it afterwards."""
    assert not hasattr(builtins, "ast")
    yield
    vars(builtins).pop("ast", None)


class OneShot:
    """Answers one attribute fetch only, installing a fresh successor for the next resolution."""

    def __init__(self, install: Callable[[Any], None], log: list[Any]) -> None:
        self._install = install
        self._log = log
        self._used = False

    def __getattr__(self, name: str) -> Any:
        if self._used:
            raise AssertionError(f"an earlier resolution of ast was reused for {name}")
        self._used = True
        self._install(OneShot(self._install, self._log))
        self._log.append(name)
        return getattr(ast, name)


@pytest.mark.parametrize("count", [0, 1, 3])
@pytest.mark.parametrize("where", ["namespace", "builtins"])
def test_ast_is_resolved_afresh_n_plus_three_times(bvn, namespace, builtins_ast, where, count):
    if where == "namespace":
        install = lambda obj: namespace.__setitem__("ast", obj)  # noqa: E731
    else:
        del namespace["ast"]
        install = lambda obj: setattr(builtins, "ast", obj)  # noqa: E731
    log: list[Any] = []
    install(OneShot(install, log))
    items = [f"item{i}" for i in range(count)]
    tree = call(bvn, EventCollector(log), Recorded(items, []))
    first_registration = log.index(("register", date))
    assert log[:first_registration] == ["keyword", "List", *["Constant"] * count, "Load"]
    assert [node.value for node in delegated_call(tree).keywords[0].value.elts] == items


@pytest.mark.parametrize("options", [OMITTED, None, 0, [], Falsy()], ids=repr)
def test_falsy_options_resolve_no_name(bvn, namespace, collector, options):
    del namespace["ast"]
    assert not hasattr(builtins, "ast")
    with pytest.raises(NameError) as caught:
        call(bvn, collector, options)
    assert str(caught.value) == "name 'ast' is not defined"
    # The failure came at tree assembly: registrations had already been made.
    assert collector.registered == REGISTERED


def test_truthy_options_need_ast_before_the_walk(bvn, namespace, collector):
    del namespace["ast"]
    assert not hasattr(builtins, "ast")
    events: list[Any] = []
    with pytest.raises(NameError) as caught:
        call(bvn, collector, Recorded(["x"], events))
    assert str(caught.value) == "name 'ast' is not defined"
    assert events == [("truth",)]
    assert collector.registered == []


def shift(value: int, options: list[int] = ()) -> int:
    return value + sum(options)


@pytest.mark.parametrize(
    "options, returned, result",
    [([1, 2], "return shift(value, options=[1, 2])", 8), (None, "return shift(value)", 5)],
)
def test_generated_method_passes_options_on(bvn, options, returned, result):
    tree = bvn.build_validator_node("amount", "check_amount", RecordingCollector(), shift, options)
    source = ast.unparse(ast.fix_missing_locations(tree))
    assert source.splitlines()[-1].strip() == returned
    scope = {"BaseModel": BaseModel, "field_validator": field_validator, "Any": Any, "shift": shift}
    exec("class Payment(BaseModel):\n    amount: int\n" + textwrap.indent(source, "    "), scope)
    assert scope["Payment"](amount=5).amount == result


def test_the_element_list_is_never_seen_half_made() -> None:
    """Before each option the cyclic collector's objects are walked: every list it can see is
    whole, and the element list that comes back is tracked like any other."""
    child = run_child("options_lists_seen_by_the_collector")
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {"walks": 6, "tracked": True, "values": [0, 1, 2, 3, 4]}


def test_a_signal_handler_stops_the_walk_of_an_endless_iterator() -> None:
    """Iterators written in C run no bytecode, yet a handler that raises (as Ctrl-C does) stops the
    walk at once, as it would stop calls of the classes in Python. Where the walk does not let
    handlers run, it ends in MemoryError at a limit of the child's address space; a watchdog
    ends a child that hangs. Neither is a verdict on speed."""
    child = run_child("options_endless_iterators")
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {"outcomes": ["interrupted"] * 3}


def test_a_pending_signal_stops_the_walk_of_an_iterator_at_the_next_multiple_of_1024_options() -> None:
    """The signal becomes pending at a chosen option with no bytecode run from then on
    (options_signal_position.py), so the handler runs at the walk's own check alone: after the
    1,024th option, the 2,048th, and so on, counted from the first."""
    child = run_child("options_signal_position", "2", "1024", "1025", "3000")
    assert child.returncode == 0, child.stderr
    walks = json.loads(child.stdout)["walks"]
    assert walks == {
        "2": ["interrupted", 1024],
        "1024": ["interrupted", 1024],
        "1025": ["interrupted", 2048],
        "3000": ["interrupted", 3072],
    }


def test_a_signal_handler_stops_the_walk_of_a_long_exact_list_as_it_stops_an_iterator() -> None:
    """The handler's exception reaches the caller from inside the walk, before any registration,
    with the collector written in C (no bytecode of its own would let the handler run). Without
    the signal check in the exact list's walk, the handler runs only once the call returns, all
    five registrations made."""
    child = run_child("options_interrupted_walks", "3000000")
    assert child.returncode == 0, child.stderr
    walk = {"outcome": "interrupted", "registrations": 0, "inside": [True]}
    assert json.loads(child.stdout) == {"list": walk, "iterator": walk}


def appended_list(items: list[Any]) -> list[Any]:
    """The element list as the classes' calls make it: empty, then one append per element."""
    made: list[Any] = []
    for item in items:
        made.append(item)
    return made


@pytest.mark.parametrize("length", [1, 5, 9, 17, 100])
@pytest.mark.parametrize("kind", [list, tuple, iter])
def test_the_element_list_of_an_exact_list_is_made_at_its_length(bvn, collector, length, kind):
    """Its allocated size is what a caller sees of it (sys.getsizeof): an exact list's walk makes
    it at the list's length, which appending would make larger (96 bytes against 120 for five
    options, and 63 instructions an option more on 3.10); any other walk appends."""
    options = list(range(length))
    tree = bvn.build_validator_node("p", "v", collector, sample_validator, kind(options))
    elts = tree.body[0].value.keywords[0].value.elts
    assert [constant.value for constant in elts] == options
    expected = [None] * length if kind is list else appended_list(options)
    assert sys.getsizeof(elts) == sys.getsizeof(expected)
    assert sys.getsizeof(appended_list(options)) != sys.getsizeof([None] * length)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="up to 3.11 a collection runs inside an allocation")
def test_collections_in_the_walk_of_options_see_only_whole_nodes() -> None:
    """From 3.12 on an allocation only schedules a collection; inside the walk it runs in the
    signal check between two options (PyErr_CheckSignals runs a scheduled collection), where
    every node that the collector can see is whole, and the tree is the classes' own. Up to 3.11
    no collection comes inside a node made directly (test_fast_nodes.py,
    test_a_class_changed_by_the_collector_inside_a_node)."""
    child = run_child("options_collections_in_the_walk")
    assert child.returncode == 0, child.stderr
    walks = json.loads(child.stdout)
    for walk in walks.values():
        assert walk["inside_the_walk"] > 0 and walk["half_made"] == 0 and walk["same"], walks
