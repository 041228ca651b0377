"""The tree's steps stop at the first that fails, and the load's create step lets the spec's own
code import again."""

from __future__ import annotations

import ast
import builtins
import json
from collections.abc import Iterator
from typing import Any

import pytest

from conftest import FREE_THREADED, run_child
from shared.childlib import check

GLOBALS = ("date", "datetime", "Any", "field_validator")


class Boom(Exception):
    pass


class Steps:
    """Every step of a build that runs caller code, in order; the one numbered `fail_at` raises.
    With `called`, each node class is handed out as a subclass whose constructor is a step too
    (such a class is called)."""

    def __init__(self, fail_at: int | None = None, called: bool = False) -> None:
        self.events: list[Any] = []
        self.fail_at = fail_at
        self.called = called
        self.subclasses: dict[str, type] = {}

    def step(self, event: Any) -> None:
        self.events.append(event)
        if len(self.events) - 1 == self.fail_at:
            raise Boom(self.fail_at)


class AstStandIn:
    def __init__(self, steps: Steps) -> None:
        self._steps = steps

    def __getattr__(self, name: str) -> Any:
        steps = self._steps
        steps.step(("class", name))
        cls = getattr(ast, name)
        if not steps.called:
            return cls
        if name not in steps.subclasses:

            def init(node: Any, *args: Any, **kwargs: Any) -> None:
                steps.step(("constructor", name))
                cls.__init__(node, *args, **kwargs)

            steps.subclasses[name] = type(name, (cls,), {"__init__": init})
        return steps.subclasses[name]


class Collector:
    def __init__(self, steps: Steps) -> None:
        object.__setattr__(self, "steps", steps)

    def __getattribute__(self, name: str) -> Any:
        object.__getattribute__(self, "steps").step(("lookup", name))
        return object.__getattribute__(self, name)

    def add_python_type_dependency(self, obj: Any) -> None:
        registered = "the validator" if isinstance(obj, Validator) else obj
        object.__getattribute__(self, "steps").step(("register", registered))


class Validator:
    def __init__(self, steps: Steps) -> None:
        self.steps = steps

    @property
    def __name__(self) -> str:  # type: ignore[override]
        self.steps.step(("validator name",))
        return "check"

    def __call__(self, value: Any, options: Any = None) -> Any:
        return value


@pytest.fixture
def globals_from_builtins(bvn: Any, namespace: dict[str, Any]) -> Iterator[dict[str, Any]]:
    """The module's globals other than `ast` taken out of its namespace, so that each lookup
    reaches builtins' module `__getattr__`, where the test answers it; `ast` is a stand-in."""
    found = {name: namespace.pop(name) for name in GLOBALS}
    answers: dict[str, Any] = {}

    def lookup(name: str) -> Any:
        if name not in answers:
            raise AttributeError(name)
        steps, value = answers[name]
        steps.step(("global", name))
        return value

    assert not hasattr(builtins, "__getattr__")
    builtins.__getattr__ = lookup  # type: ignore[attr-defined]
    try:
        yield {"found": found, "answers": answers, "namespace": namespace}
    finally:
        del builtins.__getattr__  # type: ignore[attr-defined]


def build(bvn: Any, hooks: dict[str, Any], steps: Steps) -> Any:
    hooks["answers"].clear()
    hooks["answers"].update({name: (steps, value) for name, value in hooks["found"].items()})
    hooks["namespace"]["ast"] = AstStandIn(steps)
    return bvn.build_validator_node("prop", "check_prop", Collector(steps), Validator(steps), [1])


def fetch(name: str) -> list[Any]:
    return [("class", name)]


def load_name(*identifier: Any) -> list[Any]:
    """An `ast.Name`: its class fetched, then its identifier obtained, then its context made."""
    return [*fetch("Name"), *identifier, *fetch("Load")]


def expected_steps(found: dict[str, Any]) -> list[Any]:
    lookup = ("lookup", "add_python_type_dependency")
    registrations = [step for name in GLOBALS for step in (lookup, ("global", name), ("register", found[name]))]
    return [
        *fetch("keyword"),
        *fetch("List"),
        *fetch("Constant"),
        *fetch("Load"),
        *registrations,
        lookup,
        ("register", "the validator"),
        *fetch("FunctionDef"),
        *fetch("arguments"),
        *fetch("arg"),
        *load_name(),
        *fetch("arg"),
        *load_name(("global", "Any")),
        *fetch("Return"),
        *fetch("Call"),
        *load_name(("validator name",)),
        *load_name(),
        *fetch("Call"),
        *load_name(("global", "field_validator")),
        *fetch("Constant"),
        *load_name(),
        *load_name(("global", "Any")),
    ]


# The steps of a build in their order (a node class is fetched before what its node holds is
# obtained, a registration's method before its argument); each fails in turn, and the build then
# raises that failure and runs no step after it. Called classes' constructors are steps too.
@pytest.mark.parametrize("called", [False, True], ids=["own-classes", "subclasses-called"])
def test_a_build_stops_at_its_first_failing_step(bvn: Any, globals_from_builtins: Any, called: bool) -> None:
    whole = Steps(called=called)
    tree = build(bvn, globals_from_builtins, whole)
    assert isinstance(tree, ast.FunctionDef) and tree.decorator_list[1].id == "classmethod"
    own_steps = [event for event in whole.events if event[0] != "constructor"]
    assert own_steps == expected_steps(globals_from_builtins["found"])
    assert (len(own_steps) < len(whole.events)) == called
    for index in range(len(whole.events)):
        steps = Steps(index, called)
        with pytest.raises(Boom):
            build(bvn, globals_from_builtins, steps)
        assert steps.events == whole.events[: index + 1], f"failing at step {index}: {whole.events[index]}"


