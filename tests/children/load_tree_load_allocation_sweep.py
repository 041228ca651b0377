"""Loads the module with one allocation refused at a time, each in a fork of its own (as
nomemory_load_sweep.py does), until a load succeeds with none refused. Before each attempt the
interpreter's free lists of empty dicts and lists are drained, so that the load's own empty ones
are allocated and refused in turn, and `pydantic` is a stand-in whose `field_validator` is found
in the module table alone (the table lookup by the package's name is swept too). Reports the
points swept, what the last load made, and each error that `allowed` does not name."""

from __future__ import annotations

import collections.abc  # noqa: F401
import ctypes  # noqa: F401  (what leave_fork imports, loaded before any allocation is refused)
import datetime  # noqa: F401
import importlib
import importlib.util
import json
import os
import sys
import types
import typing  # noqa: F401

from pydantic import field_validator

import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: F401
import quorin_models.classes.builder.ast_generator.helpers  # noqa: F401
from shared.childlib import MODULE_NAME, Collector, check, leave_fork, report
from shared.nomemory_injection import system_error_may_be_the_hosts, with_failing_allocation

real_pydantic = sys.modules["pydantic"]
sys.modules["pydantic"] = types.ModuleType("pydantic")
sys.modules["pydantic.field_validator"] = field_validator  # type: ignore[assignment]


def allowed(error: BaseException) -> bool:
    """MemoryError; the host's SystemError, or the import system's failure to make a module lock;
    or the load's own error for a name the stand-in lacks, which replaces whatever its read met."""
    if isinstance(error, MemoryError):
        return True
    if isinstance(error, ImportError):
        return str(error) == "cannot import name field_validator"
    if isinstance(error, SystemError):
        return system_error_may_be_the_hosts(str(error))
    return isinstance(error, RuntimeError) and str(error) == "can't allocate lock"


SPEC = importlib.util.find_spec(MODULE_NAME)
assert SPEC is not None and SPEC.loader is not None
FOUND, LOADER = SPEC, SPEC.loader


def load() -> None:
    """The module's create and exec steps, as an import runs them once it has found the module."""
    module = importlib.util.module_from_spec(FOUND)
    sys.modules[MODULE_NAME] = module
    LOADER.exec_module(module)


def attempt_in_fork(index: int) -> dict[str, object]:
    """One load with the index-th allocation refused, in a fork: what it raised, whether the
    refusal was made, and whether the load made its tree; a fork that dies is a problem too."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        held: tuple[list[dict[str, int]], list[list[int]]] = ([{} for _ in range(200)], [[] for _ in range(200)])
        attempt = with_failing_allocation(index, load)
        del held
        error = attempt.error
        outcome: dict[str, object] = {"injected": attempt.injected, "error": None}
        if error is not None:
            outcome["error"] = None if allowed(error) else repr(error)
        else:
            module = sys.modules[MODULE_NAME]
            node = module.build_validator_node("prop", "check_prop", Collector(), check)
            outcome["made"] = module.field_validator is field_validator and node.decorator_list[0].func.id
        os.write(write_end, json.dumps(outcome).encode())
        leave_fork()
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        text = pipe.read()
    _, status = os.waitpid(pid, 0)
    return json.loads(text) if text and status == 0 else {"injected": True, "error": f"status {status}"}


problems = []
index = 0
while True:
    outcome = attempt_in_fork(index)
    if outcome["error"] is not None:
        problems.append([index, outcome["error"]])
    if not outcome["injected"]:
        made = outcome.get("made")
        break
    index += 1
report(points=index, problems=problems, made=made)
