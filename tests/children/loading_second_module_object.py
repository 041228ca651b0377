"""Makes two module objects from one module spec and executes both, then the first again;
reports the refusal of the second and what the repeated execution left of the first."""

from __future__ import annotations

import importlib.util
import sys
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.loading_errors import error_of

spec = importlib.util.find_spec(MODULE_NAME)
assert spec is not None and spec.loader is not None
loader = spec.loader
first: Any = importlib.util.module_from_spec(spec)
second = importlib.util.module_from_spec(spec)
loader.exec_module(first)
refused = error_of(lambda: loader.exec_module(second))
first.date = "rebound"
snapshot = dict(vars(first))
loader.exec_module(first)
after = vars(first)
report(
    distinct=first is not second,
    refused=refused,
    second_public=sorted(key for key in vars(second) if not key.startswith("__")),
    unchanged=after.keys() == snapshot.keys() and all(after[key] is value for key, value in snapshot.items()),
    table=sys.modules.get(MODULE_NAME) is first,
    created_later_is_first=importlib.util.module_from_spec(spec) is first,
)
