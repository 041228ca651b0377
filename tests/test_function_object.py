"""The function object's life (what the collector sees of it, what its deallocation releases) and
the Python code that binding its keywords may run: which names it compares, and what a comparison
that changes the keyword dict leaves bound."""

from __future__ import annotations

import ctypes
import gc
import json
import sys
import warnings
from typing import Any

import pytest

from conftest import (
    FREE_THREADED,
    MODULE_NAME,
    RecordingCollector,
    at_least,
    multiple,
    run_child,
    sample_validator,
    unexpected,
)

P, V, F = "amount", "check_amount", sample_validator
COL = object()  # stands for the test's collector in the table below


class CompareError(Exception):
    pass


class Shy(str):
    """A keyword name that compares as its text but raises when compared with one parameter name."""

    __hash__ = str.__hash__
    refuses: str

    def __new__(cls, text: str, refuses: str) -> Shy:
        name = super().__new__(cls, text)
        name.refuses = refuses
        return name

    def __eq__(self, other: object) -> bool:
        if isinstance(other, str) and str.__eq__(other, self.refuses):
            raise CompareError(f"{str.__str__(self)} compared with {self.refuses}")
        return str.__eq__(self, other)


class Alias(str):
    """A keyword name whose text is its own but which compares equal to `validator`."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        return isinstance(other, str) and str.__eq__(other, "validator")


def reference_function(prop_name, validator_name, ast_dependency_generator, validator, options=None):  # type: ignore[no-untyped-def]
    return validator


# (positional, keywords, what the call gives: "tree", or the TypeError's message); each keyword
# name raises when compared with a parameter that binding has no need to compare it with.
COMPARISONS = [
    # The required parameters found, the keywords are all used: options is not looked for.
    pytest.param((P, V, COL), {Shy("validator", "options"): F}, "tree", id="all-used-options-not-compared"),
    # A missing required parameter is reported before any keyword is compared with options.
    pytest.param((P, V, COL), {Shy("bogus", "options"): 1}, at_least(3), id="missing-before-options"),
    # The very name object is found before any other key is compared with it.
    pytest.param((P, V, COL), {Shy("bogus", "validator"): 1, "validator": F}, unexpected("bogus"), id="identity-first"),
]


@pytest.mark.parametrize("args, kwargs, expected", COMPARISONS)
def test_binding_compares_a_keyword_name_only_where_it_must(bvn, args, kwargs, expected):
    collector = RecordingCollector()
    args = tuple(collector if a is COL else a for a in args)
    kwargs = {k: collector if v is COL else v for k, v in kwargs.items()}
    if expected == "tree":
        bvn.build_validator_node(*args, **kwargs)
        assert collector.registered[-1] is F
    else:
        with pytest.raises(TypeError) as caught:
            bvn.build_validator_node(*args, **kwargs)
        assert str(caught.value) == expected
        assert collector.registered == []


def test_a_keyword_name_equal_to_a_parameter_binds_it_as_in_a_python_function(bvn):
    """Equality, not text, decides, as CPython's own binding does: a name whose text is another's
    binds the parameter it compares equal to, and is then used up."""
    collector = RecordingCollector()
    bvn.build_validator_node(P, V, collector, **{Alias("alias"): F})
    assert collector.registered[-1] is F
    assert reference_function(P, V, collector, **{Alias("alias"): F}) is F


def call_raw(func: Any, args: tuple, kwargs: dict) -> Any:
    """Calls through the C API with this very keyword dict (a Python call would copy it)."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(func, args, kwargs)


