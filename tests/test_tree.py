"""The validator method tree: its shape, where its names come from, the order of
everything the call observably does, and how each failure ends the call."""

from __future__ import annotations

import ast
import builtins
import functools
import gc
import sys
import types
import typing
import weakref
from typing import Any

import pytest
from pydantic import BaseModel, ValidationError, field_validator

from conftest import RecordingCollector, sample_validator

REGISTERED_NAMES = ("date", "datetime", "Any", "field_validator")
NODE_CLASSES = ("FunctionDef", "arguments", "arg", "Name", "Load", "Return", "Call", "Constant")


def check(value: Any) -> Any:
    if value < 0:
        raise ValueError("must not be negative")
    return value * 2


def build(bvn: Any, collector: Any, validator: Any = check, prop: str = "x", name: str = "validate_x") -> Any:
    return bvn.build_validator_node(prop, name, collector, validator)


# --- recording stand-ins -----------------------------------------------------------------


class Named:
    """An object whose every `__name__` read is recorded."""

    def __init__(self, label: str, events: list) -> None:
        self.label, self.events = label, events

    @property
    def __name__(self) -> str:  # type: ignore[override]
        self.events.append(("__name__", self.label))
        return self.label


class NodeClassSpy:
    """Wraps a real node class; records each call with the order of its keywords."""

    def __init__(self, name: str, events: list, error: BaseException | None) -> None:
        self.name, self.events, self.error = name, events, error

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        if args:
            self.events.append(("positional call", self.name, args))
        self.events.append(("call", self.name, tuple(kwargs)))
        if self.error is not None:
            raise self.error
        return getattr(ast, self.name)(*args, **kwargs)


class RecordingAst:
    """Stands in for the `ast` module: records every attribute read, hands out spied classes."""

    def __init__(self, events: list, missing: dict | None = None, raising: dict | None = None) -> None:
        self._events, self._missing, self._raising = events, missing or {}, raising or {}

    def __getattr__(self, name: str) -> Any:
        self._events.append(("fetch", name))
        if name in self._missing:
            raise self._missing[name]
        return NodeClassSpy(name, self._events, self._raising.get(name))


class SpyCollector:
    """Records each read of its method and each call of it, arguments included."""

    def __init__(self, events: list) -> None:
        self.events = events

    @property
    def add_python_type_dependency(self) -> Any:
        self.events.append(("get",))
        return self._register

    def _register(self, *args: Any, **kwargs: Any) -> None:
        self.events.append(("register", args, kwargs))


def _load_name(*identifier_read: tuple) -> list:
    return [
        ("fetch", "Name"),
        *identifier_read,
        ("fetch", "Load"),
        ("call", "Load", ()),
        ("call", "Name", ("id", "ctx")),
    ]


# What the assembly does after the five registrations, with `__name__` reads of the
# stand-ins labelled "Any", "validator" and "field_validator".
ASSEMBLY = [
    ("fetch", "FunctionDef"),
    ("fetch", "arguments"),
    ("fetch", "arg"),
    *_load_name(),  # type.__name__ is read from the builtin itself
    ("call", "arg", ("arg", "annotation")),
    ("fetch", "arg"),
    *_load_name(("__name__", "Any")),
    ("call", "arg", ("arg", "annotation")),
    ("call", "arguments", ("posonlyargs", "args", "kwonlyargs", "kw_defaults", "defaults")),
    ("fetch", "Return"),
    ("fetch", "Call"),
    *_load_name(("__name__", "validator")),
    *_load_name(),  # "value"
    ("call", "Call", ("func", "args", "keywords")),
    ("call", "Return", ("value",)),
    ("fetch", "Call"),
    *_load_name(("__name__", "field_validator")),
    ("fetch", "Constant"),
    ("call", "Constant", ("value",)),
    ("call", "Call", ("func", "args", "keywords")),
    *_load_name(),  # classmethod.__name__ from the object held since load
    *_load_name(("__name__", "Any")),
    ("call", "FunctionDef", ("name", "args", "body", "decorator_list", "returns")),
]


