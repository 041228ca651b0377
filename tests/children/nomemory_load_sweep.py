"""Sweeps the module's load with one allocation refused at a time, each in a fork of its own.

It imports everything the module imports (pydantic's lazily loaded `field_validator` too), so
that the refused allocations are those of the module's own create and exec steps, and then forks
once per allocation point: every attempt starts from the same state, and a failure that the host
swallows, letting the load complete, cannot end the sweep early. Each fork loads with one
allocation refused, repeats that failure until it stops growing the heap, imports the module
afresh, checks it against the tree dump in argv[1], and reports. The summary of all of them is
the report: the points swept, the errors seen, the problems found and the heap's growth.
"""

from __future__ import annotations

import ast
import collections
import collections.abc  # noqa: F401
import datetime  # noqa: F401
import gc
import importlib
import importlib.util
import json
import os
import sys
import typing  # noqa: F401
from typing import Any

from pydantic import field_validator  # noqa: F401

import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: F401
import quorin_models.classes.builder.ast_generator.helpers  # noqa: F401
from shared.childlib import MODULE_NAME, Collector, check, leave_fork, report
from shared.nomemory_injection import (
    HOST_CORRUPTS_A_DICT_ON_A_FAILED_SETDEFAULT,
    system_error_may_be_the_hosts,
    with_failing_allocation,
)

EXPECTED = sys.argv[1]
WINDOW = 10
ALLOWANCE = 15
SETTLE_WINDOWS = 20
OPCACHE_RUNS = 1100
SPEC = importlib.util.find_spec(MODULE_NAME)
assert SPEC is not None and SPEC.loader is not None
FOUND, LOADER = SPEC, SPEC.loader
BOUND = (
    "ast",
    "Callable",
    "date",
    "datetime",
    "Any",
    "field_validator",
    "AstDependencyGenerator",
    "build_validator_node",
)


def module_lost_an_error(seen: str) -> bool:
    """Whether an error seen ("SystemError: ..." for that type) is one that the module lost."""
    return seen.startswith("SystemError") and not system_error_may_be_the_hosts(seen)


def load() -> None:
    """The module's create and exec steps, as an import runs them once it has found the module."""
    module = importlib.util.module_from_spec(FOUND)
    sys.modules[MODULE_NAME] = module
    LOADER.exec_module(module)


def load_refusing(index: int | None) -> tuple[BaseException | None, bool, list[str]]:
    """A load with the index-th allocation refused: the error, whether the refusal hit the load,
    and the functions on the error's traceback. A failed load is dropped from the module table,
    so that the next one starts over."""
    _, error, injected, where = with_failing_allocation(index, load)
    if error is not None:
        sys.modules.pop(MODULE_NAME, None)
    return error, injected, where


def fails_again(index: int | None, errors: set[str]) -> bool:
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
def settled_growth(index: int | None, errors: set[str]) -> int | None:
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


def probe(index: int | None) -> dict[str, Any]:
    error, injected, where = load_refusing(index)
    found: dict[str, Any] = {
        "injected": injected,
        "where": where,
        "error": None if error is None else [type(error).__name__, str(error)],
    }
    del error
    gc.collect()
    if found["error"]:
        errors: set[str] = set()
        found["growth"] = settled_growth(index, errors)
        found["repeat_errors"] = sorted(errors)
    # Whatever failed, the next import starts over and completes.
    try:
        sys.modules.pop(MODULE_NAME, None)
        module = importlib.import_module(MODULE_NAME)
        tree = module.build_validator_node("prop", "validate_prop", Collector(), check, [1, "x", None])
        found["complete"] = all(name in vars(module) for name in BOUND) and ast.dump(tree) == EXPECTED
        del module, tree
    except BaseException as exc:
        found["complete"] = False
        found["reload_error"] = repr(exc)
    return found


def in_fork(index: int | None) -> dict[str, Any]:
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            data = json.dumps(probe(index))
        except BaseException as exc:
            data = json.dumps({"harness": repr(exc)})
        os.write(write_end, data.encode())
        leave_fork()
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 1 << 16):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        return {"crash": status}
    found: dict[str, Any] = json.loads(b"".join(chunks))
    return found


# CPython 3.10 optimises a code object on its 1024th run and, when the allocation for that fails,
# leaves the frame with no exception set (a SystemError): run every Python function of the load
# (the loader's steps, the from-list handling of a package import) past that point before sweeping.
OTHER_EXTENSION = importlib.util.find_spec("_bisect")
assert OTHER_EXTENSION is not None and OTHER_EXTENSION.loader is not None
for _ in range(OPCACHE_RUNS):
    OTHER_EXTENSION.loader.exec_module(importlib.util.module_from_spec(OTHER_EXTENSION))
    __import__("pydantic", fromlist=["field_validator"])

gc.collect()
gc.freeze()
summary: dict[str, Any] = {
    "clean": in_fork(None),
    "points": 0,
    "errors": collections.Counter(),
    "problems": [],
    "host_crashes": [],
    "growing": [],
    "repeated": 0,
    "in_module": 0,
    "window_growth": collections.Counter(),
}
index = 0
while True:
    found = in_fork(index)
    # The load fills the dicts of new types and of a second `_ast` instance: on the releases where
    # a failed setdefault corrupts a dict, a crash is the host's.
    if "crash" in found and HOST_CORRUPTS_A_DICT_ON_A_FAILED_SETDEFAULT:
        summary["host_crashes"].append(index)
        index += 1
        continue
    if "crash" in found or "harness" in found:
        summary["problems"].append([index, found])
        break
    if not found["injected"]:
        break
    error = found["error"]
    summary["errors"][error[0] if error else "none"] += 1
    summary["in_module"] += bool({"create_module", "exec_module"} & set(found["where"]))
    first_error = f"SystemError: {error[1]}" if error and error[0] == "SystemError" else ""
    seen_errors = [first_error, *found.get("repeat_errors", ())]
    if not found["complete"] or any(module_lost_an_error(seen) for seen in seen_errors):
        summary["problems"].append([index, found])
    if found.get("growth") is not None:
        summary["repeated"] += 1
        summary["window_growth"][found["growth"]] += 1
        if found["growth"] > ALLOWANCE:
            summary["growing"].append([index, found])
    index += 1
summary["points"] = index
report(**summary)