def test_a_value_stays_bound_when_the_comparison_of_its_name_empties_the_keyword_dict(bvn):
    released: list[str] = []

    class Validator:
        __name__ = "check"

        def __del__(self) -> None:
            released.append("validator")

    class Emptying(str):
        __hash__ = str.__hash__
        target: dict[Any, Any]

        def __eq__(self, other: object) -> bool:
            self.target.clear()
            return str.__eq__(self, other)

    name = Emptying("validator")
    kwargs = {name: Validator()}
    name.target = kwargs
    collector = RecordingCollector()
    call_raw(bvn.build_validator_node, (P, V, collector), kwargs)
    assert (released, kwargs) == ([], {})
    assert type(collector.registered[-1]) is Validator
    collector.registered.clear()
    assert released == ["validator"]


def fresh(text: str) -> str:
    """An equal str that is not the interned one."""
    copy = "".join(list(text))
    assert copy == text and copy is not text
    return copy


def test_module_and_doc_are_the_functions_own_under_any_equal_name(bvn):
    """The slots themselves, called with a name that is not the interned one (getattr and
    setattr may intern it first)."""
    func = bvn.build_validator_node
    kind = type(func)
    assert kind.__getattribute__(func, fresh("__module__")) == MODULE_NAME
    assert kind.__getattribute__(func, fresh("__doc__")) is None
    try:
        kind.__setattr__(func, fresh("__module__"), "elsewhere")
        kind.__setattr__(func, fresh("__doc__"), "text")
        assert (func.__module__, func.__doc__, func.__dict__) == ("elsewhere", "text", {})
        kind.__delattr__(func, fresh("__doc__"))
        assert func.__doc__ is None
    finally:
        func.__module__ = MODULE_NAME
        func.__doc__ = None


def test_the_collector_sees_every_field_and_deallocation_releases_each_once_in_order():
    """Run in a fresh interpreter: the module's function is taken out of its namespace and
    dropped. A weak reference's callback that runs a collection while the function goes must find
    nothing of it; each field's value goes with it, after the weak reference."""
    child = run_child("function_lifecycle")
    assert child.returncode == 0, child.stderr
    fields = ["name", "qualname", "module", "defaults", "kwdefaults", "annotations", "doc", "code", "dict"]
    if FREE_THREADED:  # there the code object goes at a later collection
        fields.remove("code")
    assert json.loads(child.stdout.strip().splitlines()[-1]) == {
        "referents_in_order": True,
        "tracked": True,
        "released": ["weakref", *fields],
        "function_ref_cleared": True,
        "type_released": None if FREE_THREADED else True,
        "namespace_released": True,
    }


# The free-threaded build's allocator is corrupted by refused allocations (test_nomemory.py).
@pytest.mark.skipif(
    FREE_THREADED, reason="the free-threaded build crashes under refused allocations with Python code alone"
)
def test_a_refused_allocation_of_the_annotations_dict_raises_and_a_later_read_makes_it(bvn):
    """An unset `__annotations__` reads as a new dict; when that allocation is refused the read
    raises MemoryError, and the next read makes the dict."""
    pytest.importorskip("_testcapi")
    from shared.nomemory_injection import with_failing_allocation

    func = bvn.build_validator_node
    saved = func.__annotations__
    # Empty dicts are taken from a free list first, and every dict released goes back there (the
    # one deleted, the one read before): these take every one right before each read, so that the
    # read allocates its dict.
    held: list[dict[str, Any]] = []
    outcomes = []
    # A collection would put the dicts it frees back on the free list.
    collecting = gc.isenabled()
    gc.disable()
    try:
        index = 0
        while True:
            del func.__annotations__
            held.extend({} for _ in range(200))
            result, error, injected, _ = with_failing_allocation(index, lambda: func.__annotations__)
            outcomes.append(type(error) if error is not None else type(result))
            if not injected:
                break
            index += 1
        del func.__annotations__
        assert func.__annotations__ == {}
    finally:
        func.__annotations__ = saved
        del held
        if collecting:
            gc.enable()
    assert outcomes[-1] is dict
    assert MemoryError in outcomes
    assert set(outcomes) == {MemoryError, dict}


