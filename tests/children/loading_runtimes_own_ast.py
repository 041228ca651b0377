"""One round of the embedding program run with --own-ast (see loading_runtimes): the table of
builtin modules holds the program's own single-phase `_ast`, which counts its initialisations.
Reports the count after `ast` is imported and after the module's load and a build, the tree,
and the node classes that a build called."""

from __future__ import annotations

import builtins
import importlib

from shared.childlib import MODULE_NAME, Collector, check, report
from shared.fast_nodes_calls import calls_of
from shared.loading_runtimes import in_main, start_round

round_number, _dependencies = start_round()
inits_before: int = builtins.own_ast_inits  # type: ignore[attr-defined]
main = in_main()
inits_after: int = builtins.own_ast_inits  # type: ignore[attr-defined]
module = importlib.import_module(MODULE_NAME)
_tree, called, _calls = calls_of(lambda: module.build_validator_node("p", "v", Collector(), check, [1]))
report(round=round_number, inits=[inits_before, inits_after], main=main, called=called)
