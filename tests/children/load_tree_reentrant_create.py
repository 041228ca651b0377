"""Runs the create step (PyModule_FromDefAndSpec2, as loading_create_step_spec.py does) on a spec
whose `name`, read the second time, and `parent` each run the create step again on a plain spec;
reports what the inner and the outer runs made. A create step that kept its lock while it read the
spec would wait for itself: the watchdog then ends the program with its stack."""

from __future__ import annotations

import faulthandler
import sys
from importlib.machinery import ModuleSpec
from typing import Any

from shared.childlib import MODULE_NAME, report
from shared.module_definition import create, definition, loader, origin

faulthandler.dump_traceback_later(10, exit=True)
inner: list[str] = []


def create_again() -> None:
    module = create(definition, ModuleSpec(MODULE_NAME, loader, origin=origin), sys.api_version)
    inner.append(type(module).__name__)


class ReenteringSpec:
    loader = None
    origin = None
    reads = 0

    @property
    def name(self) -> str:
        type(self).reads += 1
        if self.reads == 2:  # the create step's own read, after PyModule_FromDefAndSpec2's
            create_again()
        return MODULE_NAME

    @property
    def parent(self) -> Any:
        create_again()
        return None


outer = create(definition, ReenteringSpec(), sys.api_version)
faulthandler.cancel_dump_traceback_later()
report(inner=inner, outer=type(outer).__name__)
