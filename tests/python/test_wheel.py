"""pip: `pip install --no-build-isolation .` into a venv of the system's packages makes `import
kov` work there and in a Jupyter kernel of that venv, and `pip wheel` makes one wheel holding
the package, its libraries and plug-ins with relative run paths. The suite's own build tree is
installed from, not built again.

Run by CTest with KOV_SOURCE_DIR, KOV_BUILD_DIR and PYTHONPATH=<build>/python."""
import os
import pathlib
import subprocess
import sys
import sysconfig
import zipfile

import pytest

SOURCE = pathlib.Path(os.environ["KOV_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["KOV_BUILD_DIR"])
HEATER = SOURCE / "examples" / "heater.toml"
# Solved by type names, which only the plug-ins inside the package give.
CHECK = ("import kov, kov._progress, sys; r = kov.solve(sys.argv[1]); "
         "print(kov.__file__, r['outlet.T'], kov.inspect('mass_flow_source')['inputs'][0], "
         "kov._progress.in_notebook())")


def clean_env(**more):
    """No way to the build tree's module but the one under test."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "KOV_PLUGIN_PATH", "KOV_WHEEL_BUILD_DIR")}
    # The backend's bytecode would be written into the source tree.
    return dict(env, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                PYTHONDONTWRITEBYTECODE="1", **more)


def run(*command, cwd, env, ok=True):
    r = subprocess.run([str(c) for c in command], cwd=cwd, env=env, capture_output=True,
                       text=True, timeout=600)
    if ok:
        assert r.returncode == 0, f"{command}:\n{r.stdout}{r.stderr}"
    return r


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    where = tmp_path_factory.mktemp("venv") / "v"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(where)], check=True)
    return where


def test_pip_installs_kov_into_a_venv_from_the_build_tree(venv, tmp_path):
    python = venv / "bin" / "python"
    env = clean_env(KOV_WHEEL_BUILD_DIR=str(BUILD))
    run(python, "-m", "pip", "install", "--no-build-isolation", SOURCE, cwd=tmp_path, env=env)
    out = run(python, "-c", CHECK, HEATER, cwd=tmp_path, env=clean_env()).stdout.split()
    site = venv / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}"
    assert out[0].startswith(str(site / "site-packages" / "kov")), out
    assert out[1:] == ["299.1222885809842", "time", "False"]
    assert (pathlib.Path(out[0]).parent / "py.typed").is_file()


def test_a_jupyter_kernel_of_the_venv_imports_kov(venv, tmp_path):
    pytest.importorskip("ipykernel")
    manager = pytest.importorskip("jupyter_client.manager")
    kernelspec = pytest.importorskip("jupyter_client.kernelspec")
    python = venv / "bin" / "python"
    if not list((venv / "lib").glob("python*/site-packages/kov/__init__.py")):
        pytest.skip("kov is not installed in the venv")
    run(python, "-m", "ipykernel", "install", "--prefix", venv, "--name", "kov-venv",
        cwd=tmp_path, env=clean_env())
    specs = kernelspec.KernelSpecManager(kernel_dirs=[str(venv / "share/jupyter/kernels")])
    kernel = manager.KernelManager(kernel_name="kov-venv", kernel_spec_manager=specs)
    kernel.start_kernel(cwd=str(tmp_path), env=clean_env())
    try:
        client = kernel.client()
        client.start_channels()
        client.wait_for_ready(timeout=60)
        said = []
        code = f"import sys; sys.argv[1:] = [{str(HEATER)!r}]\n{CHECK}"
        reply = client.execute_interactive(code, timeout=60, output_hook=said.append)
        client.stop_channels()
    finally:
        kernel.shutdown_kernel(now=True)
    text = "".join(m["content"].get("text", "") for m in said if m["msg_type"] == "stream")
    assert reply["content"]["status"] == "ok", said
    assert str(venv) in text and text.split()[1:] == ["299.1222885809842", "time", "True"]


def test_pip_wheel_is_one_wheel_holding_everything_with_relative_run_paths(venv, tmp_path):
    env = clean_env(KOV_WHEEL_BUILD_DIR=str(BUILD))
    run(venv / "bin" / "python", "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
        "-w", tmp_path / "out", SOURCE, cwd=tmp_path, env=env)
    wheels = list((tmp_path / "out").iterdir())
    assert len(wheels) == 1 and wheels[0].suffix == ".whl", wheels
    with zipfile.ZipFile(wheels[0]) as z:
        names = set(z.namelist())
        z.extractall(tmp_path / "unpacked")
    plugins = {f"kov/plugins/{p.name}" for p in (BUILD / "plugins").glob("*.so")}
    assert plugins and plugins <= names
    for name in ("kov/__init__.py", "kov/__init__.pyi", "kov/py.typed", "kov/_progress.py",
                 "kov/lib/liblor_api.so", "kov/lib/libvanta_base_util.so"):
        assert name in names, name
    assert any(n.startswith("kov/_kov.") and n.endswith(".so") for n in names)
    assert any(n.endswith(".dist-info/RECORD") for n in names)
    for name in sorted(n for n in names if n.endswith(".so")):
        dynamic = run("readelf", "-d", tmp_path / "unpacked" / name, cwd=tmp_path,
                      env=clean_env()).stdout
        paths = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines()
                 if "RUNPATH" in line or "RPATH" in line]
        assert all(p.startswith("$ORIGIN") for line in paths for p in line.split(":")), name
    # Unpacked anywhere, it finds its own libraries and plug-ins.
    out = run(sys.executable, "-c", CHECK, HEATER, cwd=tmp_path,
              env=clean_env(PYTHONPATH=str(tmp_path / "unpacked"))).stdout.split()
    assert out[0].startswith(str(tmp_path / "unpacked")) and out[1] == "299.1222885809842"


def cache_of(home=SOURCE, libdir="lib", python_dir="lib/python3/dist-packages"):
    return (f"CMAKE_HOME_DIRECTORY:INTERNAL={home}\nCMAKE_INSTALL_LIBDIR:PATH={libdir}\n"
            f"KOV_PYTHON_DIR:STRING={python_dir}\n")


# Each row: the build tree's CMakeCache.txt (None: none), whether it holds a core, the words.
@pytest.mark.parametrize("cache, core, words", [
    (None, False, "not a CMake build tree (no CMakeCache.txt)"),
    (cache_of(), False, "holds no python/kov/_kov."),
    (cache_of(home="/elsewhere"), True, "is a build of /elsewhere, not of "),
    # cmake --install would write into these, wherever the staging folder is.
    (cache_of(libdir="/usr/lib"), True, "its CMAKE_INSTALL_LIBDIR /usr/lib is an absolute path"),
    (cache_of(python_dir="/usr/lib/python3/dist-packages"), True,
     "its KOV_PYTHON_DIR /usr/lib/python3/dist-packages is an absolute path"),
])
def test_a_build_dir_that_is_no_build_of_kov_is_named(tmp_path, monkeypatch, cache, core,
                                                       words):
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    monkeypatch.syspath_prepend(str(SOURCE / "python" / "pep517"))
    import kov_backend

    given = tmp_path / "build"
    if cache is not None:
        given.mkdir()
        (given / "CMakeCache.txt").write_text(cache)
    if core:
        (given / "python" / "kov").mkdir(parents=True)
        (given / "python" / "kov" / ("_kov" + sysconfig.get_config_var("EXT_SUFFIX"))).touch()
    (tmp_path / "out").mkdir()
    with pytest.raises(kov_backend.BuildError) as refused:
        kov_backend.build_wheel(str(tmp_path / "out"), {"build-dir": str(given)})
    assert str(refused.value).startswith(f"build-dir {given}: {words}")
    assert not any((tmp_path / "out").iterdir())
