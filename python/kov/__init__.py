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


# As a dict's: a name that is not there gives the default, and a key that is no name at all is
# a KeyError too, not pybind11's TypeError of the arguments it takes.
def _get(self, name, default=None):
    return self[name] if name in self else default


def _by_name(getitem):
    def __getitem__(self, name):
        if not isinstance(name, str):
            raise KeyError(name)
        return getitem(self, name)
    __getitem__.__doc__ = getitem.__doc__
    return __getitem__


for _mapping in (Result, Sweep):
    _mapping.get = _get
    _mapping.__getitem__ = _by_name(_mapping.__getitem__)
del _mapping

__all__ = ["InputError", "LoadError", "Network", "Result", "SolveError", "Sweep", "check",
           "inspect", "merge", "solve", "sweep", "__version__"]
