"""One measured run: `driver.py SUBJECT OPTIONS_LENGTH CALLS`, started under callgrind by run.py.

Start-up runs uninstrumented and only the measured loop is collected: callgrind starts with
both off, and the floor's `start_instrumentation` and `toggle_collect` switch them on. run.py
still takes the difference of two runs with different numbers of calls, so whatever the loop
costs once cancels as well.
"""

from __future__ import annotations

import ast
import gc
import sys

import subjects

WARM_UP_CALLS = 20
# One node of every class that the subjects make. The first instances of a node class fix the
# keys that its instances share, and with them the size of every later node's instance dict;
# the module's load parses such a source to find the interpreter's own classes, so every
# subject starts with the classes in that state.
SEEDING_SOURCE = "def f(a: b) -> c:\n    return g(k=[1])\n"


def main() -> None:
    subject, options_length, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    ast.parse(SEEDING_SOURCE)
    function = subjects.load(subject)
    floor = subjects.floor_module()
    arguments = subjects.call_arguments(options_length, subjects.new_collector())
    # The same collector state for every subject, whatever its import left behind; frozen, so
    # that a full collection set off by the loop walks only what the loop made.
    gc.collect()
    gc.freeze()
    floor.start_instrumentation()
    subjects.run_calls(function, WARM_UP_CALLS, arguments)
    floor.toggle_collect()
    subjects.run_calls(function, calls, arguments)
    floor.toggle_collect()


if __name__ == "__main__":
    main()
