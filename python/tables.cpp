// kov.Network.from_tables: a network from tables, each component type's components a table of a
// "name" column and a column a key, named as a network file's dotted keys are ("ports.A",
// "parameters.Cp", "fixed.S", "links.Gm", "start.T"). Each row means what the network file's
// schema makes of that component's table, so that a column is told apart, and refused, as its
// key would be in a file: the tables are read a column at a time (tables_by_column.cpp), and
// where that read stops at a fault, by the schema itself, row by row, which names it. The
// cells are read straight from the columns' buffers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "python/kov.h"
#include "python/tables.h"
#include "refhost/reading/schema.h"

namespace kov {
namespace {

using namespace tables;
using namespace pybind11::literals;

std::string type_name(const py::handle& v) {
    return py::str(v.get_type().attr("__name__")).cast<std::string>();
}

class table_places final : public given_places {
  public:
    std::vector<table_names> tables;

    // "components["heater"] row 3, column "parameters.Cp"", as far as the place says: a column's
    // place is its index + 1, a key's of several columns (a row's "parameters") -(its index + 1).
    std::string place(int line, int column) const {
        const table_names* t = table_of(line);
        if (t == nullptr) return "the tables";
        std::string p = t->label + " row " + std::to_string(line - t->first_line);
        if (column > 0 && static_cast<std::size_t>(column) <= t->columns.size()) {
            p += ", column \"" + refhost::printable(t->columns[column - 1]) + "\"";
        } else if (column < 0 && static_cast<std::size_t>(-column) <= t->keys.size()) {
            p += ", " + t->keys[-column - 1];
        }
        return p;
    }
    void raise(const refhost::error& e) const override {
        const auto& at = *e.where();
        if (dynamic_cast<const refhost::load_error*>(&e) != nullptr) {
            // A type's plug-in: the table's, whichever row it was found at.
            const table_names* t = table_of(at.line);
            kov::raise(
                module_attr("LoadError")((t ? t->label : "the tables") + ": " + e.message()));
        }
        if (e.status() == refhost::exit_status::bad_input) {
            raise_input(place(at.line, at.column) + ": " + e.message());
        }
    }

