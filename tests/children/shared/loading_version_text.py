"""The interpreter's version text as extensions see it, for the programs of the version check."""

from __future__ import annotations

import ctypes


def seen_version_text() -> str:
    """Py_GetVersion(), which the programs report, so that a fake that failed to take cannot
    pass for a silent check."""
    get_version = ctypes.pythonapi.Py_GetVersion
    get_version.restype = ctypes.c_char_p
    return get_version().decode()
