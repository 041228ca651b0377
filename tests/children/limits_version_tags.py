"""Uses up the version tags of `ast.Name` (3.13 on caps them per class), then changes it.

Each class attribute store takes the class's tag away, and `PyUnstable_Type_AssignVersionTag`
gives it a new one until the cap is reached. Reports how many tags were given, whether one was
refused, and a stage (see limits_stages) after the load, once the tags are used up and after
a change to `ast.Name`.
"""

from __future__ import annotations

import ast
import ctypes
import importlib
from typing import Any

from childlib import MODULE_NAME, report
from limits_stages import record_inits, stage

# Far more than any cap: 3.13 to 3.15 allow a class 1000 tags.
MOST_TAGS = 100_000

assign_version_tag = ctypes.pythonapi.PyUnstable_Type_AssignVersionTag
assign_version_tag.argtypes = [ctypes.py_object]
assign_version_tag.restype = ctypes.c_int

# Untyped: it gets an attribute that its stub does not declare.
name_class: Any = ast.Name
module = importlib.import_module(MODULE_NAME)
stages = {"loaded": stage(module)}
tags_given = 0
tag_refused = False
for _ in range(MOST_TAGS):
    name_class.spent_tag = tags_given
    if assign_version_tag(name_class) == 0:
        tag_refused = True
        break
    tags_given += 1
del name_class.spent_tag
stages["tags used up"] = stage(module)
record_inits(ast.Name)
stages["class changed"] = stage(module)
report(tags_given=tags_given, tag_refused=tag_refused, stages=stages)
