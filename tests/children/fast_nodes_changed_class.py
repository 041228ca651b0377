"""Changes a node class, its bases or the module's `ast` after the load, then builds the tree both
ways: by the module and by calling the classes.

Usage: fast_nodes_changed_class.py CHANGE (a key of CHANGES). Reports both trees as finished
attempts, what the changed class recorded during each, and the node classes that the module's
build called before the change and after it.
"""

from __future__ import annotations

import ast
import sys
import types
from collections.abc import Callable
from typing import Any

from shared import fast_nodes_trees
from shared.childlib import report
from shared.fast_nodes_builds import Builds, record_inits, records
from shared.fast_nodes_calls import calls_of
from shared.fast_nodes_trees import finish


def new_on_ast() -> None:
    def recording_new(cls: type[ast.AST], *args: Any, **kwargs: Any) -> ast.AST:
        records.append([cls.__name__, list(kwargs), len(args)])
        return object.__new__(cls)

    ast.AST.__new__ = recording_new  # type: ignore[method-assign, assignment]


def setattr_on_call() -> None:
    def recording_setattr(self: ast.AST, name: str, value: Any) -> None:
        records.append([type(self).__name__, name])
        object.__setattr__(self, name, value)

    ast.Call.__setattr__ = recording_setattr  # type: ignore[method-assign, assignment]


def recording_property(cls: Any, field: str) -> None:
    """A property under a field's name whose setter records each store."""

    def get(self: Any) -> Any:
        return self.__dict__[field]

    def store(self: Any, value: Any) -> None:
        records.append([f"{cls.__name__}.{field}", repr(value)])
        self.__dict__[field] = value

    setattr(cls, field, property(get, store))


def property_named_like_a_field() -> None:
    recording_property(ast.Constant, "value")


def property_named_like_a_filled_field() -> None:
    # From 3.13 on the constructor fills the omitted `type_params` with a new list (the test runs
    # this change there alone), through the property's setter.
    recording_property(ast.FunctionDef, "type_params")


def changed_fields() -> None:
    ast.Constant._fields = ("value", "kind", "extra")
    if hasattr(ast.Constant, "_field_types"):
        # From 3.15 on the constructor refuses a field that is not declared there.
        ast.Constant._field_types = {**ast.Constant._field_types, "extra": int | None}


def changed_fields_on_a_base() -> None:
    ast.expr._fields = ("nothing",)
    # Each class keeps its own _fields: the change reaches no node class the tree uses.
    assert ast.Name._fields == ("id", "ctx"), ast.Name._fields


def stand_in_ast_with_a_subclass() -> None:
    # type() names the class as this program's own, __main__.Name, which the test looks for.
    name_class = type("Name", (ast.Name,), {})
    record_inits(name_class)
    stand_in = types.SimpleNamespace(**{n: getattr(ast, n) for n in dir(ast)})
    stand_in.Name = name_class
    builds.module.ast = stand_in
    # The Python side calls the same stand-in's classes.
    fast_nodes_trees.ast = stand_in  # type: ignore[assignment]


def patched_after_a_fast_call_then_restored() -> None:
    record_inits(ast.Name)
    finish(builds.by_module())
    assert records and all(name == "Name" and keywords == ["id", "ctx"] for name, keywords, _ in records), records
    records.clear()
    del ast.Name.__init__
    assert "__init__" not in vars(ast.Name)


def bases_with_an_init() -> None:
    class Recording(ast.expr):
        __slots__ = ()

        def __init__(self, *args: Any, **kwargs: Any) -> None:
            records.append([type(self).__name__, list(kwargs), len(args)])
            ast.AST.__init__(self, *args, **kwargs)

    ast.Name.__bases__ = (Recording,)


def field_types_changed_in_place() -> None:
    # The constructor fills an omitted field by its _field_types entry from 3.13 on (the test
    # runs this change there alone).
    if sys.version_info >= (3, 13):
        ast.FunctionDef._field_types["type_comment"] = list[str]


def a_subclass_swapped_in_for_constant() -> None:
    # type() names the class as this program's own, __main__.Constant, which the test looks for.
    ast.Constant = type("Constant", (ast.Constant,), {})  # type: ignore[misc, assignment]


CHANGES: dict[str, Callable[[], None]] = {
    "init-on-AST": lambda: record_inits(ast.AST),
    "init-on-the-class": lambda: record_inits(ast.Name),
    "new-on-AST": new_on_ast,
    "setattr": setattr_on_call,
    "property-named-like-a-field": property_named_like_a_field,
    "property-named-like-a-filled-field": property_named_like_a_filled_field,
    "fields-a-list": lambda: setattr(ast.Name, "_fields", list(ast.Name._fields)),
    "changed-fields": changed_fields,
    "changed-fields-on-a-base": changed_fields_on_a_base,
    "stand-in-ast-with-a-subclass": stand_in_ast_with_a_subclass,
    "patched-after-a-fast-call-then-restored": patched_after_a_fast_call_then_restored,
    "bases-with-an-init": bases_with_an_init,
    "field-types-changed-in-place": field_types_changed_in_place,
    "a-subclass-swapped-in-for-Constant": a_subclass_swapped_in_for_constant,
}

builds = Builds()
CHANGES[sys.argv[1]]()
records.clear()
made = builds.by_module()
made_records = list(records)
records.clear()
called = builds.by_calls()
called_records = list(records)
made, called = finish(made, called)
records.clear()
report(
    made=made,
    called=called,
    made_records=made_records,
    called_records=called_records,
    warm_classes=builds.warm_classes,
    called_classes=calls_of(builds.by_module)[1],
)
