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
import signal
import sys
import threading
from types import FrameType

from shared.childlib import MODULE_NAME, Collector, check, report

module = importlib.import_module(MODULE_NAME)
TOTAL = 5000


class Interrupted(Exception):
    pass


def interrupt(signum: int, frame: FrameType | None) -> None:
    raise Interrupted


signal.signal(signal.SIGUSR1, interrupt)
walks = {}
for position in map(int, sys.argv[1:]):
    gate, done = threading.Lock(), threading.Lock()
    gate.acquire()
    done.acquire()

    def send(gate: threading.Lock, done: threading.Lock) -> None:
        gate.acquire()
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
        done.release()

    helper = threading.Thread(target=send, args=(gate, done), daemon=True)
    helper.start()
    source = iter(range(TOTAL))
    options = itertools.chain(
        itertools.islice(source, position - 2), itertools.starmap(gate.release, [()]), map(done.acquire, [True]), source
    )
    try:
        module.build_validator_node("p", "v", Collector(), check, options)
        outcome = "built"
    except Interrupted:
        outcome = "interrupted"
    helper.join()
    walks[position] = [outcome, TOTAL - len(list(source)) + 2]
report(walks=walks)
