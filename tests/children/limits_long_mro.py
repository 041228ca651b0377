"""Gives `ast.Name` a longer MRO than 3.10's record of a class's version holds, then changes
`ast.AST`, a base beyond that record.

Reports the new MRO and a stage (see limits_stages) after the load, after the `__bases__`
assignment and after the change to `ast.AST`.
"""

from __future__ import annotations

import ast
import importlib

from shared.childlib import MODULE_NAME, report
from shared.fast_nodes_builds import record_inits
from shared.limits_stages import stage

module = importlib.import_module(MODULE_NAME)
stages = {"loaded": stage(module)}


# Two classes that add nothing, between the class and its own base, so that `ast.AST` comes
# fifth of six.
class Spacer(ast.expr):
    __slots__ = ()


class InnerSpacer(Spacer):
    __slots__ = ()


ast.Name.__bases__ = (InnerSpacer,)
stages["longer MRO"] = stage(module)
record_inits(ast.AST)
stages["far base changed"] = stage(module)
report(mro=[cls.__name__ for cls in ast.Name.__mro__], stages=stages)
