"""Gives every field of the module's function a value of its own, reports what the collector sees
of it, then drops the last reference to the function and reports what its deallocation released,
in which order, and what it left of its type and of the module namespace."""

from __future__ import annotations

import gc
import importlib
import sys
import sysconfig
import weakref
from typing import Any

from shared.childlib import MODULE_NAME, report

module = importlib.import_module(MODULE_NAME)
namespace = vars(module)
function: Any = namespace.pop("build_validator_node")
function_type = type(function)
released: list[str] = []


class Noted:
    """A value whose release is logged."""

    def __init__(self, label: str) -> None:
        self.label = label

    def __del__(self) -> None:
        released.append(self.label)


class NotedText(str):
    """A name whose release is logged."""

    def __del__(self) -> None:
        released.append(str.__str__(self))


function.__name__ = NotedText("name")
function.__qualname__ = NotedText("qualname")
function.__module__ = Noted("module")
function.__defaults__ = (Noted("defaults"),)
function.__kwdefaults__ = {"options": Noted("kwdefaults")}
function.__annotations__ = {"return": Noted("annotations")}
function.__doc__ = Noted("doc")
function.extra = Noted("dict")
fields = [
    function_type,
    function.__name__,
    function.__qualname__,
    function.__module__,
    function.__defaults__,
    function.__kwdefaults__,
    function.__annotations__,
    function.__doc__,
    function.__code__,
    function.__globals__,
    function.__dict__,
]
referents_in_order: bool | str
try:
    referents = gc.get_referents(function)
    referents_in_order = len(referents) == len(fields) and all(
        seen is field for seen, field in zip(referents, fields, strict=True)
    )
    del referents
except SystemError as error:
    referents_in_order = f"SystemError: {error}"
tracked = gc.is_tracked(function)
del fields

# The code object is the function's alone; its release shows through a weak reference. A
# free-threaded build frees a code object at a later collection (its count is deferred), and
# counts the references of a heap type's instances apart.
free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
if not free_threaded:
    code_ref = weakref.ref(function.__code__, lambda _: released.append("code"))


def on_function_released(_: object) -> None:
    released.append("weakref")
    # A collection while the function is being deallocated must not find it.
    gc.collect()


function_ref = weakref.ref(function, on_function_released)
type_references = sys.getrefcount(function_type)
namespace_references = sys.getrefcount(namespace)
del function
type_delta = sys.getrefcount(function_type) - type_references
report(
    referents_in_order=referents_in_order,
    tracked=tracked,
    released=released,
    function_ref_cleared=function_ref() is None,
    type_released=None if free_threaded else type_delta == -1,
    namespace_released=sys.getrefcount(namespace) - namespace_references == -1,
)
