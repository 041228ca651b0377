"""One allocation refused, through `_testcapi`'s memory hooks: what test_nomemory.py's sweep of a
call and nomemory_load_sweep.py's sweep of the load share."""

from __future__ import annotations

import _testcapi  # type: ignore[import-not-found]
import sys
from collections.abc import Callable
from typing import Any, NamedTuple

CALLABLE_NAME = "build_validator_node"

# From 3.11 on, a Python frame gets its frame object only when something asks for it, such as
# an exception passing through; when that allocation fails, the interpreter drops the pending
# exception and reports a SystemError instead. Seen with Python code alone (a method that raises,
# called from C), so such a SystemError is the host's. A SystemError that names the module's
# callable would mean the module itself returned an error without setting one.
FRAMES_MADE_ON_DEMAND = sys.version_info >= (3, 11)

# From 3.13.0 to 3.13.5, a dict.setdefault (PyDict_SetDefaultRef) whose resize fails for want of
# memory counts the entry that it did not store and returns it with the MemoryError set: the
# dict is corrupt, and the collector crashes on it later. 3.13.6 is the first release without it.
HOST_CORRUPTS_A_DICT_ON_A_FAILED_SETDEFAULT = (3, 13, 0) <= sys.version_info[:3] < (3, 13, 6)


def system_error_may_be_the_hosts(message: str) -> bool:
    return FRAMES_MADE_ON_DEMAND and CALLABLE_NAME not in message


class Attempt(NamedTuple):
    result: Any
    error: BaseException | None
    injected: bool
    where: list[str]  # the functions on the error's traceback, innermost last


def with_failing_allocation(index: int | None, operation: Callable[[], Any]) -> Attempt:
    """Runs operation with the index-th allocation from now on failing (none when None).

    injected is False when the operation made fewer allocations than that, so that the one made
    right after it was the one refused. The error's traceback is read into `where` and dropped:
    it holds this frame, which holds the error.
    """
    result: Any = None
    error: BaseException | None = None
    injected = index is not None
    if index is not None:
        _testcapi.set_nomemory(index, index + 1)
    try:
        try:
            result = operation()
        except BaseException as exc:  # whatever the refused allocation produced is examined
            error = exc
        try:
            bytearray(16)
        except MemoryError:
            injected = False
    finally:
        _testcapi.remove_mem_hooks()
    where: list[str] = []
    if error is not None:
        tb = error.__traceback__
        while tb is not None:
            where.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        error.__traceback__ = None
    return Attempt(result, error, injected, where)