def _ast_events_until(index: int) -> list:
    return [event for event in ASSEMBLY[:index] if event[0] != "__name__"]


# --- the tree ----------------------------------------------------------------------------


def _shape(obj: Any) -> Any:
    """Node class plus the fields actually set on the node (unset optional fields are absent)."""
    if isinstance(obj, ast.AST):
        return (type(obj), {field: _shape(value) for field, value in vars(obj).items()})
    if type(obj) is list:
        return [_shape(item) for item in obj]
    return obj


def _name(identifier: str) -> tuple:
    return (ast.Name, {"id": identifier, "ctx": (ast.Load, {})})


def _lists(tree: ast.AST) -> list:
    return [value for node in ast.walk(tree) for value in vars(node).values() if type(value) is list]


# From 3.13 on the FunctionDef constructor gives an omitted `type_params` a new empty list.
FUNCTION_DEF_DEFAULTS = {"type_params": []} if sys.version_info >= (3, 13) else {}


def test_tree_fields_and_identities(bvn: Any, collector: RecordingCollector) -> None:
    prop, method = "".join(["amo", "unt"]), "".join(["validate_", "amount"])
    tree = build(bvn, collector, prop=prop, name=method)

    assert _shape(tree) == (
        ast.FunctionDef,
        {
            "name": "validate_amount",
            "args": (
                ast.arguments,
                {
                    "posonlyargs": [],
                    "args": [
                        (ast.arg, {"arg": "cls", "annotation": _name("type")}),
                        (ast.arg, {"arg": "value", "annotation": _name("Any")}),
                    ],
                    "kwonlyargs": [],
                    "kw_defaults": [],
                    "defaults": [],
                },
            ),
            "body": [
                (ast.Return, {"value": (ast.Call, {"func": _name("check"), "args": [_name("value")], "keywords": []})})
            ],
            "decorator_list": [
                (
                    ast.Call,
                    {"func": _name("field_validator"), "args": [(ast.Constant, {"value": "amount"})], "keywords": []},
                ),
                _name("classmethod"),
            ],
            "returns": _name("Any"),
            **FUNCTION_DEF_DEFAULTS,
        },
    )
    constant = tree.decorator_list[0].args[0]
    assert tree.name is method and constant.value is prop
    # Unpassed optional fields read as the class default None on 3.10.
    assert (tree.args.vararg, tree.args.kwarg, tree.type_comment, constant.kind) == (None, None, None, None)

    nodes = list(ast.walk(tree))
    assert len(nodes) == 22 and len({id(node) for node in nodes}) == 22  # no node (ctx included) shared
    lists = _lists(tree)
    expected_lists = 11 + len(FUNCTION_DEF_DEFAULTS)
    assert len(lists) == expected_lists and len({id(item) for item in lists}) == expected_lists
    for node in nodes:
        assert not {"lineno", "col_offset", "end_lineno", "end_col_offset"} & set(vars(node))
        assert not hasattr(node, "lineno") and not hasattr(node, "col_offset")


def test_each_call_builds_a_new_tree_that_only_the_caller_holds(bvn: Any, collector: RecordingCollector) -> None:
    first, second = build(bvn, collector), build(bvn, collector)
    assert ast.dump(first) == ast.dump(second)
    parts = [[*ast.walk(tree), *_lists(tree)] for tree in (first, second)]
    assert not {id(part) for part in parts[0]} & {id(part) for part in parts[1]}

    refs = [weakref.ref(node) for node in ast.walk(first)]
    del first, parts
    gc.collect()
    assert [ref() for ref in refs] == [None] * len(refs)