  private:
    const table_names* table_of(int line) const {
        for (const auto& t : tables) {
            if (line >= t.first_line && static_cast<std::size_t>(line - t.first_line) < t.rows)
                return &t;
        }
        return nullptr;
    }
};

// A column's cells as an array of float64 or of objects, one-dimensional, as long as `rows`.
void read_column(const py::object& given, column& c, const std::string& where) {
    const py::module_ numpy = py::module_::import("numpy");
    py::object values = given;
    const bool extension = py::hasattr(given, "dtype") && py::hasattr(given, "isna") &&
                           !py::isinstance(given.attr("dtype"), numpy.attr("dtype"));
    std::string kind_of;
    if (py::isinstance(given, numpy.attr("ma").attr("MaskedArray"))) {
        // A masked cell is NumPy's missing one, whatever value lies under the mask.
        c.mask = numpy.attr("ascontiguousarray")(numpy.attr("ma").attr("getmaskarray")(given),
                                                 "dtype"_a = "bool");
        values = given.attr("data");
    } else if (extension) {
        // A pandas column of a dtype of its own (Float64, Int64, string): its mask says which
        // cells are missing.
        c.mask = numpy.attr("ascontiguousarray")(given.attr("isna")(), "dtype"_a = "bool");
        kind_of = py::str(given.attr("dtype").attr("kind")).cast<std::string>();
        values = (kind_of == "f" || kind_of == "i" || kind_of == "u")
                     ? given.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = 0.0)
                     : given.attr("to_numpy")("dtype"_a = "object");
    }
    py::object array;
    if (py::isinstance<py::list>(values) || py::isinstance<py::tuple>(values)) {
        // A tuple of the cells as the list iterates, which nothing changes while they are read:
        // a subclass's iteration may give other cells than it holds, and NumPy reads those.
        values = py::tuple(values);
        PyObject* const* items = PySequence_Fast_ITEMS(values.ptr());
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(values.ptr());
        if (n > 0 &&
            std::all_of(items, items + n, [](PyObject* v) { return PyUnicode_Check(v) != 0; })) {
            c.held = values;
            c.objects = items;
            c.rows = static_cast<std::size_t>(n);
            return;
        }
        // NumPy finds one type for a list's cells, reading a bool among numbers as 1, a number
        // among names as its digits and a NaN name as "nan": such a list is read cell by cell.
        bool cells = false;
        try {
            array = numpy.attr("asarray")(values);
        } catch (const py::error_already_set&) {
            cells = true;  // of cells that are lists, each refused as no number or name
        }
        const std::string k =
            cells ? "" : py::str(array.attr("dtype").attr("kind")).cast<std::string>();
        cells = cells || (k != "f" && k != "i" && k != "u");
        if (!cells) {
            PyObject* const numpy_bool = numpy.attr("bool_").ptr();
            for (Py_ssize_t i = 0; !cells && i < n; ++i) {
                cells = PyBool_Check(items[i]) ||
                        PyObject_TypeCheck(items[i], reinterpret_cast<PyTypeObject*>(numpy_bool));
            }
        }
        if (cells) array = numpy.attr("asarray")(values, "dtype"_a = "object");
    } else {
        array = numpy.attr("asarray")(values);
    }
    if (array.attr("ndim").cast<int>() != 1) {
        raise_input(where + ": a column is one-dimensional, not of shape " +
                    py::str(array.attr("shape")).cast<std::string>());
    }
    kind_of = py::str(array.attr("dtype").attr("kind")).cast<std::string>();
    if (kind_of == "f" || kind_of == "i" || kind_of == "u") {
        c.held = numpy.attr("ascontiguousarray")(array, "dtype"_a = "float64");
        c.numbers = static_cast<const double*>(py::array(c.held).data());
    } else if (kind_of == "O" || kind_of == "U") {
        // A copy of its own: code the reading runs (a NumPy scalar's __float__) may change the
        // caller's array, and free the strings read from it.
        c.held = numpy.attr("array")(array, "dtype"_a = "object");
        c.objects = static_cast<PyObject* const*>(py::array(c.held).data());
    } else {
        c.held = array;  // of cells that are neither numbers nor strings, refused as such
    }
    c.rows = py::len(array);
    if (c.mask) {
        // A column of a dtype of its own says its mask itself, which may not fit it.
        const py::array mask(c.mask);
        if (mask.ndim() != 1 || static_cast<std::size_t>(mask.shape(0)) != c.rows) {
            raise_input(where + ": its mask of missing cells is of shape " +
                        py::str(c.mask.attr("shape")).cast<std::string>() +
                        ", where the column has " + std::to_string(c.rows) + " cells");
        }
        c.missing = static_cast<const bool*>(mask.data());
    }
}

// A table's columns by name, a key for each name before its dot.
table read_table(const py::handle& given, bool nodes, std::string type, table_names& names) {
    table t;
    t.nodes = nodes;
    t.type = std::move(type);
    t.names = &names;
    if (!py::hasattr(given, "keys") || !py::hasattr(given, "__getitem__")) {
        throw py::type_error(names.label + " is a pandas DataFrame or a dict of columns, not a " +
                             type_name(given));
    }
    std::set<std::string> seen;
    for (py::handle key : given.attr("keys")()) {
        if (!py::isinstance<py::str>(key)) {
            raise_input(names.label + ": a column name that is not a string (" +
                        py::repr(key).cast<std::string>() + ")");
        }
        const std::string name = key.cast<std::string>();
        if (!seen.insert(name).second) {
            raise_input(names.label + ": column \"" + refhost::printable(name) +
                        "\" is given twice");
        }
        names.columns.push_back(name);
    }
    const auto name_at =
        std::find(names.columns.begin(), names.columns.end(), std::string_view("name"));
    if (name_at == names.columns.end()) {
        // A frame indexed by its names (set_index("name")) holds them in no column.
        const bool indexed = py::hasattr(given, "index") &&
                             py::hasattr(given.attr("index"), "names") &&
                             py::list(given.attr("index").attr("names")).contains("name");
        raise_input(names.label + ": no \"name\" column (of the names of its " +
                    (nodes ? "nodes" : "components") + ")" +
                    (indexed ? "; the frame's index is not read: reset_index() makes it one" : ""));
    }
    t.name_column = static_cast<std::size_t>(name_at - names.columns.begin());
    t.columns.resize(names.columns.size());
    const py::object sys_modules = py::module_::import("sys").attr("modules");
    const py::object series = sys_modules.contains("pandas") ? sys_modules["pandas"].attr("Series")
                                                             : py::object(py::none());
    py::object index;  // of the first Series, and the column it is of
    std::string index_of;
    for (std::size_t k = 0; k < names.columns.size(); ++k) {
        const std::string& name = names.columns[k];
        column& c = t.columns[k];
        const std::string where = names.label + " column \"" + refhost::printable(name) + "\"";
        const py::object cells = given[py::str(name)];
        // The cells are read by place: Series whose labels differ would be paired otherwise by
        // pandas itself.
        if (!series.is_none() && py::isinstance(cells, series)) {
            if (!index) {
                index = cells.attr("index");
                index_of = name;
            } else if (!index.attr("equals")(cells.attr("index")).cast<bool>()) {
                raise_input(where + ": a Series of another index than column \"" +
                            refhost::printable(index_of) +
                            "\"'s, whose cells would be paired by place, not by label; "
                            "pandas.DataFrame(columns) pairs them by label");
            }
        }
        read_column(cells, c, where);
        if (k > 0 && c.rows != t.columns.front().rows) {
            raise_input(where + ": " + std::to_string(c.rows) + " rows, where column \"" +
                        refhost::printable(names.columns.front()) + "\" has " +
                        std::to_string(t.columns.front().rows));
        }
        if (k == t.name_column) continue;
        const std::string_view n(name);
        const auto dot = n.find('.');
        c.group = n.substr(0, dot);
        if (dot != std::string_view::npos) c.member = n.substr(dot + 1);
        c.nan_missing = c.group == "start";
        auto g = std::find_if(t.groups.begin(), t.groups.end(),
                              [&](const group& x) { return x.key == c.group && !x.cell; });
        if (dot == std::string_view::npos || g == t.groups.end()) {
            t.groups.push_back({c.group, {}, dot == std::string_view::npos});
            g = t.groups.end() - 1;
        }
        g->columns.push_back(k);
    }
    for (const group& g : t.groups) {
        names.keys.push_back(g.columns.size() == 1
                                 ? "column \"" + refhost::printable(names.columns[g.columns[0]]) +
                                       "\""
                                 : "columns \"" + refhost::printable(g.key) + ".*\"");
    }
    names.rows = t.columns.front().rows;
    return t;
}

}  // namespace

