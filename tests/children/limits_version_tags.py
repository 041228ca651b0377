"""Leaves `ast.Name` without a version tag to be had, then changes it.

`sys.argv[1]` says how: `class` uses up the tags of the class (3.13 on caps them per class):
each class attribute store takes its tag away, and `PyUnstable_Type_AssignVersionTag` gives it
a new one until the cap is reached; `interpreter` ends the interpreter's counter of heap type
tags (3.12 on) through the library `sys.argv[2]` (tests/support/version_tags.c), and one store
takes the class's tag away. Reports how many tags were given, whether one was refused, and a
stage (see limits_stages) after the load, once no tag is to be had and after a change to
`ast.Name`.
"""

from __future__ import annotations

import ast
import ctypes
import importlib
import sys
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_builds import record_inits
from shared.limits_stages import stage

# Far more than any cap: 3.13 to 3.15 allow a class 1000 tags.
MOST_TAGS = 100_000

assign_version_tag = ctypes.pythonapi.PyUnstable_Type_AssignVersionTag
assign_version_tag.argtypes = [ctypes.py_object]
assign_version_tag.restype = ctypes.c_int

# Untyped: it gets an attribute that its stub does not declare.
name_class: Any = ast.Name


def take_tags_until_refused() -> int:
    """How many tags the class was given before it was refused one, or -1 if never."""
    for given in range(MOST_TAGS):
        name_class.spent_tag = given
        if assign_version_tag(name_class) == 0:
            return given
    return -1


module = importlib.import_module(MODULE_NAME)
stages = {"loaded": stage(module)}
if sys.argv[1] == "interpreter":
    ctypes.PyDLL(sys.argv[2]).end_heap_type_version_tags()
tags_given = take_tags_until_refused()
del name_class.spent_tag
stages["no tag to be had"] = stage(module)
record_inits(ast.Name)
stages["class changed"] = stage(module)
report(tags_given=tags_given, stages=stages)
