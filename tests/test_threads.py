"""Threads calling at once, each with its own collector, get their own trees and registrations."""

from __future__ import annotations

import ast
import sys
import threading
import time
from typing import Any

import pytest

from conftest import RecordingCollector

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


@pytest.fixture
def frequent_switches() -> Any:
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def test_concurrent_calls_do_not_disturb_each_other(bvn: Any, frequent_switches: None) -> None:
    function = bvn.build_validator_node
    start = threading.Barrier(THREADS)
    # Odd threads use a collector that fails on the fourth registration of every call.
    collectors = [SwitchingCollector(4 if n % 2 else None) for n in range(THREADS)]
    validators = [make_validator(f"check_{n}") for n in range(THREADS)]
    outcomes: list[list[Any]] = [[] for _ in range(THREADS)]
    crashed: list[BaseException] = []

    def work(n: int) -> None:
        try:
            start.wait()
            for call in range(CALLS_PER_THREAD):
                prop_name, validator_name, options = arguments(n, call)
                try:
                    tree = function(prop_name, validator_name, collectors[n], validators[n], options)
                    outcomes[n].append(ast.dump(tree))
                except CollectorError as exc:
                    outcomes[n].append(exc.args[0])
        except BaseException as exc:
            crashed.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert crashed == []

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
