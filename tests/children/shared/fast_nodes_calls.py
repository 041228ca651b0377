"""A stand-in for the call of every class, which shows which node classes one build called.

The call slot of `type`, through which each node class is called, is swapped for one that
counts the calls of the node classes and goes on to the original. It changes no class, so the
module cannot tell it is there. A hook set by `set_adjust` may change the node that a call
returns. `every_class_called` sends every node class to its call without changing what a call
does. Importing this module loads nothing of the extension; import it before any change to
`ast`, whose classes it counts.
"""

from __future__ import annotations

import ast
import ctypes
import gc
from collections.abc import Callable
from typing import Any

from shared.fast_nodes_trees import NODE_CLASS_NAMES

# tp_call in the type object's layout: the object header (larger on a free-threaded build, as
# `object.__basicsize__` says), the size field, then 13 pointers and sizes before it.
CALL_SLOT = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t) + 13 * ctypes.sizeof(ctypes.c_void_p)


def call_slot(cls: type) -> ctypes.c_void_p:
    return ctypes.c_void_p.from_address(id(cls) + CALL_SLOT)


class Meta(type):
    pass


type_call = call_slot(type).value
assert type_call and call_slot(Meta).value == type_call and not call_slot(object).value
CallSlot = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
original_call = CallSlot(type_call)
NODE_CLASSES = {id(getattr(ast, name)): name for name in NODE_CLASS_NAMES}
class_calls: list[str] = []


def leave_alone(name: str, node: Any) -> None:
    pass


adjust: Callable[[str, Any], None] = leave_alone


def set_adjust(function: Callable[[str, Any], None]) -> None:
    """`function(name, node)` runs on the node of each counted call before the caller gets it."""
    global adjust
    adjust = function


@CallSlot
def counting_call(cls: int, args: int, kwargs: int) -> int | None:
    result = original_call(cls, args, kwargs)
    name = NODE_CLASSES.get(cls)
    if name is not None and result:
        class_calls.append(name)
        adjust(name, ctypes.cast(result, ctypes.py_object).value)
    return result


def calls_of(make: Callable[[], Any]) -> tuple[Any, list[str], int]:
    """What make() made, the sorted names of the node classes it called, and how many calls.

    Only while one build runs: the counting call's own frame would stand where a zero-argument
    super() looks for its class. Up to 3.11 a node one of whose allocations could start a
    collection is called; a collection right before leaves none due within one build.
    """
    gc.collect()
    class_calls.clear()
    call_slot(type).value = ctypes.cast(counting_call, ctypes.c_void_p).value
    try:
        made = make()
    finally:
        call_slot(type).value = ctypes.cast(original_call, ctypes.c_void_p).value
    return made, sorted(set(class_calls)), len(class_calls)


def every_class_called() -> None:
    """Sends every node class to its call without changing what a call does: a key that is not
    a str in the dict of `ast.AST`, which is in every node class's MRO. No str hashes like it, so
    no lookup of a call meets it; the module, which must know that no lookup can run an
    `__eq__`, finds no class fit."""
    (type_dict,) = [item for item in gc.get_referents(vars(ast.AST)) if type(item) is dict]
    type_dict[1 << 80] = None
    ctypes.pythonapi.PyType_Modified(ctypes.py_object(ast.AST))
