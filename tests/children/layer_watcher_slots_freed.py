"""Takes every dict watcher slot of the interpreter before the module loads, as other extensions
could, gives them back after the load, then changes `ast.AST` and changes it back, so that every
node class is verified again (3.13 on).

Reports a stage (see limits_stages) after the load and after the change.
"""

from __future__ import annotations

import ast
import ctypes
import importlib
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.limits_stages import stage

# Far more than any interpreter has (3.13 to 3.15: 8, two of them its own).
MOST_SLOTS = 64

WatchCallback = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


@WatchCallback
def note_event(event: int, dict_address: int, key: int, new_value: int) -> int:
    return 0


add_watcher = ctypes.pythonapi.PyDict_AddWatcher
add_watcher.argtypes = [WatchCallback]
add_watcher.restype = ctypes.c_int
clear_watcher = ctypes.pythonapi.PyDict_ClearWatcher
clear_watcher.argtypes = [ctypes.c_int]
clear_watcher.restype = ctypes.c_int

taken: list[int] = []
for _ in range(MOST_SLOTS):
    try:
        taken.append(add_watcher(note_event))
    except RuntimeError:
        break

module = importlib.import_module(MODULE_NAME)
stages = {"loaded": stage(module)}
for watcher in taken:
    clear_watcher(watcher)
base: Any = ast.AST
base.layer_mark = True  # takes every node class's version tag away
del base.layer_mark
stages["slots given back"] = stage(module)
report(slots_taken=len(taken), stages=stages)
