# The extension's namespace holds the imports written `as` themselves, re-exported as it has them.
import ast as ast
from collections.abc import Callable as Callable
from collections.abc import Iterable
from datetime import date as date
from datetime import datetime as datetime
from typing import Any as Any

from pydantic import field_validator as field_validator

from quorin_models.classes.builder.ast_generator.dependency_generator import (
    AstDependencyGenerator as AstDependencyGenerator,
)
from quorin_models.classes.builder.ast_generator.dependency_generator import DependencyCollector

# Typed as the call behaves, where the runtime annotations are narrower: any object with
# add_python_type_dependency collects, the generated method calls validator(value) or
# validator(value, options=[...]), and options may be any iterable.
def build_validator_node(
    prop_name: str,
    validator_name: str,
    ast_dependency_generator: DependencyCollector,
    validator: Callable[..., Any],
    options: Iterable[Any] | None = None,
) -> ast.FunctionDef: ...
