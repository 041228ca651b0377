"""quorin-models: AST helpers for generating pydantic data-model classes."""

__all__ = ["__version__"]


# The version is read from the installed metadata when first asked for, then kept:
# importlib.metadata takes longer to import than the rest of the package together.
def __getattr__(name: str) -> str:
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}", name=name)
    from importlib.metadata import PackageNotFoundError, version

    try:
        found = version("quorin-models")
    except PackageNotFoundError:
        # An AttributeError, so that getattr with a default and hasattr answer.
        raise AttributeError(
            f"module {__name__!r} has no attribute '__version__': the distribution quorin-models is not "
            "installed, so there is no metadata to read it from (this package was imported from a source tree)",
            name=name,
        ) from None
    globals()["__version__"] = found
    return found
