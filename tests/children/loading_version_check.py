"""Imports the module twice (dropped from the module table between) with every warning
recorded; reports the version text that extensions see, the version warnings and the module."""

from __future__ import annotations

import importlib
import sys
import warnings

from childlib import MODULE_NAME, report
from loading_version_text import seen_version_text

seen = seen_version_text()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    first = importlib.import_module(MODULE_NAME)
    del sys.modules[MODULE_NAME]
    again = importlib.import_module(MODULE_NAME)
report(
    seen=seen,
    warnings=[[w.category.__name__, str(w.message)] for w in caught if "compile time" in str(w.message)],
    same=again is first,
    loaded=callable(first.build_validator_node),
)
