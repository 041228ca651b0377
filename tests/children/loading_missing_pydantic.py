"""With pydantic blocked, imports the module, then executes a module object of its own from the
spec; unblocked, imports it again. Reports both errors, the partial namespace that the failed
execution left, and the module of the later load."""

from __future__ import annotations

import importlib
import importlib.util
import sys

from shared.childlib import MODULE_NAME, report
from shared.loading_errors import error_of

sys.modules["pydantic"] = None  # type: ignore[assignment]
error = error_of(lambda: importlib.import_module(MODULE_NAME), ImportError)
via_import = None if error is None else [*error, MODULE_NAME in sys.modules]
spec = importlib.util.find_spec(MODULE_NAME)
assert spec is not None and spec.loader is not None
loader = spec.loader
abandoned = importlib.util.module_from_spec(spec)
direct = error_of(lambda: loader.exec_module(abandoned), ImportError)
names = sorted(key for key in vars(abandoned) if not key.startswith("__"))
left_in_table = sys.modules.get(MODULE_NAME) is abandoned
del sys.modules["pydantic"], sys.modules[MODULE_NAME]
module = importlib.import_module(MODULE_NAME)
import pydantic  # noqa: E402  (only now that it is unblocked)

report(
    via_import=via_import,
    direct=direct,
    names=names,
    left_in_table=left_in_table,
    fresh=module is not abandoned,
    bound=module.field_validator is pydantic.field_validator and callable(module.build_validator_node),
)
