"""Loads the module, with the import system's frame holding a registry of warnings shown
("registry") or none ("no-registry"), and reports whether the load left the warnings' state as
it found it: the same filters list with the same entries, the same registry, and a later
warning shown rather than raised."""

from __future__ import annotations

import importlib
import sys
import warnings

import pydantic  # noqa: F401  (imported whole before the load)

import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: F401
from shared.childlib import MODULE_NAME, report

import_globals = sys.modules["_frozen_importlib"]._call_with_frames_removed.__globals__
registry: dict[str, int] | None = None
if sys.argv[1] == "registry":
    registry = import_globals["__warningregistry__"] = {"version": 0}
else:
    import_globals.pop("__warningregistry__", None)
filters = warnings.filters
entries = list(filters)
importlib.import_module(MODULE_NAME)
same = {
    "filters": warnings.filters is filters,
    "entries": list(warnings.filters) == entries,
    "registry": import_globals.get("__warningregistry__") is registry,
}
try:
    warnings.warn("later", UserWarning, stacklevel=1)
    later = "shown"
except UserWarning:
    later = "raised"
report(same=same, later=later)
