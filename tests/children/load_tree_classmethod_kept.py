"""Loads the module three times: with builtins.classmethod replaced by a subclass and pydantic
blocked (the load fails after it took classmethod), then with builtins.classmethod deleted (the
load fails where it reads it), then with both put back. Reports each load's error, how many
references to the subclass the second load released, whether the failed loads made the
callable's type, and the decorator of a tree made last."""

from __future__ import annotations

import builtins
import gc
import importlib
import sys

import pydantic  # noqa: F401  (imported whole before the loads, with the real classmethod)

import quorin_models.classes.builder.ast_generator.dependency_generator  # noqa: F401
from shared.childlib import MODULE_NAME, Collector, check, report
from shared.loading_errors import error_of

real_classmethod = builtins.classmethod
real_pydantic = sys.modules["pydantic"]


class other(classmethod):
    pass


builtins.classmethod = other  # type: ignore[misc]
sys.modules["pydantic"] = None  # type: ignore[assignment]
first = error_of(lambda: importlib.import_module(MODULE_NAME))
sys.modules["pydantic"] = real_pydantic
del builtins.classmethod
held = sys.getrefcount(other)
second = error_of(lambda: importlib.import_module(MODULE_NAME))
released = held - sys.getrefcount(other)
type_made = any(isinstance(o, type) and o.__name__ == "ValidatorFunction" for o in gc.get_objects())
builtins.classmethod = real_classmethod  # type: ignore[misc]
module = importlib.import_module(MODULE_NAME)
node = module.build_validator_node("prop", "check_prop", Collector(), check)
report(
    first=first and first[0],
    second=second,
    released=released,
    type_made=type_made,
    decorator=node.decorator_list[1].id,
    callable_type=type(module.build_validator_node).__name__,
)
