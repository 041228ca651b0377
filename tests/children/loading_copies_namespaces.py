"""Imports the module, then fails to import a second copy of its file (in the directory given
as the argument) with pydantic blocked, then imports the copy; rebinds a name in each. Reports
the trees that each makes and whether each spec gives back its own module."""

from __future__ import annotations

import importlib
import importlib.util
import sys
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.loading_copies import COPY_NAME, Named, tree
from shared.loading_errors import error_of

sys.path.insert(0, sys.argv[1])
original: Any = importlib.import_module(MODULE_NAME)
sys.modules["pydantic"] = None  # type: ignore[assignment]
failed = error_of(lambda: importlib.import_module(COPY_NAME))
del sys.modules["pydantic"]
after_failed_copy = tree(original)
copy: Any = importlib.import_module(COPY_NAME)
copy.Any = Named("CopyAny")
original.field_validator = Named("original_validator")


def recreated(name: str, module: object) -> bool:
    spec = importlib.util.find_spec(name)
    assert spec is not None
    return importlib.util.module_from_spec(spec) is module


report(
    failed=failed,
    after_failed_copy=after_failed_copy,
    original=tree(original),
    copy=tree(copy),
    recreated=[recreated(name, module) for name, module in ((MODULE_NAME, original), (COPY_NAME, copy))],
)
