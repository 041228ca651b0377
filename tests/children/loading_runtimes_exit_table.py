"""One round of the embedding program (see loading_runtimes), which fills the table of exit
functions in the first round: the main interpreter imports the module twice; reports both."""

from __future__ import annotations

from shared.childlib import report
from shared.loading_runtimes import in_main, start_round

round_number, _ = start_round()
report(round=round_number, main=[in_main(), in_main()])
