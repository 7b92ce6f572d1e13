#!/usr/bin/env python3
"""kov, the Python module, side by side with refhost, in interleaved rounds (medians):

    bench/python_bench.py BUILD_DIR CHAIN_JSON SWEEP_TOML [ROUNDS]

- kov.solve of the chain file, timed around the call in a fresh interpreter (kov and NumPy
  imported first, as in a notebook), against the whole `refhost solve FILE > /dev/null`;
- kov.sweep of the sweep on 8 threads against `refhost solve --jobs 8 --csv FILE`, and the
  memory its arrays take against their bytes;
- the same chain built as a dict in Python and solved by kov.solve, and built from tables (the
  names in lists, the numbers in NumPy arrays) by kov.Network.from_tables and solved, each the
  whole process, and, where python3-scipy is installed, bench/scipy_chain.py's whole script (the
  times of its parts beside); with KOV_BENCH_AGAINST=OLD_BUILD, the tables' script on that
  build's module too, in the same rounds;
- a kov.Network of the heater solved again with "heater.Pnp" changed, 10,000 calls, against
  kov.solve of its dict with the same change, 1,000 calls;
- a 20,000-point sweep of a 2,000-component chain with one column selected: how far the
  process grows above its size before it, at its peak and after.
"""
import os
import pathlib
import statistics
import subprocess
import sys
import time

build, chain, sweep = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 7
refhost = build / "bin" / "refhost"
env = dict(os.environ, PYTHONPATH=str(build / "python"))
here = pathlib.Path(__file__).resolve().parent

SOLVE = """
import sys, time, numpy, kov
t = time.perf_counter(); kov.solve(sys.argv[1]); print(time.perf_counter() - t)
"""
SWEEP = """
import sys, time, resource, numpy, kov
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
held, peak = rss(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
t = time.perf_counter(); s = kov.sweep(sys.argv[1], jobs=8); took = time.perf_counter() - t
arrays = s.time.nbytes + len(s) * len(s.names) * 8
print(took, (rss() - held) / arrays, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - peak) / arrays)
"""
DICT = """
import sys, time, kov
n = int(sys.argv[1])
t = time.perf_counter()
components = {
    "pump": {"type": "mass_flow_source", "fixed": {"S": 2.0}, "start": {"Gm": 2.0}},
    "source": {"type": "temperature_source", "ports": {"H": "n0"}, "fixed": {"Tin": 293.15},
               "links": {"Gm": "pump.Gm"}},
}
for i in range(n):
    heater = i % 2 == 0
    parameters = {"Pnp": 100000.0, "Cp": 4186.0}
    if heater:
        parameters["Tini"] = 293.15
    components[f"c{i}"] = {
        "type": "controlled_flow_heater" if heater else "controlled_flow_cooler",
        "ports": {"A": f"n{i}", "B": f"n{i + 1}"}, "parameters": parameters,
        "fixed": {"S": 0.5}, "links": {"Gm": "pump.Gm"}}
nodes = {f"n{i}": {"start": 293.15} for i in range(n + 1)}
kov.solve({"components": components, "nodes": nodes})
print(time.perf_counter() - t)
"""
TABLES = """
import sys, time
import numpy as np
import kov
n = int(sys.argv[1])
t = time.perf_counter()
node = [f"n{k}" for k in range(n + 1)]
def chain(first, heater):
    m = len(range(first, n, 2))
    table = {"name": [f"c{k}" for k in range(first, n, 2)],
             "ports.A": node[first:n:2], "ports.B": node[first + 1:n + 1:2],
             "parameters.Pnp": np.full(m, 100000.0), "parameters.Cp": np.full(m, 4186.0),
             "fixed.S": np.full(m, 0.5), "links.Gm": ["pump.Gm"] * m}
    if heater:
        table["parameters.Tini"] = np.full(m, 293.15)
    return table
components = {
    "mass_flow_source": {"name": ["pump"], "fixed.S": [2.0], "start.Gm": [2.0]},
    "temperature_source": {"name": ["source"], "ports.H": ["n0"], "fixed.Tin": [293.15],
                           "links.Gm": ["pump.Gm"]},
    "controlled_flow_heater": chain(0, True),
    "controlled_flow_cooler": chain(1, False),
}
nodes = {"name": node, "start": np.full(n + 1, 293.15)}
arrays = time.perf_counter()
net = kov.Network.from_tables(components=components, nodes=nodes)
built = time.perf_counter()
net.solve()
solved = time.perf_counter()
print(arrays - t, built - arrays, solved - built)
"""
HEATER = """
import sys, time, tomllib, kov
table = tomllib.loads(open(sys.argv[1]).read())
net = kov.Network(table)
n = 10000
t = time.perf_counter()
for k in range(n):
    net.solve({"heater.Pnp": 5e4 + k})
again = (time.perf_counter() - t) / n
t = time.perf_counter()
for k in range(1000):
    table["components"]["heater"]["parameters"]["Pnp"] = 5e4 + k
    kov.solve(table)
print(again, (time.perf_counter() - t) / 1000)
"""


def timed(command, **kw):
    t = time.perf_counter()
    out = subprocess.run(command, stdout=subprocess.PIPE, check=True, **kw).stdout
    return time.perf_counter() - t, out


def python(code, *args):
    return [sys.executable, "-c", code, *map(str, args)]


