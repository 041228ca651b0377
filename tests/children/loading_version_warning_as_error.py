"""Imports the module where the version warning is an error (PYTHONWARNINGS), then again with
the warning filters reset; reports the first load's error and the second's warnings."""

from __future__ import annotations

import importlib
import sys
import warnings

from shared.childlib import MODULE_NAME, report
from shared.loading_errors import error_of
from shared.loading_version_text import seen_version_text

seen = seen_version_text()
error = error_of(lambda: importlib.import_module(MODULE_NAME), RuntimeWarning)
first = None if error is None else [*error, MODULE_NAME in sys.modules]
warnings.resetwarnings()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    module = importlib.import_module(MODULE_NAME)
report(
    seen=seen,
    first=first,
    # The failed load started over, so the check ran and warned again.
    second=[str(w.message) for w in caught if "compile time" in str(w.message)],
    loaded=callable(module.build_validator_node),
)
