"""Executes the module's file under another name ("elsewhere.build_validator_node"), with the
module table's entry under the module's full name absent, an object or None (PRIOR); reports
the module's name and what that entry holds afterwards."""

from __future__ import annotations

import importlib.util
import sys

from shared.childlib import MODULE_NAME, report

prior = sys.argv[1]
found = importlib.util.find_spec(MODULE_NAME)
assert found is not None and found.origin is not None
origin = found.origin
marker = {"object": object(), "None": None}.get(prior)
if prior != "absent":
    sys.modules[MODULE_NAME] = marker  # type: ignore[assignment]
spec = importlib.util.spec_from_file_location("elsewhere.build_validator_node", origin)
assert spec is not None and spec.loader is not None
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
entry = sys.modules.get(MODULE_NAME, "<absent>")
report(
    name=module.__name__,
    loaded=callable(module.build_validator_node),
    entry="module" if entry is module else "marker" if entry is marker else repr(entry),
)
