"""One round of the embedding program (see loading_runtimes): the main interpreter and a legacy
subinterpreter import the module, the subinterpreter first in round 2 and last in the others.
Reports each one's tree or error."""

from __future__ import annotations

import sys

from shared.childlib import MODULE_NAME, report
from shared.loading_runtimes import in_main, start_round
from shared.loading_subinterpreters import in_subinterpreter, program_code

round_number, dependencies = start_round()
# pydantic's own extension refuses a second interpreter: the subinterpreter takes the stand-in.
sub_dependencies = "stand-in" if dependencies == "real" else dependencies
import_and_call = program_code("loading_sub_import_and_call", MODULE_NAME, sub_dependencies, paths=sys.path)
if round_number == 2:
    sub = in_subinterpreter("legacy", import_and_call)
    main = in_main()
else:
    main = in_main()
    sub = in_subinterpreter("legacy", import_and_call)
report(round=round_number, main=main, sub=sub)
