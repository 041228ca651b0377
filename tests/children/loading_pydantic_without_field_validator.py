"""Imports the module with a pydantic that has no field_validator: FAKE is "plain" (an empty
module), "read-raises" (its __getattr__ raises ValueError for that name) or "nameless" (no
__name__); ENTRY "entry" also puts an object into the module table as pydantic.field_validator.
Reports the load's error with its cause and context, or what the module bound."""

from __future__ import annotations

import importlib
import sys
import types

from shared.childlib import MODULE_NAME, report


def read_raises(fake: types.ModuleType) -> None:
    def __getattr__(name: str) -> object:
        if name == "field_validator":
            raise ValueError(name)
        raise AttributeError(name)

    fake.__getattr__ = __getattr__  # type: ignore[method-assign]


def nameless(fake: types.ModuleType) -> None:
    del fake.__name__


FAKES = {"plain": lambda fake: None, "read-raises": read_raises, "nameless": nameless}

fake_kind, entry_kind = sys.argv[1:]
fake = types.ModuleType("pydantic")
FAKES[fake_kind](fake)
sys.modules["pydantic"] = fake
entry = object()
if entry_kind == "entry":
    sys.modules["pydantic.field_validator"] = entry  # type: ignore[assignment]
try:
    module = importlib.import_module(MODULE_NAME)
except Exception as exc:
    report(error=[type(exc).__name__, str(exc)], cause=repr(exc.__cause__), context=repr(exc.__context__))
else:
    bound = module.field_validator
    report(bound="entry" if bound is entry else repr(bound))
