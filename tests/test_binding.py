"""How build_validator_node binds its arguments, refuses bad calls, and describes itself."""

from __future__ import annotations

import ast
import copy
import ctypes
import dis
import inspect
import io
import itertools
import math
import pickle
import pydoc
import sys
import types
from datetime import date, datetime
from pathlib import Path
from typing import Any

import pytest
from pydantic import field_validator

from conftest import MODULE_NAME, NAME, RecordingCollector, at_least, at_most, multiple, sample_validator, unexpected

PARAMS = ("prop_name", "validator_name", "ast_dependency_generator", "validator", "options")

# Stands for the test's collector inside the data tables below.
COL = object()


class Label(str):
    """A str subclass: refused as a value, accepted as a keyword name."""


class CompareError(Exception):
    pass


class Touchy(str):
    """A keyword name whose comparison raises."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        raise CompareError(str(self))


def wrong_type(param: str, got: str) -> str:
    return f"Argument '{param}' has incorrect type (expected str, got {got})"


NOT_STRINGS = f"{NAME}() keywords must be strings"

P, V, F = "amount", "check_amount", sample_validator
FOUR = (P, V, COL, F)
KW4 = {"prop_name": P, "validator_name": V, "ast_dependency_generator": COL, "validator": F}

# (positional, keywords, TypeError message or the exception class that ends the call)
BINDING_ERRORS = [
    pytest.param((), {}, at_least(0), id="nothing"),
    pytest.param((P, V), {}, at_least(2), id="two-positional"),
    pytest.param((P, V, COL), {}, at_least(3), id="three-positional"),
    pytest.param(FOUR + (None, None), {}, at_most(6), id="six-positional"),
    pytest.param(FOUR + (None, None, None), {}, at_most(7), id="seven-positional"),
    pytest.param(FOUR + (None, None), {"bogus": 1}, at_most(6), id="six-positional-with-keyword"),
    # Keywords are not looked at when the positional count is already too high.
    pytest.param(FOUR + (None, None), {Touchy("prop_name"): 1}, at_most(6), id="six-positional-touchy-keyword"),
    # The "given" count is the position of the first missing parameter.
    pytest.param(
        (), {"validator_name": V, "ast_dependency_generator": COL, "validator": F}, at_least(0), id="missing-prop-name"
    ),
    pytest.param((), {"options": [1]}, at_least(0), id="only-options"),
    pytest.param((P,), {"validator_name": V, "validator": F}, at_least(2), id="missing-collector"),
    pytest.param((P, V, COL), {"options": None}, at_least(3), id="missing-validator"),
    pytest.param((P, V, COL), {"bogus": 1}, at_least(3), id="missing-beats-stray-keyword"),
    pytest.param((), {"bogus": 1, "prop_name": P}, at_least(1), id="missing-beats-stray-keyword-first"),
    pytest.param((P,), dict(KW4), multiple("prop_name"), id="prop-name-twice"),
    pytest.param(FOUR + (None,), {"options": None}, multiple("options"), id="five-positional-options-keyword"),
    pytest.param(FOUR + (None,), {"bogus": 1}, unexpected("bogus"), id="five-positional-stray-keyword"),
    pytest.param(FOUR, {"bogus": 1}, unexpected("bogus"), id="four-positional-stray-keyword"),
    pytest.param(FOUR, {"bogus": 1, "prop_name": P}, unexpected("bogus"), id="stray-before-repeat"),
    pytest.param(FOUR, {"prop_name": P, "bogus": 1}, multiple("prop_name"), id="repeat-before-stray"),
    # A repeat is told by its text, whatever the object that carries it.
    pytest.param(FOUR, {"".join(["prop", "_name"]): P}, multiple("prop_name"), id="repeat-by-equal-text"),
    pytest.param(FOUR, {Label("validator"): F}, multiple("validator"), id="repeat-by-str-subclass"),
    pytest.param(FOUR, {Label("bogus"): 1}, unexpected("bogus"), id="stray-str-subclass-keyword"),
    pytest.param((P, 1, COL, F), {"bogus": 1}, unexpected("bogus"), id="stray-beats-type"),
    pytest.param((None, V, COL, F), {"prop_name": P}, multiple("prop_name"), id="repeat-beats-type"),
    pytest.param((None, V, COL, F), {}, wrong_type("prop_name", "NoneType"), id="prop-name-none"),
    pytest.param((Label(P), V, COL, F), {}, wrong_type("prop_name", "Label"), id="prop-name-str-subclass"),
    pytest.param((P, 3, COL, F), {}, wrong_type("validator_name", "int"), id="validator-name-int"),
    pytest.param((P, Label(V), COL, F), {}, wrong_type("validator_name", "Label"), id="validator-name-str-subclass"),
    pytest.param((), {**KW4, "validator_name": b"v"}, wrong_type("validator_name", "bytes"), id="keyword-bytes"),
    pytest.param((1, None, COL, F), {}, wrong_type("prop_name", "int"), id="both-wrong-reports-prop-name"),
    # Comparing a keyword name that is not an exact str may raise; that ends the call.
    pytest.param((P, V, COL), {Touchy("validator"): F}, CompareError, id="touchy-required-lookup"),
    pytest.param(FOUR, {Touchy("options"): [1]}, CompareError, id="touchy-options-lookup"),
    pytest.param(FOUR, {Touchy("bogus"): 1}, CompareError, id="touchy-stray-meets-options-lookup"),
]


def fill(args: tuple, kwargs: dict, collector: RecordingCollector) -> tuple[tuple, dict]:
    put = lambda v: collector if v is COL else v  # noqa: E731
    return tuple(map(put, args)), {k: put(v) for k, v in kwargs.items()}


def delegated_call(tree: ast.FunctionDef) -> ast.Call:
    return tree.body[0].value


def registrations(validator: Any) -> list[Any]:
    return [date, datetime, Any, field_validator, validator]


@pytest.mark.parametrize("args, kwargs, expected", BINDING_ERRORS)
def test_refused_call_raises_and_leaves_collector_untouched(bvn, collector, args, kwargs, expected):
    args, kwargs = fill(args, kwargs, collector)
    if isinstance(expected, str):
        with pytest.raises(TypeError) as caught:
            bvn.build_validator_node(*args, **kwargs)
        assert type(caught.value) is TypeError
        assert str(caught.value) == expected
    else:
        with pytest.raises(expected):
            bvn.build_validator_node(*args, **kwargs)
    assert collector.registered == []


def call_raw(func: Any, args: tuple, kwargs: dict) -> Any:
    """Calls through the C API, so keyword names need not be strings."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(func, args, kwargs)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        pytest.param(FOUR, {1: "x"}, NOT_STRINGS, id="four-positional"),
        pytest.param(FOUR + (None,), {1: "x"}, NOT_STRINGS, id="five-positional"),
        pytest.param((P, V, COL), {"validator": F, 1: "x"}, NOT_STRINGS, id="after-keyword-binding"),
        pytest.param(FOUR, {1: "x", "bogus": 2}, NOT_STRINGS, id="before-stray"),
        pytest.param(FOUR, {"bogus": 2, 1: "x"}, unexpected("bogus"), id="after-stray"),
        pytest.param((P, V, COL), {1: F}, at_least(3), id="missing-beats-non-string"),
    ],
)
def test_non_string_keyword_names(bvn, collector, args, kwargs, message):
    args, kwargs = fill(args, kwargs, collector)
    with pytest.raises(TypeError) as caught:
        call_raw(bvn.build_validator_node, args, kwargs)
    assert str(caught.value) == message
    assert collector.registered == []


