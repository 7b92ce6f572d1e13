"""A network's diagram from Python: the tool's own picture, each result drawn with its own values,
files written by the tool's rules, and a network too large to draw shown as text.

Run by CTest with KOV_SOURCE_DIR, KOV_BUILD_DIR and PYTHONPATH=<build>/python."""
import os
import pathlib
import pickle
import subprocess
import threading
import xml.etree.ElementTree as ET

import pytest

import kov

SOURCE = pathlib.Path(os.environ["KOV_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["KOV_BUILD_DIR"])
CHAIN = SOURCE / "examples" / "heater_chain.toml"
REFHOST = BUILD / "bin" / "refhost"
SVG = "{http://www.w3.org/2000/svg}"

# The heater's flow found by Newton's method: one iteration does not reach it (the draw
# test's own network).
IMPLICIT = (SOURCE / "tests" / "draw" / "implicit.toml").read_text()

pytestmark = pytest.mark.skipif(kov.Network(CHAIN)._repr_svg_() is None,
                                reason="kov is built without Graphviz's library (libgraphviz-dev)")


def tool_picture(*args):
    r = subprocess.run([str(REFHOST), "draw", *map(str, args), "-o", "-"], capture_output=True,
                       text=True)
    return r.returncode, r.stdout


def boxes(svg_text):
    """Each node and component of the picture by name: its outline's tag and its lines."""
    found = {}
    for g in ET.fromstring(svg_text).iter(SVG + "g"):
        if g.get("class") == "node":
            outline = next(e for e in g if e.tag in (SVG + "ellipse", SVG + "polygon"))
            found[g.find(SVG + "title").text] = (outline.tag[len(SVG):],
                                                  [t.text for t in g.iter(SVG + "text")])
    return found


def drawn_values(svg_text):
    """Each value the picture shows, by variable ("outlet.T"), as a number."""
    values = {}
    for owner, (_, lines) in boxes(svg_text).items():
        for line in lines:
            own, eq, value = line.partition(" = ")
            if eq and value != "\u2013":
                values[f"{owner}.{own}"] = float(value)
    return values


def test_the_pictures_are_the_tools():
    net = kov.Network(CHAIN)
    structure = tool_picture("--no-solve", CHAIN)[1]
    assert net._repr_svg_() == structure  # before any solve: the structure alone
    assert net.draw(solve=False) == structure
    solved = tool_picture(CHAIN)[1]
    assert net.draw() == solved
    assert net._repr_svg_() == solved
    assert net.solve()._repr_svg_() == solved


# select= draws the parts refhost draw --select does. Each row: select=, the tool's options.
@pytest.mark.parametrize("select, options", [
    ("heat*", ["--select", "heat*"]),
    (["heat*", "pump"], ["--select", "heat*", "--select", "pump"]),
    (("meter",), ["--no-solve", "--select", "meter"]),
])
def test_a_selection_is_the_tools(select, options):
    net = kov.Network(CHAIN)
    assert net.draw(select=select, solve="--no-solve" not in options) == \
        tool_picture(*options, CHAIN)[1]


def test_a_result_is_drawn_with_its_own_values():
    net = kov.Network(CHAIN)
    low = net.solve({"heater.Pnp": 50000.0})
    high = net.solve({"heater.Pnp": 200000.0})
    assert low["outlet.T"] != high["outlet.T"]
    picture = low._repr_svg_()
    assert {name: shape for name, (shape, _) in boxes(picture).items()} == {
        "inlet": "ellipse", "outlet": "ellipse", "pump": "polygon", "source": "polygon",
        "heater": "polygon", "meter": "polygon", "probe": "polygon"}
    assert drawn_values(picture) == {k: v for k, v in low.items() if v is not None}
    # The network shows its last solve.
    assert drawn_values(net._repr_svg_()) == {k: v for k, v in high.items() if v is not None}
    # An unpickled result keeps no network to draw on; a notebook shows its text.
    assert pickle.loads(pickle.dumps(low))._repr_svg_() is None


def test_a_failed_solve_is_drawn_then_raised(tmp_path):
    network = tmp_path / "implicit.toml"
    network.write_text(IMPLICIT)
    status, tool = tool_picture("--max-iterations", "1", network)
    assert status == 1 and "block 2: did not converge" in tool
    net = kov.Network(network, max_iterations=1)
    with pytest.raises(kov.SolveError) as e:
        net.draw()
    assert e.value.result._repr_svg_() == tool
    out = tmp_path / "failed.svg"
    with pytest.raises(kov.SolveError):
        net.draw(out)
    assert out.read_text() == tool
    assert net._repr_svg_() == tool


def test_files_by_their_extension(tmp_path):
    net = kov.Network(CHAIN)
    for name, magic in (("p.svg", b"<?xml"), ("p.png", b"\x89PNG"), ("p.pdf", b"%PDF")):
        assert net.draw(tmp_path / name) is None  # an os.PathLike
        assert (tmp_path / name).read_bytes().startswith(magic)
    assert net.draw(str(tmp_path / "p.svg"), solve=False) is None
    assert (tmp_path / "p.svg").read_text() == net.draw(solve=False)


# What draw refuses before anything is solved or written, and what it says.
REFUSED = [
    ("p.jpg", kov.InputError, "path=.*p.jpg: a drawing is written as .svg, .png or .pdf"),
    ("-", kov.InputError, "path='-': a drawing is written to a file"),
    ("network", kov.InputError, "is the network file .*, which it would replace"),
    # The system's calls would end it at the NUL, at the file "p".
    ("p\0.svg", kov.InputError, r"^path .*p\\x00.*: a path holds no NUL character$"),
    # However long the folders before it, the NUL at fault is shown.
    ("d" * 90 + "/p\0.svg", kov.InputError, r"^path .*/p\\x00\.svg: a path holds no NUL"),
    (3, TypeError, "path is a file's path .* not a int"),
]


@pytest.mark.parametrize("path,error,says", REFUSED, ids=[str(r[0]) for r in REFUSED])
def test_refused_paths(path, error, says, tmp_path):
    # A network file whose name has a drawing's extension: read as TOML, never drawn over.
    network = tmp_path / "chain.svg"
    network.write_text(CHAIN.read_text())
    net = kov.Network(network)
    if isinstance(path, str):
        path = network if path == "network" else tmp_path / path if path != "-" else path
    with pytest.raises(error, match=says):
        net.draw(path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["chain.svg"]
    assert network.read_text() == CHAIN.read_text()
    assert not drawn_values(net._repr_svg_())  # refused before the solve


# What draw refuses of select=, before anything is solved, and what it says.
@pytest.mark.parametrize("select, error, says", [
    ("heat", kov.InputError, r"^select= pattern heat: no component of .* has a name it matches$"),
    (["heat*", 3], TypeError, r"^select= holds name patterns \(str\), not a int$"),
    (3, TypeError, r"^select= is a name pattern \(str\) or a list of them, not a int$"),
])
def test_refused_selections(select, error, says):
    net = kov.Network(CHAIN)
    with pytest.raises(error, match=says):
        net.draw(select=select)
    assert not drawn_values(net._repr_svg_())


def test_a_network_too_large_to_draw_is_shown_as_text():
    huge = {"components": {f"s{k}": {"type": "temperature_source", "ports": {"H": f"n{k}"},
                                     "fixed": {"Tin": 1.0}} for k in range(2001)}}
    net = kov.Network(huge)
    assert net._repr_svg_() is None
    result = net.solve()
    assert result._repr_svg_() is None and net._repr_svg_() is None
    # Said in words of select=, which draws a part of it.
    for select in (None, "s*"):
        with pytest.raises(kov.InputError, match="2001 components to draw, more than a drawing "
                                                 r'shows \(2000\): draw a part of it with select='):
            kov.Network(huge).draw(select=select)
    assert set(boxes(net.draw(select="s1?", solve=False))) == \
        {f"s{k}" for k in range(10, 20)} | {f"n{k}" for k in range(10, 20)}


def test_threads_draw_one_at_a_time():
    # Graphviz keeps its state in globals: drawings made at once must not meet in them.
    expected = kov.Network(CHAIN).draw()
    pictures = []

    def draw():
        net = kov.Network(CHAIN)
        pictures.extend(net.draw() for _ in range(5))

    threads = [threading.Thread(target=draw) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert pictures == [expected] * 20
