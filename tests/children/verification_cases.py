"""Cases of verification, each in a forked copy of one fresh interpreter: a state set before the
load (of `warnings.__spec__`, of the warnings filters) or a change to `ast.AST.__init__` after it,
then one build by the module and one by calling the classes.

Usage: verification_cases.py CASE... (keys of BEFORE_LOAD or AFTER_LOAD). Reports, per case, how
the load ended, whether the two builds showed the same, the node classes that the module's build
called, and how many references the load added to each node class.
"""

from __future__ import annotations

import ast
import ctypes
import gc
import importlib
import importlib.util
import json
import os
import sys
import types
import warnings
from collections.abc import Callable
from typing import Any

from shared.childlib import MODULE_NAME, leave_fork, report
from shared.fast_nodes_builds import by_calls, by_module
from shared.fast_nodes_calls import calls_of, leave_alone, set_adjust
from shared.fast_nodes_loading import import_dependencies
from shared.fast_nodes_trees import NODE_CLASS_NAMES


class Key(str):
    """A dict key that is not an exact str: it hashes as `_initializing`, so a lookup of that
    name compares with it, and its comparison is the caller's code (which records, and finds no
    match)."""

    def __hash__(self) -> int:
        return hash("_initializing")

    def __eq__(self, other: object) -> bool:
        comparisons.append(str(other))
        return False


# The comparisons of the caller's keys that ran (Key's, InitKey's).
comparisons: list[str] = []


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


class SpecDict(dict):
    """A dict subclass: what no lookup of the interpreter or of the module reads as a plain dict."""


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
    class Filters(list):
        pass

    warnings.filters = Filters(warnings.filters)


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


def field_types_replaced_then_changed_in_place(module: Any) -> None:
    """A new `_field_types` that declares an omitted field required, met by one build, then
    changed in place to make the field optional again: the class is fit once more, which only
    a watch of the new dict from its first verification on can tell."""
    function_def: Any = ast.FunctionDef  # `_field_types` is typed from 3.13 on
    function_def._field_types = {**function_def._field_types, "type_comment": str}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        by_module(module)
    function_def._field_types["type_comment"] = str | None


def field_types_a_dict_subclass() -> None:
    name_class: Any = ast.Name  # `_field_types` is typed from 3.13 on
    name_class._field_types = SpecDict(name_class._field_types)


def clear_type_cache() -> None:
    """The interpreter's cache of class attributes, which holds the names looked up, emptied
    (through the function that 3.14 deprecates the older one for)."""
    clear: Callable[[], None] = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear()


def list_field_released(module: Any) -> int:
    """A field of the caller's own, declared a list: the class's record keeps the name while it
    is the field that a node fills, and lets it go once it is not. The references to the name
    that the builds added."""
    name = sys.intern("".join(["own", "_list"]))
    name_class: Any = ast.Name  # `_field_types` is typed from 3.13 on
    fields, field_types = name_class._fields, name_class._field_types
    clear_type_cache()
    before = sys.getrefcount(name)
    name_class._fields = (*fields, name)
    name_class._field_types = {**field_types, name: list[int]}
    by_module(module)
    name_class._field_types = {**field_types, name: int | None}
    by_module(module)
    name_class._fields, name_class._field_types = fields, field_types
    clear_type_cache()
    return sys.getrefcount(name) - before


class InitKey(str):
    """A key that hashes as `__init__`: a lookup of that name compares with it, which records."""

    def __hash__(self) -> int:
        return hash("__init__")

    def __eq__(self, other: object) -> bool:
        comparisons.append(str(other))
        return False


def key_like_init_on_ast(module: Any) -> list[str]:
    """No lookup of the verification may meet the key: the class is refused before any."""
    # Stored before `__init__`, so that a lookup of `__init__` meets it first.
    namespace = type_dict(ast.AST)
    init = namespace.pop("__init__")
    namespace[InitKey("x")] = None
    namespace["__init__"] = init
    ctypes.pythonapi.PyType_Modified(ctypes.py_object(ast.AST))
    comparisons.clear()  # the stores compared them
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        by_module(module)
    return comparisons


def no_fields_in_the_mro() -> None:
    # Up to 3.13 a call of the class then crashes the interpreter; the test runs it from 3.14 on.
    for cls in (ast.Name, ast.expr, ast.AST):
        delattr(cls, "_fields")


def key_not_str_in_the_class() -> None:
    type_dict(ast.Name)[1 << 80] = None
    ctypes.pythonapi.PyType_Modified(ctypes.py_object(ast.Name))


