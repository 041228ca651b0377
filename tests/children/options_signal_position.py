"""Walks an iterator of options in which a signal becomes pending at a chosen POSITION with no
bytecode run by this thread from then on: the options are C iterators, and the item at POSITION
waits on a lock that a helper thread releases once it has sent itself SIGUSR1 (a thread that is
not the main one leaves the handler to the main thread's next check). The handler raises.
Reports, for each position, how the call ended and how many options the walk had taken then.

Usage: options_signal_position.py POSITION... (each at least 2)
"""

from __future__ import annotations

import importlib
import itertools
import sys

from shared.childlib import MODULE_NAME, Collector, check, report
from shared.signals import Interrupted, SignalSender, install_handler

module = importlib.import_module(MODULE_NAME)
TOTAL = 5000

install_handler()
walks = {}
for position in map(int, sys.argv[1:]):
    sender = SignalSender()
    source = iter(range(TOTAL))
    options = itertools.chain(
        itertools.islice(source, position - 2),
        itertools.starmap(sender.gate.release, [()]),
        map(sender.done.acquire, [True]),
        source,
    )
    try:
        module.build_validator_node("p", "v", Collector(), check, options)
        outcome = "built"
    except Interrupted:
        outcome = "interrupted"
    sender.join()
    walks[position] = [outcome, TOTAL - len(list(source)) + 2]
report(walks=walks)
