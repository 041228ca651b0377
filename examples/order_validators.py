"""Checks that the demo's generated model delegates to.

Each takes the field's value and, when the generator was given options, ``options``: the
list that the generated method passes on as a literal.
"""

from __future__ import annotations

from typing import Any


def check_prefix(value: Any, options: list[Any] | None = None) -> Any:
    """The value must start with one of the prefixes given as options."""
    prefixes = tuple(options or ())
    if not str(value).startswith(prefixes):
        raise ValueError(f"must start with one of {list(prefixes)}, got {value!r}")
    return value


def check_positive(value: Any, options: list[Any] | None = None) -> Any:
    if value <= 0:
        raise ValueError(f"must be positive, got {value!r}")
    return value
