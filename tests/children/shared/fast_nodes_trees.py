"""The tree built in Python by calling the node classes with the documented keywords, and a
description of a tree that shows everything a caller can see of it.

Shared by the fast-node programs and, in-process, by tests/test_fast_nodes.py. Importing it
loads nothing of the extension.
"""

from __future__ import annotations

import ast
import gc
import sys
from collections.abc import Callable, Sequence
from typing import Any

from shared.childlib import Collector, check

__all__ = ["NODE_CLASS_NAMES", "Collector", "attempt", "called_tree", "check", "describe", "finish"]

# Every node class of the tree (with options), in the order the calls first make them.
NODE_CLASS_NAMES = ("FunctionDef", "arguments", "arg", "Name", "Load", "Return", "Call", "Constant", "keyword", "List")


def called_tree(
    prop_name: str,
    validator_name: str,
    validator: Any,
    options: Sequence[Any] | None = None,
    any_name: Callable[[], str] = lambda: "Any",
) -> Any:
    """`any_name` reads the name of `Any` where the module does, before each of its two uses."""
    call_kwargs = []
    if options:
        call_kwargs.append(
            ast.keyword(arg="options", value=ast.List(elts=[ast.Constant(value=o) for o in options], ctx=ast.Load()))
        )

    def load_name(identifier: str) -> ast.Name:
        return ast.Name(id=identifier, ctx=ast.Load())

    return ast.FunctionDef(
        name=validator_name,
        args=ast.arguments(
            posonlyargs=[],
            args=[
                ast.arg(arg="cls", annotation=load_name(type.__name__)),
                ast.arg(arg="value", annotation=load_name(any_name())),
            ],
            kwonlyargs=[],
            kw_defaults=[],
            defaults=[],
        ),
        body=[
            ast.Return(
                value=ast.Call(func=load_name(validator.__name__), args=[load_name("value")], keywords=call_kwargs)
            )
        ],
        decorator_list=[
            ast.Call(func=load_name("field_validator"), args=[ast.Constant(value=prop_name)], keywords=[]),
            load_name("classmethod"),
        ],
        returns=load_name(any_name()),
    )


def describe(value: Any, kinds: set[str] | None = None) -> Any:
    """Every node's class, tracking by the collector, instance dict size and fields, nested."""
    if isinstance(value, ast.AST):
        if kinds is not None:
            kinds.add(type(value).__name__)
        fields = vars(value)
        return [
            type(value).__module__ + "." + type(value).__qualname__,
            gc.is_tracked(value),
            sys.getsizeof(fields),
            [[key, describe(item, kinds)] for key, item in fields.items()],
        ]
    if isinstance(value, list):
        return ["list", [describe(item, kinds) for item in value]]
    return ["leaf", type(value).__name__, repr(value)]


def attempt(make: Callable[[], Any]) -> list[Any]:
    try:
        return ["tree", make()]
    except Exception as exc:
        return ["raised", type(exc).__name__, str(exc)]


def finish(*attempts: list[Any]) -> list[list[Any]]:
    """Every tree is described before any is unparsed: the locations that unparsing needs go
    into the instance dicts and grow the classes' shared keys, which the size of every instance
    dict shows."""
    described = [[kind, describe(rest[0])] if kind == "tree" else [kind, *rest] for kind, *rest in attempts]
    for (kind, *rest), description in zip(attempts, described, strict=True):
        if kind == "tree":
            description.append(ast.dump(rest[0], include_attributes=True))
            description.append(ast.unparse(ast.fix_missing_locations(rest[0])))
    return described