def test_unparsed_source_and_a_working_pydantic_model(bvn: Any, collector: RecordingCollector) -> None:
    method = build(bvn, collector)
    assert ast.unparse(ast.fix_missing_locations(method)) == (
        "@field_validator('x')\n@classmethod\ndef validate_x(cls: type, value: Any) -> Any:\n    return check(value)"
    )

    model = ast.ClassDef(
        name="Model",
        bases=[ast.Name(id="BaseModel", ctx=ast.Load())],
        keywords=[],
        body=[
            ast.AnnAssign(
                target=ast.Name(id="x", ctx=ast.Store()), annotation=ast.Name(id="int", ctx=ast.Load()), simple=1
            ),
            method,
        ],
        decorator_list=[],
    )
    code = compile(ast.fix_missing_locations(ast.Module(body=[model], type_ignores=[])), "<generated>", "exec")
    # A module name of its own: without one the class would claim to live in builtins.
    scope = {
        "__name__": "generated_models",
        "BaseModel": BaseModel,
        "field_validator": field_validator,
        "Any": Any,
        "check": check,
    }
    exec(code, scope)
    Model = scope["Model"]
    assert Model(x=3).x == 6
    with pytest.raises(ValidationError, match="must not be negative"):
        Model(x=-1)


# --- where the identifiers come from ---------------------------------------------------


class _StrSubclass(str):
    pass


_ODD_NAME = _StrSubclass("odd name")
_IDENTIFIERS = {
    "decorator": "field_validator",
    "classmethod": "classmethod",
    "cls": "type",
    "value": "Any",
    "returns": "Any",
    "delegate": "check",
}


def _identifiers(tree: ast.FunctionDef) -> dict:
    return {
        "decorator": tree.decorator_list[0].func.id,
        "classmethod": tree.decorator_list[1].id,
        "cls": tree.args.args[0].annotation.id,
        "value": tree.args.args[1].annotation.id,
        "returns": tree.returns.id,
        "delegate": tree.body[0].value.func.id,
    }


@pytest.mark.parametrize(
    "validator, namespace_bindings, builtins_bindings, changed",
    [
        pytest.param(lambda value: value, {}, {}, {"delegate": "<lambda>"}, id="lambda"),
        pytest.param(
            types.SimpleNamespace(__name__=_ODD_NAME), {}, {}, {"delegate": _ODD_NAME}, id="str-subclass-name"
        ),
        pytest.param(types.SimpleNamespace(__name__=42), {}, {}, {"delegate": 42}, id="non-str-name"),
        pytest.param(
            check,
            {"Any": types.SimpleNamespace(__name__="Anything")},
            {},
            {"value": "Anything", "returns": "Anything"},
            id="Any",
        ),
        pytest.param(
            check,
            {"field_validator": types.SimpleNamespace(__name__="fv")},
            {},
            {"decorator": "fv"},
            id="field_validator",
        ),
        pytest.param(
            check,
            {"type": types.SimpleNamespace(__name__="T"), "classmethod": types.SimpleNamespace(__name__="C")},
            {},
            {},
            id="type-classmethod-in-namespace",
        ),
        pytest.param(
            check,
            {},
            {"type": types.SimpleNamespace(__name__="T"), "classmethod": types.SimpleNamespace(__name__="C")},
            {},
            id="type-classmethod-in-builtins",
        ),
    ],
)
def test_identifiers_are_live_names(
    bvn: Any, namespace: dict, validator: Any, namespace_bindings: dict, builtins_bindings: dict, changed: dict
) -> None:
    namespace.update(namespace_bindings)
    saved = {name: getattr(builtins, name) for name in builtins_bindings}
    # Only the call itself may run with builtins rebound: test machinery relies on them.
    try:
        for name, value in builtins_bindings.items():
            setattr(builtins, name, value)
        tree = bvn.build_validator_node("x", "validate_x", RecordingCollector(), validator)
    finally:
        for name, value in saved.items():
            setattr(builtins, name, value)
    found = _identifiers(tree)
    assert found == {**_IDENTIFIERS, **changed}
    # Each identifier is the very `__name__` object that was read.
    for role, identifier in changed.items():
        assert found[role] is (validator.__name__ if role == "delegate" else identifier)


# --- order of lookups, reads, registrations and node-class calls ----------------------


