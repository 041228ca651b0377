"""Builds on many threads while other threads change what the builds read: the class of `Name`
gains and loses a recording `__setattr__`, `FunctionDef._field_types` is changed in place (3.13
on), a shared options list grows and shrinks, and every build registers into one collector.

Each change is made under a lock that also counts the changes, and a build that saw no change
from its start to its end (the count the same before and after) knows the state it ran in: then
every `Name` node must have passed through the recording `__setattr__` exactly when it was set,
and `FunctionDef.type_comment` must be a new list exactly when `_field_types` declared one. The
report counts such stable builds of each state and the violations; on a free-threaded build it
also says whether the global lock stayed off.

One changer makes the class changes in turn, each only once a build has run through the state
before it unchanged, and the builders go on until it has gone round every state a few times: so
each state is seen by stable builds however the threads are scheduled, while the changes still
fall in the middle of other threads' builds.

Usage: threads_stress.py BUILDS_PER_THREAD [REST]: REST, the seconds that the changer rests
between its changes (longer under ThreadSanitizer, where everything runs slower).
"""

from __future__ import annotations

import ast
import importlib
import sys
import threading
import time
from typing import Any

from quorin_models.classes.builder.ast_generator.dependency_generator import AstDependencyGenerator
from shared.childlib import MODULE_NAME, check, report

BUILDERS, BUILDS = 8, int(sys.argv[1])
FILLS_OMITTED_FIELDS = sys.version_info >= (3, 13)
module = importlib.import_module(MODULE_NAME)
collector = AstDependencyGenerator()
options = [0, 1, 2]
state_lock = threading.Lock()
changes = [0]
recording = [False, False]  # Name's __setattr__ set; _field_types declares type_comment a list
done = threading.Event()
original_field_types: Any = dict(getattr(ast.FunctionDef, "_field_types", {}))


def recording_setattr(self: Any, name: str, value: Any) -> None:
    object.__setattr__(self, name, value)
    object.__setattr__(self, "recorded_" + name, True)


# The changer rests between its changes, so that many builds run through a state unchanged.
REST = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0002
# Rounds through every state before the builders may stop; and a bound on the whole run, so that
# a program that cannot get there reports it instead of hanging.
ROUNDS, DEADLINE = 3, 120.0
state_changed = threading.Condition(state_lock)
stable_since_change = [0]
rounds_done = threading.Event()


def toggle_name_class() -> None:
    if recording[0]:
        del ast.Name.__setattr__
    else:
        ast.Name.__setattr__ = recording_setattr  # type: ignore[method-assign]
    recording[0] = not recording[0]


def toggle_field_types() -> None:
    field_types: dict[str, Any] = ast.FunctionDef._field_types  # type: ignore[attr-defined]
    if recording[1]:
        field_types["type_comment"] = original_field_types["type_comment"]
    else:
        field_types["type_comment"] = list[str]
    recording[1] = not recording[1]


def change_classes() -> None:
    # Name alone before 3.13: two states; with _field_types, four (each toggle in turn).
    toggles = [toggle_name_class, toggle_field_types] if FILLS_OMITTED_FIELDS else [toggle_name_class]
    for change in range(2 * len(toggles) * ROUNDS):
        with state_changed:
            state_changed.wait_for(lambda: stable_since_change[0] > 0 or done.is_set())
            if done.is_set():
                return
            toggles[change % len(toggles)]()
            changes[0] += 1
            stable_since_change[0] = 0
        time.sleep(REST)
    rounds_done.set()
    while not done.wait(REST):
        with state_lock:
            toggles[changes[0] % len(toggles)]()
            changes[0] += 1


def change_options() -> None:
    while not done.is_set():
        options.append(len(options))
        if len(options) > 6:
            del options[3:]
            # Under a global lock a thread that never waits holds it for whole switch intervals,
            # and the builders queue on the state lock behind it.
            time.sleep(0)


def names_of(tree: Any) -> list[Any]:
    return [node for node in ast.walk(tree) if type(node) is ast.Name]


stable = {"setattr set": 0, "setattr unset": 0, "list declared": 0, "list not declared": 0}
violations: list[str] = []
failures: list[str] = []
count_lock = threading.Lock()


def build(thread: int) -> None:
    validator = check
    index = 0
    while index < BUILDS or not (rounds_done.is_set() or time.monotonic() > deadline):
        index += 1
        with state_lock:
            before, state = changes[0], list(recording)
        try:
            tree = module.build_validator_node(f"p{thread}", f"v{index}", collector, validator, options)
        except Exception as error:  # noqa: BLE001  (any error is a failure to report)
            with count_lock:
                failures.append(f"{type(error).__name__}: {error}")
            continue
        with state_lock:
            after = changes[0]
            if before == after:
                stable_since_change[0] += 1
                state_changed.notify_all()
        if before != after:
            continue
        found: list[str] = []
        for node in names_of(tree):
            if bool(getattr(node, "recorded_id", False)) != state[0]:
                found.append(f"Name made {'without' if state[0] else 'with'} the recording __setattr__")
                break
        if FILLS_OMITTED_FIELDS and isinstance(tree.type_comment, list) != state[1]:
            found.append(f"type_comment {tree.type_comment!r} with a list {'declared' if state[1] else 'not declared'}")
        constants = [node.value for node in tree.body[0].value.keywords[0].value.elts]
        if any(not isinstance(value, int) for value in constants):
            found.append(f"options {constants!r}")
        with count_lock:
            stable["setattr set" if state[0] else "setattr unset"] += 1
            stable["list declared" if state[1] else "list not declared"] += 1
            violations.extend(found)


deadline = time.monotonic() + DEADLINE
changers = [threading.Thread(target=target) for target in (change_classes, change_options)]
builders = [threading.Thread(target=build, args=(n,)) for n in range(BUILDERS)]
for thread in changers + builders:
    thread.start()
for thread in builders:
    thread.join()
with state_changed:
    done.set()
    state_changed.notify_all()
for thread in changers:
    thread.join()

dependencies = collector.dependencies
report(
    stable=stable,
    every_state_seen=rounds_done.is_set(),
    violations=violations[:10],
    violation_count=len(violations),
    failures=failures[:10],
    registered_once=len(dependencies) == len({id(obj) for obj in dependencies}) == 5,
    global_lock_off=not sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else None,
)
