"""Loads the module with objects of the caller's in what the load reads: `ast.__spec__`, a falsy
`_initializing` on it, and the `__name__` of a `pydantic` stand-in whose `field_validator` is found
in the module table alone. Reports how many references to each the load left behind."""

from __future__ import annotations

import ast
import importlib
import sys
import types

from pydantic import field_validator

from shared.childlib import MODULE_NAME, report

flag: list[object] = []  # falsy, and an object of its own
ast.__spec__._initializing = flag  # type: ignore[union-attr]
package_name = "".join(["pydan", "tic"])  # not the interned text
stand_in = types.ModuleType(package_name)
objects = {"spec": ast.__spec__, "initializing": flag, "package name": package_name}
before = {key: sys.getrefcount(value) for key, value in objects.items()}
real = sys.modules["pydantic"]
sys.modules["pydantic"] = stand_in
sys.modules["pydantic.field_validator"] = field_validator  # type: ignore[assignment]
module = importlib.import_module(MODULE_NAME)
sys.modules["pydantic"] = real
del sys.modules["pydantic.field_validator"]
report(
    bound=module.field_validator is field_validator,
    left={key: sys.getrefcount(value) - before[key] for key, value in objects.items()},
)