def fresh(text: str) -> str:
    """An equal str that is not the interned literal."""
    copy = "".join(list(text))
    assert copy == text and copy is not text
    return copy


def test_keyword_bindings_match_the_positional_call(bvn):
    values = (P, V, COL, F, [1, "a"])

    def outcome(args: tuple, kwargs: dict) -> tuple[str, list[Any]]:
        collector = RecordingCollector()
        args, kwargs = fill(args, kwargs, collector)
        tree = bvn.build_validator_node(*args, **kwargs)
        return ast.dump(tree), collector.registered

    expected = outcome(values, {})
    assert "options" in expected[0]
    for order in itertools.permutations(range(5)):
        assert outcome((), {PARAMS[i]: values[i] for i in order}) == expected, order
    for split in range(5):
        assert outcome(values[:split], dict(zip(PARAMS[split:], values[split:], strict=True))) == expected, split
    # Names found by text equality rather than identity: fresh copies and a str subclass.
    assert outcome((), {fresh(k): v for k, v in zip(PARAMS, values, strict=True)}) == expected
    assert outcome((P, V), {Label(k): v for k, v in zip(PARAMS[2:], values[2:], strict=True)}) == expected


@pytest.mark.parametrize("call", ["positional", "options-none-keyword"])
def test_four_arguments_bind_options_to_none(bvn, collector, call):
    kwargs = {"options": None} if call == "options-none-keyword" else {}
    tree = bvn.build_validator_node(P, V, collector, F, **kwargs)
    assert isinstance(tree, ast.FunctionDef)
    assert tree.name is V
    assert delegated_call(tree).keywords == []
    assert collector.registered == registrations(F)