# Each after the load, before the builds, given the module.
AFTER_LOAD: dict[str, Callable[[Any], Any]] = {
    "init-deleted-from-AST": lambda _: delattr(ast.AST, "__init__"),
    "init-of-object-on-AST": lambda _: setattr(ast.AST, "__init__", object.__init__),
    "init-another-slot-of-AST": lambda _: setattr(ast.AST, "__init__", vars(ast.AST)["__setattr__"]),
    "key-not-str-in-the-class": lambda _: key_not_str_in_the_class(),
    "fields-lack-a-keyword": lambda _: setattr(ast.Name, "_fields", ("id",)),
    "key-like-init-on-AST": key_like_init_on_ast,
    "no-fields-in-the-mro": lambda _: no_fields_in_the_mro(),
    # From 3.13 on, where the constructor reads `_field_types`.
    "field-types-deleted": lambda _: delattr(ast.Name, "_field_types"),
    "field-types-a-dict-subclass": lambda _: field_types_a_dict_subclass(),
    "field-types-replaced-then-changed-in-place": field_types_replaced_then_changed_in_place,
    "list-field-released": list_field_released,
    # An omitted field that `_field_types` does not declare, named as the first of the module's
    # own names (`ast`): no passed keyword is that name.
    "omitted-field-named-ast": lambda _: setattr(ast.Name, "_fields", (*ast.Name._fields, sys.intern("ast"))),
}


def described(value: Any) -> Any:
    """A tree as its instance dicts hold it, read without `_fields` or `_field_types` (which a
    case may have changed, and which `ast.dump` reads)."""
    if isinstance(value, ast.AST):
        return [type(value).__name__, {key: described(item) for key, item in vars(value).items()}]
    if isinstance(value, list):
        return [described(item) for item in value]
    return repr(value)


def shown(attempt: list[Any]) -> list[Any]:
    """An attempt as a caller sees it: the tree (its nodes may lack fields), or the error."""
    return [attempt[0], described(attempt[1]) if attempt[0] == "tree" else attempt[1:]]


def renamed_field(node: Any) -> None:
    values = vars(node)
    values["renamed"] = values.pop("ctx")


def untracked(node: Any) -> None:
    ctypes.pythonapi.PyObject_GC_UnTrack(ctypes.py_object(node))


class NameSubclass(ast.Name):
    pass


# Each makes the call of `ast.Name` show something else while the module loads, as a later
# micro release's constructor could (through the counting call slot): the load's sample of the
# class must then differ from the one it makes directly.
AT_LOAD: dict[str, tuple[str, Callable[[Any], None]]] = {
    # The same values, under another key.
    "sample-field-renamed": ("Name", renamed_field),
    # Not tracked by the collector.
    "sample-untracked": ("Name", untracked),
    # Of another class.
    "sample-of-a-subclass": ("Name", lambda node: setattr(node, "__class__", NameSubclass)),
    # From 3.13 on, where `ast.FunctionDef`'s omitted `type_params` is a new empty list: a list
    # that is not empty, or an empty str (as long as an empty list), in its place.
    "sample-list-not-empty": ("FunctionDef", lambda node: setattr(node, "type_params", [None])),
    "sample-empty-str-for-the-list": ("FunctionDef", lambda node: setattr(node, "type_params", "")),
}


def load(case: str) -> Any:
    if case not in AT_LOAD:
        return importlib.import_module(MODULE_NAME)
    # Found first: the counting slot must see no class call that raises, and the finders make some.
    spec = importlib.util.find_spec(MODULE_NAME)
    assert spec is not None and spec.loader is not None
    found_spec, loader = spec, spec.loader
    adjusted, adjusting = AT_LOAD[case]
    set_adjust(lambda name, node: adjusting(node) if name == adjusted else None)

    def exec_module() -> Any:
        module = importlib.util.module_from_spec(found_spec)
        loader.exec_module(module)
        return module

    module = calls_of(exec_module)[0]
    set_adjust(leave_alone)
    return module


def run_case(case: str) -> dict[str, Any]:
    counts = {name: sys.getrefcount(getattr(ast, name)) for name in NODE_CLASS_NAMES}
    BEFORE_LOAD.get(case, lambda: None)()
    comparisons.clear()  # the stores of the keys compared them
    try:
        module = load(case)
    except BaseException as error:
        return {"loaded": repr(error)}
    compared_at_load = list(comparisons)
    gc.collect()
    references = sorted({name for name in NODE_CLASS_NAMES if sys.getrefcount(getattr(ast, name)) != counts[name]})
    extra = AFTER_LOAD.get(case, lambda _: None)(module)
    made, called = shown(by_module(module)), shown(by_calls())
    # A call that fails cannot be counted: the counting slot has no way to pass its error on.
    called_classes = calls_of(lambda: by_module(module))[1] if made[0] == "tree" else None
    return {
        "loaded": True,
        "compared_at_load": compared_at_load,
        "same": made == called,
        "made": made[0],
        "called_classes": called_classes,
        "referenced_classes": references,
        "extra": extra,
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
