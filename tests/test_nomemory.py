"""Allocation failures, injected one at a time, are survived by a call and by the module's load."""

from __future__ import annotations

import ast
import gc
import json
import sys
from typing import Any, NamedTuple

import pytest

from conftest import FREE_THREADED, RecordingCollector, run_child
from shared.childlib import check

pytest.importorskip("_testcapi")

from shared.nomemory_injection import (  # noqa: E402
    HOST_CORRUPTS_A_DICT_ON_A_FAILED_SETDEFAULT,
    system_error_may_be_the_hosts,
    with_failing_allocation,
)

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


def outcome(result: Any, error: BaseException | None) -> tuple[Any, ...]:
    if error is not None:
        return (type(error), str(error))
    return ("tree", ast.dump(result))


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


def module_lost_an_error(seen: tuple[Any, ...]) -> bool:
    return seen[0] is SystemError and not system_error_may_be_the_hosts(seen[1])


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
        result, error, injected, _ = with_failing_allocation(index, call)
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


# Seen on CPython 3.13.5's free-threaded build with the plain-Python helper of bench/ alone: a
# refused allocation in a build corrupts mimalloc's heap, and a later allocation crashes (or the
# walk of its heaps that counts blocks never ends).
FREE_THREADED_SWEEP = pytest.mark.skipif(
    FREE_THREADED, reason="the free-threaded build crashes under these sweeps with plain Python code alone"
)


@FREE_THREADED_SWEEP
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


# The load's sweep takes a crash for the host's on the releases where a failed setdefault corrupts
# a dict: the fault is there exactly on those, and no crash of the module is excused elsewhere.
def test_the_hosts_setdefault_fault_is_present_exactly_where_the_load_sweep_excuses_crashes() -> None:
    child = run_child("nomemory_setdefault_fault")
    assert child.returncode == 0, child.stderr
    corrupt = {"error": "SystemError", "length": 6}
    assert json.loads(child.stdout) == (
        corrupt if HOST_CORRUPTS_A_DICT_ON_A_FAILED_SETDEFAULT else {"error": "MemoryError", "length": 5}
    )


# One child sweeps the load, a fork for each allocation point (nomemory_load_sweep.py).
@FREE_THREADED_SWEEP
def test_every_allocation_failure_of_the_load_is_survived(bvn: Any) -> None:
    expected = ast.dump(bvn.build_validator_node("prop", "validate_prop", RecordingCollector(), check, [1, "x", None]))
    child = run_child("nomemory_load_sweep", expected)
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
