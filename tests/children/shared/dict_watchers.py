"""The interpreter's dict watchers as another extension reaches them (3.13 on): a slot taken with
a callback, and given back."""

from __future__ import annotations

import ctypes

WatchCallback = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
# Far more than any interpreter has (3.13 to 3.15: 8, two of them its own).
MOST_SLOTS = 64

add_watcher = ctypes.pythonapi.PyDict_AddWatcher
add_watcher.argtypes = [WatchCallback]
add_watcher.restype = ctypes.c_int
clear_watcher = ctypes.pythonapi.PyDict_ClearWatcher
clear_watcher.argtypes = [ctypes.c_int]
clear_watcher.restype = ctypes.c_int


@WatchCallback
def ignore_event(event: int, dict_address: int, key: int, new_value: int) -> int:
    return 0


def take_every_slot(callback: object) -> tuple[list[int], str | None]:
    """The slots taken until the interpreter refused one, and its refusal's message."""
    taken: list[int] = []
    for _ in range(MOST_SLOTS):
        try:
            taken.append(add_watcher(callback))
        except RuntimeError as exc:
            return taken, str(exc)
    return taken, None
