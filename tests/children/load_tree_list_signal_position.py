"""Walks an exact list of options in which a signal becomes pending while the option at a chosen
POSITION is made, with no bytecode run by this thread from then on: `ast` is a module whose
`Constant` comes from a `__getattr__` written in C (a `next` over C iterators), and the fetch for
the option at POSITION waits on a lock that a helper thread releases once it has sent itself
SIGUSR1, as options_signal_position.py does for an iterator. The handler raises. Reports, for
each position, how the call ended and how many options the walk had made then.

Usage: load_tree_list_signal_position.py POSITION... (each at least 2)
"""

from __future__ import annotations

import ast
import functools
import importlib
import itertools
import operator
import sys
import types

from shared.childlib import MODULE_NAME, Collector, check, report
from shared.signals import Interrupted, SignalSender, install_handler

module = importlib.import_module(MODULE_NAME)
OPTIONS = list(range(5000))

install_handler()
walks = {}
for position in map(int, sys.argv[1:]):
    sender = SignalSender()
    later = itertools.count()
    waiting = zip(
        itertools.starmap(sender.gate.release, [()]), map(sender.done.acquire, [True]), [ast.Constant], strict=True
    )
    classes = itertools.chain(
        itertools.repeat(ast.Constant, position - 1),
        map(operator.itemgetter(2), waiting),
        map(operator.itemgetter(1), zip(later, itertools.repeat(ast.Constant), strict=False)),
    )
    stand_in = types.ModuleType("ast")
    vars(stand_in).update({name: getattr(ast, name) for name in ("keyword", "List", "Load")})
    stand_in.__getattr__ = functools.partial(next, classes)  # type: ignore[method-assign]
    vars(module)["ast"] = stand_in
    try:
        module.build_validator_node("p", "v", Collector(), check, OPTIONS)
        outcome = "built"
    except Interrupted:
        outcome = "interrupted"
    vars(module)["ast"] = ast
    sender.join()
    walks[position] = [outcome, position + next(later)]
report(walks=walks)
