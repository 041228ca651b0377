"""Runs the create step on a crafted module spec (SPEC names it) through the public C API: the
definition from the entry function and the spec go to PyModule_FromDefAndSpec2. Reports how the
module's __file__, __path__, __loader__ and __package__ relate to the spec, or the error.

The import system's loader finds the file through `spec.origin`, so a spec without an origin
cannot go through it; PyModule_FromDefAndSpec2 itself reads only the `name`.
"""

from __future__ import annotations

import sys
import types
from collections.abc import Callable
from importlib.machinery import ExtensionFileLoader, ModuleSpec
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.module_definition import create, definition, loader, origin


class SpecWhoseParentRaises:
    """A spec of the module whose `parent` cannot be read."""

    name = MODULE_NAME
    loader = None
    origin = None

    @property
    def parent(self) -> float:
        return 1 / 0


class SpecWhoseNameRaisesWhenReadAgain:
    """A spec whose `name` is read once by PyModule_FromDefAndSpec2 and fails when the create
    step reads it again."""

    loader = None
    origin = None
    reads = 0

    @property
    def name(self) -> str:
        type(self).reads += 1
        if self.reads > 1:
            raise ZeroDivisionError("division by zero")
        return MODULE_NAME


def make_specs(loader: ExtensionFileLoader, origin: str) -> dict[str, Callable[[], Any]]:
    return {
        "origin-none": lambda: ModuleSpec(MODULE_NAME, loader, origin=None),
        "search-locations": lambda: ModuleSpec(MODULE_NAME, loader, origin=origin, is_package=True),
        "attributes-missing": lambda: types.SimpleNamespace(name=MODULE_NAME),
        "attribute-read-raises": SpecWhoseParentRaises,
        "name-read-again-raises": SpecWhoseNameRaisesWhenReadAgain,
    }


def describe(module: types.ModuleType, spec: Any, loader: ExtensionFileLoader, origin: str) -> dict[str, Any]:
    """Each attribute of the module, named after the object of the spec or loader that it is."""
    known = {"<loader>": loader, "<origin>": origin, "<locations>": getattr(spec, "submodule_search_locations", None)}

    def relation(key: str) -> Any:
        if key not in vars(module):
            return "<absent>"
        value = vars(module)[key]
        for label, obj in known.items():
            if obj is not None and value is obj:
                return label
        return value if value is None or isinstance(value, str) else repr(value)

    return {key: relation(key) for key in ("__file__", "__path__", "__loader__", "__package__")}


spec = make_specs(loader, origin)[sys.argv[1]]()
try:
    module = create(definition, spec, sys.api_version)
except Exception as exc:
    report(error=[type(exc).__name__, str(exc)])
else:
    report(**describe(module, spec, loader, origin))
