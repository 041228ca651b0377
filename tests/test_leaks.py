"""Repeated calls on every path, successful or failing, leave no blocks and no references behind."""

from __future__ import annotations

import ast
import ctypes
import functools
import gc
import json
import os
import sys
import types
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest

from conftest import FREE_THREADED, MODULE_NAME, run_child, sample_validator

# Under PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no blocks. A free-threaded
# build counts mimalloc's blocks, which move by hundreds between equal runs of plain Python code;
# there the debug build's count of references is the measure (make leaks-debug).
BLOCKS_COUNTED = sys.getallocatedblocks() > 0 and not FREE_THREADED
NO_BLOCK_COUNT = (
    "a free-threaded build's block count is mimalloc's, which moves by hundreds between equal runs"
    if FREE_THREADED
    else "the interpreter counts no blocks under PYTHONMALLOC=malloc"
)
# The allocator's debug hooks, over the build's own allocator.
DEBUG_ALLOCATOR = "mimalloc_debug" if FREE_THREADED else "pymalloc_debug"

WARMUP_CALLS = 50
MEASURED_CALLS = 400
ROUNDS = 3
# Blocks a round may gain without a leak: a freelist or cache settling, never one per call.
SLACK_BLOCKS = 8
# A debug interpreter also counts every reference that exists; a round may gain as few.
REFERENCES_COUNTED = hasattr(sys, "gettotalrefcount")
SLACK_REFERENCES = 8

_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


class NullCollector:
    def add_python_type_dependency(self, obj: Any) -> None:
        pass


class CollectorError(Exception):
    pass


class FailingCollector:
    """Raises on the k-th registration of each call (the count starts over after raising)."""

    def __init__(self, k: int) -> None:
        self.k = k
        self.calls = 0

    def add_python_type_dependency(self, obj: Any) -> None:
        self.calls += 1
        if self.calls == self.k:
            self.calls = 0
            raise CollectorError(self.k)


class ComparisonError(Exception):
    pass


class RaisingEqName(str):
    def __eq__(self, other: object) -> bool:
        raise ComparisonError(str(self))

    def __hash__(self) -> int:
        return str.__hash__(self)


class TagName(str):
    """A keyword name that is text but not exactly `str`."""


class Falsy:
    def __bool__(self) -> bool:
        raise ValueError("no truth")


class BrokenIterable:
    """Yields one element, then its iterator raises."""

    def __iter__(self) -> Any:
        yield 1
        raise LookupError("walk")


class YieldsEach:
    """A generator over the given objects: each option comes to the walk as a new reference."""

    def __init__(self, items: list[Any]) -> None:
        self.items = items

    def __iter__(self) -> Any:
        yield from self.items


class EndsEarly(StopIteration):
    pass


class StopsWithSubclass:
    """Two elements, then an exception derived from StopIteration."""

    def __iter__(self) -> Any:
        return self.Iterator()

    class Iterator:
        def __init__(self) -> None:
            self.left = 2

        def __iter__(self) -> Any:
            return self

        def __next__(self) -> int:
            if self.left == 0:
                raise EndsEarly
            self.left -= 1
            return self.left


class Nameless:
    """Has no `__name__`, like a partial object, but stays the same object across calls."""


def ast_without(name: str) -> types.SimpleNamespace:
    return types.SimpleNamespace(**{k: v for k, v in vars(ast).items() if k != name})


def ast_with_raising(name: str) -> types.SimpleNamespace:
    def node_class(**fields: Any) -> Any:
        raise RuntimeError(name)

    replaced = ast_without(name)
    setattr(replaced, name, node_class)
    return replaced


def copy_of(text: str) -> str:
    """The same text as a distinct, non-interned object."""
    return "".join(list(text))


@dataclass
class Path:
    args: tuple[Any, ...]
    kwargs: dict[Any, Any] = field(default_factory=dict)
    raises: type[BaseException] | None = None
    match: str | None = None
    namespace: dict[str, Any] = field(default_factory=dict)
    deleted: tuple[str, ...] = ()
    extra: tuple[Any, ...] = ()  # other objects whose references must not change

    def call(self, function: Callable[..., Any]) -> Any:
        if any(not isinstance(key, str) for key in self.kwargs):
            return _object_call(function, self.args, self.kwargs)
        return function(*self.args, **self.kwargs)

    def argument_objects(self) -> list[Any]:
        """The objects whose reference counts the test follows (shared singletons excluded)."""
        objects = [*self.args, *self.kwargs, *self.kwargs.values(), *self.extra]
        return [obj for obj in objects if obj is not None and not isinstance(obj, int)]