source tables_source(const py::object& components, const py::object& nodes) {
    if (!py::isinstance<py::dict>(components) &&
        !py::isinstance(components, py::module_::import("collections.abc").attr("Mapping"))) {
        throw py::type_error(
            "components= is a mapping of component types to tables (pandas DataFrames or dicts "
            "of columns), not a " +
            type_name(components));
    }
    auto places = std::make_shared<table_places>();
    // Names and labels first, whose places the tables keep.
    std::vector<std::pair<py::object, std::string>> given;
    if (!nodes.is_none()) given.emplace_back(nodes, "");
    for (const auto& [type, table] : py::dict(components)) {
        if (!py::isinstance<py::str>(type)) {
            raise_input("components: a component type that is not a string (" +
                        py::repr(type).cast<std::string>() + ")");
        }
        given.emplace_back(py::reinterpret_borrow<py::object>(table), type.cast<std::string>());
    }
    places->tables.resize(given.size());
    std::vector<table> tables;
    tables.reserve(given.size());
    const py::object sys_modules = py::module_::import("sys").attr("modules");
    PyObject* na = sys_modules.contains("pandas")
                       ? sys_modules["pandas"].attr("NA").ptr()  // lives as long as pandas
                       : nullptr;
    long long first_line = 1;
    for (std::size_t k = 0; k < given.size(); ++k) {
        table_names& names = places->tables[k];
        const bool is_nodes = k == 0 && !nodes.is_none();
        const std::string& type = given[k].second;
        names.label = is_nodes ? "nodes" : "components[\"" + refhost::printable(type) + "\"]";
        tables.push_back(read_table(given[k].first, is_nodes, type, names));
        tables.back().na = na;
        names.first_line = static_cast<int>(first_line);
        first_line += static_cast<long long>(names.rows);
        if (first_line > std::numeric_limits<int>::max()) {
            raise_input(names.label + ": more rows than a network may have (2^31)");
        }
    }
    source s{tables_file, places, nullptr, nullptr};
    const refhost::thread_budget one_thread;
    const refhost::reading::schema<table_value> schema(s.file, one_thread);
    s.definition = std::make_shared<refhost::network_spec>();
    s.definition->file = s.file;
    if (read_by_columns(tables, schema, *s.definition)) return s;
    *s.definition = refhost::network_spec{};
    try {
        table_value network(tables, table_value::level::network);
        *s.definition = schema.read(network);
    } catch (const refhost::error& e) {
        raise_error(e, {&s});
    }
    return s;
}

}  // namespace kov
