"""kov's errors: each carries the fields of the tool's message, as refhost's exit status says."""


class InputError(ValueError):
    """Bad input, as refhost's exit status 2: a network, a plug-in name or an option at fault.

    message (str): what is wrong. file (str | None), line (int | None) and column (int | None):
    where in a file; key (str | None): the path of the key in a dict ("components.heater.type")."""

    def __init__(self, message, file=None, line=None, column=None, key=None):
        super().__init__(message)
        self.message, self.file, self.line, self.column, self.key = message, file, line, column, key


class LoadError(OSError):
    """A plug-in that cannot be loaded: no such file, not a library, or no kovFunction.

    key (str | None): of a network given as a dict, the path of the component's type
    ("components.heater.type")."""

    def __init__(self, message, key=None):
        super().__init__(message)
        self.key = key

    def __str__(self):
        return self.args[0]


class SolveError(RuntimeError):
    """A solve that did not converge, as refhost's exit status 1.

    result (Result | None): of a network, what the solve found. Of a sweep, sweep (Sweep | None)
    holds the points solved before the one that failed, and point (int | None) the index of the
    one that failed in its arrays."""

    def __init__(self, message, result=None, sweep=None, point=None):
        super().__init__(message)
        self.result, self.sweep, self.point = result, sweep, point


for _error in (InputError, LoadError, SolveError):
    _error.__module__ = "kov"