# Objects of this module alone, so that no other test's garbage holds references to them.
P, V = copy_of("prop"), copy_of("validate_prop")
C = NullCollector()
OPTIONS = [1, copy_of("x"), None, [2], object()]


PATHS: dict[str, Callable[[], Path]] = {
    # Successes.
    "no-options": lambda: Path((P, V, C, sample_validator)),
    "options-list": lambda: Path((P, V, C, sample_validator, OPTIONS), extra=tuple(OPTIONS)),
    "options-iterator": lambda: Path((P, V, C, sample_validator, StopsWithSubclass())),
    "options-generator": lambda: Path((P, V, C, sample_validator, YieldsEach(OPTIONS)), extra=tuple(OPTIONS)),
    "all-keywords": lambda: Path(
        (),
        {
            "validator": sample_validator,
            "options": OPTIONS,
            "prop_name": P,
            "ast_dependency_generator": C,
            "validator_name": V,
        },
    ),
    "keywords-equal-in-text": lambda: Path(
        (P,),
        {
            copy_of("validator_name"): V,
            TagName("ast_dependency_generator"): C,
            copy_of("validator"): sample_validator,
            TagName("options"): OPTIONS,
        },
    ),
    # Binding and type errors.
    "too-few": lambda: Path((P, V), raises=TypeError, match=r"at least 4 positional arguments \(2"),
    "too-many": lambda: Path((P, V, C, sample_validator, None, 1), raises=TypeError, match="at most 5"),
    "missing-required": lambda: Path(
        (),
        {"validator_name": V, "ast_dependency_generator": C, "validator": sample_validator},
        raises=TypeError,
        match=r"at least 4 positional arguments \(0 given\)",
    ),
    "unexpected-keyword": lambda: Path(
        (P, V, C, sample_validator), {"bogus": 1}, raises=TypeError, match="unexpected keyword argument 'bogus'"
    ),
    "multiple-values": lambda: Path(
        (P, V, C, sample_validator, None), {"options": 1}, raises=TypeError, match="multiple values"
    ),
    "non-text-keyword": lambda: Path(
        (P, V, C, sample_validator), {1: 2}, raises=TypeError, match="keywords must be strings"
    ),
    "comparison-raises": lambda: Path(
        (P,),
        {RaisingEqName("zzz"): 1, "validator_name": V, "ast_dependency_generator": C, "validator": sample_validator},
        raises=ComparisonError,
    ),
    "prop-name-type": lambda: Path(
        (TagName(P), V, C, sample_validator), raises=TypeError, match="'prop_name' has incorrect type"
    ),
    "validator-name-type": lambda: Path(
        (P, None, C, sample_validator), raises=TypeError, match="'validator_name' has incorrect type"
    ),
    # Collector failures.
    **{
        f"collector-raises-{k}": (
            lambda k=k: Path((P, V, FailingCollector(k), sample_validator), raises=CollectorError)
        )
        for k in range(1, 6)
    },
    "collector-without-method": lambda: Path((P, V, object(), sample_validator), raises=AttributeError),
    # Names that cannot be resolved.
    **{
        f"name-error-{name}": (
            lambda name=name: Path(
                (P, V, C, sample_validator, OPTIONS), raises=NameError, match=f"'{name}'", deleted=(name,)
            )
        )
        for name in ("ast", "date", "datetime", "Any", "field_validator")
    },
    "name-error-ast-in-tree": lambda: Path((P, V, C, sample_validator), raises=NameError, deleted=("ast",)),
    # Objects without `__name__`.
    "validator-without-name": lambda: Path((P, V, C, Nameless()), raises=AttributeError),
    "partial-validator": lambda: Path((P, V, C, functools.partial(sample_validator)), raises=AttributeError),
    "any-without-name": lambda: Path((P, V, C, sample_validator), raises=AttributeError, namespace={"Any": Nameless()}),
    "field-validator-without-name": lambda: Path(
        (P, V, C, sample_validator), raises=AttributeError, namespace={"field_validator": Nameless()}
    ),
    # Options failures.
    "options-truth-raises": lambda: Path((P, V, C, sample_validator, Falsy()), raises=ValueError),
    "options-not-iterable": lambda: Path((P, V, C, sample_validator, True), raises=TypeError),
    "options-walk-raises": lambda: Path((P, V, C, sample_validator, BrokenIterable()), raises=LookupError),
    # Node classes missing from `ast`, or raising, in the options keyword and in the tree.
    **{
        f"ast-lacks-{name}": (
            lambda name=name: Path(
                (P, V, C, sample_validator, OPTIONS), raises=AttributeError, namespace={"ast": ast_without(name)}
            )
        )
        for name in ("keyword", "List", "Constant", "Load", "FunctionDef", "arguments", "arg", "Name", "Return", "Call")
    },
    **{
        f"ast-{name}-raises": (
            lambda name=name: Path(
                (P, V, C, sample_validator, OPTIONS),
                raises=RuntimeError,
                match=name,
                namespace={"ast": ast_with_raising(name)},
            )
        )
        for name in ("Constant", "List", "keyword", "Name", "FunctionDef")
    },
}


