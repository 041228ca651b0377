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
) -> ast.FunctionDef:
    """Builds the ast.FunctionDef of a pydantic v2 field-validator method that delegates
    to validator, and registers with the collector what the generated code imports.

    Parameters
      prop_name: str (exactly; a subclass is refused)
          The field that the method validates: @field_validator(prop_name).
      validator_name: str (exactly)
          The method's name.
      ast_dependency_generator: a collector, such as AstDependencyGenerator()
          Its add_python_type_dependency(obj) is called five times, in this order,
          with date, datetime, Any, field_validator and validator.
      validator: a callable
          Called by the method as validator(value), named by its __name__: define
          it at the top level of a module that the generated code can import.
      options: an iterable or None
          When truthy, walked once; each element becomes a constant of the
          call's keyword options=[...].

    Returns
      A new ast.FunctionDef, without source positions (call
      ast.fix_missing_locations before ast.unparse or compile):

          @field_validator(prop_name)
          @classmethod
          def validator_name(cls: type, value: Any) -> Any:
              return validator(value)

      with options=[...] added to the call when options is truthy.

    Raises
      TypeError for a wrong call or a name that is not exactly str, before any
      registration; whatever options or the collector raise; AttributeError when
      validator has no __name__, after the five registrations.
    """