class Falsy:
    def __bool__(self) -> bool:
        return False


@pytest.mark.parametrize(
    "make_collector, validator, options",
    [
        pytest.param(RecordingCollector, len, Falsy(), id="builtin-validator"),
        pytest.param(lambda: types.SimpleNamespace(registered=[]), int, 0.0, id="namespace-collector"),
        pytest.param(lambda: types.ModuleType("m"), math, "", id="module-collector-module-validator"),
        pytest.param(RecordingCollector, lambda v: v, {"k": 1}, id="lambda-dict-options"),
    ],
)
def test_any_object_binds_as_collector_validator_and_options(bvn, make_collector, validator, options):
    collector = make_collector()
    if not isinstance(collector, RecordingCollector):
        collector.registered = []
        collector.add_python_type_dependency = collector.registered.append
    tree = bvn.build_validator_node(P, V, collector, validator, options)
    assert collector.registered[-1] is validator
    assert delegated_call(tree).func.id == validator.__name__


def test_introspection(bvn):
    func = bvn.build_validator_node
    assert func.__name__ == NAME
    assert func.__qualname__ == NAME
    assert func.__module__ == MODULE_NAME
    assert func.__doc__ is None
    assert func.__defaults__ == (None,)
    assert func.__kwdefaults__ is None
    assert type(func.__annotations__) is dict
    assert list(func.__annotations__.items()) == [
        ("prop_name", "str"),
        ("validator_name", "str"),
        ("ast_dependency_generator", "AstDependencyGenerator"),
        ("validator", "Callable[[type, Any], Any]"),
        ("options", "list[Any] | None"),
        ("return", "ast.FunctionDef | ast.stmt"),
    ]
    code = func.__code__
    assert code.co_varnames[:5] == PARAMS
    assert code.co_varnames[5:] == ("call_kwargs", "option")
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_nlocals) == (5, 0, 0, 7)
    assert (code.co_name, code.co_filename, code.co_freevars, code.co_cellvars) == (NAME, MODULE_NAME, (), ())
    assert (code.co_stacksize, code.co_firstlineno) == (1, 1)
    if sys.version_info < (3, 11):
        # 3.10's bytecode is what `pass` compiles to, with no line table.
        assert (code.co_code, code.co_consts, code.co_linetable) == (compile("pass", "", "exec").co_code, (None,), b"")
    # The interpreter's own tools read it on every version.
    listing = io.StringIO()
    dis.dis(code, file=listing)
    assert listing.getvalue()
    assert list(dis.get_instructions(code))

    # The type names its module, as the function does, and the function's attribute stays its own.
    assert type(func).__module__ == MODULE_NAME
    assert inspect.getmodule(type(func)) is bvn
    try:
        func.__module__ = "elsewhere"
        assert (func.__module__, type(func).__module__) == ("elsewhere", MODULE_NAME)
        del func.__module__
        assert func.__module__ is None
    finally:
        func.__module__ = MODULE_NAME
    assert func.__dict__ == {}

    sig = inspect.signature(func)
    assert [(p.name, p.kind, p.annotation, p.default) for p in sig.parameters.values()] == [
        ("prop_name", inspect.Parameter.POSITIONAL_OR_KEYWORD, "str", inspect.Parameter.empty),
        ("validator_name", inspect.Parameter.POSITIONAL_OR_KEYWORD, "str", inspect.Parameter.empty),
        (
            "ast_dependency_generator",
            inspect.Parameter.POSITIONAL_OR_KEYWORD,
            "AstDependencyGenerator",
            inspect.Parameter.empty,
        ),
        ("validator", inspect.Parameter.POSITIONAL_OR_KEYWORD, "Callable[[type, Any], Any]", inspect.Parameter.empty),
        ("options", inspect.Parameter.POSITIONAL_OR_KEYWORD, "list[Any] | None", None),
    ]
    assert sig.return_annotation == "ast.FunctionDef | ast.stmt"


