"""One build with every node class called (none fit: `every_class_called`), each of its
allocations refused in turn: the module's calls of the classes, with the keyword dicts they
make, under allocation failures that the sweeps of the fast path never reach.

Usage: factory_nomemory_calls.py. Reports the number of allocation points swept, the outcomes
other than the tree or a MemoryError (each once), and the node classes the build calls.
"""

from __future__ import annotations

import ast
import gc
import importlib
from typing import Any

from shared.childlib import MODULE_NAME, Collector, check, report
from shared.fast_nodes_calls import calls_of, every_class_called
from shared.nomemory_injection import system_error_may_be_the_hosts, with_failing_allocation

module: Any = importlib.import_module(MODULE_NAME)
every_class_called()


class DictTaker(Collector):
    """Takes every dict of the interpreter's free list at each registration, so that the keyword
    dicts of the calls after it are allocated, and can be refused."""

    def __init__(self) -> None:
        self.taken: list[dict[str, Any]] = []

    def add_python_type_dependency(self, obj: Any) -> None:
        self.taken += [{} for _ in range(100)]


def build() -> Any:
    return module.build_validator_node("p", "v", DictTaker(), check, [1])


# Past the interpreter's own first-run optimisations, whose allocations would be swept too.
for _ in range(1100):
    expected = ast.dump(build())
called_classes = calls_of(build)[1]
gc.collect()
gc.disable()
odd: set[str] = set()
index = 0
while True:
    result, error, injected, _where = with_failing_allocation(index, build)
    if error is None:
        if ast.dump(result) != expected:
            odd.add("another tree")
    elif isinstance(error, SystemError) and not system_error_may_be_the_hosts(str(error)):
        odd.add(f"SystemError: {error}")
    elif not isinstance(error, MemoryError):
        odd.add(type(error).__name__)
    del result, error
    if not injected:
        break
    index += 1
gc.enable()
report(points=index, odd=sorted(odd), called_classes=called_classes)
