"""Imports the module twice (dropped from the module table between) with every warning
recorded; reports the version text that extensions see, the version warnings and where each is
attributed, and the module."""

from __future__ import annotations

import importlib
import importlib._bootstrap
import sys
import warnings

from shared.childlib import MODULE_NAME, report
from shared.loading_version_text import seen_version_text

# The innermost frame while an extension's exec step runs: the line of the import system's
# function that calls it, which a warning of stack level 1 names.
runs_exec_step = importlib._bootstrap._call_with_frames_removed.__code__  # type: ignore[attr-defined]
EXEC_STEP = ["<frozen importlib._bootstrap>", max(line for *_, line in runs_exec_step.co_lines() if line is not None)]

seen = seen_version_text()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    first = importlib.import_module(MODULE_NAME)
    del sys.modules[MODULE_NAME]
    again = importlib.import_module(MODULE_NAME)
report(
    seen=seen,
    # Each warning with whether it is attributed to the frame that runs the exec step.
    warnings=[
        [w.category.__name__, str(w.message), [w.filename, w.lineno] == EXEC_STEP]
        for w in caught
        if "compile time" in str(w.message)
    ],
    same=again is first,
    loaded=callable(first.build_validator_node),
)