def text_not_yet_ready(text: str) -> str:
    """An exact str made as the C API up to 3.11 lets a caller make one: its code points in its
    wide-character buffer alone, not yet in its canonical form (PyUnicode_READY makes that)."""
    api = ctypes.pythonapi
    api.PyUnicode_FromUnicode.restype = ctypes.py_object
    api.PyUnicode_FromUnicode.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    api.PyUnicode_AsUnicode.restype = ctypes.c_void_p
    api.PyUnicode_AsUnicode.argtypes = [ctypes.py_object]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        made = api.PyUnicode_FromUnicode(None, len(text))
        buffer = api.PyUnicode_AsUnicode(made)
    code_points = text.encode(f"utf-{8 * ctypes.sizeof(ctypes.c_wchar)}-{sys.byteorder[0]}e")
    ctypes.memmove(buffer, code_points, len(code_points))
    assert type(made) is str and not is_ready(made)
    return made


def is_ready(text: str) -> bool:
    """The `ready` bit of the str's state (PyASCIIObject, 3.10 and 3.11)."""
    state = ctypes.c_uint.from_address(
        id(text) + 2 * ctypes.sizeof(ctypes.c_void_p) + 2 * ctypes.sizeof(ctypes.c_ssize_t)
    )
    return bool(state.value & 0x80)


def keywords_not_yet_ready(text: str, value: Any) -> dict[str, Any]:
    """A keyword dict whose one key is such a str, stored with its text's hash: hashing it, as a
    dict display would, makes it ready."""
    kwargs: dict[str, Any] = {}
    store = ctypes.pythonapi._PyDict_SetItem_KnownHash
    store.restype = ctypes.c_int
    store.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_ssize_t]
    key = text_not_yet_ready(text)
    assert store(kwargs, key, value, hash(text)) == 0
    assert not is_ready(next(iter(kwargs)))
    return kwargs


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 on every str is ready")
@pytest.mark.parametrize(
    "args, name, expected",
    [
        pytest.param((P, V, COL), "validator", "tree", id="required"),
        pytest.param((P, V, COL, F, None), "prop_name", multiple("prop_name"), id="repeated"),
    ],
)
def test_a_keyword_name_not_yet_ready_is_read_by_its_text(bvn, args, name, expected):
    collector = RecordingCollector()
    args = tuple(collector if a is COL else a for a in args)
    kwargs = keywords_not_yet_ready(name, F if name == "validator" else P)
    if expected == "tree":
        call_raw(bvn.build_validator_node, args, kwargs)
        assert collector.registered[-1] is F
    else:
        with pytest.raises(TypeError) as caught:
            call_raw(bvn.build_validator_node, args, kwargs)
        assert str(caught.value) == expected


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 on every str is ready")
def test_a_refused_allocation_while_readying_a_surplus_keyword_name_ends_the_call(bvn):
    """With five positional arguments the surplus keyword's name is first readied by the check of
    surplus keywords. One allocation is refused at a time. The last refusal that leaves the name
    not ready is readying's own, and ends the call with MemoryError; the next one comes after the
    name is ready, in the making of the message, which therefore is not whole."""
    pytest.importorskip("_testcapi")
    from shared.nomemory_injection import with_failing_allocation

    function, args = bvn.build_validator_node, (P, V, RecordingCollector(), F, None)
    full = unexpected("bogus")
    seen = []
    while True:
        kwargs = keywords_not_yet_ready("bogus", 1)
        (key,) = kwargs
        _, error, injected, _ = with_failing_allocation(len(seen), lambda: call_raw(function, args, kwargs))  # noqa: B023
        seen.append((type(error), str(error), is_ready(key)))
        del kwargs, key, error
        if not injected:
            break
    assert seen[-1] == (TypeError, full, True)
    last_not_ready = max(i for i, (_, _, ready) in enumerate(seen) if not ready)
    assert seen[last_not_ready][0] is MemoryError
    assert seen[last_not_ready + 1][:2] != (TypeError, full)
