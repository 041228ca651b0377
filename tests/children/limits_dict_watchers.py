"""Takes every dict watcher slot of the interpreter before the module loads, as other extensions
could, then changes `ast.FunctionDef._field_types` in place (3.13 on).

Reports how many slots were taken, the error that refused the next one, how often a watcher
of these ran (they watch no dict), and a stage (see limits_stages) after the load and after
the change.
"""

from __future__ import annotations

import ast
import importlib
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.dict_watchers import WatchCallback, take_every_slot
from shared.limits_stages import stage

events: list[int] = []


@WatchCallback
def note_event(event: int, dict_address: int, key: int, new_value: int) -> int:
    events.append(event)
    return 0


slots_taken, refusal = take_every_slot(note_event)

module = importlib.import_module(MODULE_NAME)
stages = {"loaded": stage(module)}
function_def: Any = ast.FunctionDef  # its stub declares no `_field_types`
function_def._field_types["type_comment"] = list[str]
stages["field types changed"] = stage(module)
report(slots_taken=len(slots_taken), refusal=refusal, events=len(events), stages=stages)
