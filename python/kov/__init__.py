"""refhost's jobs from Python: solve a network, or build it once and solve it again and again;
sweep it into NumPy arrays; inspect and check the plug-ins; with the tool's messages and rules.

The work is done by the compiled core beside this file, kov._kov, which calls the same
functions as the refhost tool."""
from kov._errors import InputError, LoadError, SolveError
from kov._kov import Network, Result, Sweep, __version__, check, inspect, solve, sweep
from kov._merge import merge

__all__ = ["InputError", "LoadError", "Network", "Result", "SolveError", "Sweep", "check",
           "inspect", "merge", "solve", "sweep", "__version__"]
