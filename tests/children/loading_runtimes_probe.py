"""One round of the embedding program (see loading_runtimes): imports the real datetime, decimal
and pydantic and reports the round, so that the rounds reached show whether those re-initialise
in a later runtime."""

from __future__ import annotations

from shared.childlib import report
from shared.loading_runtimes import start_round

round_number, _ = start_round()
import datetime  # noqa: E402, F401  (only once the environment's packages are on the path)
import decimal  # noqa: E402, F401

import pydantic  # noqa: E402, F401

report(round=round_number)