# The create step reads the spec unlocked: the spec's own code may run the create step again.
def test_the_create_step_runs_again_from_inside_the_specs_attributes() -> None:
    child = run_child("load_tree_reentrant_create")
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.splitlines()[-1]) == {"inner": ["module", "module"], "outer": "module"}


# What the load reads of the caller's objects, it releases; an `ast` entry still being initialised
# is read once, then imported as `import ast` imports it (which reads it again).
def test_the_load_keeps_no_reference_to_what_it_reads() -> None:
    child = run_child("load_tree_load_references")
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.splitlines()[-1])
    reads = result.pop("initializing_reads")
    assert reads["import"] >= 1 and reads["load"] == 1 + reads["import"], reads
    assert result == {"bound": True, "left": {"spec": 0, "initializing": 0, "package name": 0}}


# A failed lookup of the module's own name in the module table ends the load with its error,
# before anything is stored there.
def test_a_failing_lookup_of_the_module_in_the_module_table_ends_the_load() -> None:
    child = run_child("load_tree_module_table_key")
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.splitlines()[-1]) == {
        "error": ["ZeroDivisionError", "the key cannot be compared"],
        "comparisons": 1,
        "in_table": False,
    }


# The exec step may be run on a module that no create step made (PyModule_ExecDef is public):
# it prepares the load state itself, and a later import takes that module.
def test_the_exec_step_on_a_module_that_no_create_step_made_loads_it() -> None:
    child = run_child("load_tree_exec_without_create")
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.splitlines()[-1]) == {
        "status": 0,
        "in_table": True,
        "tree": ["@field_validator('prop')", "@classmethod"],
        "imported": True,
    }


# A load that fails where it reads builtins.classmethod leaves what an earlier failed load took
# in place (it is released when a later load takes its own); the callable and its type are made
# only once every step before them has succeeded.
def test_a_load_failing_at_classmethod_keeps_what_an_earlier_load_took() -> None:
    child = run_child("load_tree_classmethod_kept")
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.splitlines()[-1]) == {
        "first": "ModuleNotFoundError",
        "second": ["NameError", "name 'classmethod' is not defined"],
        "released": 0,
        "type_made": False,
        "decorator": "classmethod",
        "callable_type": "ValidatorFunction",
    }


def test_a_pending_signal_stops_the_walk_of_an_exact_list_at_the_next_multiple_of_1024_options() -> None:
    """As for an iterator (test_options.py): the signal becomes pending while a chosen option is
    made, with no bytecode run from then on (load_tree_list_signal_position.py), so the handler
    runs at the walk's own check alone, after the 1,024th option, the 2,048th, and so on."""
    child = run_child("load_tree_list_signal_position", "2", "1024", "1025", "3000")
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout)["walks"] == {
        "2": ["interrupted", 1024],
        "1024": ["interrupted", 1024],
        "1025": ["interrupted", 2048],
        "3000": ["interrupted", 3072],
    }


def drained_list_free_list() -> list[list[Any]]:
    """More empty lists than the interpreter keeps for reuse, held: the next list is allocated."""
    return [[] for _ in range(200)]


# The call's own empty lists come from the interpreter's free list, whose entries no allocation
# failure reaches: with it drained first, each allocation of a call fails in turn, and the call
# raises MemoryError (or the host's SystemError) or makes its tree.
@pytest.mark.skipif(
    FREE_THREADED, reason="the free-threaded build crashes under these sweeps with plain Python code alone"
)
def test_every_allocation_failure_of_a_call_with_the_list_free_list_drained_is_survived(bvn: Any) -> None:
    nomemory = pytest.importorskip("shared.nomemory_injection")
    function = bvn.build_validator_node

    # Its lookups run Python code, which an error the module left pending would fail.
    def call() -> Any:
        return function("prop", "check_prop", Collector(Steps()), check)

    reference = ast.dump(call())
    index = 0
    while True:
        held = drained_list_free_list()
        attempt = nomemory.with_failing_allocation(index, call)
        del held
        if not attempt.injected:
            assert attempt.error is None and ast.dump(attempt.result) == reference
            break
        error = attempt.error
        assert error is not None or ast.dump(attempt.result) == reference, index
        if error is not None:
            hosts = isinstance(error, SystemError) and nomemory.system_error_may_be_the_hosts(str(error))
            assert isinstance(error, MemoryError) or hosts, f"allocation {index}: {error!r}"
        index += 1
    assert index > 0


# Each allocation of a load refused in turn, the load's own empty dicts and lists among them
# (load_tree_load_allocation_sweep.py): each failed load raises MemoryError (or the host's error)
# and the next starts over, until one completes.
@pytest.mark.skipif(
    FREE_THREADED, reason="the free-threaded build crashes under these sweeps with plain Python code alone"
)
def test_every_allocation_failure_of_a_load_with_the_free_lists_drained_is_survived() -> None:
    nomemory = pytest.importorskip("shared.nomemory_injection")
    if nomemory.HOST_CORRUPTS_A_DICT_ON_A_FAILED_SETDEFAULT:
        pytest.skip("a failed dict.setdefault corrupts the dict on this release (test_nomemory.py)")
    child = run_child("load_tree_load_allocation_sweep")
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.splitlines()[-1])
    assert result["points"] > 0
    assert result == {"points": result["points"], "problems": [], "made": "field_validator"}
