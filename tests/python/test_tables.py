"""kov.Network.from_tables against the same network as a file: the same answers bit for bit, and
a bad cell named by its table, column and row.

Run by CTest with KOV_SOURCE_DIR, KOV_BUILD_DIR and PYTHONPATH=<build>/python."""
import json
import math
import os
import pathlib
import struct
import subprocess
import tomllib

import numpy
import pytest

import kov

SOURCE = pathlib.Path(os.environ["KOV_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["KOV_BUILD_DIR"])
EXAMPLES = SOURCE / "examples"


def bits(x):
    return None if x is None else struct.pack("<d", x)


def columns(rows):
    """Rows (dicts) as columns, None where a row has no such key."""
    keys = list(dict.fromkeys(k for row in rows for k in row))
    return {k: [row.get(k) for row in rows] for k in keys}


def tables_of(network):
    """A network file's tables as from_tables takes them: lists, None where a row has no key."""
    by_type = {}
    for name, c in network["components"].items():
        row = {"name": name}
        for key in ("ports", "parameters", "fixed", "links", "start"):
            row.update({f"{key}.{k}": v for k, v in c.get(key, {}).items()})
        by_type.setdefault(c["type"], []).append(row)
    nodes = [{"name": n, **v} for n, v in network.get("nodes", {}).items()]
    return {t: columns(rows) for t, rows in by_type.items()}, columns(nodes) if nodes else None


def as_arrays(table):
    """Each column a NumPy array: float64 where every cell is a number, else objects."""
    def array(cells):
        if all(isinstance(c, float) for c in cells):
            return numpy.array(cells, dtype=numpy.float64)
        return numpy.array(cells, dtype=object)
    return {k: array(v) for k, v in table.items()}


def reversed_columns(table):
    """The columns last to first, the name among them, and each key's members the other way."""
    return as_arrays(dict(reversed(table.items())))


def as_frame(table):
    """A pandas DataFrame of its own dtypes (Float64, string), pandas.NA where a cell is missing."""
    pandas = pytest.importorskip("pandas")
    return pandas.DataFrame(table).convert_dtypes()


def read(path):
    text = path.read_text()
    return json.loads(text) if path.suffix == ".json" else tomllib.loads(text)


@pytest.fixture(scope="module")
def chain_json(tmp_path_factory):
    path = tmp_path_factory.mktemp("chain") / "chain.json"
    subprocess.run([str(BUILD / "bin" / "make_chain"), "2000", str(path)], check=True)
    return path


# Each network as lists (None where a component gives no such key), as NumPy arrays, as arrays
# in another order and as pandas frames: the file's answers to the last bit.
@pytest.mark.parametrize("example", ["heater.toml", "heater_chain.toml", "dual_heater.toml",
                                     "cooler.toml", "temperature_sum.toml", "chain.json"])
@pytest.mark.parametrize("form", [lambda t: t, as_arrays, reversed_columns, as_frame])
def test_tables_solve_as_the_file_does(example, form, chain_json):
    path = chain_json if example == "chain.json" else EXAMPLES / example
    components, nodes = tables_of(read(path))
    net = kov.Network.from_tables(components={t: form(c) for t, c in components.items()},
                                  nodes=None if nodes is None else form(nodes))
    found, expected = net.solve(), kov.solve(path)
    assert found.to_dict() == expected.to_dict()
    assert list(found.values) == list(expected.values)
    assert [bits(v) for v in found.values.values()] == [bits(v) for v in expected.values.values()]


def heater():
    return tables_of(tomllib.loads((EXAMPLES / "heater.toml").read_text()))[0]


HEATER = 'components["controlled_flow_heater"]'


def test_a_start_column_of_nan_is_no_start_and_numbers_of_any_dtype_are_read():
    # A chain's start values in one column, NaN where a node has none; ints and float32 where
    # the numbers fit them.
    network = read(EXAMPLES / "heater_chain.toml")
    components, nodes = tables_of(network)
    nodes["start"] = [math.nan if v is None else v for v in nodes.get("start", [None])]
    arrays = {t: as_arrays(c) for t, c in components.items()}
    heaters = arrays["controlled_flow_heater"]
    heaters["parameters.Cp"] = heaters["parameters.Cp"].astype(numpy.int64)
    heaters["fixed.S"] = heaters["fixed.S"].astype(numpy.float32)
    found = kov.Network.from_tables(components=arrays, nodes=as_arrays(nodes)).solve()
    assert found.to_dict() == kov.solve(EXAMPLES / "heater_chain.toml").to_dict()


def test_an_empty_table_adds_nothing():
    # NumPy makes an empty list a column of float64, names and all: with no rows, no cell of
    # it is read.
    empty = {"name": [], "ports.A": [], "links.Gm": [], "parameters.Cp": numpy.array([])}
    found = kov.Network.from_tables(components=heater() | {"controlled_flow_cooler": empty})
    assert found.solve().to_dict() == kov.solve(EXAMPLES / "heater.toml").to_dict()


def with_cells(**cells):
    """The heater's tables with the heater's cells (column=value; None drops the column)."""
    components = heater()
    table = components["controlled_flow_heater"]
    for column, value in cells.items():
        column = column.replace("__", ".")
        if value is None:
            del table[column]
        else:
            table[column] = value
    return components


# Each row: the tables, then the message's words: where (the table, its row and column) and what.
@pytest.mark.parametrize("components, where, words", [
    (with_cells(parameters__Cp=[math.nan]), f'{HEATER} row 0, column "parameters.Cp"',
     "NaN is not a number here; a cell is left out with None or pandas.NA"),
    (with_cells(parameters__Cp=[None]), f'{HEATER} row 0, columns "parameters.*"',
     'parameter "Cp" is not given'),
    (with_cells(fixed__S=numpy.array([math.inf])), f'{HEATER} row 0, column "fixed.S"',
     "not a finite number"),
    (with_cells(parameters__Cp=["4186"]), f'{HEATER} row 0, column "parameters.Cp"',
     'parameter "Cp" must be a number'),
    (with_cells(parameters__Cp=numpy.array([1j], dtype=object)), f'{HEATER} row 0, column "parameters.Cp"',
     "a complex number (1j) is not a real number"),
    (with_cells(parameters__Cp=numpy.array([True])), f'{HEATER} row 0, column "parameters.Cp"',
     "must be a number"),
    (with_cells(ports__A=[1.0]), f'{HEATER} row 0, column "ports.A"', "port A must be a string"),
    (with_cells(ports__A=["a b"]), f'{HEATER} row 0, column "ports.A"',
     "a name holds only letters, digits"),
    (with_cells(parameter__Cpp=[1.0]), f'{HEATER} row 0, column "parameter.Cpp"',
     'unknown key "parameter" (did you mean "parameters"?)'),
    (with_cells(Cp=[1.0]), f'{HEATER} row 0, column "Cp"', 'unknown key "Cp"'),
    (with_cells(parameters__Cpp=[1.0]), f'{HEATER} row 0, column "parameters.Cpp"',
     'did you mean "Cp"'),
    (with_cells(parameters__Tini=None), f'{HEATER} row 0, columns "parameters.*"',
     'parameter "Tini" is not given'),
    (with_cells(fixed__Gm=[1.0]), f'{HEATER} row 0, column "links.Gm"',
     '"Gm" is both fixed and linked'),
    (with_cells(name=[None]), f'{HEATER} row 0, column "name"', "a name is a string, not None"),
    (with_cells(name=["bad name"]), f'{HEATER} row 0, column "name"',
     "a name holds only letters"),
    (with_cells(name=["pump"]), f'{HEATER} row 0, column "name"', "pump is defined twice"),
    (with_cells(fixed__S=[0.5, 0.5]), f'{HEATER} column "fixed.S"',
     '2 rows, where column "name" has 1'),
    (with_cells(fixed__S=numpy.zeros((1, 1))), f'{HEATER} column "fixed.S"',
     "a column is one-dimensional, not of shape (1, 1)"),
    (with_cells(name=None), HEATER, 'no "name" column'),
    (heater() | {"no_such_type": {"name": ["x"]}}, 'components["no_such_type"] row 0',
     "unknown component type no_such_type"),
    ({}, "the tables", "the network has no components"),
])
def test_a_bad_cell_is_named_by_its_table_column_and_row(components, where, words):
    with pytest.raises(kov.InputError) as e:
        kov.Network.from_tables(components=components)
    assert str(e.value).startswith(where + ": ") and words in str(e.value), str(e.value)


def two_heaters(**cells):
    """Two heaters in series on the heater's pump and source, their table's cells as given."""
    components = heater()
    table = {"name": ["h0", "h1"], "ports.A": ["inlet", "middle"], "ports.B": ["middle", "outlet"],
             "parameters.Pnp": [1e5, 1e5], "parameters.Cp": [4186.0, 4186.0],
             "parameters.Tini": [293.15, 293.15], "fixed.S": [0.5, 0.5],
             "links.Gm": ["pump.Gm", "pump.Gm"]}
    components["controlled_flow_heater"] = table | {k.replace("__", "."): v
                                                    for k, v in cells.items()}
    return components


# A list's cells are each their own: NumPy, finding one type for them all, would read a bool
# among numbers as 1, a number among names as its digits, a NaN name as "nan". A masked cell is
# a missing one.
@pytest.mark.parametrize("components, where, words", [
    (two_heaters(fixed__S=[0.5, True]), f'{HEATER} row 1, column "fixed.S"', "must be a number"),
    (two_heaters(fixed__S=[0.5, [0.5]]), f'{HEATER} row 1, column "fixed.S"', "must be a number"),
    (two_heaters(name=["h0", math.nan]), f'{HEATER} row 1, column "name"',
     "a name is a string, not nan"),
    (two_heaters(ports__A=["inlet", 5]), f'{HEATER} row 1, column "ports.A"',
     "port A must be a string"),
    (two_heaters(name=numpy.array([b"h0", b"h1"])), f'{HEATER} row 0, column "name"',
     "a name is a string, not b'h0'"),
    (two_heaters(parameters__Cp=numpy.ma.masked_array([4186.0, 4186.0], mask=[False, True])),
     f'{HEATER} row 1, columns "parameters.*"', 'parameter "Cp" is not given'),
    # A masked name is no name, whatever lies under the mask.
    (two_heaters(name=numpy.ma.masked_array(["h0", "h1"], mask=[False, True])),
     f'{HEATER} row 1, column "name"', "a name is a string, not a missing cell"),
    # Of two faults, the one in the earlier row, though its column comes later.
    (two_heaters(ports__A=["inlet", "a b"], fixed__S=[math.inf, 0.5]),
     f'{HEATER} row 0, column "fixed.S"', "not a finite number"),
])
def test_a_list_is_read_cell_by_cell(components, where, words):
    assert kov.Network.from_tables(components=two_heaters()).solve().outcome == "converged"
    with pytest.raises(kov.InputError) as e:
        kov.Network.from_tables(components=components)
    assert str(e.value).startswith(where + ": ") and words in str(e.value), str(e.value)


class Iterated(list):
    """A list whose iteration gives other cells than it holds, as a subclass's may."""

    def __init__(self, cells, iterated):
        super().__init__(cells)
        self.iterated = iterated

    def __iter__(self):
        return iter(self.iterated)


class Masked:
    """A column of a dtype of its own, as pandas's are, whose mask may be of another length."""

    class dtype:
        kind = "f"

    def __init__(self, values, mask):
        self.values, self.mask = values, mask

    def isna(self):
        return self.mask

    def to_numpy(self, dtype=None, na_value=None):
        return numpy.asarray(self.values, dtype=dtype)


# A column is read as one view of its cells: a list as it iterates, as NumPy and list() read
# it, and a mask only of as many cells as its column.
@pytest.mark.parametrize("components, where, words", [
    (two_heaters(name=Iterated(["h0", "h1"], [])), f'{HEATER} column "ports.A"',
     '2 rows, where column "name" has 0'),
    (two_heaters(ports__A=Iterated(["inlet", "middle"], ["inlet"])), f'{HEATER} column "ports.A"',
     '1 rows, where column "name" has 2'),
    (two_heaters(fixed__S=Masked([0.5, 0.5], numpy.array([False]))), f'{HEATER} column "fixed.S"',
     "its mask of missing cells is of shape (1,), where the column has 2 cells"),
])
def test_a_column_is_one_view_of_its_cells(components, where, words):
    with pytest.raises(kov.InputError) as e:
        kov.Network.from_tables(components=components)
    assert str(e.value).startswith(where + ": ") and words in str(e.value), str(e.value)
    found = kov.Network.from_tables(components=two_heaters(
        ports__A=Iterated(["middle", "middle"], ["inlet", "middle"]))).solve()
    assert found.to_dict() == kov.Network.from_tables(components=two_heaters()).solve().to_dict()


def test_cells_changed_by_code_the_reading_runs_are_read_as_they_were_given():
    # A NumPy scalar's own __float__ runs while the tables are read: the names it takes from
    # their array, and the strings made after, are not what the message names.
    names = numpy.array(["".join(["h", str(k)]) for k in range(2)], dtype=object)

    class Meddling(numpy.float32):
        def __float__(self):
            names[:] = None
            made.extend("".join(["q", str(k % 10)]) for k in range(1000))
            return 0.5

    made = []
    components = two_heaters(name=names, fixed__S=numpy.array([Meddling(0.5), 0.5], dtype=object),
                             fixed__Gm=[1.0, 1.0])
    with pytest.raises(kov.InputError, match=r'row 0, column "links.Gm": component h0: "Gm" is '
                                             r'both fixed and linked$'):
        kov.Network.from_tables(components=components)


def test_series_of_other_indexes_are_refused_as_pandas_would_align_them():
    # pandas.DataFrame(columns) would pair the cells by label, as this read by place would not.
    pandas = pytest.importorskip("pandas")
    table = two_heaters()["controlled_flow_heater"]
    series = {k: pandas.Series(v) for k, v in table.items()}
    expected = kov.Network.from_tables(components=two_heaters()).solve().to_dict()
    same = series | {"name": pandas.Series(["h0", "h1"], index=[0, 1])}
    assert kov.Network.from_tables(
        components=two_heaters() | {"controlled_flow_heater": same}).solve().to_dict() == expected
    turned = series | {"fixed.S": pandas.Series([0.5, 0.5], index=[1, 0])}
    with pytest.raises(kov.InputError, match=r'^components\["controlled_flow_heater"\] column '
                                             r'"fixed.S": a Series of another index than column '
                                             r'"name"\'s'):
        kov.Network.from_tables(components=two_heaters() | {"controlled_flow_heater": turned})
    # A list or an array beside a Series is read by place, as it has no labels.
    by_place = {k: v.to_numpy() for k, v in turned.items()} | {"name": series["name"]}
    assert kov.Network.from_tables(
        components=two_heaters() | {"controlled_flow_heater": by_place}).solve().to_dict() == expected


def test_a_bad_node_cell_and_tables_of_no_kind():
    nodes = {"name": ["inlet", "outlet"], "start": [293.15, math.nan], "fixed": [math.nan, 1.0]}
    with pytest.raises(kov.InputError, match=r'^nodes row 0, column "fixed": NaN is not a number'):
        kov.Network.from_tables(components=heater(), nodes=nodes)
    with pytest.raises(kov.InputError, match=r'^nodes row 1, column "starts": node outlet: '
                                             r'unknown key "starts"'):
        kov.Network.from_tables(components=heater(), nodes={"name": ["inlet", "outlet"],
                                                            "starts": [None, 1.0]})
    pandas = pytest.importorskip("pandas")
    indexed = pandas.DataFrame(heater()["controlled_flow_heater"]).set_index("name")
    with pytest.raises(kov.InputError, match=r'no "name" column .*reset_index\(\) makes it one'):
        kov.Network.from_tables(components=heater() | {"controlled_flow_heater": indexed})
    for components in ([heater()], {"controlled_flow_heater": [1, 2]}):
        with pytest.raises(TypeError, match="components"):
            kov.Network.from_tables(components=components)


def test_a_missing_plugin_is_its_tables(tmp_path):
    folder = tmp_path / "plugins"
    folder.mkdir()
    (folder / "temperature_source.so").write_text("not a library")
    with pytest.raises(kov.LoadError) as e:
        kov.Network.from_tables(components=heater(), plugins=[folder])
    assert str(e.value).startswith('components["temperature_source"]: ')
