"""Allocation failures, injected one at a time, are survived by a call and by the module's load."""

from __future__ import annotations

import ast
import gc
import json
import sys
from collections.abc import Callable
from typing import Any, NamedTuple

import pytest

from conftest import MODULE_NAME, RecordingCollector, run_python

_testcapi = pytest.importorskip("_testcapi")

BLOCKS_COUNTED = sys.getallocatedblocks() > 0
SETTLING_SWEEPS = 6
OPCACHE_RUNS = 1100


class CollectorError(Exception):
    pass


class Collector(RecordingCollector):
    """Records; may fail on the k-th registration of every call."""

    def __init__(self, fail_on: int | None = None) -> None:
        super().__init__()
        self.fail_on = fail_on
        self.in_call = 0

    def reset(self) -> None:
        self.registered = []
        self.in_call = 0

    def add_python_type_dependency(self, obj: Any) -> None:
        super().add_python_type_dependency(obj)
        self.in_call = self.in_call % 5 + 1
        if self.in_call == self.fail_on:
            self.in_call = 0
            raise CollectorError(obj)


class Nameless:
    pass


def with_failing_allocation(index: int | None, operation: Callable[[], Any]) -> tuple[Any, Any, bool]:
    """Runs operation with the index-th allocation from now on failing (none when None).

    Returns (result, exception, injected); injected is False when the operation made fewer
    allocations than that, so that the one made right after it was the one refused.
    """
    result = error = None
    injected = index is not None
    if injected:
        _testcapi.set_nomemory(index, index + 1)
    try:
        try:
            result = operation()
        except BaseException as exc:  # whatever the refused allocation produced is examined
            error = exc
        try:
            bytearray(16)
        except MemoryError:
            injected = False
    finally:
        _testcapi.remove_mem_hooks()
    if error is not None:
        error.__traceback__ = None  # the traceback holds this frame, which holds the error
    return result, error, injected


def outcome(result: Any, error: BaseException | None) -> tuple[Any, ...]:
    if error is not None:
        return (type(error), str(error))
    return ("tree", ast.dump(result))


def check(value: Any, options: Any = None) -> Any:
    return value


class Call(NamedTuple):
    positional: tuple[Any, ...]
    keywords: dict[str, Any]
    raises: type[BaseException] | None = None  # what the call raises with no failure injected
    collector_fails_on: int | None = None


P, V = "prop", "validate_prop"

CALLS = {
    "options": Call((P, V), {"validator": check, "options": [1, "x", None]}),
    "no-options": Call((P, V), {"validator": check}),
    "all-keywords": Call((), {"prop_name": P, "validator_name": V, "validator": check, "options": (1,)}),
    "collector-raises": Call((P, V), {"validator": check, "options": [1]}, CollectorError, 3),
    "validator-without-name": Call((P, V), {"validator": Nameless(), "options": [1]}, AttributeError),
}


# From 3.11 on, a Python frame gets its frame object only when something asks for it, such as
# an exception passing through; when that allocation fails, the interpreter drops the pending
# exception and reports a SystemError instead. Seen with Python code alone (a method that raises,
# called from C), so such a SystemError is the host's. A SystemError that names the module's
# callable would mean the module itself returned an error without setting one.
FRAMES_MADE_ON_DEMAND = sys.version_info >= (3, 11)


def module_lost_an_error(seen: tuple[Any, ...]) -> bool:
    if seen[0] is not SystemError:
        return False
    return not FRAMES_MADE_ON_DEMAND or "build_validator_node" in seen[1]


def sweep(bvn: Any, name: str) -> int:
    """Fails each allocation of one call in turn, until one runs with none failing."""
    case = CALLS[name]
    collector = Collector(case.collector_fails_on)
    keywords = {"ast_dependency_generator": collector, **case.keywords}
    registrations = [*(getattr(bvn, n) for n in ("date", "datetime", "Any", "field_validator")), keywords["validator"]]
    function = bvn.build_validator_node

    def call() -> Any:
        return function(*case.positional, **keywords)

    # CPython 3.10 optimises a code object on its 1024th run and, when the allocation for that
    # fails, leaves the frame with no exception set (a SystemError): every Python function that
    # the call runs (this closure, the collector's method) is taken past that point first.
    for _ in range(OPCACHE_RUNS):
        collector.reset()
        reference = outcome(*with_failing_allocation(None, call)[:2])
    assert reference[0] == (case.raises or "tree"), reference

    index = 0
    while True:
        collector.reset()
        result, error, injected = with_failing_allocation(index, call)
        seen = outcome(result, error)
        del result, error
        gc.collect()
        if not injected:
            assert seen == reference, f"{name}: the call with no failure injected differs"
            return index
        assert not module_lost_an_error(seen), f"{name}: allocation {index}: {seen}"
        # An error whose message could not be made keeps its type and loses its text.
        assert seen == reference or seen[0] in (MemoryError, SystemError, case.raises), f"{name}: {index}: {seen}"
        assert collector.registered == registrations[: len(collector.registered)]
        index += 1


