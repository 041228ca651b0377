"""Makes two module objects from one module spec and executes both, then the first again;
reports the refusal of the second and what the repeated execution left of the first."""

from __future__ import annotations

import importlib.util
import sys

from childlib import MODULE_NAME, report

spec = importlib.util.find_spec(MODULE_NAME)
assert spec is not None and spec.loader is not None
first = importlib.util.module_from_spec(spec)
second = importlib.util.module_from_spec(spec)
spec.loader.exec_module(first)
refused: list[str] | None
try:
    spec.loader.exec_module(second)
    refused = None
except Exception as exc:
    refused = [type(exc).__name__, str(exc)]
first.date = "rebound"  # type: ignore[attr-defined]
snapshot = dict(vars(first))
spec.loader.exec_module(first)
after = vars(first)
report(
    distinct=first is not second,
    refused=refused,
    second_public=sorted(key for key in vars(second) if not key.startswith("__")),
    unchanged=after.keys() == snapshot.keys() and all(after[key] is value for key, value in snapshot.items()),
    table=sys.modules.get(MODULE_NAME) is first,
    created_later_is_first=importlib.util.module_from_spec(spec) is first,
)