def test_help_page_documents_the_call_while_the_function_has_no_doc_of_its_own(bvn):
    func = bvn.build_validator_node
    page = pydoc.render_doc(func, renderer=pydoc.plaintext)
    for part in ("Parameters", *PARAMS, "Returns", "ast.FunctionDef", "Raises"):
        assert part in page
    assert (func.__doc__, inspect.getdoc(func), func.__dict__) == (None, None, {})
    # A text stored on the function is its own, as on a Python function, until deleted.
    func.__doc__ = "stored"
    try:
        assert (func.__doc__, inspect.getdoc(func), func.__dict__) == ("stored", "stored", {})
    finally:
        del func.__doc__
    assert (func.__doc__, func.__dict__) == (None, {})


def test_the_stubs_docstring_is_the_help_pages_text(bvn):
    """What an editor shows from the stub is what help() shows, after the signature lines."""
    stub_path = Path(bvn.__file__).with_name(f"{NAME}.pyi")
    stub = ast.parse(stub_path.read_text(encoding="utf-8"))
    (function,) = [node for node in stub.body if isinstance(node, ast.FunctionDef) and node.name == NAME]
    signature, text = type(bvn.build_validator_node).__doc__.split("\n\n", 1)
    assert signature.startswith(f"{NAME}(")
    assert ast.get_docstring(function) == text.rstrip("\n")


def reference_function(prop_name, validator_name, ast_dependency_generator, validator, options=None):  # type: ignore[no-untyped-def]
    """Replaced below: a Python function starts with no text of its own, as the extension's does."""


reference_function.__doc__ = None

# Each attribute with a value of the kind that a Python function takes for it and one of
# another kind; every step below is done to both functions.
FUNCTION_ATTRIBUTES = [
    pytest.param("__doc__", "text", 5, id="doc"),
    pytest.param("__defaults__", ("planted",), ["planted"], id="defaults"),
    pytest.param("__kwdefaults__", {"options": None}, 5, id="kwdefaults"),
    pytest.param("__annotations__", {"return": "int"}, 5, id="annotations"),
]


class AttributeEvents:
    """An audit hook that keeps the events of attribute access on one object while it records."""

    def __init__(self) -> None:
        self.subject: object = None
        self.events: list[tuple[str, tuple[Any, ...]]] | None = None
        self.refused = False

    def __call__(self, event: str, args: tuple[Any, ...]) -> None:
        if self.events is not None and event.startswith("object.") and args and args[0] is self.subject:
            self.events.append((event, args[1:]))
            if self.refused:
                raise PermissionError(f"{event} refused")


# A hook stays for the rest of the process; it records nothing while no test asks it to.
ATTRIBUTE_EVENTS = AttributeEvents()
sys.addaudithook(ATTRIBUTE_EVENTS)


def attribute_steps(func: Any, attribute: str, valid: Any, invalid: Any) -> list[Any]:
    """Reads, assigns each kind of value, assigns None and deletes twice, reading after each step:
    what each step gave or raised, with the audit events it raised."""
    steps = [
        lambda: getattr(func, attribute),
        lambda: setattr(func, attribute, valid),
        lambda: getattr(func, attribute),
        lambda: setattr(func, attribute, invalid),
        lambda: getattr(func, attribute),
        lambda: setattr(func, attribute, None),
        lambda: getattr(func, attribute),
        lambda: delattr(func, attribute),
        lambda: getattr(func, attribute),
        lambda: delattr(func, attribute),
        lambda: getattr(func, attribute),
    ]
    seen: list[Any] = []
    ATTRIBUTE_EVENTS.subject = func
    try:
        for step in steps:
            ATTRIBUTE_EVENTS.events = events = []
            try:
                seen.append(["ok", repr(step()), events])
            except Exception as error:  # noqa: BLE001  (what each step raises is the verdict)
                seen.append([type(error).__name__, str(error), events])
    finally:
        ATTRIBUTE_EVENTS.events = None
    return seen


