"""A sweep's progress=: the caller's function told from the sweep's thread a few times a second,
what it raises ending the sweep; a tqdm bar where asked, or by default on a terminal and in a
notebook for a sweep that takes a while.

Run by CTest with KOV_SOURCE_DIR and PYTHONPATH=<build>/python."""
import os
import pathlib
import pty
import subprocess
import sys
import threading
import time
import types

import numpy
import pytest

import kov
import kov._progress

EXAMPLES = pathlib.Path(os.environ["KOV_SOURCE_DIR"]) / "examples"
SHORT = EXAMPLES / "heater_sweep.toml"


def ramp(points):
    return {"time": {"from": 0.0, "to": 1.0, "points": points},
            "ramp": {"heater.S": {"from": 0.0, "to": 1.0}}}


def by_function(points, **options):
    return kov.sweep(SHORT, sweep=ramp(points), select=["outlet.T"], **options)


def by_network(points, **options):
    return kov.Network(SHORT).sweep(sweep=ramp(points), select=["outlet.T"], **options)


@pytest.mark.parametrize("sweep", [by_function, by_network])
@pytest.mark.parametrize("jobs", [1, 3])
def test_a_function_is_told_the_points_done_from_the_sweeps_thread(sweep, jobs):
    told = []
    s = sweep(600000, jobs=jobs,
              progress=lambda done, total: told.append((time.monotonic(), done, total,
                                                        threading.get_ident())))
    assert len(s) == 600000
    assert {t for _, _, t, _ in told} == {600000}
    assert {thread for *_, thread in told} == {threading.get_ident()}
    done = [d for _, d, _, _ in told]
    assert done == sorted(done) and done[0] > 0 and done[-1] == 600000
    assert done.count(600000) == 1
    # At most ten a second: the last comes when the sweep ends, whenever that is.
    gaps = [b[0] - a[0] for a, b in zip(told, told[1:-1])]
    assert all(gap > 0.09 for gap in gaps), gaps


class Enough(Exception):
    pass


@pytest.mark.parametrize("jobs", [1, 3])
def test_what_the_function_raises_stops_the_sweep_and_is_raised(jobs):
    told = []

    def stop_at_the_second(done, total):
        told.append(done)
        if len(told) == 2:
            raise Enough(done)

    start = time.monotonic()
    with pytest.raises(Enough):
        by_function(10000000, jobs=jobs, progress=stop_at_the_second)
    # Ten million points take seconds; the sweep ended at the second report.
    assert len(told) == 2 and time.monotonic() - start < 5.0


def test_true_draws_a_tqdm_bar_false_and_by_default_off_a_terminal_nothing(capfd):
    kov.sweep(SHORT, progress=True)
    bar = capfd.readouterr().err
    assert "11/11" in bar and "point" in bar
    for progress in (False, None):
        kov.sweep(SHORT, progress=progress)
        assert capfd.readouterr().err == ""


@pytest.mark.parametrize("progress", [1, "yes", (lambda done: None, 1), numpy.True_])
def test_anything_else_is_refused_before_a_point_is_solved(progress):
    with pytest.raises(TypeError, match="progress is True, False, None or a function") as e:
        kov.sweep(SHORT, progress=progress)
    assert str(e.value).endswith(f"(a {type(progress).__name__})")


@pytest.mark.parametrize("points, drawn", [(11, False), (3000000, True)])
def test_by_default_a_terminal_shows_a_bar_for_a_sweep_that_takes_a_while(points, drawn):
    code = ("import kov, sys; kov.sweep(sys.argv[1], jobs=1, select=['outlet.T'], "
            f"sweep={ramp(points)!r})")
    leader, follower = pty.openpty()
    child = subprocess.Popen([sys.executable, "-c", code, str(SHORT)], stderr=follower,
                             stdout=subprocess.DEVNULL)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the child's end closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    assert child.wait() == 0
    assert (f"{points}/{points}".encode() in shown) == drawn, shown


def test_a_notebook_is_told_by_its_kernel(monkeypatch):
    monkeypatch.setattr(sys, "stderr", open(os.devnull, "w"))
    assert kov._progress.reporter(None) is None
    for config, bar in (({"IPKernelApp": {}}, True), ({}, False)):
        shell = types.SimpleNamespace(config=config)
        monkeypatch.setitem(sys.modules, "IPython",
                            types.SimpleNamespace(get_ipython=lambda shell=shell: shell))
        assert isinstance(kov._progress.reporter(None), kov._progress.Bar) == bar
