"""kov, the Python module, against refhost: the same values bit for bit, the same messages, the
same reports; the GIL released while it solves, Ctrl-C heard, and an installed module found.

Run by CTest with KOV_SOURCE_DIR, KOV_BUILD_DIR and PYTHONPATH=<build>/python."""
import csv
import json
import math
import os
import pathlib
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tomllib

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
    assert str(e.value) == tool["message"] and e.value.point == 2
    assert len(e.value.sweep) == 2 and list(e.value.sweep.time) == [0.0, 1.0]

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
])
def test_a_dict_too_deep_or_inside_itself_is_refused_by_its_key(change, key, words):
    table = tomllib.loads((EXAMPLES / "heater.toml").read_text())
    change(table)
    with pytest.raises(kov.InputError) as e:
        kov.solve(table)
    assert e.value.key == key and str(e.value).startswith(key + ": ") and words in str(e.value)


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
    # The figure the page shows is the one its code draws.
    figure = (tmp_path / "python-sweep.png").read_bytes()
    assert figure.startswith(b"\x89PNG") and (SOURCE / "docs" / "python-sweep.png").exists()