@pytest.mark.parametrize(("attribute", "valid", "invalid"), FUNCTION_ATTRIBUTES)
def test_function_attributes_behave_as_a_python_functions(bvn, attribute, valid, invalid):
    func = bvn.build_validator_node
    saved = getattr(func, attribute)
    setattr(reference_function, attribute, copy.copy(saved))
    try:
        steps = attribute_steps(func, attribute, valid, invalid)
    finally:
        setattr(func, attribute, saved)
    assert steps == attribute_steps(reference_function, attribute, valid, invalid)
    # Binding keeps its own default, and introspection still reads the function.
    assert getattr(func, attribute) is saved
    assert delegated_call(func(P, V, RecordingCollector(), F)).keywords == []
    assert list(inspect.signature(func).parameters) == list(PARAMS)


def test_repr_copies_and_names_behave_as_a_python_function(bvn):
    func = bvn.build_validator_node
    assert repr(func) == f"<function {NAME} at {id(func):#x}>"
    # Copied and pickled by name, as a module-level function is.
    assert copy.copy(func) is func and copy.deepcopy(func) is func
    assert pickle.loads(pickle.dumps(func)) is func
    for attribute in ("__name__", "__qualname__"):
        with pytest.raises(TypeError) as caught:
            setattr(func, attribute, 1)
        assert str(caught.value) == f"{attribute} must be set to a string object"
        with pytest.raises(TypeError):
            delattr(func, attribute)
        assert getattr(func, attribute) == NAME


def replace_attribute(obj: Any, name: str, value: Any) -> Any:
    """Sets the attribute and returns the old value, or skips when it is read-only."""
    old = getattr(obj, name)
    try:
        setattr(obj, name, value)
    except (AttributeError, TypeError):
        pytest.skip(f"{name} is read-only on this callable")
    return old


def test_changed_defaults_do_not_reach_the_body(bvn, collector):
    func = bvn.build_validator_node
    old = replace_attribute(func, "__defaults__", (["planted"],))
    try:
        assert func.__defaults__ == (["planted"],)
        tree = func(P, V, collector, F)
    finally:
        func.__defaults__ = old
    assert delegated_call(tree).keywords == []
    assert func.__defaults__ == (None,)


def test_renaming_does_not_change_messages(bvn, collector):
    func = bvn.build_validator_node
    old = replace_attribute(func, "__name__", "renamed")
    try:
        failures = [
            lambda: func(P),
            lambda: func(P, V, collector, F, None, None),
            lambda: func(P, V, collector, F, prop_name=P),
            lambda: func(P, V, collector, F, bogus=1),
            lambda: call_raw(func, (P, V, collector, F), {1: 1}),
        ]
        messages = []
        for fail in failures:
            with pytest.raises(TypeError) as caught:
                fail()
            messages.append(str(caught.value))
    finally:
        func.__name__ = old
    assert messages == [at_least(1), at_most(6), multiple("prop_name"), unexpected("bogus"), NOT_STRINGS]
    assert func.__name__ == NAME


@pytest.mark.parametrize(("attribute", "valid", "invalid"), FUNCTION_ATTRIBUTES[1:3])
def test_an_audit_hook_that_refuses_stops_the_read_and_the_change_as_a_python_functions(bvn, attribute, valid, invalid):
    func = bvn.build_validator_node
    saved = getattr(func, attribute)
    setattr(reference_function, attribute, copy.copy(saved))
    ATTRIBUTE_EVENTS.refused = True
    try:
        steps = attribute_steps(func, attribute, valid, invalid)
        reference_steps = attribute_steps(reference_function, attribute, valid, invalid)
    finally:
        ATTRIBUTE_EVENTS.refused = False
    assert steps == reference_steps
    assert [step[0] for step in steps].count("PermissionError") == 10
    assert getattr(func, attribute) is saved