def test_event_sequence(bvn: Any, namespace: dict) -> None:
    events: list = []
    stand_ins = {name: Named(name, events) for name in REGISTERED_NAMES}
    namespace.update(stand_ins, ast=RecordingAst(events))
    validator = Named("validator", events)

    tree = bvn.build_validator_node("x", "validate_x", SpyCollector(events), validator)

    registrations = []
    for obj in (*stand_ins.values(), validator):
        registrations += [("get",), ("register", (obj,), {})]
    assert events == registrations + ASSEMBLY
    assert isinstance(tree, ast.FunctionDef)


def test_every_use_looks_the_name_up_again(bvn: Any, namespace: dict) -> None:
    """Each use sees a rebinding made just before it, here made by the objects being used."""
    fetched_from: list[int] = []

    class RelayAst:
        def __init__(self, generation: int) -> None:
            self.generation = generation

        def __getattr__(self, name: str) -> Any:
            fetched_from.append(self.generation)
            namespace["ast"] = RelayAst(self.generation + 1)
            return getattr(ast, name)

    class Relay:
        def __init__(self, base: str, generation: int) -> None:
            self.base, self.generation = base, generation

        @property
        def __name__(self) -> str:  # type: ignore[override]
            namespace[self.base] = Relay(self.base, self.generation + 1)
            return f"{self.base}{self.generation}"

    class RebindingCollector:
        def __init__(self) -> None:
            self.reads, self.registered = 0, []

        @property
        def add_python_type_dependency(self) -> Any:
            self.reads += 1
            for name in REGISTERED_NAMES:
                namespace[name] = Relay(name, self.reads)
            return self.registered.append

    namespace["ast"] = RelayAst(0)
    collector = RebindingCollector()
    tree = build(bvn, collector, sample_validator)

    assert fetched_from == list(range(22))
    assert [(obj.base, obj.generation) for obj in collector.registered[:4]] == [
        ("date", 1),
        ("datetime", 2),
        ("Any", 3),
        ("field_validator", 4),
    ]
    assert collector.registered[4] is sample_validator
    assert (tree.args.args[1].annotation.id, tree.decorator_list[0].func.id, tree.returns.id) == (
        "Any5",
        "field_validator5",
        "Any6",
    )


# --- failures --------------------------------------------------------------------------


class _ReadFails:
    error = LookupError("collector closed")

    @property
    def add_python_type_dependency(self) -> Any:
        raise self.error


@pytest.mark.parametrize("collector", [object(), _ReadFails()], ids=["no-method", "read-raises"])
@pytest.mark.parametrize("date_bound", [True, False], ids=["date-bound", "date-deleted"])
def test_unreadable_collector_method(bvn: Any, namespace: dict, collector: Any, date_bound: bool) -> None:
    events: list = []
    namespace["ast"] = RecordingAst(events)
    if not date_bound:
        del namespace["date"]
    with pytest.raises(Exception) as info:
        build(bvn, collector)
    if isinstance(collector, _ReadFails):
        assert info.value is collector.error
    else:
        assert type(info.value) is AttributeError and "add_python_type_dependency" in str(info.value)
    assert events == []


def test_registration_error_ends_the_call(bvn: Any, namespace: dict) -> None:
    error = ValueError("third registration refused")

    class FailsThird:
        def __init__(self) -> None:
            self.attempted: list = []

        def add_python_type_dependency(self, obj: Any) -> None:
            self.attempted.append(obj)
            if len(self.attempted) == 3:
                raise error

    events: list = []
    namespace["ast"] = RecordingAst(events)
    collector = FailsThird()
    with pytest.raises(ValueError) as info:
        build(bvn, collector)
    assert info.value is error and info.value.__context__ is None and info.value.__cause__ is None
    assert collector.attempted == [namespace["date"], namespace["datetime"], typing.Any]
    assert events == []


class _Untestable:
    def __bool__(self) -> bool:
        raise AssertionError("the registration result was looked at")

    __eq__ = __hash__ = None  # type: ignore[assignment]


