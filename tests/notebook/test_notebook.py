"""examples/kov.ipynb as its users run it: executed headless by nbconvert, and opened in a real
browser (a Jupyter server on localhost, headless Chromium driven by Selenium) that runs every
cell. Either finds the result's table, the network's diagram, the sweep's plot and one error,
the one the last cell is there to show. Each run has its own Jupyter, IPython and matplotlib
folders, and a copy of the examples: nothing of the user's or of the tree is written.

Run by CTest with KOV_SOURCE_DIR, KOV_BUILD_DIR and PYTHONPATH=<build>/python."""
import ctypes
import importlib.util
import json
import os
import pathlib
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
import xml.etree.ElementTree as ET

import pytest

SOURCE = pathlib.Path(os.environ["KOV_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["KOV_BUILD_DIR"])
SVG = "{http://www.w3.org/2000/svg}"


def missing(*modules):
    return [m for m in modules if importlib.util.find_spec(m) is None]


@pytest.fixture
def folder(tmp_path):
    """A copy of the examples, the notebook among them, and the environment of a Jupyter of
    its own whose kernel imports the build tree's kov."""
    examples = tmp_path / "examples"
    shutil.copytree(SOURCE / "examples", examples)
    env = dict(os.environ)
    for variable, name in (("JUPYTER_CONFIG_DIR", "config"), ("JUPYTER_DATA_DIR", "data"),
                           ("JUPYTER_RUNTIME_DIR", "runtime"), ("IPYTHONDIR", "ipython"),
                           ("MPLCONFIGDIR", "matplotlib")):
        env[variable] = str(tmp_path / name)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(BUILD / "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    env["PYDEVD_DISABLE_FILE_VALIDATION"] = "1"  # the debugger's notice on every kernel start
    return examples, env


def test_nbconvert_executes_every_cell(folder):
    if missing("nbconvert", "nbformat", "ipykernel"):
        pytest.skip("needs Debian's python3-nbconvert and python3-ipykernel: "
                    + ", ".join(missing("nbconvert", "nbformat", "ipykernel")) + " missing")
    import nbformat

    examples, env = folder
    r = subprocess.run([sys.executable, "-m", "nbconvert", "--to", "notebook", "--execute",
                        "--ExecutePreprocessor.timeout=120", "--output", "executed.ipynb",
                        str(examples / "kov.ipynb")], env=env, capture_output=True, text=True,
                       timeout=240)
    assert r.returncode == 0, r.stderr
    cells = [c for c in nbformat.read(examples / "executed.ipynb", 4).cells
             if c.cell_type == "code"]
    # One error, the last cell's.
    errors = [(k, o) for k, c in enumerate(cells) for o in c.outputs if o.output_type == "error"]
    assert [(k, o.ename) for k, o in errors] == [(len(cells) - 1, "InputError")], errors
    outputs = [o for c in cells for o in c.outputs]
    assert "heater.Pnp: a str ('100 kW') is not a real number" in errors[0][1].evalue
    assert "<table>" in next(o.data["text/html"] for o in outputs
                             if "kov.Result" in o.get("data", {}).get("text/html", ""))
    diagram = next(o.data["image/svg+xml"] for o in outputs
                   if "<kov.Network" in o.get("data", {}).get("text/plain", ""))
    nodes = [g for g in ET.fromstring(diagram).iter(SVG + "g") if g.get("class") == "node"]
    assert len(nodes) == 7
    assert any(o.get("data", {}).get("image/png") for o in outputs)


def ends_with_the_test():
    """A child's end with the test's process, however that ends."""
    prctl = getattr(ctypes.CDLL(None), "prctl", None)
    if prctl is not None:
        prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def own_session():
    """The server's session of its own, to be ended whole (a kernel ends with its server)."""
    os.setsid()
    ends_with_the_test()


class server:
    """A Jupyter notebook server on a free port of localhost, with a token; its process group
    (the server and its kernels) ended on every path out."""

    def __init__(self, root, env, log):
        self.token = secrets.token_hex(16)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.runtime = pathlib.Path(env["JUPYTER_RUNTIME_DIR"])
        # Another process may take the port before the server does: it then tries the next
        # ones, and says in its runtime file which it took.
        self.process = subprocess.Popen(
            [sys.executable, "-m", "notebook", "--no-browser", "--ip=127.0.0.1",
             f"--port={port}", "--port-retries=20", f"--NotebookApp.token={self.token}",
             f"--notebook-dir={root}"] + (["--allow-root"] if os.geteuid() == 0 else []),
            env=env, stdout=log, stderr=subprocess.STDOUT, preexec_fn=own_session)

    def url(self, timeout):
        """The server's address, once it answers."""
        deadline = time.monotonic() + timeout
        info = self.runtime / f"nbserver-{self.process.pid}.json"
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"the Jupyter server exited {self.process.returncode}")
            if info.exists():
                try:
                    url = json.loads(info.read_text())["url"]
                    urllib.request.urlopen(f"{url}api/status?token={self.token}", timeout=5)
                    return url
                except (ValueError, KeyError, OSError):
                    pass  # written, or listening, but not yet whole
            time.sleep(0.2)
        raise AssertionError(f"the Jupyter server did not answer within {timeout} s")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
            try:
                os.killpg(self.process.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.process.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue


def chromium(home):
    """Headless Chromium with a home of its own (its profile, its crash reports)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--no-first-run", "--disable-extensions", "--disable-breakpad",
                     "--disable-crash-reporter", "--window-size=1280,2400",
                     f"--user-data-dir={home / 'profile'}"):
        options.add_argument(argument)
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
               XDG_CACHE_HOME=str(home / "cache"))
    service = Service(shutil.which("chromedriver"), env=env,
                      popen_kw={"preexec_fn": ends_with_the_test})
    return webdriver.Chrome(service=service, options=options)


# The classic notebook's page: a kernel connected; every code cell's prompt, a number where it
# ran, "*" while it waits or runs (a cell after one that raised is not run, and left blank).
CONNECTED = ("return !!(window.Jupyter && Jupyter.notebook && Jupyter.notebook.kernel &&"
             " Jupyter.notebook.kernel.is_connected())")
PROMPTS = ("return Jupyter.notebook.get_cells().filter(c => c.cell_type === 'code')"
           ".map(c => c.input_prompt_number === undefined ? null : c.input_prompt_number)")


def test_a_browser_runs_every_cell(folder, tmp_path):
    absent = [p for p in ("chromium", "chromedriver") if shutil.which(p) is None]
    absent += missing("selenium", "notebook", "ipykernel")
    if absent:
        pytest.skip("needs Debian's chromium, chromium-driver, python3-selenium and "
                    "jupyter-notebook: " + ", ".join(absent) + " missing")
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    examples, env = folder
    # Terminated (a CI job cancelled), the browser and the server are still ended on the way out.
    terminated = signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    with open(tmp_path / "server.log", "wb") as log, server(examples, env, log) as jupyter:
        try:
            url = jupyter.url(timeout=60)
            (tmp_path / "chromium").mkdir()
            browser = chromium(tmp_path / "chromium")
            try:
                browser.set_page_load_timeout(60)
                browser.get(f"{url}notebooks/kov.ipynb?token={jupyter.token}")
                WebDriverWait(browser, 90).until(lambda b: b.execute_script(CONNECTED),
                                                 "no kernel connected within 90 s")
                browser.execute_script("Jupyter.notebook.execute_all_cells()")
                prompts = WebDriverWait(browser, 120).until(
                    lambda b: (lambda p: "*" not in p and p[0] is not None and p)(
                        b.execute_script(PROMPTS)), "the cells did not finish within 120 s")
                assert all(isinstance(p, int) for p in prompts), f"cells not run: {prompts}"

                def found(css):
                    return browser.find_elements(By.CSS_SELECTOR, css)

                errors = found(".output_error")
                assert len(errors) == 1 and "InputError" in errors[0].text
                last = found(".cell.code_cell")[-1]
                assert last.find_elements(By.CSS_SELECTOR, ".output_error")
                assert found(".output_html table")  # the result's values
                assert found(".output_svg svg g.node")  # the network's diagram
                plots = found(".output_png img")
                assert plots and browser.execute_script(
                    "return arguments[0].naturalWidth", plots[0]) > 0
            finally:
                browser.quit()
        except BaseException:
            log.flush()
            print((tmp_path / "server.log").read_text(errors="replace")[-4000:])
            raise
        finally:
            signal.signal(signal.SIGTERM, terminated)
