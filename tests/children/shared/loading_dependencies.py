"""What a load-rule program takes the module's dependencies from, chosen by name:

- "real": the installed ones;
- "stand-in": a stand-in for pydantic, whose own extension refuses a second interpreter, that
  has what the load takes from it;
- "pure": that stand-in and the pure-Python datetime, for runtimes after the first where the
  interpreter's own `_datetime` and `_decimal` fail when imported again (3.12.1, a double free).
"""

from __future__ import annotations

import sys
import types
from collections.abc import Callable
from typing import Any


def block_datetime_extension() -> None:
    sys.modules["_datetime"] = None  # type: ignore[assignment]


def stand_in_pydantic() -> None:
    pydantic = types.ModuleType("pydantic")
    sys.modules["pydantic"] = pydantic

    def field_validator(*fields: str) -> Any:
        return None

    pydantic.field_validator = field_validator  # type: ignore[attr-defined]


DEPENDENCIES: dict[str, list[Callable[[], None]]] = {
    "real": [],
    "stand-in": [stand_in_pydantic],
    "pure": [block_datetime_extension, stand_in_pydantic],
}


def use_dependencies(kind: str) -> None:
    for replace in DEPENDENCIES[kind]:
        replace()
