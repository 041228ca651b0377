"""The stack user (tests/support/stack_user.c, built by the test that passes its path) and a
thread to run it on, so that a program can bring a call to any depth of the C stack.
"""

from __future__ import annotations

import ctypes
import sys
import threading
from collections.abc import Callable
from typing import Any

CALLBACK = ctypes.CFUNCTYPE(None)


def stack_user(path: str) -> Any:
    """The library's `call_with_stack_used(bytes, CALLBACK(function))`.

    A callback refused at the limit is reported as unraisable; from then on that is silent, and
    the outcome the callback did not record says it.
    """
    library = ctypes.PyDLL(path)
    library.call_with_stack_used.argtypes = [ctypes.c_size_t, CALLBACK]
    library.call_with_stack_used.restype = None
    sys.unraisablehook = lambda unraisable: None
    return library.call_with_stack_used


def on_a_thread(function: Callable[[], None]) -> None:
    """Runs function on a thread of its own with a stack of a known size, and waits for it."""
    threading.stack_size(1 << 20)
    thread = threading.Thread(target=function)
    thread.start()
    thread.join()
