"""A sweep in shards from Python: the points of refhost solve --shard K/N, joined by kov.merge
into the one-process sweep bit for bit, the sets that are no sweep's whole refused, and the
shards solved on a Dask cluster's worker processes as docs/python.md says.

Run by CTest with KOV_SOURCE_DIR, KOV_BUILD_DIR and PYTHONPATH=<build>/python."""
import csv
import os
import pathlib
import pickle
import random
import struct
import subprocess
import sys
import tomllib

import numpy
import pytest

import kov

SOURCE = pathlib.Path(os.environ["KOV_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["KOV_BUILD_DIR"])
EXAMPLES = SOURCE / "examples"
SWEEP = EXAMPLES / "heater_sweep.toml"  # eleven points in time
GRID = EXAMPLES / "heater_grid.toml"  # twelve points, by point


def shards_of(sweep, n, **options):
    """Every shard k of n, solved in an order of their own, as a cluster's workers finish."""
    order = list(range(1, n + 1))
    random.Random(n).shuffle(order)
    return [sweep(shard=(k, n), **options) for k in order]


# A heater whose flow cannot be found where its signal is 0: those points fail.
FAILING = {
    "nodes": {"a": {"fixed": 293.15}, "b": {"fixed": 301.5}},
    "components": {"heater": {"type": "controlled_flow_heater", "ports": {"A": "a", "B": "b"},
                              "parameters": {"Pnp": 1e5, "Cp": 4186.0, "Tini": 293.15},
                              "fixed": {"S": 0.5}, "start": {"Gm": 1.0}}},
    "sweep": {"time": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0],
              "values": {"heater.S": [0.5, 0.25, 0.75, 0.0, 0.1, 0.0]}},
}


def heater_set(values):
    """The heater's network with `values` set on it, swept over the grid's points."""
    net = kov.Network(EXAMPLES / "heater.toml")
    if values:
        net.solve(values)
    grid = tomllib.loads(GRID.read_text())["sweep"]
    return lambda **options: net.sweep(sweep=grid, **options)


@pytest.mark.parametrize("sweep, n", [
    (lambda **o: kov.sweep(SWEEP, **o), 1),
    (lambda **o: kov.sweep(SWEEP, **o), 3),
    (lambda **o: kov.sweep(SWEEP, **o), 11),
    (lambda **o: kov.sweep(SWEEP, **o), 14),  # shards past the points hold none
    (lambda **o: kov.sweep(GRID, select=["outlet.T", "pump.Gm"], jobs=2, **o), 5),
    (heater_set({"heater.Pnp": 120000.0, "source.Tin": 300.0}), 4),
    (lambda **o: kov.sweep(FAILING, keep_going=True, **o), 4),  # failed points kept, as NaN
], ids=["one", "three", "a point each", "more than points", "grid by point",
        "values set on the network", "kept going"])
def test_shards_merged_are_the_one_process_sweep_bit_for_bit(sweep, n):
    whole = sweep()
    shards = shards_of(sweep, n)
    assert sorted(s.shard for s in shards) == [(k, n) for k in range(1, n + 1)]
    assert sum(len(s) for s in shards) == len(whole)
    # As a cluster hands them back: pickled.
    merged = kov.merge(pickle.loads(pickle.dumps(s)) for s in shards)
    assert merged.shard == (1, 1) and list(merged.points) == list(range(len(whole)))
    assert merged.names == whole.names and list(merged.outcomes) == list(whole.outcomes)
    assert merged.time.tobytes() == whole.time.tobytes()
    for name in whole:
        assert merged[name].tobytes() == whole[name].tobytes(), name
    assert not merged[whole.names[0]].flags.writeable
    # Everything else it carries too, and it pickles as the whole one does.
    assert pickle.dumps(merged) == pickle.dumps(whole)
    assert kov.merge([whole]).time.tobytes() == whole.time.tobytes()


def test_a_shard_holds_the_points_of_the_tools_shard(tmp_path):
    for k in range(1, 5):
        out = tmp_path / f"shard-{k}.csv"
        done = subprocess.run([str(BUILD / "bin" / "refhost"), "solve", "--shard", f"{k}/4",
                               "--csv", str(out), str(GRID)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        with open(out) as f:
            head, *rows = list(csv.reader(f))
        for s in (kov.sweep(GRID, shard=(k, 4)), kov.Network(GRID).sweep(shard=[k, 4])):
            # A sweep by point numbers its rows from 1, the points' places from 0.
            assert [int(r[0]) - 1 for r in rows] == list(s.points)
            for name in s:
                column = head.index(name)
                assert s[name].tobytes() == struct.pack(f"<{len(rows)}d",
                                                        *(float(r[column]) for r in rows))


def test_a_shard_that_fails_says_where_in_its_arrays_and_merge_refuses_it():
    with pytest.raises(kov.SolveError) as e:
        kov.sweep(FAILING, shard=(2, 2))
    # Shard 2 of 2 holds points 1, 3 and 5 of the six; 3, the second of them, fails.
    assert e.value.point == 1 == len(e.value.sweep) and e.value.sweep.shard == (2, 2)
    assert list(e.value.sweep.points) == [1]
    assert repr(e.value.sweep).startswith("<kov.Sweep shard 2/2: 1 point, ")
    assert ("at time 3 (point 1 (from 0) of shard 2/2's 3 points, which is point 3 of 6; the 1 "
            "point before it is kept)") in str(e.value)
    with pytest.raises(kov.InputError, match=r"sweeps\[1\] \(shard 2/2\) is incomplete: it "
                       r"holds 1 of its 3 points, stopped at the one that failed"):
        kov.merge([kov.sweep(FAILING, shard=(1, 2)), e.value.sweep])


def other_sweep():
    table = tomllib.loads(SWEEP.read_text())
    table["components"]["heater"]["parameters"]["Pnp"] = 90000.0
    return table


REFUSED = [
    ("missing", lambda s: [s(1, 3), s(3, 3)], kov.InputError, r"^1 shard of 3 is missing: 2$"),
    ("missing many", lambda s: [s(20, 20)], kov.InputError,
     r"^19 shards of 20 are missing: 1, 2, .*, 12, and 7 more$"),
    ("duplicate", lambda s: [s(1, 2), s(2, 2), s(1, 2)], kov.InputError,
     r"sweeps\[2\] \(shard 1/2\) and sweeps\[0\] \(shard 1/2\) are both shard 1 of 2"),
    ("another n", lambda s: [s(1, 2), s(2, 3)], kov.InputError,
     r"sweeps\[1\] \(shard 2/3\) is shard 2 of 3, and sweeps\[0\] \(shard 1/2\) one of 2"),
    ("the whole and a shard", lambda s: [s(1, 2), kov.sweep(SWEEP)], kov.InputError,
     r"is shard 1 of 1, and sweeps\[0\] \(shard 1/2\) one of 2"),
    ("another network", lambda s: [s(1, 2), kov.sweep(other_sweep(), shard=(2, 2))],
     kov.InputError, r"sweeps\[1\] \(shard 2/2\) is a shard of another sweep than sweeps\[0\]"),
    ("values set on the network",
     lambda s: [heater_set({})(shard=(1, 2)), heater_set({"heater.Pnp": 9e4})(shard=(2, 2))],
     kov.InputError, r"a shard of another sweep"),
    ("another sweep=", lambda s: [s(1, 2), kov.sweep(SWEEP, shard=(2, 2), sweep={
        "time": {"from": 0.0, "to": 10.0, "points": 12}})], kov.InputError,
     r"a shard of another sweep"),
    ("another select", lambda s: [s(1, 2), kov.sweep(SWEEP, shard=(2, 2), select="outlet.T")],
     kov.InputError, r"sweeps\[1\] \(shard 2/2\)'s columns are not those of sweeps\[0\]"),
    # A pickle's arrays of other shapes than its points and columns would be read past their end.
    ("a pickle of too few values", lambda s: [s(1, 2), tampered(s(2, 2), 1, numpy.zeros((1, 1)))],
     RuntimeError, r"not a pickled Sweep: its arrays are not each of its 5 points"),
    ("a pickle of too few times", lambda s: [s(1, 2), tampered(s(2, 2), 0, numpy.zeros(1))],
     RuntimeError, r"not a pickled Sweep: its arrays"),
    ("a pickle of shard 3 of 2", lambda s: [s(1, 2), tampered(s(2, 2), 6, (3, 2))],
     RuntimeError, r"not a pickled Sweep: its shard is not k of n"),
    ("a pickle of a count past a count", lambda s: [s(1, 2), tampered(s(2, 2), 7, 2 ** 70)],
     RuntimeError, r"not a pickled Sweep: a part of it is not of its type"),
    ("none", lambda s: [], kov.InputError, r"no sweeps given"),
    ("one Sweep, not a list", lambda s: s(1, 1), TypeError, r"not one Sweep"),
    ("not iterable", lambda s: 42, TypeError, r"not a int"),
    ("a Result", lambda s: [s(1, 1), kov.solve(EXAMPLES / "heater.toml")], TypeError,
     r"sweeps\[1\] is a Result"),
]


def tampered(sweep, part, value):
    """`sweep` unpickled with one part of its pickled state replaced."""
    state = list(sweep.__reduce__()[2])
    state[part] = value
    again = kov.Sweep.__new__(kov.Sweep)
    again.__setstate__(tuple(state))
    return again


@pytest.mark.parametrize("sweeps, error, words", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_merge_refuses_a_set_that_is_no_sweeps_whole(sweeps, error, words):
    with pytest.raises(error, match=words):
        kov.merge(sweeps(lambda k, n: kov.sweep(SWEEP, shard=(k, n))))


@pytest.mark.parametrize("shard, error, words", [
    ((0, 3), kov.InputError, r"^shard \(0, 3\): k is from 1 to n$"),
    ((4, 3), kov.InputError, r"^shard \(4, 3\): k is from 1 to n$"),
    ((1, 0), kov.InputError, r"^shard \(1, 0\): n, the number of shards, is at least 1$"),
    ((1, 2 ** 64), kov.InputError, r"more shards than a sweep can have points"),
    ((True, 2), TypeError, r"^shard is \(k, n\), two whole numbers.*; its k is True$"),
    ((1, 2.0), TypeError, r"its n is 2\.0$"),
    ("1/2", TypeError, r"as refhost solve --shard K/N, not '1/2'$"),
    ((1, 2, 3), TypeError, r"not \(1, 2, 3\)$"),
    (2, TypeError, r"not 2$"),
])
def test_a_bad_shard_says_what_it_wants(shard, error, words):
    for sweep in (lambda: kov.sweep(SWEEP, shard=shard),
                  lambda: kov.Network(SWEEP).sweep(shard=shard)):
        with pytest.raises(error, match=words):
            sweep()


def test_a_sweep_from_the_point_before_is_not_sharded():
    numpy = pytest.importorskip("numpy")
    chained = {"time": [0.0, 1.0, 2.0], "start": "previous"}
    with pytest.raises(kov.InputError, match=r"^.*: shard=: the sweep starts each point from the "
                       r"one before it \(start = \"previous\"\), so its points cannot be solved "
                       r"apart$"):
        kov.sweep(SWEEP, sweep=chained, shard=(1, 2))
    # NumPy's integers are whole numbers; shard 1 of 1 is the whole sweep, in order.
    one = kov.sweep(SWEEP, sweep=chained, shard=(numpy.int64(1), numpy.int64(1)))
    assert pickle.dumps(kov.merge([one])) == pickle.dumps(kov.sweep(SWEEP, sweep=chained))


# ---- On a Dask cluster, as docs/python.md says ------------------------------------------

def test_the_dask_recipe_merges_the_one_process_sweep(tmp_path):
    pytest.importorskip("distributed", reason="Dask distributed is not installed (Debian's "
                        "python3-distributed): the recipe is not run")
    page = (SOURCE / "docs" / "python.md").read_text()
    recipe = page.split("<!-- script: sweep_on_dask.py -->\n```python\n", 1)[1].split("```")[0]
    script = tmp_path / "sweep_on_dask.py"
    script.write_text(recipe)
    # The script run as its own __main__, its results handed back pickled.
    code = ("import pickle, runpy, sys; ns = runpy.run_path(sys.argv[1], run_name='__main__'); "
            "open(sys.argv[2], 'wb').write(pickle.dumps((ns['network'], ns['whole'])))")
    done = subprocess.run([sys.executable, "-c", code, str(script), str(tmp_path / "out")],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "400 (1, 1)\n"
    network, whole = pickle.loads((tmp_path / "out").read_bytes())
    assert pickle.dumps(whole) == pickle.dumps(kov.sweep(network))