@pytest.fixture
def frozen_gc() -> Any:
    """Collections only between attempts, and cheap ones: what exists now is never scanned."""
    gc.collect()
    gc.freeze()
    gc.disable()
    yield
    gc.enable()
    gc.unfreeze()


@pytest.mark.parametrize("name", CALLS)
def test_every_allocation_failure_of_a_call_is_survived(bvn: Any, frozen_gc: None, name: str) -> None:
    points = sweep(bvn, name)
    print(f"{name}: {points} allocation points swept")
    if not BLOCKS_COUNTED:
        return
    # Caches that some failures empty and others refill take a few sweeps to settle; a failure
    # that leaks leaves blocks behind on every sweep.
    growth = []
    while len(growth) < SETTLING_SWEEPS and (not growth or growth[-1] > 0):
        before = sys.getallocatedblocks()
        assert sweep(bvn, name) == points
        growth.append(sys.getallocatedblocks() - before)
    print(f"{name}: blocks left by each further sweep {growth}")
    assert growth[-1] <= 0, f"{name}: sweeps of {points} failures keep leaving blocks: {growth}"


# One child runs the sweep. It imports everything the module imports (pydantic's lazily loaded
# `field_validator` too), so that the refused allocations are those of the module's own create
# and exec steps, and then forks once per allocation point: every attempt starts from the same
# state, and a failure that the host swallows, letting the load complete, cannot end the sweep
# early. Each fork loads with one allocation refused, repeats that failure until it stops
# growing the heap, imports the module afresh, checks it, and reports.
LOAD_SWEEP = r"""
import ast, collections, gc, importlib, importlib.util, json, os, sys
import _testcapi
import collections.abc, datetime, typing
from pydantic import field_validator
import quorin_models.classes.builder.ast_generator.dependency_generator
import quorin_models.classes.builder.ast_generator.helpers

NAME, EXPECTED = sys.argv[1], sys.argv[2]
# CPython 3.13.0 can corrupt a new type's dict when an allocation fails while the type is being
# made, and its collector then crashes on that dict. The module's function type is made during the
# load, so there such a crash is the host's; the sweep notes it and goes on to the next point.
HOST_CRASHES_IN_TYPE_CREATION = sys.version_info[:3] == (3, 13, 0)


# As in a call (see the test module): from 3.11 on a SystemError may be the host's own, when a
# Python frame that an exception passes through could not get its frame object; one that names
# the module means the module lost an error.
def module_lost_an_error(seen):
    if not seen.startswith("SystemError"):
        return False
    return sys.version_info < (3, 11) or NAME.rpartition(".")[2] in seen
WINDOW = 10
ALLOWANCE = 15
SETTLE_WINDOWS = 20
OPCACHE_RUNS = 1100
FOUND = importlib.util.find_spec(NAME)
BOUND = ("ast", "Callable", "date", "datetime", "Any", "field_validator",
         "AstDependencyGenerator", "build_validator_node")


class Collector:
    def add_python_type_dependency(self, obj):
        pass


def check(value, options=None):
    return value


# Runs the module's create and exec steps, as an import does once it has found the module,
# with the index-th allocation refused. Returns the error, whether the refusal hit the load, and
# the functions on the error's traceback (innermost last). A failed load is dropped from the
# module table, so that the next one starts over.
def load_refusing(index):
    error = None
    injected = index is not None
    if injected:
        _testcapi.set_nomemory(index, index + 1)
    try:
        try:
            module = importlib.util.module_from_spec(FOUND)
            sys.modules[NAME] = module
            FOUND.loader.exec_module(module)
        except BaseException as exc:
            error = exc
        try:
            bytearray(16)
        except MemoryError:
            injected = False
    finally:
        _testcapi.remove_mem_hooks()
    module = None
    where = []
    if error is not None:
        sys.modules.pop(NAME, None)
        tb = error.__traceback__
        while tb is not None:
            where.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        error.__traceback__ = None
    return error, injected, where


def fails_again(index, errors):
    error, _, _ = load_refusing(index)
    gc.collect()
    if error is None:
        return False
    errors.add(type(error).__name__ if type(error) is not SystemError else f"SystemError: {error}")
    return True


# A failed load may leave state that the module keeps for the rest of the process (the names
# it interns, for one), and each repetition may get further and keep more; and with one of its
# allocations refused, the host's own loader and caches wobble by up to about a block per load.
# So repetitions run in windows until one stays within an allowance of one and a half blocks a
# load: a failed load that leaks two blocks or more never gets there (smaller leaks of failed
# loads are measured exactly, without refused allocations, in test_leaks.py). Returns that
# window's growth.
def settled_growth(index, errors):
    growth = None
    for _ in range(SETTLE_WINDOWS):
        start = sys.getallocatedblocks()
        for _ in range(WINDOW):
            if not fails_again(index, errors):
                return None  # a repetition loaded: nothing more to measure here
        growth = sys.getallocatedblocks() - start - 1  # `start` itself is a block
        if growth <= ALLOWANCE:
            break
    return growth


def probe(index):
    error, injected, where = load_refusing(index)
    report = {"injected": injected, "where": where,
              "error": None if error is None else [type(error).__name__, str(error)]}
    del error
    gc.collect()
    if report["error"]:
        errors = set()
        report["growth"] = settled_growth(index, errors)
        report["repeat_errors"] = sorted(errors)
    # Whatever failed, the next import starts over and completes.
    try:
        sys.modules.pop(NAME, None)
        module = importlib.import_module(NAME)
        tree = module.build_validator_node("prop", "validate_prop", Collector(), check, [1, "x", None])
        report["complete"] = all(name in vars(module) for name in BOUND) and ast.dump(tree) == EXPECTED
        del module, tree
    except BaseException as exc:
        report["complete"] = False
        report["reload_error"] = repr(exc)
    return report


def in_fork(index):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            data = json.dumps(probe(index))
        except BaseException as exc:
            data = json.dumps({"harness": repr(exc)})
        os.write(write_end, data.encode())
        os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 1 << 16):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        return {"crash": status}
    return json.loads(b"".join(chunks))


# The same CPython fault as in a call: run every Python function of the load (the loader's
# steps, the from-list handling of a package import) past its 1024th run before sweeping.
OTHER_EXTENSION = importlib.util.find_spec("_bisect")
for _ in range(OPCACHE_RUNS):
    OTHER_EXTENSION.loader.exec_module(importlib.util.module_from_spec(OTHER_EXTENSION))
    __import__("pydantic", fromlist=["field_validator"])

gc.collect()
gc.freeze()
summary = {"clean": in_fork(None), "points": 0, "errors": collections.Counter(), "problems": [], "host_crashes": [],
           "growing": [], "repeated": 0, "in_module": 0, "window_growth": collections.Counter()}
index = 0
while True:
    report = in_fork(index)
    if "crash" in report and HOST_CRASHES_IN_TYPE_CREATION:
        summary["host_crashes"].append(index)
        index += 1
        continue
    if "crash" in report or "harness" in report:
        summary["problems"].append([index, report])
        break
    if not report["injected"]:
        break
    error = report["error"]
    summary["errors"][error[0] if error else "none"] += 1
    summary["in_module"] += bool({"create_module", "exec_module"} & set(report["where"]))
    first_error = f"SystemError: {error[1]}" if error and error[0] == "SystemError" else ""
    seen_errors = [first_error, *report.get("repeat_errors", ())]
    if not report["complete"] or any(module_lost_an_error(seen) for seen in seen_errors):
        summary["problems"].append([index, report])
    if report.get("growth") is not None:
        summary["repeated"] += 1
        summary["window_growth"][report["growth"]] += 1
        if report["growth"] > ALLOWANCE:
            summary["growing"].append([index, report])
    index += 1
summary["points"] = index
print(json.dumps(summary))
"""


def test_every_allocation_failure_of_the_load_is_survived(bvn: Any) -> None:
    expected = ast.dump(bvn.build_validator_node("prop", "validate_prop", RecordingCollector(), check, [1, "x", None]))
    child = run_python(LOAD_SWEEP, MODULE_NAME, expected)
    assert child.returncode == 0, child.stderr
    summary = json.loads(child.stdout)
    print(
        f"load: {summary['points']} allocation points swept, {summary['in_module']} of them "
        f"failing inside the module's create or exec step; outcomes {summary['errors']}; "
        f"{summary['repeated']} failures repeated; host crashes at {summary['host_crashes']}"
    )
    assert summary["clean"]["complete"], summary["clean"]
    assert summary["problems"] == []
    assert summary["in_module"] > 0
    if BLOCKS_COUNTED:
        assert summary["repeated"] > 0
        assert summary["growing"] == []
