#!/usr/bin/env python3
"""Networks of heaters, coolers, dual heaters, sensors and sums with planted answers, solved by
refhost from five kinds of start.

    bench/solve_corpus.py --refhost build/bin/refhost [--networks 600] [--seed 34] [--jobs 4]
                          [--keep DIR] [--failures FILE] [--times]

Each network is drawn from the seed: streams (chains of components between nodes), each with its
flow set by a pump or left implicit (by a fixed downstream temperature, or by a meter's fixed
power, which closes a loop over the heaters before it), some joined by a temperature sum. The
answer is planted: every value is computed forward, with the plug-ins' own operations, from the
flows and temperatures drawn, and the network fixes what a user would know. Each network is
solved from five starts: near the answer, fair guesses (±15 K, flows ×/÷1.6), none given, far
off (0-1000 K, flows ×10^±3) and flows of the wrong sign. A solve counts as converged to the
planted answer when refhost says it converged and every value is within 1e-12 of the answer,
relative to the larger of the answer and 1.
"""
import argparse
import concurrent.futures
import json
import math
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

STARTS = ("near", "fair", "none", "far", "wrong sign")
CPS = (4186.0, 4180.0, 3800.0, 2100.0, 1005.0)


def num(x):
    return repr(float(x))


class builder:
    """One network: its components (TOML tables), its nodes and the planted unknowns."""

    def __init__(self, rng):
        self.rng = rng
        self.components = []  # (name, dict of TOML lines)
        self.fixed_nodes = {}
        self.nodes = {}  # unknown node temperatures: name -> planted value
        self.unknowns = {}  # variable -> (planted, kind), kind "T", "flow" or "other"
        self.starts = {}  # variable -> (component or node, key) where a start is given
        self.count = 0

    def name(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def node(self, value, fixed=False):
        n = self.name("n")
        if fixed:
            self.fixed_nodes[n] = value
        else:
            self.nodes[n] = value
            self.unknowns[n + ".T"] = (value, "T")
            self.starts[n + ".T"] = ("node", n)
        return n

    def add(self, name, table):
        self.components.append((name, table))

    def rise(self, gm, cp, least=0.5):
        """A heater's S and Pnp for a temperature change of `least` to 40 K at this flow."""
        s = self.rng.choice((0.25, 0.5, 0.8, 1.0))
        rise = math.exp(self.rng.uniform(math.log(least), math.log(40.0)))
        pnp = float(f"{rise * gm * cp / s:.4g}")
        return s, pnp

    def stream(self, budget):
        """A chain from a source; returns its last node and the components it used."""
        rng = self.rng
        cp = rng.choice(CPS)
        gm = float(f"{math.exp(rng.uniform(math.log(0.05), math.log(5.0))):.3g}")
        t_in = float(f"{rng.uniform(275.0, 360.0):.2f}")
        mode = rng.choice(("pump", "pump", "temperature", "meter"))
        used = 0
        inlet = self.node(t_in, fixed=False)
        if mode == "pump":
            pump = self.name("pump")
            self.add(pump, {"type": "mass_flow_source", "fixed": {"S": gm}})
            flow = pump + ".Gm"
            self.unknowns[flow] = (gm, "flow")
            self.starts[flow] = (pump, "Gm")
            used += 1
        else:
            flow = None  # owned by the first heater or cooler
        src = self.name("source")
        self.add(src, {"type": "temperature_source", "ports": {"H": inlet},
                       "fixed": {"Tin": t_in, "Gm": 0.0}})
        used += 1
        here, t = inlet, t_in
        length = max(1, min(budget - used, rng.randint(1, 12)))
        implicit_at = rng.randint(0, length - 1) if mode != "pump" else -1
        pending_implicit = mode != "pump"
        first_kind = None
        k = 0
        while k < length or pending_implicit:
            kind = rng.choice(("heater", "heater", "cooler", "dual", "sensor"))
            if pending_implicit and (k >= implicit_at or k >= length):
                kind = rng.choice(("heater", "cooler"))
            # Heaters and coolers that cancel before a fixed temperature would leave its flow
            # fixed by a small difference, to fewer digits than the answer is compared to.
            if pending_implicit and mode == "temperature" and first_kind and kind != "sensor":
                kind = "heater" if first_kind == "heater" else "cooler"
            if flow is None and kind not in ("heater", "cooler"):
                kind = "heater"
            c = self.name(kind)
            table = {"parameters": {}}
            if kind in ("heater", "cooler", "dual"):
                last = pending_implicit and mode == "temperature" and (
                    k >= implicit_at or k >= length)
                # A flow fixed by a rise of less than a kelvin is fixed to fewer digits than
                # the comparison with the answer asks for.
                s, pnp = self.rise(gm, cp, 2.0 if last else 0.5)
                if kind == "dual":
                    s = 1.0
                d = gm * cp
                q = (s * pnp) / d if kind != "dual" else pnp / d
                t_next = q + t if kind != "cooler" else t - q
                nxt = self.node(t_next, fixed=last)
                table["ports"] = {"A": here, "B": nxt}
                table["parameters"] = {"Pnp": pnp, "Cp": cp}
                if kind != "cooler":
                    table["parameters"]["Tini"] = 293.15
                table["type"] = {"heater": "controlled_flow_heater",
                                 "cooler": "controlled_flow_cooler",
                                 "dual": "dual_flow_heater"}[kind]
                if kind != "dual":
                    table["fixed"] = {"S": s}
                else:
                    c_t = float(f"{rng.uniform(275.0, 360.0):.2f}")
                    cn = self.node(c_t, fixed=True)
                    dn = self.node(pnp / d + c_t)
                    table["ports"].update({"C": cn, "D": dn})
                if flow is None:
                    first_kind = kind
                    flow = c + ".Gm"
                    self.unknowns[flow] = (gm, "flow")
                    self.starts[flow] = (c, "Gm")
                else:
                    table["links"] = {"Gm": flow}
                if last:
                    pending_implicit = False
                here, t = nxt, t_next
            elif kind == "sensor":
                table = {"type": "temperature_sensor", "links": {"T": here + ".T"}}
                self.unknowns[c + ".Ts"] = (t, "T")
                self.starts[c + ".Ts"] = (c, "Ts")
            self.add(c, table)
            used += 1
            k += 1
            if pending_implicit and mode == "meter" and k > implicit_at:
                m = self.name("meter")
                peau = (cp * gm) * t
                self.add(m, {"type": "flow_power_sensor", "ports": {"M": here},
                             "parameters": {"Cp": cp, "Tini": 293.15},
                             "fixed": {"Peau": peau}, "links": {"Gm": flow}})
                used += 1
                pending_implicit = False
        if mode != "meter" and rng.random() < 0.3:
            m = self.name("meter")
            self.add(m, {"type": "flow_power_sensor", "ports": {"M": here},
                         "parameters": {"Cp": cp, "Tini": 293.15}, "links": {"Gm": flow}})
            self.unknowns[m + ".Peau"] = ((cp * gm) * t, "other")
            self.starts[m + ".Peau"] = (m, "Peau")
            used += 1
        if here in self.fixed_nodes:
            t = self.fixed_nodes[here]
        return here, t, used

    def network(self, size):
        ends = []
        while sum(1 for _ in self.components) < size:
            here, t, _ = self.stream(size - len(self.components))
            ends.append((here, t))
            if len(ends) >= 2 and self.rng.random() < 0.5:
                (a, ta), (c, tc) = ends[-2], ends[-1]
                b = self.node(ta + tc)
                self.add(self.name("sum"), {"type": "temperature_sum",
                                            "ports": {"A": a, "B": b, "C": c},
                                            "fixed": {"T": 0.0}})
                ends = ends[:-2] + [(b, ta + tc)]

    def toml(self, start, rng):
        given = {}
        for var, (value, kind) in self.unknowns.items():
            if start == "none":
                continue
            if kind == "T":
                spread = {"near": 0.5, "fair": 15.0, "far": None, "wrong sign": 15.0}[start]
                v = rng.uniform(0.0, 1000.0) if spread is None else value + rng.uniform(
                    -spread, spread)
            else:
                factor = {"near": 1.01, "fair": 1.6, "far": 1e3, "wrong sign": 1.6}[start]
                v = value * math.exp(rng.uniform(-1, 1) * math.log(factor))
                if start == "wrong sign" and kind == "flow":
                    v = -v
            given[var] = v
        self.given = given
        lines = []
        for n, v in self.fixed_nodes.items():
            lines += [f"[nodes.{n}]", f"fixed = {num(v)}"]
        for n in self.nodes:
            if n + ".T" in given:
                lines += [f"[nodes.{n}]", f"start = {num(given[n + '.T'])}"]
        for name, table in self.components:
            lines.append(f"[components.{name}]")
            lines.append(f'type = "{table["type"]}"')
            for key in ("ports", "links"):
                if table.get(key):
                    inner = ", ".join(f'{k} = "{v}"' for k, v in table[key].items())
                    lines.append(f"{key} = {{ {inner} }}")
            for key in ("parameters", "fixed"):
                if table.get(key):
                    inner = ", ".join(f"{k} = {num(v)}" for k, v in table[key].items())
                    lines.append(f"{key} = {{ {inner} }}")
            own = {key: given[var] for var, (c, key) in self.starts.items()
                   if c == name and var in given}
            if own:
                inner = ", ".join(f"{k} = {num(v)}" for k, v in own.items())
                lines.append(f"start = {{ {inner} }}")
        return "\n".join(lines) + "\n"


def corpus(count, seed):
    rng = random.Random(seed)
    for n in range(count):
        size = int(round(math.exp(rng.uniform(math.log(3), math.log(200)))))
        b = builder(random.Random(rng.random()))
        b.network(size)
        yield n, len(b.components), b


def whole_system(b):
    """The network's equations as one system F(x) = 0 over every unknown, in NumPy, with the
    plug-ins' operations and guard: what a whole-system solver is handed."""
    names = list(b.unknowns)
    index = {n: i for i, n in enumerate(names)}
    tables = dict(b.components)

    def value(x, name):
        if name in index:
            return x[index[name]]
        if name.endswith(".T") and name[:-2] in b.fixed_nodes:
            return b.fixed_nodes[name[:-2]]
        c, v = name.split(".", 1)
        return tables[c]["fixed"][v]

    def guard(d):
        return d if d != 0.0 else 1e-16

    def residuals(x):
        r = []
        for c, t in b.components:
            kind, ports = t["type"], t.get("ports", {})
            par, links = t.get("parameters", {}), t.get("links", {})
            gm = value(x, links.get("Gm", c + ".Gm")) if kind not in (
                "temperature_source", "temperature_sensor", "temperature_sum") else None
            at = lambda port: value(x, ports[port] + ".T")  # noqa: E731
            if kind == "mass_flow_source":
                r.append(gm - t["fixed"]["S"])
            elif kind == "temperature_source":
                r.append(at("H") - t["fixed"]["Tin"])
            elif kind in ("controlled_flow_heater", "controlled_flow_cooler"):
                q = (t["fixed"]["S"] * par["Pnp"]) / guard(gm * par["Cp"])
                r.append(at("B") - (q + at("A")) if kind == "controlled_flow_heater"
                         else at("B") - (at("A") - q))
            elif kind == "dual_flow_heater":
                q = par["Pnp"] / guard(gm * par["Cp"])
                r += [at("B") - (q + at("A")), at("D") - (q + at("C"))]
            elif kind == "temperature_sensor":
                r.append(value(x, links["T"]) - value(x, c + ".Ts"))
            elif kind == "flow_power_sensor":
                r.append(value(x, c + ".Peau") - (par["Cp"] * gm) * at("M"))
            elif kind == "temperature_sum":
                r.append(at("B") - at("A") - at("C"))
        return r

    return names, residuals


def scipy_solve(b):
    """MINPACK's hybrid method (scipy.optimize.root, "hybr") from the same start values, 0
    where none is given: converged where it says so and every value is within 1e-8 of the
    answer (its default xtol is 1.5e-8)."""
    import numpy as np
    import scipy.optimize

    names, residuals = whole_system(b)
    x0 = np.array([b.given.get(n, 0.0) for n in names])
    t0 = time.perf_counter()
    with np.errstate(all="ignore"):
        sol = scipy.optimize.root(lambda x: np.array(residuals(x)), x0, method="hybr")
    wall = time.perf_counter() - t0
    planted = np.array([b.unknowns[n][0] for n in names])
    ok = bool(sol.success) and bool(np.all(np.abs(sol.x - planted) <=
                                           1e-8 * np.maximum(np.abs(planted), 1.0)))
    return ok, int(sol.nfev), wall


def solve(refhost, path, times):
    t0 = time.perf_counter()
    p = subprocess.run([refhost, "solve", "--json", "--jobs", "1", path],
                       capture_output=True, text=True)
    wall = time.perf_counter() - t0
    try:
        return json.loads(p.stdout), p.stderr, wall
    except json.JSONDecodeError:
        return {"outcome": "error", "message": p.stdout + p.stderr}, p.stderr, wall


def judge(result, planted):
    if result.get("outcome") != "converged":
        return False, math.inf
    worst = 0.0
    for var, (value, _) in planted.items():
        got = result["variables"].get(var)
        if got is None:
            return False, math.inf
        worst = max(worst, abs(got - value) / max(abs(value), 1.0))
    return worst <= 1e-12, worst


def bucket(size):
    return "3-10" if size <= 10 else "11-50" if size <= 50 else "51-200"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--refhost", required=True)
    ap.add_argument("--networks", type=int, default=600)
    ap.add_argument("--seed", type=int, default=34)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", help="a folder to write the networks to")
    ap.add_argument("--failures", help="a file to list the failures in")
    ap.add_argument("--json", help="a file for every solve's outcome")
    ap.add_argument("--against", help="another refhost to time beside --refhost, on the near "
                    "and fair starts that both solve")
    ap.add_argument("--time-networks", type=int, default=100)
    ap.add_argument("--scipy", action="store_true",
                    help="solve each network with SciPy's root (hybr) too (needs SciPy)")
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    folder = a.keep or tempfile.mkdtemp(prefix="corpus.")
    os.makedirs(folder, exist_ok=True)
    jobs = []
    scipy_records = []
    for n, size, b in corpus(a.networks, a.seed):
        srng = random.Random(a.seed * 1000003 + n)
        for start in STARTS:
            path = os.path.join(folder, f"net{n:04d}-{start.replace(' ', '_')}.toml")
            with open(path, "w") as f:
                f.write(b.toml(start, srng))
            jobs.append((n, size, start, path, b.unknowns))
            if a.scipy:
                ok, nfev, wall = scipy_solve(b)
                scipy_records.append({"start": start, "size": size, "planted": ok,
                                      "evaluations": nfev, "wall": wall})
    records = []
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = [pool.submit(solve, a.refhost, j[3], False) for j in jobs]
        for j, fut in zip(jobs, futures):
            result, stderr, wall = fut.result()
            ok, worst = judge(result, j[4])
            message = result.get("message", "")
            records.append({"network": j[0], "size": j[1], "start": j[2], "path": j[3],
                            "converged": result.get("outcome") == "converged",
                            "planted": ok, "deviation": worst,
                            "iterations": result.get("iterations", 0), "wall": wall,
                            "restarted": bool(result.get("restarted")),
                            "no_finite": "no finite solution" in message,
                            "message": message})
    report(records)
    if scipy_records:
        print()
        print("SciPy's root (hybr), the whole system at once, from the same starts:")
        print("| start | converged to the answer | median evaluations | median time |")
        print("|---|---|---|---|")
        for label in STARTS + ("all",):
            rs = [r for r in scipy_records if label in ("all", r["start"])]
            ok = [r for r in rs if r["planted"]]
            ev = statistics.median(r["evaluations"] for r in ok) if ok else "-"
            print(f"| {label} | {100.0 * len(ok) / len(rs):.1f} % | {ev} | "
                  f"{1e3 * statistics.median(r['wall'] for r in rs):.1f} ms |")
    if a.against:
        compare_times(a, records)
    if a.failures:
        with open(a.failures, "w") as f:
            for r in records:
                if not r["planted"]:
                    f.write(f"{r['path']}\t{r['message'][:300]}\n")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(records, f)


def solve_seconds(refhost, path):
    p = subprocess.run([refhost, "solve", "--timings", "--jobs", "1", "--csv", os.devnull, path],
                       capture_output=True, text=True)
    m = re.search(r"solve ([0-9.]+) s", p.stderr)
    return float(m.group(1)) if m and p.returncode == 0 else math.nan


def compare_times(a, records):
    """Each chosen network as a sweep of 200 points from its start values, solved by both
    binaries in turn, round after round: the solve's time, summed over the networks, its median
    over the rounds."""
    chosen = []
    for start in ("near", "fair"):
        rs = [r for r in records if r["start"] == start and r["planted"]]
        old = {r["path"] for r in rs if solve(a.against, r["path"], False)[0].get("outcome")
               == "converged"}
        chosen += [r["path"] for r in rs if r["path"] in old][:a.time_networks]
    sweeps = []
    for path in chosen:
        swept = path[:-5] + "-sweep.toml"
        with open(path) as f, open(swept, "w") as out:
            out.write(f.read() + "[sweep]\ntime = [" +
                      ", ".join(repr(float(t)) for t in range(200)) + "]\n")
        sweeps.append(swept)
    totals = {a.against: [], a.refhost: []}
    for _ in range(a.rounds):
        for binary in (a.against, a.refhost):
            totals[binary].append(sum(solve_seconds(binary, s) for s in sweeps))
    before = statistics.median(totals[a.against])
    after = statistics.median(totals[a.refhost])
    print()
    print(f"{len(sweeps)} networks that both solve from near and fair starts, 200 points each, "
          f"median of {a.rounds} interleaved rounds: {before:.3f} s before, {after:.3f} s "
          f"after ({100.0 * (after / before - 1.0):+.1f} %)")


def report(records):
    def line(label, rs):
        ok = sum(r["planted"] for r in rs)
        its = [r["iterations"] for r in rs if r["planted"]]
        wall = 1e3 * statistics.median(r["wall"] for r in rs)
        print(f"| {label} | {len(rs)} | {100.0 * ok / len(rs):.1f} % | "
              f"{statistics.median(its) if its else '-'} | {max(its) if its else '-'} | "
              f"{wall:.1f} ms |")

    print("| start | solves | converged to the answer | median iterations | most | "
          "median time |")
    print("|---|---|---|---|---|---|")
    for s in STARTS:
        line(s, [r for r in records if r["start"] == s])
    line("all", records)
    print()
    print("| components | solves | converged to the answer | median iterations | most | "
          "median time |")
    print("|---|---|---|---|---|---|")
    for b in ("3-10", "11-50", "51-200"):
        rs = [r for r in records if bucket(r["size"]) == b]
        if rs:
            line(b, rs)
    conv = [r for r in records if r["converged"]]
    wrong = [r for r in conv if not r["planted"]]
    print()
    print(f"converged: {len(conv)}; of them away from the planted answer: {len(wrong)}; "
          f"largest deviation {max((r['deviation'] for r in conv), default=0):.2g}")
    print(f"failures that claim no finite solution: {sum(r['no_finite'] for r in records)}")
    print(f"restarted from nominal values: {sum(r['restarted'] for r in records)}")
    causes = {}
    for r in records:
        if r["planted"]:
            continue
        m = re.sub(r"block \d+ of \d+ \([^)]*\)", "block", r["message"])
        m = re.sub(r"[-+]?\d[\d.e+-]*", "#", m)
        m = re.sub(r"\b\w+\d+\.\w+", "X", m)[:110]
        causes[m] = causes.get(m, 0) + 1
    for m, k in sorted(causes.items(), key=lambda x: -x[1])[:8]:
        print(f"  {k:5d}  {m}")


if __name__ == "__main__":
    sys.exit(main())
