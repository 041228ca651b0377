"""States that the load's comparison of the fast path with the calls meets: where the warnings or
the frame that runs the exec step are not what the load can swap without running code, it
compares nothing and every class is called; otherwise every class is compared and made directly.

Usage: factory_load_states.py STATE... (keys of STATES). The dependencies are imported once;
each state then runs in a child forked from that interpreter, which sets the state up, loads
the module and builds one tree. Reports per state whether the load succeeded, whether the tree
equals the called one, the node classes that the build called and, where the state holds an
object that the load reads, how its reference count changed over the load.
"""

from __future__ import annotations

import _imp
import _thread
import importlib
import importlib.util
import json
import os
import sys
import warnings
from collections.abc import Callable
from typing import Any

from shared.childlib import MODULE_NAME, leave_fork, report
from shared.fast_nodes_loading import built_both_ways, import_dependencies


class GlobalsSubclass(dict[Any, Any]):
    pass


def import_plainly(state: dict[str, Any]) -> Any:
    return importlib.import_module(MODULE_NAME)


def exec_step_in(namespace: dict[Any, Any]) -> Any:
    """The create step through importlib, the exec step called from a frame whose globals are
    `namespace`: a loader of the caller's own."""
    spec = importlib.util.find_spec(MODULE_NAME)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[MODULE_NAME] = module
    namespace.update(exec_dynamic=_imp.exec_dynamic, module=module)
    exec("exec_dynamic(module)", namespace)
    return module


def exec_step_without_a_frame(state: dict[str, Any]) -> Any:
    """The exec step as the first call of a new thread: no Python frame, so no globals."""
    spec = importlib.util.find_spec(MODULE_NAME)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[MODULE_NAME] = module
    done = _thread.allocate_lock()
    done.acquire()

    def modules() -> Any:
        yield module
        done.release()

    # Only builtins on the new thread's stack while the exec step runs: the generator that says
    # when it is over is suspended then.
    _thread.start_new_thread(list, (map(_imp.exec_dynamic, modules()),))
    done.acquire()
    return module


def warnings_module_missing(state: dict[str, Any]) -> Any:
    del sys.modules["warnings"]
    return import_plainly(state)


def context_deleted(state: dict[str, Any]) -> Any:
    assert sys.flags.context_aware_warnings  # type: ignore[attr-defined]
    del warnings._warnings_context  # type: ignore[attr-defined]
    return import_plainly(state)


def context_in_use(state: dict[str, Any]) -> Any:
    # A context of the caller's own, left open: the load reads the one it holds.
    assert sys.flags.context_aware_warnings  # type: ignore[attr-defined]
    warnings.catch_warnings().__enter__()
    in_use = warnings._warnings_context.get()  # type: ignore[attr-defined]
    before = sys.getrefcount(in_use)
    module = import_plainly(state)
    state["refcount_change"] = sys.getrefcount(in_use) - before
    return module


STATES: dict[str, Callable[[dict[str, Any]], Any]] = {
    "plain": import_plainly,
    "warnings-module-missing": warnings_module_missing,
    "exec-step-plain-globals": lambda state: exec_step_in({}),
    "exec-step-globals-subclass": lambda state: exec_step_in(GlobalsSubclass()),
    "exec-step-globals-non-str-key": lambda state: exec_step_in({1: None}),
    "exec-step-without-a-frame": exec_step_without_a_frame,
    "context-deleted": context_deleted,
    "context-in-use": context_in_use,
}


def run(name: str) -> dict[str, Any]:
    state: dict[str, Any] = {}
    try:
        module = STATES[name](state)
    except Exception as error:
        return {"loaded": repr(error)}
    same, called_classes, _ = built_both_ways(module)
    return {"loaded": True, "same": same, "called_classes": called_classes, **state}


import_dependencies()
results = {}
for name in sys.argv[1:]:
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, json.dumps(run(name)).encode())
        leave_fork()
    os.close(write)
    with os.fdopen(read) as pipe:
        output = pipe.read()
    _, status = os.waitpid(pid, 0)
    results[name] = json.loads(output) if output else {"status": status}
report(results=results)
