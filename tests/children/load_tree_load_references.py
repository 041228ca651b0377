"""Loads the module with objects of the caller's in what the load reads: a stand-in for
`ast.__spec__` whose `_initializing` is true (the module still being initialised, as the import
system would see it), and the `__name__` of a `pydantic` stand-in whose `field_validator` is found
in the module table alone. Reports how many references to each the load left behind, and how often
`_initializing` was read by the load and by `import ast`."""

from __future__ import annotations

import ast
import importlib
import sys
import types

from pydantic import field_validator

import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: F401  (its own `import ast` done)
from shared.childlib import MODULE_NAME, report

flag = [0]  # true, and an object of its own


class SpecStandIn:
    name = "ast"
    reads = 0

    @property
    def _initializing(self) -> list[int]:
        type(self).reads += 1
        return flag


spec = SpecStandIn()
ast.__spec__ = spec  # type: ignore[assignment]
__import__("ast")  # as `import ast` reads it
reads_of_import = SpecStandIn.reads
SpecStandIn.reads = 0
package_name = "".join(["pydan", "tic"])  # not the interned text
stand_in = types.ModuleType(package_name)
objects = {"spec": spec, "initializing": flag, "package name": package_name}
before = {key: sys.getrefcount(value) for key, value in objects.items()}
real = sys.modules["pydantic"]
sys.modules["pydantic"] = stand_in
sys.modules["pydantic.field_validator"] = field_validator  # type: ignore[assignment]
module = importlib.import_module(MODULE_NAME)
sys.modules["pydantic"] = real
del sys.modules["pydantic.field_validator"]
report(
    bound=module.field_validator is field_validator,
    initializing_reads={"load": SpecStandIn.reads, "import": reads_of_import},
    left={key: sys.getrefcount(value) - before[key] for key, value in objects.items()},
)
