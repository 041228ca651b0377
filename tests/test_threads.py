"""Threads calling at once, each with its own collector, get their own trees and registrations."""

from __future__ import annotations

import ast
import json
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import pytest

from conftest import FREE_THREADED, RecordingCollector, run_child, time_limit
from quorin_models.classes.builder.ast_generator.dependency_generator import AstDependencyGenerator

THREADS = 8
CALLS_PER_THREAD = 100


class CollectorError(Exception):
    pass


class SwitchingCollector(RecordingCollector):
    """Lets another thread run in the middle of every registration; may fail on one of them."""

    def __init__(self, fail_on: int | None) -> None:
        super().__init__()
        self.fail_on = fail_on
        self.in_call = 0

    def add_python_type_dependency(self, obj: Any) -> None:
        time.sleep(0)
        super().add_python_type_dependency(obj)
        self.in_call = self.in_call % 5 + 1
        if self.in_call == self.fail_on:
            self.in_call = 0
            raise CollectorError(obj)


def make_validator(name: str) -> Any:
    def validator(value: Any, options: Any = None) -> Any:
        return value

    validator.__name__ = name
    return validator


def arguments(thread: int, call: int) -> tuple[str, str, Any]:
    return f"prop_{thread}_{call}", f"validate_{thread}_{call}", [thread, call] if call % 2 else None


def run_on_threads(work: Callable[[int], None]) -> list[BaseException]:
    """Runs work(n) for n in range(THREADS), each on a thread of its own, all started together;
    returns what any of them raised."""
    start = threading.Barrier(THREADS)
    crashed: list[BaseException] = []

    def run(n: int) -> None:
        try:
            start.wait()
            work(n)
        except BaseException as exc:
            crashed.append(exc)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return crashed


@pytest.fixture
def frequent_switches() -> Any:
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def test_concurrent_calls_do_not_disturb_each_other(bvn: Any, frequent_switches: None) -> None:
    function = bvn.build_validator_node
    # Odd threads use a collector that fails on the fourth registration of every call.
    collectors = [SwitchingCollector(4 if n % 2 else None) for n in range(THREADS)]
    validators = [make_validator(f"check_{n}") for n in range(THREADS)]
    outcomes: list[list[Any]] = [[] for _ in range(THREADS)]

    def work(n: int) -> None:
        for call in range(CALLS_PER_THREAD):
            prop_name, validator_name, options = arguments(n, call)
            try:
                tree = function(prop_name, validator_name, collectors[n], validators[n], options)
                outcomes[n].append(ast.dump(tree))
            except CollectorError as exc:
                outcomes[n].append(exc.args[0])

    assert run_on_threads(work) == []

    names = [getattr(bvn, name) for name in ("date", "datetime", "Any", "field_validator")]
    for n in range(THREADS):
        if n % 2:
            assert outcomes[n] == [names[3]] * CALLS_PER_THREAD
            assert collectors[n].registered == names * CALLS_PER_THREAD
            continue
        # The same calls made one after another, on this thread alone, are the reference.
        serial = RecordingCollector()
        expected = []
        for call in range(CALLS_PER_THREAD):
            prop_name, validator_name, options = arguments(n, call)
            expected.append(ast.dump(function(prop_name, validator_name, serial, validators[n], options)))
        assert outcomes[n] == expected
        assert collectors[n].registered == serial.registered == [*names, validators[n]] * CALLS_PER_THREAD


# ---- One collector shared by threads ---------------------------------------------------------


def test_two_threads_registering_one_object_into_one_collector_record_it_once() -> None:
    """Thread A registers an object and is held before each statement of the registration after
    its first, while thread B registers the same object to the end: whichever statements the
    registration has, another thread's between any two of them must not make a second record.
    B runs untraced and waits for nothing, so no verdict depends on timing."""
    collector = AstDependencyGenerator()
    code = AstDependencyGenerator.add_python_type_dependency.__code__
    registered = object()
    failures: list[BaseException] = []
    lines_seen = [0]

    def register() -> None:
        try:
            collector.add_python_type_dependency(registered)
        except BaseException as exc:
            failures.append(exc)

    def hold_a(frame: Any, event: str, arg: Any) -> Any:
        if frame.f_code is code and event == "line":
            lines_seen[0] += 1
            if lines_seen[0] > 1:
                b = threading.Thread(target=register)
                b.start()
                b.join(timeout=time_limit(60))
                if b.is_alive():
                    failures.append(AssertionError("B waited for A inside the registration"))
        return hold_a

    def register_held() -> None:
        sys.settrace(hold_a)
        try:
            register()
        finally:
            sys.settrace(None)

    a = threading.Thread(target=register_held)
    a.start()
    a.join()
    assert failures == []
    assert lines_seen[0] >= 1
    assert collector.dependencies == [registered]


def test_builds_on_many_threads_into_one_collector_record_each_object_once_in_first_seen_order(
    bvn: Any, frequent_switches: None
) -> None:
    collector = AstDependencyGenerator()
    validators = [make_validator(f"check_{n}") for n in range(THREADS)]

    def work(n: int) -> None:
        for call in range(CALLS_PER_THREAD):
            bvn.build_validator_node(f"p{call}", f"v{call}", collector, validators[n], [call])

    assert run_on_threads(work) == []
    dependencies = collector.dependencies
    names = [getattr(bvn, name) for name in ("date", "datetime", "Any", "field_validator")]
    # Every build registers the four first, so they come first; then each validator once.
    assert dependencies[:4] == names
    assert sorted(map(id, dependencies[4:])) == sorted(map(id, validators))


# ---- Builds while other threads change what they read ------------------------------------------


def test_builds_while_other_threads_change_the_classes_the_options_and_the_collector() -> None:
    """threads_stress.py: 8 threads build while others change `ast.Name.__setattr__`,
    `FunctionDef._field_types` in place (3.13 on) and the options list, all into one collector.
    Every build that ran through one state unchanged must show that state in its tree, as calling
    the classes would; and a free-threaded build keeps its global lock off."""
    child = run_child("threads_stress", "300")
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.splitlines()[-1])
    assert (result["violations"], result["violation_count"], result["failures"]) == ([], 0, [])
    assert result["registered_once"]
    # Every state was seen by builds that ran through it unchanged.
    assert result["every_state_seen"]
    stable = result["stable"]
    assert stable["setattr set"] > 0 and stable["setattr unset"] > 0
    if sys.version_info >= (3, 13):
        assert stable["list declared"] > 0 and stable["list not declared"] > 0
        assert result["global_lock_off"] is FREE_THREADED
    else:
        assert result["global_lock_off"] is None