@pytest.mark.parametrize("result", [0, "ignored", NotImplemented, ValueError("returned, not raised"), _Untestable()])
def test_registration_result_is_ignored(bvn: Any, result: Any) -> None:
    class Returning(RecordingCollector):
        def add_python_type_dependency(self, obj: Any) -> Any:
            super().add_python_type_dependency(obj)
            return result

    collector = Returning()
    tree = build(bvn, collector)
    assert ast.dump(tree) == ast.dump(build(bvn, RecordingCollector()))
    assert len(collector.registered) == 5


def test_a_finalizer_that_a_registration_releases_sees_only_whole_nodes(bvn: Any) -> None:
    """A registration's result is released at once: its finalizer runs inside the build, between
    nodes, where every node the collector can see has its fields, and the tree is unchanged."""
    half_made: list[int] = []

    class Finalized:
        def __del__(self) -> None:
            half_made.append(sum(type(o) is ast.Constant and "value" not in vars(o) for o in gc.get_objects()))

    class Returning(RecordingCollector):
        def add_python_type_dependency(self, obj: Any) -> Any:
            super().add_python_type_dependency(obj)
            return Finalized()

    tree = bvn.build_validator_node("x", "validate_x", Returning(), check, [1, 2])
    assert half_made == [0] * 5
    assert ast.dump(tree) == ast.dump(bvn.build_validator_node("x", "validate_x", RecordingCollector(), check, [1, 2]))


class Unbinding:
    """Deletes a name from a namespace when read for its `__name__`, as any code the build runs may."""

    def __init__(self, namespace: Any, name: str) -> None:
        self.target, self.name = namespace, name

    @property
    def __name__(self) -> str:  # type: ignore[override]
        if isinstance(self.target, dict):
            del self.target[self.name]
        else:
            delattr(self.target, self.name)
        return "validator"


@pytest.mark.parametrize("unbound", ["Any", "Call"])
def test_a_name_unbound_during_the_build_fails_where_it_is_next_used(bvn: Any, namespace: dict, unbound: str) -> None:
    """The validator's name is read for the body, after `Any` has been read for the registrations
    and the parameters, and after `ast.Call` has been fetched for the body: with `Any` gone the
    return annotation fails, with `ast.Call` gone the decorator's call does."""
    if unbound == "Call":
        namespace["ast"] = types.SimpleNamespace(**vars(ast))
        validator = Unbinding(namespace["ast"], "Call")
    else:
        validator = Unbinding(namespace, "Any")
    with pytest.raises(NameError if unbound == "Any" else AttributeError) as info:
        build(bvn, RecordingCollector(), validator)
    assert ("'Any'" if unbound == "Any" else "'Call'") in str(info.value)


@pytest.mark.parametrize("name", [*REGISTERED_NAMES, "ast"])
def test_unresolvable_name(bvn: Any, namespace: dict, name: str) -> None:
    assert not hasattr(builtins, name)
    registrations = [*(namespace[registered] for registered in REGISTERED_NAMES), sample_validator]
    made = 5 if name == "ast" else REGISTERED_NAMES.index(name)
    expected = [event for obj in registrations[:made] for event in (("get",), ("register", (obj,), {}))]
    if name != "ast":
        expected.append(("get",))  # the method is read before the name is looked up
    events: list = []
    del namespace[name]
    with pytest.raises(NameError) as info:
        build(bvn, SpyCollector(events), sample_validator)
    assert str(info.value) == f"name '{name}' is not defined"
    assert events == expected


