"""kov's stubs as an IDE and mypy read them, beside the module with py.typed: the Python of
docs/python.md checks clean under mypy --strict, and a wrong argument's name or type does not.

Run by CTest with KOV_SOURCE_DIR and PYTHONPATH=<build>/python."""
import os
import pathlib
import re

import pytest

import kov

SOURCE = pathlib.Path(os.environ["KOV_SOURCE_DIR"])
PACKAGE = pathlib.Path(kov.__file__).parent

# Each a line that a caller might write, and what mypy says of it.
WRONG = [
    ('kov.solve("n.toml", tolerence=1e-9)', 'Unexpected keyword argument "tolerence"'),
    ('kov.sweep("n.toml", jobs="4")', 'Argument "jobs" to "sweep" has incompatible type'),
    ('kov.solve("n.toml", linear_solver="umfpack")', 'Argument "linear_solver"'),
    ('kov.Network("n.toml").solve({"heater.Pnp": "1e5"})', "incompatible type"),
    ('kov.Network("n.toml").solve(time=None, value={})', 'Unexpected keyword argument "value"'),
    ('kov.sweep("n.toml", progress=lambda done: None)', 'Argument "progress"'),
    ('kov.sweep("n.toml", shard=(1, 2, 3))', 'Argument "shard"'),
    ('kov.merge([kov.solve("n.toml")])', 'List item 0 has incompatible type "Result"'),
    ('kov.Network.from_tables(nodes={"name": ["a"]})', 'Missing named argument "components"'),
    ('x: str = kov.solve("n.toml")["outlet.T"]', "Incompatible types in assignment"),
    ('kov.sweep("n.toml")["outlet.T"].upper()', 'has no attribute "upper"'),
]


def python_blocks(page):
    blocks = [b.split("\n", 1)[1] for b in page.read_text().split("```python")[1:]]
    return "\n".join(b[: b.index("```")] for b in blocks)


def test_the_stubs_and_py_typed_are_beside_the_module():
    assert (PACKAGE / "py.typed").is_file() and (PACKAGE / "__init__.pyi").is_file()
    # Every name the package gives has its type.
    stub = (PACKAGE / "__init__.pyi").read_text()
    for name in kov.__all__:
        assert re.search(rf"^(class|def) {name}\b|^{name}:", stub, re.M), name


def test_mypy_passes_the_python_page_and_catches_a_wrong_argument(tmp_path):
    api = pytest.importorskip("mypy.api")
    (tmp_path / "page.py").write_text(python_blocks(SOURCE / "docs" / "python.md"))
    for k, (line, _) in enumerate(WRONG):
        (tmp_path / f"wrong_{k}.py").write_text(f"import kov\n\n{line}\n")
    # The page's plot is matplotlib's, which Debian ships untyped.
    (tmp_path / "mypy.ini").write_text("[mypy]\nstrict = True\n"
                                       "[mypy-matplotlib.*]\nignore_missing_imports = True\n")
    env = os.environ.get("MYPYPATH")
    os.environ["MYPYPATH"] = str(PACKAGE.parent)
    try:
        out, err, _ = api.run(["--config-file", str(tmp_path / "mypy.ini"), "--cache-dir",
                               str(tmp_path / "cache"), "--no-error-summary",
                               "--hide-error-context", str(tmp_path)])
    finally:
        if env is None:
            del os.environ["MYPYPATH"]
        else:
            os.environ["MYPYPATH"] = env
    said = {}
    for line in out.splitlines():
        file, _, words = line.partition(":")
        if ": error: " in words:
            said.setdefault(pathlib.Path(file).name, []).append(words)
    assert "page.py" not in said and not err, out + err
    for k, (line, words) in enumerate(WRONG):
        errors = said.get(f"wrong_{k}.py", [])
        assert any(w.startswith("3:") and words in w for w in errors), (line, errors)
    assert set(said) <= {f"wrong_{k}.py" for k in range(len(WRONG))}, out
