"""Clears the module's dict watcher after the load, as an extension that clears a watcher not its
own would, then changes `ast.FunctionDef._field_types` in place (3.13 on).

Reports whether the load took the slot that was free before it, and a stage (see limits_stages)
after the load and after the change.
"""

from __future__ import annotations

import ast
import importlib
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.dict_watchers import add_watcher, clear_watcher, ignore_event
from shared.limits_stages import stage

# The lowest free slot, which the load's watcher takes next.
free_slot = add_watcher(ignore_event)
clear_watcher(free_slot)
module = importlib.import_module(MODULE_NAME)
next_slot = add_watcher(ignore_event)
clear_watcher(next_slot)
stages = {"loaded": stage(module)}
clear_watcher(free_slot)
function_def: Any = ast.FunctionDef  # its stub declares no `_field_types`
function_def._field_types["type_comment"] = list[str]
stages["field types changed"] = stage(module)
report(load_took_the_free_slot=next_slot != free_slot, stages=stages)