def call_repeatedly(path: Path, function: Callable[..., Any], times: int) -> None:
    expected = path.raises or ()
    for _ in range(times):
        try:
            path.call(function)
        except expected:
            pass


@pytest.mark.parametrize("path_id", PATHS)
def test_no_blocks_or_references_are_left_behind(bvn: Any, namespace: dict[str, Any], path_id: str) -> None:
    path = PATHS[path_id]()
    for name in path.deleted:
        del namespace[name]
    namespace.update(path.namespace)
    function = bvn.build_validator_node

    # The path really is the one named: it succeeds, or fails with the expected error.
    if path.raises is None:
        assert isinstance(path.call(function), ast.FunctionDef)
    else:
        with pytest.raises(path.raises, match=path.match):
            path.call(function)

    call_repeatedly(path, function, WARMUP_CALLS)
    gc.collect()
    watched = path.argument_objects()
    references = [sys.getrefcount(obj) for obj in watched]

    growth, reference_growth = [], []
    for _ in range(ROUNDS):
        before = sys.getallocatedblocks()
        references_before = sys.gettotalrefcount() if REFERENCES_COUNTED else 0
        call_repeatedly(path, function, MEASURED_CALLS)
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
        if REFERENCES_COUNTED:
            reference_growth.append(sys.gettotalrefcount() - references_before)

    assert [sys.getrefcount(obj) for obj in watched] == references
    if REFERENCES_COUNTED:
        print(
            f"{path_id}: references per call {min(reference_growth) / MEASURED_CALLS:.4f} (rounds {reference_growth})"
        )
        assert min(reference_growth) <= SLACK_REFERENCES, (
            f"{path_id} gained {reference_growth} references per {MEASURED_CALLS} calls"
        )
    if not BLOCKS_COUNTED:
        pytest.skip(NO_BLOCK_COUNT)
    print(f"{path_id}: blocks per call {min(growth) / MEASURED_CALLS:.4f} (rounds {growth})")
    assert min(growth) <= SLACK_BLOCKS, f"{path_id} grew by {growth} blocks per {MEASURED_CALLS} calls"


@pytest.mark.parametrize(
    ("cause", "outcome"),
    [
        ("no-classmethod", "NameError"),
        ("no-pydantic", "ModuleNotFoundError"),
        ("no-field-validator", "ImportError"),
        ("no-dependency-generator", "ModuleNotFoundError"),
        ("reimport", "None"),
    ],
)
def test_repeated_loads_leave_no_blocks(cause: str, outcome: str) -> None:
    if not BLOCKS_COUNTED:
        pytest.skip(NO_BLOCK_COUNT)
    child = run_child("leaks_load_loop", cause)
    assert child.returncode == 0, child.stderr
    loads = json.loads(child.stdout)
    blocks, references = loads["blocks_per_load"], loads["references_per_load"]
    print(f"{cause}: blocks per load {blocks:.3f}, references per load {references:.3f}")
    assert loads["outcomes"] == [outcome]
    # A leak is a block or a reference or more per load (references counted on debug builds only).
    assert blocks < 0.2
    assert references < 0.2


def test_reimports_free_each_dropped_state_marker_once() -> None:
    # A re-import drops the state marker that the import system gave the module, and the module
    # frees it as a PyMem block. The allocator's debug hooks stop the process when a block is
    # freed twice or by another allocator's function; they count blocks under any sanitizer run.
    env = dict(os.environ, PYTHONMALLOC=DEBUG_ALLOCATOR)
    child = run_child("leaks_load_loop", "reimport", env=env)
    assert child.returncode == 0, child.stderr
    loads = json.loads(child.stdout)
    assert loads["outcomes"] == ["None"]
    if BLOCKS_COUNTED:
        assert loads["blocks_per_load"] < 0.2


@pytest.mark.skipif(not REFERENCES_COUNTED, reason="a debug interpreter (Py_DEBUG) builds a debug extension")
def test_a_debug_interpreter_gets_an_extension_that_counts_references() -> None:
    """Built by pip alone, with no flags of its own: a release build under a debug interpreter
    would not count its references, and sys.gettotalrefcount() would rise like a leak."""
    import importlib.util
    from pathlib import Path

    spec = importlib.util.find_spec(MODULE_NAME)
    assert spec is not None and spec.origin is not None
    assert b"_Py_NegativeRefcount" in Path(spec.origin).read_bytes()
