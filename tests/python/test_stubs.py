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
                                       "[mypy-matplotlib.*]\nignore_missing_imports = True\n"
                                       "[mypy-pandas.*]\nignore_missing_imports = True\n"
                                       # Debian's distributed is untyped too: the page may
                                       # call it (kov's own calls are typed by the stub).
                                       "[mypy-page]\ndisallow_untyped_calls = False\n")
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


def runtime_parameters(function):
    """The parameters pybind11's signature line gives: (name, keyword-only) each, self left out."""
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1: line.rindex(") ->")]
    parts, depth, part = [], 0, ""
    for c in inside:
        depth += (c == "[") - (c == "]")
        if c == "," and depth == 0:
            parts.append(part.strip())
            part = ""
        else:
            part += c
    parts.append(part.strip())
    names, keyword = [], False
    for p in filter(None, parts):
        if p == "*":
            keyword = True
        elif p.split(":")[0] != "self":
            names.append((p.split(":")[0], keyword))
    return names


def stub_parameters(node):
    a = node.args
    return ([(x.arg, False) for x in a.posonlyargs + a.args if x.arg != "self"] +
            [(x.arg, True) for x in a.kwonlyargs])


def test_every_parameter_is_in_the_stub_and_in_the_docstring():
    import ast

    stub = ast.parse((PACKAGE / "__init__.pyi").read_text())
    defs = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    for c in (n for n in stub.body if isinstance(n, ast.ClassDef)):
        defs.update({f"{c.name}.{m.name}": m for m in c.body if isinstance(m, ast.FunctionDef)})
    core = [(name, getattr(kov, name)) for name in kov.__all__ if callable(getattr(kov, name))]
    core = [(n, f) for n, f in core if type(f).__name__ == "builtin_function_or_method"]
    for cls in (kov.Network, kov.Result, kov.Sweep):
        core += [(f"{cls.__name__}.{n}", f) for n, f in vars(cls).items()
                 if (n == "__init__" or not n.startswith("__"))
                 and type(f).__name__ == "instancemethod"]
    checked = 0
    for name, function in core:
        given = runtime_parameters(function)
        assert name in defs, f"{name} has no stub"
        assert set(given) <= set(stub_parameters(defs[name])), (name, given)
        for parameter, _ in given:
            assert f"{parameter} :" in function.__doc__, f"{name}'s docstring: no {parameter}"
        checked += 1
    assert checked >= 10
