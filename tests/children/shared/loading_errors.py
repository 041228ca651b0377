"""How the load-rule programs report an error that they expect: as [type name, text]."""

from __future__ import annotations

from collections.abc import Callable


def error_of(call: Callable[[], object], catching: type[Exception] = Exception) -> list[str] | None:
    """The error that call() raises, as [type name, text], or None when it returns; an error
    that is not a `catching` propagates."""
    try:
        call()
    except catching as exc:
        return [type(exc).__name__, str(exc)]
    return None
