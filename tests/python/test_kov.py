"""kov, the Python module, against refhost: the same values bit for bit, the same messages, the
same reports; the GIL released while it solves, Ctrl-C heard, and an installed module found.

Run by CTest with KOV_SOURCE_DIR, KOV_BUILD_DIR and PYTHONPATH=<build>/python."""
import collections.abc
import csv
import json
import math
import os
import pathlib
import pickle
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
import types

import numpy
import pytest

import kov

SOURCE = pathlib.Path(os.environ["KOV_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["KOV_BUILD_DIR"])
EXAMPLES = SOURCE / "examples"
REFHOST = BUILD / "bin" / "refhost"


def refhost(*args):
    return subprocess.run([str(REFHOST), *map(str, args)], capture_output=True, text=True)


def bits(x):
    return None if x is None else struct.pack("<d", x)


def same_bits(a, b):
    """Two name → value maps, equal to the last bit (a signed zero is another value)."""
    assert list(a) == list(b)
    for name in a:
        assert bits(a[name]) == bits(b[name]), name


@pytest.fixture(scope="module")
def chain_json(tmp_path_factory):
    path = tmp_path_factory.mktemp("chain") / "chain.json"
    subprocess.run([str(BUILD / "bin" / "make_chain"), "20000", str(path)], check=True)
    return path


# ---- Solving: a path, a dict, the tool's JSON ----------------------------------------------

@pytest.mark.parametrize("example", ["heater.toml", "heater_chain.toml", "dual_heater.toml",
                                     "cooler.toml", "temperature_sum.toml", "chain.json"])
def test_solve_by_path_and_by_dict_is_the_tools_json(example, chain_json):
    path = chain_json if example == "chain.json" else EXAMPLES / example
    tool = json.loads(refhost("solve", "--json", path).stdout)
    if path.suffix == ".json":
        table = json.loads(path.read_text())
    else:
        table = tomllib.loads(path.read_text())
    for result in (kov.solve(path), kov.solve(str(path)), kov.solve(table)):
        assert result.outcome == "converged"
        assert result.to_dict() == tool
        same_bits(result.values, tool["variables"])
        assert result.status == tool["status"]
        assert result.blocks == tool["blocks"]
        assert (result.iterations, result.residual_norm) == (tool["iterations"],
                                                             tool["residual_norm"])
        assert result.message is None and result.worst_equations is None
    name = next(n for n, v in tool["variables"].items() if v is not None)
    assert bits(result[name]) == bits(tool["variables"][name])


def test_options_are_the_command_lines(tmp_path):
    chain = EXAMPLES / "heater_chain.toml"
    for options, args in [({"tolerance": 1e-4}, ["--tolerance", "1e-4"]),
                          ({"max_iterations": 3}, ["--max-iterations", "3"]),
                          ({"linear_solver": "sparselu"}, ["--linear-solver", "sparselu"]),
                          ({"jobs": 1}, ["--jobs", "1"])]:
        assert kov.solve(chain, **options).to_dict() == \
            json.loads(refhost("solve", "--json", *args, chain).stdout), options


# ---- Sweeps: arrays against the CSV -------------------------------------------------------

def test_a_sweeps_arrays_are_its_csv(tmp_path):
    network = tmp_path / "sweep.toml"
    network.write_text((EXAMPLES / "heater_sweep.toml").read_text()
                       .replace("points = 11 }", "points = 2001 }"))
    out = tmp_path / "sweep.csv"
    assert refhost("solve", "--csv", out, network).returncode == 0
    with open(out) as f:
        rows = list(csv.reader(f))
    head, rows = rows[0], rows[1:]
    for jobs in (1, 4):
        s = kov.sweep(network, jobs=jobs)
        assert ["time"] + s.names == head and len(s) == len(rows)
        assert isinstance(s.time, numpy.ndarray) and s.time.dtype == numpy.float64
        assert [bits(t) for t in s.time] == [bits(float(r[0])) for r in rows]
        for k, name in enumerate(s.names, start=1):
            assert [bits(v) for v in s[name]] == [bits(float(r[k])) for r in rows], name
        assert list(s.outcomes) == ["converged"] * len(rows)
        structured = s.to_numpy()
        assert structured.dtype.names == ("time", *s.names)
        assert bits(structured["outlet.T"][-1]) == bits(float(rows[-1][2]))
    # select, and a sweep given as a dict of its table over a network without one
    s = kov.sweep(EXAMPLES / "heater.toml", select=["outlet.*", "pump.Gm"],
                  sweep={"time": [0.0, 1.0], "ramp": {"heater.S": {"from": 0.0, "to": 1.0}}})
    assert s.names == ["outlet.T", "pump.Gm"] and list(s.time) == [0.0, 1.0]
    assert s["outlet.T"][0] == 293.15
    # values= sets parameters as well as fixed variables, each point's the one given
    s = kov.sweep(EXAMPLES / "heater.toml", select=["outlet.T"],
                  sweep={"time": [0.0, 1.0], "values": {"heater.Pnp": [5e4, 1e5]}})
    whole = kov.sweep(EXAMPLES / "heater.toml", select=["outlet.T"],
                      sweep={"time": [0.0], "values": {"heater.Pnp": [1e5]}})
    assert s["outlet.T"][0] < s["outlet.T"][1]
    assert bits(s["outlet.T"][1]) == bits(whole["outlet.T"][0])


def test_to_pandas_is_indexed_by_time():
    pandas = pytest.importorskip("pandas")
    frame = kov.sweep(EXAMPLES / "heater_sweep.toml").to_pandas()
    assert isinstance(frame, pandas.DataFrame) and frame.index.name == "time"
    assert frame["outlet.T"].iloc[0] == 293.15


def test_results_are_read_only_mappings_that_pickle():
    result = kov.solve(EXAMPLES / "heater.toml")
    assert len(result) == len(result.values) and list(result) == list(result.values)
    assert result.keys() == list(result.values) and dict(result.items()) == result.values
    assert "outlet.T" in result and "outlet.X" not in result and 3 not in result
    assert result.get("outlet.T") == result["outlet.T"] and result.get("outlet.X", 1.5) == 1.5
    for mapping in (result, kov.sweep(EXAMPLES / "heater_sweep.toml")):
        assert mapping.get(3) is None
        with pytest.raises(KeyError):
            mapping[3]
    again = pickle.loads(pickle.dumps(result))
    same_bits(dict(again.items()), dict(result.items()))
    assert again.status == result.status and again.to_dict() == result.to_dict()
    assert (again.outcome, again.iterations, again.blocks) == ("converged", result.iterations,
                                                               result.blocks)

    s = kov.sweep(EXAMPLES / "heater_sweep.toml")
    assert list(s) == s.names == s.keys() and "outlet.T" in s and "time" not in s
    column = s["outlet.T"]
    with pytest.raises(ValueError, match="read-only"):
        column[0] = 1.0
    for array in (s.time, dict(s.items())["outlet.T"]):
        assert not array.flags.writeable
    again = pickle.loads(pickle.dumps(s))
    assert again.names == s.names and list(again.outcomes) == list(s.outcomes)
    for name in s:
        assert again[name].tobytes() == s[name].tobytes()
    assert again.time.tobytes() == s.time.tobytes() and not again["outlet.T"].flags.writeable

    # The protocols before 2 reduce an object by another path, which aborted the interpreter.
    for protocol in (0, 1):
        assert pickle.loads(pickle.dumps(s, protocol))["outlet.T"].tobytes() == column.tobytes()
        assert pickle.loads(pickle.dumps(result, protocol)).to_dict() == result.to_dict()
        with pytest.raises(TypeError, match="cannot pickle a kov.Network"):
            pickle.dumps(kov.Network(EXAMPLES / "heater.toml"), protocol)


@pytest.mark.parametrize("jobs", [1, 4])
def test_a_selected_sweep_has_the_whole_sweeps_columns(jobs):
    # Each point keeps its selected columns alone as it is solved: the whole sweep's values, and
    # NaN at a point that failed.
    network = {
        "components": {
            "source_a": {"type": "temperature_source", "ports": {"H": "a"},
                         "fixed": {"Tin": 1.0, "Gm": 0.0}},
            "source_c": {"type": "temperature_source", "ports": {"H": "c"},
                         "fixed": {"Tin": 1e308, "Gm": 0.0}},
            "sum": {"type": "temperature_sum", "ports": {"A": "a", "B": "b", "C": "c"}}},
        "sweep": {"time": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0],
                  "values": {"source_a.Tin": [1.0, 1e308, 2.0, 3.0, 1e308, 4.0]}}}
    whole = kov.sweep(network, jobs=jobs, keep_going=True)
    picked = kov.sweep(network, jobs=jobs, keep_going=True, select=["source_a.Tin", "b.T"])
    assert picked.names == ["b.T", "source_a.Tin"]
    for name in picked.names:
        assert picked[name].tobytes() == whole[name].tobytes(), name
    assert list(picked.outcomes) == ["converged", "failed", "converged", "converged", "failed",
                                     "converged"]
    assert numpy.isnan(picked["source_a.Tin"][[1, 4]]).all()


def test_html_shows_values_and_statuses_and_a_long_results_ends(chain_json):
    html = kov.solve(EXAMPLES / "heater.toml")._repr_html_()
    assert "<td>outlet.T</td><td>299.1222885809842</td><td>solved</td>" in html
    assert "<td>heater.T</td><td>None</td><td>undetermined</td>" in html
    chain = kov.solve(chain_json)
    html = chain._repr_html_()
    names = list(chain)
    assert html.count("<tr>") == 1 + 40 + 1 and f"{len(names) - 40} more variables" in html
    assert f"<td>{names[19]}</td>" in html and f"<td>{names[-1]}</td>" in html
    assert f"<td>{names[20]}</td>" not in html
    short = kov.sweep(EXAMPLES / "heater_sweep.toml")
    assert short._repr_html_().count("<tr>") == len(short) + 1
    long = kov.sweep(EXAMPLES / "heater.toml", select=["outlet.T"],
                     sweep={"time": {"from": 0.0, "to": 1.0, "points": 101}})
    html = long._repr_html_()
    assert html.count("converged") == 10 and "…" in html
    assert "<td>0.0</td>" in html and "<td>1.0</td>" in html


def test_result_to_pandas_has_the_statuses_beside():
    pytest.importorskip("pandas")
    result = kov.solve(EXAMPLES / "heater.toml")
    frame = result.to_pandas()
    assert list(frame.index) == list(result) and frame.index.name == "variable"
    assert frame.loc["outlet.T", "value"] == result["outlet.T"]
    assert list(frame["status"]) == list(result.status.values())
    assert math.isnan(frame.loc["heater.T", "value"])


@pytest.mark.parametrize("number", [numpy.int64(4186), numpy.float32(4186.0),
                                    numpy.array(4186.0), numpy.array(4186), 4186])
def test_numpys_real_numbers_are_numbers(number):
    table = tomllib.loads((EXAMPLES / "heater.toml").read_text())
    table["components"]["heater"]["parameters"]["Cp"] = number
    expected = kov.solve(EXAMPLES / "heater.toml")
    same_bits(kov.solve(table).values, expected.values)
    net = kov.Network(EXAMPLES / "heater.toml")
    same_bits(net.solve({"heater.Cp": number}).values, expected.values)


@pytest.mark.parametrize("number, words", [(True, "a bool"), (numpy.bool_(True), "a bool"),
                                           (1j, "a complex"), (numpy.complex128(1), "a complex"),
                                           ("4186", "a str")])
def test_a_bool_or_a_complex_is_refused_by_its_key(number, words):
    table = tomllib.loads((EXAMPLES / "heater.toml").read_text())
    table["components"]["heater"]["parameters"]["Cp"] = number
    if not isinstance(number, (bool, str)):  # the reader refuses those in its own words
        with pytest.raises(kov.InputError, match=words) as e:
            kov.solve(table)
        assert e.value.key == "components.heater.parameters.Cp"
    with pytest.raises(kov.InputError, match=words) as e:
        kov.Network(EXAMPLES / "heater.toml").solve({"heater.Cp": number})
    assert e.value.key == "heater.Cp"


# A number argument refuses a bool (an int to Python, but jobs=True is a slip, not one thread),
# a float where it counts, and a number past its range, in words that name it. Each row: the
# call, the value given, the error, its words.
HEATER = EXAMPLES / "heater.toml"
ARGUMENTS = [
    (lambda v: kov.solve(HEATER, jobs=v), True, TypeError,
     r"^jobs= is a whole number of threads, from 1 to 4096, not True$"),
    (lambda v: kov.Network(HEATER, jobs=v), numpy.bool_(True), TypeError, r"^jobs= .* not True$"),
    (lambda v: kov.Network(HEATER).sweep(jobs=v, sweep={"time": [0.0]}), 2 ** 70, kov.InputError,
     r"^jobs 1180591620717411303424: is from 1 to 4096$"),
    (lambda v: kov.sweep(SWEEP, jobs=v), 2.0, TypeError, r"^jobs= .* not 2.0$"),
    (lambda v: kov.sweep(SWEEP, jobs=v), "4", TypeError, r"^jobs= .* not '4'$"),
    (lambda v: kov.Network(HEATER, max_iterations=v), True, TypeError,
     r"^max_iterations= is a whole number from 1 to 1000000, not True$"),
    (lambda v: kov.solve(HEATER, max_iterations=v), 2 ** 70, kov.InputError,
     r"^max_iterations must be a whole number from 1 to 1000000, not 1180591620717411303424$"),
    (lambda v: kov.solve(HEATER, tolerance=v), True, TypeError,
     r"^tolerance= is a positive, finite number: a bool \(True\) is not a real number$"),
    (lambda v: kov.check("temperature_source", seed=v), True, TypeError, r"^seed= .* not True$"),
    (lambda v: kov.check("temperature_source", seed=v), -1, kov.InputError,
     r"^seed -1: is a whole number from 0 to 18446744073709551615$"),
    (lambda v: kov.check("temperature_source", seed=v), 2 ** 64, kov.InputError,
     r"^seed 18446744073709551616: is a whole"),
    (lambda v: kov.check("temperature_source", points=v), True, TypeError,
     r"^points= .* not True$"),
    (lambda v: kov.check("temperature_source", points=v), 2 ** 70, kov.InputError,
     r"^points 1180591620717411303424: is from 0 to 10000$"),
    (lambda v: kov.check("temperature_source", timeout=v), True, TypeError,
     r"^timeout= is a positive number of seconds: a bool"),
    (lambda v: kov.check("temperature_source", timeout=v), 2 ** 64 - 1, kov.InputError,
     r"^timeout 18446744073709551615: must be a number of seconds above 0 and at most 86400$"),
    (lambda v: kov.check("temperature_source", timeout=v), math.nan, kov.InputError,
     r"^timeout nan: must be a number of seconds above 0"),
]
SWEEP = EXAMPLES / "heater_sweep.toml"


@pytest.mark.parametrize("call, value, error, words", ARGUMENTS)
def test_a_number_argument_refuses_a_bool_and_a_number_past_its_range(call, value, error, words):
    with pytest.raises(error, match=words):
        call(value)


def test_numpys_integers_are_whole_numbers():
    expected = kov.solve(HEATER).to_dict()
    assert kov.solve(HEATER, jobs=numpy.int64(2), max_iterations=numpy.int32(50),
                     tolerance=numpy.float32(1e-10)).to_dict() == expected


# ---- Objects made by __new__ --------------------------------------------------------------

def made_of(cls):
    """A cls made as its constructor, or pickle, makes one."""
    if cls is kov.Network:
        return kov.Network(HEATER)
    return kov.solve(HEATER) if cls is kov.Result else kov.sweep(SWEEP)


# The arguments a method is called with, where it needs some.
ARGUMENTS_OF = {name: ("outlet.T",) for name in ("__getitem__", "__contains__", "get")}


@pytest.mark.parametrize("cls", [kov.Network, kov.Result, kov.Sweep])
def test_an_object_made_by_new_is_refused_in_words_until_it_is_initialised(cls):
    made = cls.__new__(cls)
    words = f"^a kov.{cls.__name__} made by __new__ is not initialised; "
    called = []
    for name, attribute in vars(cls).items():
        if name in ("__init__", "__new__", "__setstate__", "__reduce__") or \
                isinstance(attribute, staticmethod):
            continue
        if isinstance(attribute, property):
            use = lambda: getattr(made, name)  # noqa: E731
        elif callable(attribute):
            use = lambda: getattr(made, name)(*ARGUMENTS_OF.get(name, ()))  # noqa: E731
        else:
            continue
        with pytest.raises(TypeError, match=words):
            use()
        called.append(name)
    assert "__repr__" in called and ("__getstate__" in called) == (cls is not kov.Network)
    # What calls them: each refused, none a crash.
    for use in (repr, pickle.dumps, len, list, lambda o: "outlet.T" in o, lambda o: o["outlet.T"]):
        with pytest.raises(TypeError):
            use(made)
    # Made as pickle makes one, or constructed as __init__ makes it, it is one like any other.
    real = made_of(cls)
    if cls is kov.Network:
        made.__init__(HEATER)
        assert made.solve().to_dict() == real.solve().to_dict()
    else:
        made.__setstate__(real.__getstate__())
        assert list(made) == list(real) and repr(made) == repr(real)


# ---- A network built once -----------------------------------------------------------------

def heater_with(values):
    """The heater's dict with values ("heater.Pnp") written into its components' tables."""
    table = tomllib.loads((EXAMPLES / "heater.toml").read_text())
    for name, value in values.items():
        component, key = name.split(".")
        c = table["components"][component]
        where = "parameters" if key in c.get("parameters", {}) else "fixed"
        c[where][key] = float(value)
    return table


def test_a_network_solved_again_is_one_built_with_its_values():
    net = kov.Network(EXAMPLES / "heater.toml")
    changes = [{"heater.Pnp": 5e4}, {"heater.S": 0.25, "pump.S": 1.5}, {"heater.Pnp": 2e5},
               {"heater.S": 0.5, "pump.S": 2.0, "heater.Pnp": 1e5}]
    given = {}
    for values in changes + changes[::-1]:  # in either order: no solve depends on the one before
        given.update(values)
        found = net.solve(values)
        same_bits(found.values, kov.solve(heater_with(given)).values)
        assert found.to_dict() == kov.solve(heater_with(given)).to_dict()
    # What was set stays set, and the mappings say so.
    net.solve({"heater.Pnp": 7e4})
    same_bits(net.solve().values, kov.solve(heater_with(given | {"heater.Pnp": 7e4})).values)
    assert net.parameters["heater.Pnp"] == 7e4 and net.parameters["heater.Cp"] == 4186.0
    assert dict(net.fixed) == {"pump.S": given["pump.S"], "source.Tin": 293.15,
                               "heater.S": given["heater.S"]}
    assert net.variables["outlet.T"] == net.solve()["outlet.T"] and net.variables["heater.T"] is None
    for mapping in (net.variables, net.fixed, net.parameters):
        with pytest.raises(TypeError):
            mapping["heater.Pnp"] = 1.0
    # Any mapping will do for values, its own read-only ones too.
    same_bits(net.solve(net.parameters).values, net.solve().values)
    # Its sweep starts from those values too.
    swept = net.sweep(select=["outlet.T"], sweep={"time": [0.0], "values": {"heater.S": [0.3]}})
    alone = kov.sweep(heater_with(given | {"heater.Pnp": 7e4}), select=["outlet.T"],
                      sweep={"time": [0.0], "values": {"heater.S": [0.3]}})
    assert swept["outlet.T"].tobytes() == alone["outlet.T"].tobytes()
    # and a sweep's parameters stay its own: the network solves as it did.
    same_bits(net.solve().values, kov.solve(heater_with(given | {"heater.Pnp": 7e4})).values)


def test_a_network_refuses_a_bad_value_and_keeps_what_it_had():
    net = kov.Network(EXAMPLES / "heater.toml")
    # Before a solve an unknown holds its start value, which is no answer.
    assert (net.variables["outlet.T"], net.variables["heater.S"]) == (None, 0.5)
    before = net.solve({"heater.Pnp": 5e4}).values
    with pytest.raises(kov.InputError, match='did you mean "Pnp"') as e:
        net.solve({"heater.S": 0.1, "heater.Pnpp": 1.0})
    assert e.value.key == "heater.Pnpp"
    with pytest.raises(kov.InputError) as e:
        net.solve({"outlet.T": 300.0})  # solved, not fixed
    assert e.value.key == "outlet.T"
    # Each message names the value once.
    for name in ("outlet.T", "heater.X", "nope"):
        with pytest.raises(kov.InputError) as e:
            net.solve({name: 1.0})
        assert str(e.value).count(name) == 1, str(e.value)
    # Refused as a file's NaN is, and not left to fail the solve.
    for values, time, key in (({"heater.S": 0.1, "heater.Pnp": math.nan}, None, "heater.Pnp"),
                              ({"source.Tin": -math.inf}, None, "source.Tin"),
                              ({"heater.S": 0.1}, math.nan, "time")):
        with pytest.raises(kov.InputError, match="is not a finite number") as e:
            net.solve(values, time=time)
        assert e.value.key == key
    for values in ([("heater.Pnp", 1.0)], {1: 1.0}):
        with pytest.raises(TypeError):
            net.solve(values)
    same_bits(net.solve().values, before)
    with pytest.raises(kov.InputError, match="kov.sweep"):
        kov.Network(EXAMPLES / "heater_sweep.toml").solve()
    with pytest.raises(kov.InputError, match="no \\[sweep\\]"):
        net.sweep()


def test_threads_share_a_network_one_solve_at_a_time():
    net = kov.Network(EXAMPLES / "heater.toml")
    # Each thread's own power and signal, a fixed value and a parameter: a solve sees its own.
    powers = [2e4 * (k + 1) for k in range(4)]
    given = {p: {"heater.Pnp": p, "heater.S": p / 1e5} for p in powers}
    expected = {p: kov.solve(heater_with(given[p]))["outlet.T"] for p in powers}
    wrong = []

    def solve(p):
        for _ in range(300):
            if bits(net.solve(given[p])["outlet.T"]) != bits(expected[p]):
                wrong.append(p)

    threads = [threading.Thread(target=solve, args=(p,)) for p in powers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not wrong


# ---- Errors: the tool's messages, as the module's classes ---------------------------------

NO_FINITE_FLOW = (
    '[nodes.a]\nfixed = 293.15\n[nodes.b]\nfixed = 293.15\n[components.heater]\n'
    'type = "controlled_flow_heater"\nports = { A = "a", B = "b" }\n'
    'parameters = { Pnp = 1e5, Cp = 4186.0, Tini = 293.15 }\nfixed = { S = 0.5 }\n'
    'start = { Gm = 1.0 }\n')


def tool_message(path, *args):
    r = refhost("solve", *args, path)
    return r.returncode, r.stderr.splitlines()[0].removeprefix("refhost solve: ")


def test_each_error_is_its_class_with_the_tools_words(tmp_path):
    # A file at fault: where, as the tool says it.
    bad = tmp_path / "bad.toml"
    bad.write_text((EXAMPLES / "heater.toml").read_text().replace("Cp = 4186.0, ", ""))
    status, said = tool_message(bad)
    with pytest.raises(kov.InputError) as e:
        kov.solve(bad)
    assert status == 2 and str(e.value) == said and isinstance(e.value, ValueError)
    assert (e.value.file, e.value.line, e.value.key) == (str(bad), 16, None)

    # A dict at fault: the key's path for its place.
    table = tomllib.loads((EXAMPLES / "heater.toml").read_text())
    table["components"]["heater"]["parameters"]["Cpp"] = 1.0
    with pytest.raises(kov.InputError) as e:
        kov.solve(table)
    assert e.value.key == "components.heater.parameters.Cpp" and e.value.line is None
    assert str(e.value).startswith("components.heater.parameters.Cpp: ")
    table["components"]["heater"]["parameters"]["Cpp"] = math.nan
    with pytest.raises(kov.InputError, match="Cpp: not a finite number"):
        kov.solve(table)
    # A key's control characters are written out in the message, and kept in its key.
    del table["components"]["heater"]["parameters"]["Cpp"]
    table["components"]["heater"]["parameters"]["C\np"] = 1.0
    with pytest.raises(kov.InputError) as e:
        kov.solve(table)
    assert e.value.key == "components.heater.parameters.C\np" and "\n" not in str(e.value)
    assert str(e.value).startswith("components.heater.parameters.C\\x0ap: ")

    # A path is never cut short at a NUL, to the name of another file.
    for call in (lambda: kov.solve(str(bad) + "\0.json"),
                 lambda: kov.solve(EXAMPLES / "heater.toml", plugins=[str(tmp_path) + "\0x"])):
        with pytest.raises(kov.InputError, match="a path holds no NUL character"):
            call()

    # A plug-in that is no library: the tool's load error.
    folder = tmp_path / "plugins"
    folder.mkdir()
    (folder / "temperature_source.so").write_text("not a library")
    status, said = tool_message(EXAMPLES / "heater.toml", "--plugins", folder)
    with pytest.raises(kov.LoadError) as e:
        kov.solve(EXAMPLES / "heater.toml", plugins=[folder])
    assert status == 2 and str(e.value) == said and isinstance(e.value, OSError)

    # A solve that fails: its Result, as the tool's JSON says it.
    diverging = tmp_path / "diverging.toml"
    diverging.write_text(NO_FINITE_FLOW)
    tool = json.loads(refhost("solve", "--json", diverging).stdout)
    with pytest.raises(kov.SolveError) as e:
        kov.solve(diverging)
    result = e.value.result
    assert isinstance(e.value, RuntimeError) and str(e.value) == tool["message"]
    assert result.outcome == "failed" and result.to_dict() == tool
    assert result.worst_equations == tool["worst_equations"]

    # A sweep that fails at a point: the points before it are kept.
    sweep = tmp_path / "failing_sweep.toml"
    sweep.write_text(NO_FINITE_FLOW.replace("[nodes.b]\nfixed = 293.15", "[nodes.b]\nfixed = 301.5") +
                     '[sweep]\ntime = [0.0, 1.0, 2.0]\n[sweep.values]\n"heater.S" = [0.5, 0.25, 0.0]\n')
    tool = json.loads(refhost("solve", "--json", sweep).stdout)
    with pytest.raises(kov.SolveError) as e:
        kov.sweep(sweep)
    # Its point is the index into the sweep's arrays, and the message says the same number.
    assert str(e.value) == tool["message"].replace("point 3 of 3", "point 2 (from 0) of 3")
    assert e.value.point == 2 == len(e.value.sweep)
    assert list(e.value.sweep.time) == [0.0, 1.0]

    # Of a dict, the plug-in that is no library: the key of its component's type, no line.
    table = tomllib.loads((EXAMPLES / "heater.toml").read_text())
    with pytest.raises(kov.LoadError) as e:
        kov.solve(table, plugins=[folder])
    assert e.value.key == "components.source.type"
    assert str(e.value).startswith("components.source.type: ") and "<dict>" not in str(e.value)

    with pytest.raises(kov.InputError, match='^select= pattern outlet.X: matches no variable') as e:
        kov.sweep(EXAMPLES / "heater_sweep.toml", select=["outlet.T", "outlet.X"])
    assert "--select" not in str(e.value)
    # select= of the wrong kind says what it takes.
    for select in ((name for name in ["outlet.T"]), 3, ["outlet.T", 3]):
        with pytest.raises(TypeError, match="select= .*name pattern"):
            kov.sweep(EXAMPLES / "heater_sweep.toml", select=select)

    # Options out of range, as the command line refuses them; a network of no kind.
    for options in ({"tolerance": 0.0}, {"max_iterations": 0}, {"linear_solver": "lu"},
                    {"jobs": 0}):
        with pytest.raises(kov.InputError):
            kov.solve(EXAMPLES / "heater.toml", **options)
    with pytest.raises(TypeError):
        kov.solve(42)
    with pytest.raises(kov.InputError, match="kov.sweep"):
        kov.solve(EXAMPLES / "heater_sweep.toml")


def chain_of(key, levels):
    """`levels` dicts, each the only member of the one before: {key: {key: ... {}}}."""
    top = inner = {}
    for _ in range(levels - 1):
        inner[key] = {}
        inner = inner[key]
    return top


def looped(table, *path):
    """The dict at `path` given itself as a member "again"."""
    for key in path:
        table = table[key]
    table["again"] = table


def proxied_in_itself(table):
    inner = {}
    inner["again"] = types.MappingProxyType(inner)
    table["components"]["heater"]["parameters"] = inner["again"]


def listed_in_itself(table):
    loop = [1.0]
    loop.append(loop)
    table["components"]["heater"]["parameters"]["Pnp"] = loop


# A dict is refused as a file of it would be, before it is written out: too deep (a file's
# limit, eight levels), a dict or a list inside itself. Each row: the change, the key named, the
# message's words.
@pytest.mark.parametrize("change, key, words", [
    (lambda t: looped(t, "components", "heater", "parameters"),
     "components.heater.parameters.again", "contains itself (components.heater.parameters)"),
    (lambda t: looped(t), "again", "contains itself (the network)"),
    (lambda t: t["components"].update(x=chain_of("a", 100_000)),
     "components.x" + ".a" * 7, "nested more than 8 levels deep"),
    (lambda t: t["components"]["heater"]["parameters"].update(Pnp={"a": {"a": {"a": {"a": [1.0]}}}}),
     "components.heater.parameters.Pnp.a.a.a.a", "nested more than 8 levels deep"),
    (listed_in_itself, "components.heater.parameters.Pnp", "a list that contains itself"),
    (proxied_in_itself, "components.heater.parameters.again",
     "contains itself (components.heater.parameters)"),
    (lambda t: t["components"]["heater"].update(parameters=[types.MappingProxyType({})]),
     "components.heater.parameters", "a list within a list, or a dict"),
])
def test_a_dict_too_deep_or_inside_itself_is_refused_by_its_key(change, key, words):
    table = tomllib.loads((EXAMPLES / "heater.toml").read_text())
    change(table)
    with pytest.raises(kov.InputError) as e:
        kov.solve(table)
    assert e.value.key == key and str(e.value).startswith(key + ": ") and words in str(e.value)


class Table(collections.abc.Mapping):
    """A mapping of the caller's that is no dict."""

    def __init__(self, items):
        self.items_ = items

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


def test_any_mapping_is_read_where_a_dict_is():
    table = tomllib.loads((EXAMPLES / "heater.toml").read_text())
    expected = kov.solve(table).to_dict()
    heater = dict(table["components"]["heater"])
    heater["parameters"] = types.MappingProxyType(heater["parameters"])
    table["components"] = {**table["components"], "heater": Table(heater)}
    assert kov.solve(types.MappingProxyType(table)).to_dict() == expected
    # What is no mapping is still refused by its key.
    heater["parameters"] = 5
    with pytest.raises(kov.InputError, match="must be a table") as e:
        kov.solve(table)
    assert e.value.key == "components.heater.parameters"
    s = kov.sweep(HEATER, sweep=Table({"time": [0.0, 1.0],
                                       "values": Table({"heater.S": [0.5, 1.0]})}))
    assert list(s.time) == [0.0, 1.0]


def test_a_dict_changed_by_code_its_reading_runs_is_refused_not_read_freed():
    # A NumPy scalar's own __float__ runs while the dict is read: it takes the component from
    # the network and puts a key of no string in the table being read.
    table = tomllib.loads((EXAMPLES / "heater.toml").read_text())

    class Meddling(numpy.float32):
        def __float__(self):
            parameters = table["components"]["heater"]["parameters"]
            del table["components"]["heater"]
            parameters[1] = 4186.0
            return 4186.0

    table["components"]["heater"]["parameters"]["Cp"] = Meddling(4186.0)
    with pytest.raises(kov.InputError, match=r"^components\.heater\.parameters: the dict was "
                                             r"changed while it was read$"):
        kov.solve(table)


def test_eight_levels_are_read_and_a_sweeps_dict_counts_from_its_place():
    # Eight levels are within a file's limit: the schema, not the depth, refuses them.
    table = tomllib.loads((EXAMPLES / "heater.toml").read_text())
    table["components"]["x"] = chain_of("a", 7)
    with pytest.raises(kov.InputError) as e:
        kov.solve(table)
    assert "levels deep" not in str(e.value)
    # A sweep's dict stands at "sweep", one level down.
    with pytest.raises(kov.InputError) as e:
        kov.sweep(EXAMPLES / "heater_sweep.toml", sweep={"values": chain_of("a", 100_000)})
    assert e.value.key == "sweep.values" + ".a" * 7 and "levels deep" in str(e.value)


# ---- Plug-ins: inspect and check, as the tool reports them --------------------------------

def test_inspect_and_check_are_the_tools_reports():
    tool = json.loads(subprocess.run([str(REFHOST), "inspect", "--json", "controlled_flow_heater"],
                                     capture_output=True, text=True).stdout)
    assert kov.inspect("controlled_flow_heater") == tool[0]
    # A plug-in that crashes is a finding of the child it ran in, not the end of this process.
    names = ["temperature_source", str(BUILD / "tests" / "plugins" / "broken_crash.so")]
    tool = json.loads(subprocess.run([str(REFHOST), "check", "--json", "--seed", "7", *names],
                                     capture_output=True, text=True).stdout)
    report = kov.check(names, seed=7)
    assert report == tool
    assert "crash" in [f["check"] for f in report["plugins"][1]["findings"]]
    with pytest.raises(kov.InputError, match="no component type of that name"):
        kov.inspect("controlled_flow_heatr")


# ---- Threads and signals -----------------------------------------------------------------

def test_the_gil_is_released_and_two_threads_solve_at_once(chain_json):
    want = kov.solve(chain_json).to_dict()
    got, counted = [], []
    inside = threading.Event()

    def solve():
        inside.set()
        for _ in range(3):
            got.append(kov.solve(chain_json).to_dict())

    threads = [threading.Thread(target=solve) for _ in range(2)]
    for t in threads:
        t.start()
    inside.wait()
    n = 0
    while any(t.is_alive() for t in threads):
        n += 1
    for t in threads:
        t.join()
    assert got == [want] * 6
    # Held for the solves, the GIL would leave this thread a few switch intervals of 5 ms.
    assert n > 100000, n


def test_ctrl_c_stops_a_long_sweep(tmp_path):
    network = tmp_path / "long.toml"
    network.write_text((EXAMPLES / "heater_sweep.toml").read_text()
                       .replace("points = 11 }", "points = 10000000 }"))
    for jobs in (1, 3):
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            kov.sweep(network, jobs=jobs)
        timer.join()


# ---- Installed ---------------------------------------------------------------------------

def test_an_installed_module_finds_its_plugins(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    site = prefix / "lib" / "python3" / "dist-packages"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KOV_PLUGIN_PATH")}
    env["PYTHONPATH"] = str(site)
    code = ("import kov, sys; r = kov.solve(sys.argv[1]); "
            "print(kov.__version__, kov.__file__, r['outlet.T'])")
    out = subprocess.run([sys.executable, "-c", code, str(EXAMPLES / "heater.toml")], cwd=tmp_path,
                         env=env, capture_output=True, text=True, check=True).stdout.split()
    version = refhost("--version").stdout.split()[-1]
    assert out[0] == version and out[1].startswith(str(site)) and out[2] == "299.1222885809842"


# ---- docs/python.md ----------------------------------------------------------------------

def test_the_python_page_runs_as_written(tmp_path, monkeypatch, capsys):
    pytest.importorskip("matplotlib")
    pytest.importorskip("pandas")
    page = (SOURCE / "docs" / "python.md").read_text()
    blocks = [b.split("\n", 1)[1] for b in page.split("```python")[1:]]
    blocks = [b[: b.index("```")] for b in blocks]
    assert len(blocks) >= 5
    monkeypatch.chdir(tmp_path)
    scope = {}
    for block in blocks:
        exec(compile(block, "docs/python.md", "exec"), scope)
    said = capsys.readouterr().out
    assert "converged 299.1222885809842" in said and "components.heater.parameters.Cpp" in said
    assert "100000.0 299.1222885809842" in said and "200000.0 0.5" in said
    assert "352.872886" in said and 'row 3, column "parameters.Cp": NaN is not' in said
    # The figure the page shows is the one its code draws.
    figure = (tmp_path / "python-sweep.png").read_bytes()
    assert figure.startswith(b"\x89PNG") and (SOURCE / "docs" / "python-sweep.png").exists()
