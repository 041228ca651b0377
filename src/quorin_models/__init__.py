"""quorin-models: AST helpers for generating pydantic data-model classes."""

from __future__ import annotations

__all__ = ["__version__"]


# The version is read from the installed metadata when first asked for, then kept:
# importlib.metadata takes longer to import than the rest of the package together.
def __getattr__(name: str) -> str:
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib.metadata import version

    found = globals()["__version__"] = version("quorin-models")
    return found
