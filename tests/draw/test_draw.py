"""refhost draw's pictures, read back as SVG: a shape for each node and component, the values
the table prints, the blocks, the failed block and a singular structure's parts in red; and
bad input refused as solve refuses it, with nothing written."""
import os
import pathlib
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

SOURCE = pathlib.Path(os.environ["KOV_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["KOV_BUILD_DIR"])
CHAIN = SOURCE / "examples" / "heater_chain.toml"
REFHOST = BUILD / "bin" / "refhost"
SVG = "{http://www.w3.org/2000/svg}"
RED = "#c92a2a"

# The heater's flow found by Newton's method: one iteration does not reach it.
IMPLICIT = (SOURCE / "tests" / "draw" / "implicit.toml").read_text()

# Two sources hold one node, and no equation reaches c.T.
SINGULAR = """
[components.s1]
type = "temperature_source"
ports = { H = "a" }
fixed = { Tin = 1.0 }
[components.s2]
type = "temperature_source"
ports = { H = "a" }
fixed = { Tin = 2.0 }
[components.sum]
type = "temperature_sum"
ports = { A = "a", B = "b", C = "c" }
"""


def long_chain(heaters):
    """A pump's flow through a chain of heaters, each linked to the pump and a block of its own."""
    parts = ['[components.pump]\ntype = "mass_flow_source"\nports = { A = "n0", B = "n0" }\n'
             'fixed = { S = 2.0 }\nstart = { Gm = 2.0 }\n'
             '[components.source]\ntype = "temperature_source"\nports = { H = "n0" }\n'
             'fixed = { Tin = 293.15 }\nlinks = { Gm = "pump.Gm" }\n']
    for k in range(1, heaters + 1):
        parts.append(f'[components.h{k}]\ntype = "controlled_flow_heater"\n'
                     f'ports = {{ A = "n{k - 1}", B = "n{k}" }}\n'
                     'parameters = { Pnp = 1000.0, Cp = 4186.0, Tini = 293.15 }\n'
                     'fixed = { S = 0.5 }\nlinks = { Gm = "pump.Gm" }\n')
    return "".join(parts)


def refhost(*args):
    return subprocess.run([str(REFHOST), *map(str, args)], capture_output=True, text=True)


def shapes(svg_text):
    """Each node of the graph by its name: its shape's tag, its lines of text and its colour;
    each cluster likewise; and each edge's title with whether it is dashed."""
    root = ET.fromstring(svg_text)
    found = {"node": {}, "cluster": {}, "edge": []}
    for g in root.iter(SVG + "g"):
        kind = g.get("class")
        if kind not in found:
            continue
        title = g.find(SVG + "title").text
        outline = next(e for e in g if e.tag in (SVG + "ellipse", SVG + "polygon", SVG + "path"))
        part = {
            "shape": outline.tag[len(SVG):],
            "text": [t.text for t in g.iter(SVG + "text")],
            "colour": outline.get("stroke"),
            "dashed": outline.get("stroke-dasharray") is not None,
        }
        if kind == "edge":
            found["edge"].append((title, part))
        else:
            found[kind][title] = part
    return found


def table(path):
    """The values `refhost solve` prints, by variable, as it prints them."""
    out = refhost("solve", path).stdout
    rows = [line.split() for line in out.splitlines()[1:] if line.strip()]
    return {r[0]: r[1] for r in rows if len(r) == 3 and r[2] in ("solved", "fixed")}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("draw")
    (folder / "implicit.toml").write_text(IMPLICIT)
    (folder / "singular.toml").write_text(SINGULAR)
    (folder / "long.toml").write_text(long_chain(600))
    return folder


# A network, how it is drawn, its exit status, and what the picture must hold.
PICTURES = [
    ("solved", CHAIN, [], 0),
    ("structure alone", CHAIN, ["--no-solve"], 0),
    ("a part", CHAIN, ["--select", "heat*"], 0),
    ("two blocks", SOURCE / "examples" / "dual_heater.toml", [], 0),
    ("long", "long.toml", [], 0),
    ("failed", "implicit.toml", ["--max-iterations", "1"], 1),
    ("singular", "singular.toml", [], 2),
]


@pytest.mark.parametrize("case,network,args,status", PICTURES, ids=[p[0] for p in PICTURES])
def test_picture(case, network, args, status, files, tmp_path):
    network = files / network
    out = tmp_path / "picture.svg"
    r = refhost("draw", *args, network, "-o", out)
    assert r.returncode == status, r.stderr
    drawn = shapes(out.read_text())
    nodes, clusters = drawn["node"], drawn["cluster"]
    shape_of = {name: part["shape"] for name, part in nodes.items()}

    if case == "solved":
        assert shape_of == {"inlet": "ellipse", "outlet": "ellipse", "pump": "polygon",
                            "source": "polygon", "heater": "polygon", "meter": "polygon",
                            "probe": "polygon"}
        for name, value in table(network).items():
            owner, own = name.rsplit(".", 1)
            assert f"{own} = {value}" in nodes[owner]["text"], name
        assert nodes["heater"]["text"][:2] == ["heater", "controlled_flow_heater"]
        assert list(clusters) == [f"cluster_{k}" for k in range(1, 6)]  # in solving order
        assert {c["text"][0] for c in clusters.values()} == {f"block {k}" for k in range(1, 6)}
        edges = {title: part["dashed"] for title, part in drawn["edge"]}
        # Port A into the heater, port B out of it; links dashed from the variable's owner.
        assert edges["inlet->heater"] is False and edges["heater->outlet"] is False
        assert edges["pump->heater"] is True and edges["outlet->probe"] is True
    elif case == "structure alone":
        assert len(nodes) == 7 and len(clusters) == 5
        assert not [t for part in nodes.values() for t in part["text"] if "=" in t]
    elif case == "a part":
        # The heater with its nodes and the pump its flow is linked to.
        assert set(nodes) == {"heater", "inlet", "outlet", "pump"}
    elif case == "two blocks":
        # The heater's equations fall into blocks 3 and 5: it is drawn in the first, and says so.
        assert "equations in blocks 3 and 5" in nodes["heater"]["text"]
        assert "block 5" not in [c["text"][0] for c in clusters.values()]
    elif case == "long":
        # Too many links from one variable to draw as edges, and too many blocks to group:
        # each box says both.
        assert not clusters and not [t for t, part in drawn["edge"] if part["dashed"]]
        assert nodes["h17"]["text"][-2:] == ["block 19", "Gm \u2190 pump.Gm"]
    elif case == "failed":
        block = clusters["cluster_2"]
        assert block["colour"] == RED
        assert block["text"][0] == "block 2: did not converge"
        assert any(re.fullmatch(r"heater\.Gm = [0-9.e+-]+", t) for t in block["text"])
        assert clusters["cluster_1"]["colour"] != RED
    elif case == "singular":
        assert nodes["s2"]["colour"] == RED and "equation 1 in excess" in nodes["s2"]["text"]
        assert nodes["c"]["colour"] == RED and "T: no equation determines it" in nodes["c"]["text"]
        assert nodes["s1"]["colour"] != RED and not clusters


def test_formats_and_standard_output(tmp_path):
    for extension, magic in ((".png", b"\x89PNG"), (".pdf", b"%PDF")):
        out = tmp_path / ("picture" + extension)
        assert refhost("draw", CHAIN, "-o", out).returncode == 0
        assert out.read_bytes().startswith(magic)
    r = refhost("draw", "--no-solve", CHAIN, "-o", "-")
    assert r.returncode == 0 and len(shapes(r.stdout)["node"]) == 7
    # A picture drawn again over its file keeps the file's permissions.
    out = tmp_path / "kept.svg"
    out.write_text("old")
    out.chmod(0o640)
    assert refhost("draw", CHAIN, "-o", out).returncode == 0
    assert out.stat().st_mode & 0o777 == 0o640 and out.read_text().startswith("<?xml")


def huge_network():
    return "".join(f'[components.s{k}]\ntype = "temperature_source"\nports = {{ H = "n{k}" }}\n'
                   f"fixed = {{ Tin = 1.0 }}\n" for k in range(2001))


# What is refused before anything is drawn: exit 2, the message, and no file.
REFUSED = [
    ("malformed", "[components.pump\n", [], "malformed.toml:1:"),
    ("unknown type", '[components.x]\ntype = "no_such_type"\n', [], "unknown component type"),
    ("no such component", IMPLICIT, ["--select", "nothing*"], "--select nothing*: no component"),
    ("too many", huge_network(), [], "2001 components to draw"),
    ("format", IMPLICIT, ["-o", "picture.jpg"], ".svg, .png or .pdf"),
    ("over the network", IMPLICIT, ["-o", "over the network.toml"], "is the network file"),
]


@pytest.mark.parametrize("case,text,args,says", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused(case, text, args, says, tmp_path):
    network = tmp_path / (case + ".toml")
    network.write_text(text)
    out = tmp_path / "picture.svg"
    args = [str(tmp_path / a) if a.startswith(("picture", "over")) else a for a in args]
    r = refhost("draw", network, *(args if "-o" in args else args + ["-o", out]))
    assert r.returncode == 2, r.stderr
    assert says in r.stderr
    if case == "too many":
        assert "--select" in r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [network.name]
    assert network.read_text() == text
