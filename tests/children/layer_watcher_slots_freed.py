"""Takes every dict watcher slot of the interpreter before the module loads, as other extensions
could, gives them back after the load, then changes `ast.AST` and changes it back, so that every
node class is verified again (3.13 on).

Reports a stage (see limits_stages) after the load and after the change.
"""

from __future__ import annotations

import ast
import importlib
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.dict_watchers import clear_watcher, ignore_event, take_every_slot
from shared.limits_stages import stage

taken, _ = take_every_slot(ignore_event)

module = importlib.import_module(MODULE_NAME)
stages = {"loaded": stage(module)}
for watcher in taken:
    clear_watcher(watcher)
base: Any = ast.AST
base.layer_mark = True  # takes every node class's version tag away
del base.layer_mark
stages["slots given back"] = stage(module)
report(slots_taken=len(taken), stages=stages)
