"""refhost's jobs from Python: solve a network, or build it once and solve it again and again;
sweep it into NumPy arrays; inspect and check the plug-ins; with the tool's messages and rules.

The work is done by the compiled core beside this file, kov._kov, which calls the same
functions as the refhost tool."""
import copyreg

from kov._errors import InputError, LoadError, SolveError
from kov._kov import Network, Result, Sweep, __version__, check, inspect, solve, sweep
from kov._merge import merge


# Reduced here: copyreg's own reduction for protocols 0 and 1 (and __reduce__ called by hand)
# makes the object by calling pybind11's base type, which aborts the interpreter.
def _reduce(self):
    return copyreg.__newobj__, (type(self),), self.__getstate__()


def _not_reduced(self):
    raise TypeError("cannot pickle a kov.Network: pickle the network's file or dict, or a "
                    "Result or Sweep of it")


Result.__reduce__ = Sweep.__reduce__ = _reduce
Network.__reduce__ = _not_reduced

__all__ = ["InputError", "LoadError", "Network", "Result", "SolveError", "Sweep", "check",
           "inspect", "merge", "solve", "sweep", "__version__"]
