"""dict.setdefault with the allocation of its resize refused: whether the host kept the dict whole.

Reports the error and the dict's length; a host that corrupts the dict counts a sixth entry. The
program leaves without the interpreter's exit, at which the collector would crash on that dict."""

from __future__ import annotations

import _testcapi  # type: ignore[import-not-found]
import sys

from shared.childlib import leave_fork, report

five = {key: key for key in range(5)}  # a table of eight slots holds five: the sixth resizes it
_testcapi.set_nomemory(0, 1)
try:
    five.setdefault(5, 5)
    error = None
except BaseException as exc:  # what the refusal produced is the report
    error = type(exc).__name__
finally:
    _testcapi.remove_mem_hooks()
report(error=error, length=len(five))
sys.stdout.flush()  # leave_fork ends the process without flushing
leave_fork()
