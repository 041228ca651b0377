"""The plain-Python alternative: the same validator method tree and registrations, written
with ordinary ``ast`` calls as a user of the generator would write them."""

from __future__ import annotations

import ast
from datetime import date, datetime
from typing import Any

from pydantic import field_validator


def build_validator_node(
    prop_name: str,
    validator_name: str,
    ast_dependency_generator: Any,
    validator: Any,
    options: Any = None,
) -> ast.FunctionDef:
    call_kwargs: list[ast.keyword] = []
    if options:
        call_kwargs.append(
            ast.keyword(
                arg="options",
                value=ast.List(elts=[ast.Constant(value=option) for option in options], ctx=ast.Load()),
            )
        )
    ast_dependency_generator.add_python_type_dependency(date)
    ast_dependency_generator.add_python_type_dependency(datetime)
    ast_dependency_generator.add_python_type_dependency(Any)
    ast_dependency_generator.add_python_type_dependency(field_validator)
    ast_dependency_generator.add_python_type_dependency(validator)
    return ast.FunctionDef(
        name=validator_name,
        args=ast.arguments(
            posonlyargs=[],
            args=[
                ast.arg(arg="cls", annotation=ast.Name(id=type.__name__, ctx=ast.Load())),
                ast.arg(arg="value", annotation=ast.Name(id=Any.__name__, ctx=ast.Load())),
            ],
            kwonlyargs=[],
            kw_defaults=[],
            defaults=[],
        ),
        body=[
            ast.Return(
                value=ast.Call(
                    func=ast.Name(id=validator.__name__, ctx=ast.Load()),
                    args=[ast.Name(id="value", ctx=ast.Load())],
                    keywords=call_kwargs,
                )
            )
        ],
        decorator_list=[
            ast.Call(
                func=ast.Name(id=field_validator.__name__, ctx=ast.Load()),
                args=[ast.Constant(value=prop_name)],
                keywords=[],
            ),
            ast.Name(id=classmethod.__name__, ctx=ast.Load()),
        ],
        returns=ast.Name(id=Any.__name__, ctx=ast.Load()),
    )
