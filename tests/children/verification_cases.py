"""Cases of verification, each in a forked copy of one fresh interpreter: a state set before the
load (of `warnings.__spec__`, of the warnings filters) or a change to `ast.AST.__init__` after it,
then one build by the module and one by calling the classes.

Usage: verification_cases.py CASE... (keys of BEFORE_LOAD or AFTER_LOAD). Reports, per case, how
the load ended, whether the two builds showed the same, the node classes that the module's build
called, and how many references the load added to each node class.
"""

from __future__ import annotations

import ast
import gc
import importlib
import json
import os
import sys
import types
import warnings
from collections.abc import Callable
from typing import Any

from shared.childlib import MODULE_NAME, leave_fork, report
from shared.fast_nodes_builds import by_calls, by_module
from shared.fast_nodes_calls import calls_of
from shared.fast_nodes_loading import import_dependencies
from shared.fast_nodes_trees import NODE_CLASS_NAMES


class Key(str):
    """A dict key that is not an exact str: it hashes as `_initializing`, so a lookup of that
    name compares with it, and its comparison is the caller's code."""

    def __hash__(self) -> int:
        return hash("_initializing")

    def __eq__(self, other: object) -> bool:
        raise AssertionError("a key's comparison ran")


def type_dict(cls: type) -> dict[Any, Any]:
    (found,) = [item for item in gc.get_referents(vars(cls)) if type(item) is dict]
    return found


class SpecWithGetattribute:
    def __getattribute__(self, name: str) -> Any:
        return object.__getattribute__(self, name)


class SpecWithGetattributeNoDict:
    __slots__ = ()

    def __getattribute__(self, name: str) -> Any:
        return object.__getattribute__(self, name)


class SpecNoDict:
    __slots__ = ()


class SpecDict(dict):  # type: ignore[type-arg]
    pass


def spec_class_key_not_str() -> Any:
    spec_class = type("Spec", (), {})
    type_dict(spec_class)[Key("x")] = None
    return spec_class()


def spec_instance_key_not_str() -> Any:
    spec = types.SimpleNamespace()
    vars(spec)[Key("x")] = None
    return spec


class Plain:
    pass


def spec_dict_subclass() -> Any:
    spec = Plain()
    spec.__dict__ = SpecDict()
    return spec


def set_spec(make: Callable[[], Any]) -> Callable[[], None]:
    return lambda: setattr(warnings, "__spec__", make())


def filters_not_a_list() -> None:
    class Filters(list):  # type: ignore[type-arg]
        pass

    warnings.filters = Filters(warnings.filters)  # type: ignore[attr-defined]


# Each before the load.
BEFORE_LOAD: dict[str, Callable[[], None]] = {
    "spec-missing": lambda: delattr(warnings, "__spec__"),
    "spec-none": set_spec(lambda: None),
    "spec-without-initializing": set_spec(types.SimpleNamespace),
    "spec-getattribute": set_spec(SpecWithGetattribute),
    "spec-getattribute-without-dict": set_spec(SpecWithGetattributeNoDict),
    "spec-without-dict": set_spec(SpecNoDict),
    "spec-class-key-not-str": set_spec(spec_class_key_not_str),
    "spec-instance-key-not-str": set_spec(spec_instance_key_not_str),
    "spec-dict-a-subclass": set_spec(spec_dict_subclass),
    "filters-not-a-list": filters_not_a_list,
}

# Each after the load, before the builds.
AFTER_LOAD: dict[str, Callable[[], None]] = {
    "init-deleted-from-AST": lambda: delattr(ast.AST, "__init__"),
    "init-of-object-on-AST": lambda: setattr(ast.AST, "__init__", object.__init__),
    "init-another-slot-of-AST": lambda: setattr(ast.AST, "__init__", vars(ast.AST)["__setattr__"]),
}


def shown(attempt: list[Any]) -> list[Any]:
    """An attempt as a caller sees it: the tree dumped (its nodes may lack fields), or the error."""
    return [attempt[0], ast.dump(attempt[1]) if attempt[0] == "tree" else attempt[1:]]


def run_case(case: str) -> dict[str, Any]:
    counts = {name: sys.getrefcount(getattr(ast, name)) for name in NODE_CLASS_NAMES}
    BEFORE_LOAD.get(case, lambda: None)()
    try:
        module = importlib.import_module(MODULE_NAME)
    except BaseException as error:
        return {"loaded": repr(error)}
    gc.collect()
    references = sorted({name for name in NODE_CLASS_NAMES if sys.getrefcount(getattr(ast, name)) != counts[name]})
    AFTER_LOAD.get(case, lambda: None)()
    made, called = shown(by_module(module)), shown(by_calls())
    # A call that fails cannot be counted: the counting slot has no way to pass its error on.
    called_classes = calls_of(lambda: by_module(module))[1] if made[0] == "tree" else None
    return {
        "loaded": True,
        "same": made == called,
        "made": made[0],
        "called_classes": called_classes,
        "referenced_classes": references,
    }


import_dependencies()
results: dict[str, Any] = {}
for case in sys.argv[1:]:
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(reader)
        with os.fdopen(writer, "w") as out:
            json.dump(run_case(case), out)
        leave_fork()
    os.close(writer)
    with os.fdopen(reader) as received:
        text = received.read()
    _, status = os.waitpid(child, 0)
    results[case] = json.loads(text) if text else f"ended with status {status}"
report(**results)
