"""kov.merge: the shards of a sweep, solved apart (on a cluster's workers, say), joined into the
sweep they are parts of, under the checks refhost merge makes of the shards' records."""
import itertools

import numpy

from kov._errors import InputError
from kov._kov import Sweep


class _Shard:
    """A shard's Sweep as merge reads it: its arrays and what it says it is."""

    def __init__(self, given, sweep):
        (self.time, self.values, self.names, self.converged, self.points, self.identity,
         (self.k, self.n), self.assigned) = sweep.__getstate__()
        self.given = given  # its place among merge's arguments, for a message

    def __str__(self):
        return f"sweeps[{self.given}] (shard {self.k}/{self.n})"


def _checked(shards):
    """One sweep's shards, each once, every one there and whole; an InputError naming the one at
    fault where not."""
    first = shards[0]
    by_k = {}
    for s in shards:
        # n first: a whole sweep, which carries no identity, is told by its n.
        if s.n != first.n:
            raise InputError(f"{s} is shard {s.k} of {s.n}, and {first} one of {first.n}")
        if s.identity != first.identity:
            raise InputError(f"{s} is a shard of another sweep than {first} (its sweep is "
                             f"{s.identity}, not {first.identity}): another network, other "
                             f"values set on it, or another sweep=")
        if s.k in by_k:
            raise InputError(f"{s} and {by_k[s.k]} are both shard {s.k} of {s.n}")
        by_k[s.k] = s
        if s.names != first.names:
            raise InputError(f"{s}'s columns are not those of {first}: another select= "
                             f"({s.names[:5]} against {first.names[:5]})")
        if len(s.time) != s.assigned:
            raise InputError(f"{s} is incomplete: it holds {len(s.time)} of its {s.assigned} "
                             f"points, stopped at the one that failed (keep_going=True solves "
                             f"every point, a failed one with the outcome \"failed\")")
    absent = first.n - len(by_k)
    if absent:
        # n may be as large as a count can be: the first few missing say enough.
        missing = itertools.islice((k for k in range(1, first.n + 1) if k not in by_k), 12)
        more = f", and {absent - 12} more" if absent > 12 else ""
        raise InputError(f"{absent} shard{'s' if absent > 1 else ''} of {first.n} "
                         f"{'are' if absent > 1 else 'is'} missing: "
                         f"{', '.join(map(str, missing))}{more}")


def merge(sweeps):
    """The whole sweep of its shards' Sweeps (net.sweep(shard=(k, n)) for each k from 1 to n, in
    any order): bit for bit the Sweep one process's net.sweep() gives. Refuses (InputError) a
    shard missing, one given twice, one cut short by a point that failed, and shards of another
    sweep (another network, values, sweep= or select=) or of another n."""
    if isinstance(sweeps, Sweep):
        raise TypeError("merge takes the shards' Sweeps, a list (or any iterable) of them, not "
                        "one Sweep")
    try:
        given = list(sweeps)
    except TypeError:
        raise TypeError(f"merge takes the shards' Sweeps, a list (or any iterable) of them, "
                        f"not a {type(sweeps).__name__}") from None
    for k, s in enumerate(given):
        if not isinstance(s, Sweep):
            raise TypeError(f"merge takes kov.Sweep objects; sweeps[{k}] is a "
                            f"{type(s).__name__}")
    if not given:
        raise InputError("merge: no sweeps given: it takes every shard of a sweep")
    shards = [_Shard(k, s) for k, s in enumerate(given)]
    _checked(shards)
    first = shards[0]
    points = numpy.concatenate([s.points for s in shards])
    order = numpy.argsort(points, kind="stable")
    total = sum(s.assigned for s in shards)
    # Whole shards of one sweep hold each of its points once; anything else is no such set.
    if not numpy.array_equal(points[order], numpy.arange(total, dtype=numpy.int64)):
        raise InputError("merge: the shards' points are not each of their sweep's once")
    values = numpy.concatenate([s.values for s in shards])
    converged = [c for s in shards for c in s.converged]
    # The whole sweep, as one process's sweep gives it: only shards carry their sweep's identity.
    whole = Sweep.__new__(Sweep)
    whole.__setstate__((numpy.concatenate([s.time for s in shards])[order], values[order],
                        first.names, [converged[k] for k in order], points[order],
                        "", (1, 1), total))
    return whole
