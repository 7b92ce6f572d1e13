#!/usr/bin/env python3
"""The benchmark chain as an engineer would solve it with NumPy and SciPy: the same equations,
built as arrays, and the same Newton iteration with SuperLU (scipy.sparse.linalg.splu).

    bench/scipy_chain.py N      prints the times of building and solving, and the last node's T

Needs Debian's python3-scipy. The chain: a pump fixing the flow Gm = S, a source fixing
n0.T = Tin, then heaters and coolers in turn from node to node, each
    n(i+1).T - (n(i).T +- (S * Pnp) / (Gm * Cp)) = 0.
"""
import sys
import time

start = time.perf_counter()
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla


def chain(n):
    """Unknowns x = [Gm, n0.T, ..., nN.T]; what every component holds, as arrays."""
    sign = np.where(np.arange(n) % 2 == 0, 1.0, -1.0)  # heater, cooler, heater, ...
    return {"n": n, "S": np.full(n, 0.5), "Pnp": np.full(n, 100000.0), "Cp": np.full(n, 4186.0),
            "sign": sign, "pump_S": 2.0, "Tin": 293.15,
            "x0": np.concatenate(([2.0], np.full(n + 1, 293.15)))}


def residuals_and_jacobian(c, x):
    n, gm, t = c["n"], x[0], x[1:]
    d = gm * c["Cp"]
    d = np.where(d == 0.0, 1e-16, d)
    r = np.empty(n + 2)
    r[0] = gm - c["pump_S"]
    r[1] = t[0] - c["Tin"]
    r[2:] = t[1:] - (t[:-1] + c["sign"] * (c["S"] * c["Pnp"]) / d)
    # d/dGm of each component's equation, then -1 on n(i).T and 1 on n(i+1).T.
    d2 = d * d
    dgm = c["sign"] * (c["S"] * c["Pnp"] * c["Cp"]) / d2
    rows = np.concatenate(([0, 1], np.arange(2, n + 2), np.arange(2, n + 2), np.arange(2, n + 2)))
    cols = np.concatenate(([0, 1], np.zeros(n, dtype=int), np.arange(1, n + 1),
                           np.arange(2, n + 2)))
    vals = np.concatenate(([1.0, 1.0], dgm, -np.ones(n), np.ones(n)))
    jac = sp.csc_matrix((vals, (rows, cols)), shape=(n + 2, n + 2))
    return r, jac


def solve(c, tolerance=1e-10, max_iterations=50):
    x = c["x0"].copy()
    for iteration in range(max_iterations + 1):
        r, jac = residuals_and_jacobian(c, x)
        scale = np.maximum(1.0, abs(jac).multiply(abs(x)).max(axis=1).toarray().ravel())
        step = spla.splu(jac).solve(-r)
        if np.max(np.abs(r) / scale) <= tolerance and np.max(np.abs(step) /
                                                             np.maximum(np.abs(x), 1e-300)) <= 16 * 2.0**-52:
            return x, iteration
        x = x + step
    raise SystemExit("no convergence")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    c = chain(n)
    built = time.perf_counter()
    x, iterations = solve(c)
    solved = time.perf_counter()
    print(f"N={n}: start and build {built - start:.3f} s, solve {solved - built:.3f} s "
          f"({iterations} Newton steps, {(solved - built) / max(iterations, 1):.4f} s each), "
          f"n{n}.T = {x[-1]!r}")


main()