def median(xs):
    return statistics.median(xs)


tool, kov_call, kov_whole = [], [], []
for _ in range(rounds):
    tool.append(timed([refhost, "solve", chain])[0])
    whole, out = timed(python(SOLVE, chain), env=env)
    kov_whole.append(whole)
    kov_call.append(float(out))
print(f"chain {chain.name}: refhost solve {median(tool):.3f} s; kov.solve {median(kov_call):.3f} s "
      f"({median(kov_call) / median(tool):.2f}x), {median(kov_whole):.3f} s with the interpreter")

tool, swept, memory, peaks = [], [], [], []
csv = build / "bench" / "python_sweep.csv"
for _ in range(rounds):
    tool.append(timed([refhost, "solve", "--jobs", "8", "--csv", csv, sweep])[0])
    took, grown, peak = timed(python(SWEEP, sweep), env=env)[1].split()
    swept.append(float(took))
    memory.append(float(grown))
    peaks.append(float(peak))
print(f"sweep {sweep.name} on 8 threads: refhost --csv {median(tool):.3f} s; kov.sweep "
      f"{median(swept):.3f} s ({median(swept) / median(tool):.2f}x); the process holds "
      f"{median(memory):.2f}x its arrays' bytes more after it, and peaked {median(peaks):.2f}x "
      f"higher during it")

# The whole process of each, as a user runs it: the interpreter, its imports, the network built
# and solved; the three interleaved in each round, and with KOV_BENCH_AGAINST=OLD_BUILD the
# tables' script on that build's module beside them.
n = 100000
built, scipy = [], []
tabled = {"": ([], [])}  # by build: the whole process, and its parts
against = os.environ.get("KOV_BENCH_AGAINST")
if against:
    old_env = dict(os.environ, PYTHONPATH=str(pathlib.Path(against).resolve() / "python"))
    # A build from before the module, or before tables, is left out of these rounds.
    if subprocess.run(python("import kov; kov.Network.from_tables"), env=old_env,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        tabled["old"] = ([], [])
    else:
        print(f"{against} has no kov.Network.from_tables: its module is left out")
        against = None
has_scipy = subprocess.run([sys.executable, "-c", "import scipy"],
                           stderr=subprocess.DEVNULL).returncode == 0
for _ in range(rounds):
    built.append(timed(python(DICT, n), env=env)[0])
    for which, (whole, parts) in tabled.items():
        took, out = timed(python(TABLES, n), env=old_env if which else env)
        whole.append(took)
        parts.append([float(x) for x in out.split()])
    if has_scipy:
        scipy.append(timed([sys.executable, here / "scipy_chain.py", str(n)])[0])


def tables_figures(whole, parts):
    arrays, reading, solving = (median(p[k] for p in parts) for k in range(3))
    return (f"{median(whole):.3f} s (the arrays {arrays:.3f} s, from_tables {reading:.3f} s, "
            f"the solve {solving:.3f} s)")


whole = tabled[""][0]
line = (f"a 10^5 chain, the whole process: built as a dict and solved by kov.solve "
        f"{median(built):.3f} s; from NumPy arrays by kov.Network.from_tables "
        f"{tables_figures(*tabled[''])}")
if against:
    line += f"; the same on {against} {tables_figures(*tabled['old'])}"
if has_scipy:
    line += (f"; the SciPy script {median(scipy):.3f} s: the arrays' "
             f"{median(scipy) / median(whole):.2f}x as fast, the dict's "
             f"{median(scipy) / median(built):.2f}x")
else:
    line += " (python3-scipy is not installed: no SciPy figure)"
print(line)

again, whole = [], []
for _ in range(rounds):
    a, w = timed(python(HEATER, here.parent / "examples" / "heater.toml"), env=env)[1].split()
    again.append(float(a))
    whole.append(float(w))
print(f"the heater re-solved by net.solve({{'heater.Pnp': p}}): {median(again) * 1e6:.2f} us a call "
      f"over 10,000 calls; kov.solve of its dict {median(whole) * 1e6:.1f} us a call")

SELECTED = """
import sys, resource, kov
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
before = rss()
s = kov.sweep(sys.argv[1], select=["n2000.T"])
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before) / 1e6,
      (rss() - before) / 1e6)
"""
# The chain of 2,000 heaters and coolers with a sweep of its pump's input signal.
selected = build / "bench" / "selected_sweep.toml"
chain_2000 = build / "bench" / "chain_2000.toml"
subprocess.run([build / "bin" / "make_chain", "2000", chain_2000], check=True,
               stdout=subprocess.DEVNULL)
selected.write_text(chain_2000.read_text() + '\n[sweep]\ntime = { from = 0.0, to = 1.0, points = 20000 }\n'
                    '[sweep.ramp]\n"pump.S" = { from = 1.0, to = 3.0 }\n')
peaks, held = [], []
for _ in range(3):
    peak, after = timed(python(SELECTED, selected), env=env)[1].split()
    peaks.append(float(peak))
    held.append(float(after))
print(f"a 20,000-point sweep of the 2,000-component chain, select=['n2000.T']: the process "
      f"{median(peaks):.1f} MB above its size before it at its peak, {median(held):.1f} MB after "
      f"(goal: 50 MB at most; 0.16 MB of values)")
