"""Takes every dict watcher slot of the interpreter before the module loads, as other extensions
could, then changes `ast.FunctionDef._field_types` in place (3.13 on).

Reports how many slots were taken, the error that refused the next one, how often a watcher
of these ran (they watch no dict), and a stage (see limits_stages) after the load and after
the change.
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
events: list[int] = []


@WatchCallback
def note_event(event: int, dict_address: int, key: int, new_value: int) -> int:
    events.append(event)
    return 0


add_watcher = ctypes.pythonapi.PyDict_AddWatcher
add_watcher.argtypes = [WatchCallback]
add_watcher.restype = ctypes.c_int

slots_taken: list[int] = []
refusal = None
for _ in range(MOST_SLOTS):
    try:
        slots_taken.append(add_watcher(note_event))
    except RuntimeError as exc:
        refusal = str(exc)
        break

module = importlib.import_module(MODULE_NAME)
stages = {"loaded": stage(module)}
function_def: Any = ast.FunctionDef  # its stub declares no `_field_types`
function_def._field_types["type_comment"] = list[str]
stages["field types changed"] = stage(module)
report(slots_taken=len(slots_taken), refusal=refusal, events=len(events), stages=stages)
