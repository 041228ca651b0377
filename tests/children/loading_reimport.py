"""Imports the module, rebinds a name in it, drops it from the module table and imports it again;
reports whether the second import gave the first module as it stands."""

from __future__ import annotations

import importlib
import sys
from typing import Any

from shared.childlib import MODULE_NAME, report

first: Any = importlib.import_module(MODULE_NAME)
first.date = "rebound"
del sys.modules[MODULE_NAME]
second = importlib.import_module(MODULE_NAME)
report(same=second is first, date=second.date, table=sys.modules[MODULE_NAME] is first)
