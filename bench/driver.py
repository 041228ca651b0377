"""One measured run: `driver.py SUBJECT OPTIONS_LENGTH CALLS`, started under callgrind by run.py.

Start-up runs uninstrumented and only the measured loop is collected: callgrind starts with
both off, and the floor's `start_instrumentation` and `toggle_collect` switch them on. run.py
still takes the difference of two runs with different numbers of calls, so whatever the loop
costs once cancels as well.
"""

from __future__ import annotations

import ast
import gc
import os
import sys

import subjects

WARM_UP_CALLS = 20
# One node of every class that the subjects make. The first instances of a node class fix the
# keys that its instances share, and with them the size of every later node's instance dict;
# parsing one first starts every subject with the classes in the same state, whatever its own
# load makes (the module's compares a node of each class made both ways).
SEEDING_SOURCE = "def f(a: b) -> c:\n    return g(k=[1])\n"
# Classes given a version tag before anything else, per unit of the variant: every type tagged
# later gets another number, and which type lookups share a slot of the interpreter's method
# cache (chosen by tag and name address) changes with it.
SPACERS_PER_VARIANT = 5


def shift_type_tags(variant: int) -> None:
    for index in range(variant * SPACERS_PER_VARIANT):
        getattr(type(f"Spacer{index}", (), {}), "absent", None)


def main() -> None:
    subject, options_length, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    shift_type_tags(int(os.environ.get("BENCH_VARIANT", "0")))
    ast.parse(SEEDING_SOURCE)
    function = subjects.load(subject)
    if os.environ.get(subjects.READ_ANNOTATIONS_VARIABLE):
        subjects.read_annotations()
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
