"""Imports the module and reports its namespace: the objects it binds, its public names and the
attributes that the import system sets."""

from __future__ import annotations

import importlib
from typing import Any

from shared.childlib import MODULE_NAME, report


def expected_bindings() -> dict[str, Any]:
    """The objects the module binds; imported here, after the load, which imports them itself."""
    import ast
    import collections.abc
    import datetime
    import typing

    import pydantic

    from quorin_models.classes.builder.ast_generator import dependency_generator

    return {
        "ast": ast,
        "Callable": collections.abc.Callable,
        "date": datetime.date,
        "datetime": datetime.datetime,
        "Any": typing.Any,
        "field_validator": pydantic.field_validator,
        "AstDependencyGenerator": dependency_generator.AstDependencyGenerator,
    }


module = importlib.import_module(MODULE_NAME)
expected = expected_bindings()
ns = vars(module)
spec = module.__spec__
assert spec is not None
report(
    mismatched=[key for key, value in expected.items() if ns.get(key) is not value],
    public=sorted(key for key in ns if not key.startswith("__")),
    callable=callable(ns.get("build_validator_node")),
    doc=["__doc__" in ns, ns.get("__doc__")],
    name=ns["__name__"],
    package=ns["__package__"],
    file=ns["__file__"] == spec.origin,
    loader=ns["__loader__"] is spec.loader,
    path="__path__" in ns,
)