class RaisingKey(str):
    """A namespace key that hashes as its text and raises when compared."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        raise BuiltinsLookupError(f"compared with {other}")


def test_a_namespace_lookup_that_raises_ends_the_call(bvn: Any, namespace: dict) -> None:
    """The namespace is looked up as a dict: a key equal in hash whose comparison raises ends the
    call with that error, after the registrations before it."""
    del namespace["Any"]
    namespace[RaisingKey("Any")] = None
    collector = RecordingCollector()
    with pytest.raises(BuiltinsLookupError, match="compared with Any"):
        build(bvn, collector)
    assert collector.registered == list(map(namespace.get, ("date", "datetime")))


class BuiltinsLookupError(LookupError):
    pass


@pytest.mark.parametrize(
    ("raised", "expected"),
    [(AttributeError, NameError), (BuiltinsLookupError, BuiltinsLookupError)],
    ids=["attribute-error-is-not-defined", "other-error-reaches-the-caller"],
)
def test_a_builtins_getattr_meets_a_name_missing_from_the_namespace(
    bvn: Any, namespace: dict, monkeypatch: pytest.MonkeyPatch, raised: type[Exception], expected: type[Exception]
) -> None:
    """The name is read from the builtins module as an attribute, so its module `__getattr__` runs:
    only an AttributeError from it means that the name is not defined."""
    asked: list[str] = []

    def module_getattr(name: str) -> Any:
        asked.append(name)
        raise raised(name)

    del namespace["Any"]
    monkeypatch.setattr(builtins, "__getattr__", module_getattr, raising=False)
    collector = RecordingCollector()
    with pytest.raises(expected) as info:
        build(bvn, collector)
    assert type(info.value) is expected
    assert str(info.value) == ("name 'Any' is not defined" if expected is NameError else "Any")
    assert asked == ["Any"] and collector.registered == list(map(namespace.get, ("date", "datetime")))


@pytest.mark.parametrize("name", [*REGISTERED_NAMES, "ast"])
def test_name_missing_from_namespace_comes_from_builtins(
    bvn: Any, namespace: dict, monkeypatch: pytest.MonkeyPatch, name: str
) -> None:
    events: list = []
    stand_in = RecordingAst(events) if name == "ast" else Named(name, events)
    monkeypatch.setattr(builtins, name, stand_in, raising=False)

    shadowed = RecordingCollector()
    build(bvn, shadowed)
    assert events == [] and all(obj is not stand_in for obj in shadowed.registered)

    del namespace[name]
    collector = RecordingCollector()
    tree = build(bvn, collector, Named("validator", []))
    if name == "ast":
        assert events == _ast_events_until(len(ASSEMBLY))
    else:
        assert collector.registered[REGISTERED_NAMES.index(name)] is stand_in
        assert events == [event for event in ASSEMBLY if event == ("__name__", name)]
    assert isinstance(tree, ast.FunctionDef)


@pytest.mark.parametrize("which", ["validator", "Any", "field_validator"])
def test_object_without_name(bvn: Any, namespace: dict, collector: RecordingCollector, which: str) -> None:
    nameless = functools.partial(sample_validator) if which == "validator" else object()
    validator = nameless if which == "validator" else sample_validator
    if which != "validator":
        namespace[which] = nameless
    expected_registered = [*(namespace[name] for name in REGISTERED_NAMES), validator]
    events: list = []
    namespace["ast"] = RecordingAst(events)

    with pytest.raises(AttributeError, match="__name__"):
        build(bvn, collector, validator)
    assert collector.registered == expected_registered
    assert events == _ast_events_until(ASSEMBLY.index(("__name__", which)))


@pytest.mark.parametrize("cls", NODE_CLASSES)
@pytest.mark.parametrize("mode", ["missing", "raising"])
def test_node_class_failure(bvn: Any, namespace: dict, collector: RecordingCollector, cls: str, mode: str) -> None:
    events: list = []
    if mode == "missing":
        error: BaseException = AttributeError(f"module 'ast' has no attribute '{cls}'")
        namespace["ast"] = RecordingAst(events, missing={cls: error})
        failing_event = ("fetch", cls)
    else:
        error = RuntimeError(f"{cls} refused")
        namespace["ast"] = RecordingAst(events, raising={cls: error})
        failing_event = next(event for event in ASSEMBLY if event[:2] == ("call", cls))

    with pytest.raises(type(error)) as info:
        build(bvn, collector)
    assert info.value is error
    assert events == _ast_events_until(ASSEMBLY.index(failing_event) + 1)
    assert len(collector.registered) == 5
