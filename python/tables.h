// The tables from_tables reads, as held while they are read: each column's cells straight from
// its array, and the value the network file's schema reads them through.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/kov.h"
#include "refhost/reading/schema.h"

namespace kov::tables {

using refhost::reading::kind;

constexpr const char* tables_file = "<tables>";

// What a message calls a table and its columns: all the places keep once the tables are read.
struct table_names {
    std::string label;  // components["heater"], or nodes
    std::vector<std::string> columns;
    std::vector<std::string> keys;  // what a message calls each of a row's keys' columns
    int first_line = 1;  // a row's place is first_line + row, its column's the column's index + 1
    std::size_t rows = 0;
};

// A column as read: float64 values where it holds numbers, else a Python object a cell.
struct column {
    py::object held;                     // the array the cells are read from
    const double* numbers = nullptr;     // of a column of numbers
    PyObject* const* objects = nullptr;  // of a column of objects
    py::object mask;                     // pandas's missing cells, where its column says
    const bool* missing = nullptr;
    // A NaN of a start column is no start value; elsewhere it is a number, which is refused.
    bool nan_missing = false;
    std::string_view group, member;  // "parameters" and "Cp"; a name without a dot, no member
    std::size_t rows = 0;
};

// A row's members: each key's columns, in the order of the key's first column.
struct group {
    std::string_view key;
    std::vector<std::size_t> columns;
    bool cell = false;  // a column of no dot: the cell is the key's value
};

struct table {
    bool nodes = false;
    std::string type;  // of the components
    std::vector<column> columns;
    std::vector<group> groups;
    std::size_t name_column = 0;
    const table_names* names = nullptr;
    PyObject* na = nullptr;  // pandas.NA, where pandas is loaded

    bool is_missing(std::size_t c, std::size_t row) const {
        const column& col = columns[c];
        if (col.missing != nullptr && col.missing[row]) return true;
        if (col.numbers != nullptr) return col.nan_missing && std::isnan(col.numbers[row]);
        if (col.objects == nullptr) return false;
        PyObject* v = col.objects[row];
        // pandas marks a missing string with a NaN.
        return v == Py_None || v == na || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)));
    }
    int line(std::size_t row) const { return names->first_line + static_cast<int>(row); }
};

// A part of the tables as the schema reads a file's tables: the network, the nodes, the
// components, a row (a component's or a node's table), a key of a row, a row's type, a cell.
class table_value {
  public:
    static constexpr bool reads_apart = false;
    enum class level { network, nodes, components, row, key, type, cell };

    table_value(const std::vector<table>& tables, level at, std::size_t table = 0,
                std::size_t row = 0, std::size_t index = 0)
        : tables_(tables), at_(at), table_(table), row_(row), index_(index) {}

    kind type() const {
        if (at_ == level::type) return kind::string;
        if (at_ != level::cell) return kind::table;
        const column& c = col();
        if (c.numbers != nullptr) return kind::number;
        if (c.objects == nullptr) return kind::other;  // a bool, complex or date column
        PyObject* v = c.objects[row_];
        if (PyUnicode_Check(v)) return kind::string;
        if (PyBool_Check(v) || PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v))
            return kind::other;
        return kind::number;  // which real_problem() takes or refuses
    }
    std::pair<int, int> position() const {
        switch (at_) {
            case level::network:
            case level::nodes:
            case level::components:
                return {0, 0};
            case level::row:
                return {tab().line(row_), static_cast<int>(tab().name_column + 1)};
            case level::cell:
                return {tab().line(row_), static_cast<int>(index_ + 1)};
            case level::key:
                return {tab().line(row_), -static_cast<int>(index_ + 1)};
            default:
                return {tab().line(row_), 0};
        }
    }
    refhost::location place() const {
        const auto [line, column] = position();
        return {tables_file, line, column};
    }

    template <class C, class F>
    void members(C&& count, F&& f) const {
        std::size_t n = 0;
        for_rows([&](std::size_t, std::size_t) { ++n; });
        count(n);
        members(std::forward<F>(f));
    }
    template <class F>
    void members(F&& f) const {
        if (at_ == level::network) {
            if (!tables_.empty() && tables_.front().nodes) {
                table_value nodes(tables_, level::nodes);
                f("nodes", nodes);
            }
            table_value components(tables_, level::components);
            f("components", components);
        } else if (at_ == level::nodes || at_ == level::components) {
            for_rows([&](std::size_t t, std::size_t row) {
                table_value r(tables_, level::row, t, row);
                f(r.name(), r);
            });
        } else if (at_ == level::row) {
            if (!tab().nodes) {
                table_value type(tables_, level::type, table_, row_);
                f("type", type);
            }
            for (std::size_t g = 0; g < tab().groups.size(); ++g) {
                const group& k = tab().groups[g];
                if (!k.cell) {
                    table_value key(tables_, level::key, table_, row_, g);
                    f(k.key, key);
                } else if (!tab().is_missing(k.columns.front(), row_)) {
                    table_value cell(tables_, level::cell, table_, row_, k.columns.front());
                    f(k.key, cell);
                }
            }
        } else if (at_ == level::key) {
            for (const std::size_t c : tab().groups[index_].columns) {
                if (tab().is_missing(c, row_)) continue;
                table_value cell(tables_, level::cell, table_, row_, c);
                f(tab().columns[c].member, cell);
            }
        }
    }
    template <class F>
    void elements(F&&) const {}  // no part of a table is a list

    double number() const {
        const column& c = col();
        if (c.numbers != nullptr) {
            // Where pandas fills a column's gaps with NaN, the way to leave a cell out is said.
            if (std::isnan(c.numbers[row_])) {
                throw refhost::input_error(place(),
                                           "NaN is not a number here; a cell is left out with "
                                           "None or pandas.NA (NaN too in a start column)");
            }
            return c.numbers[row_];
        }
        double x = 0.0;
        if (auto why = real_problem(c.objects[row_], x); !why.empty())
            throw refhost::input_error(place(), why);
        return x;
    }
    std::string_view string() const {
        if (at_ == level::type) return tab().type;
        return text(col().objects[row_], "a string that is not valid UTF-8");
    }

  private:
    const table& tab() const { return tables_[table_]; }
    const column& col() const { return tab().columns[index_]; }

    // Each row of the nodes' table, or of every component table.
    template <class F>
    void for_rows(F&& f) const {
        for (std::size_t t = 0; t < tables_.size(); ++t) {
            if (tables_[t].nodes != (at_ == level::nodes)) continue;
            for (std::size_t row = 0; row < tables_[t].names->rows; ++row) f(t, row);
        }
    }
    std::string_view text(PyObject* v, const char* bad) const {
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(v, &size);
        if (bytes == nullptr) {
            PyErr_Clear();
            throw refhost::input_error(place(), bad);
        }
        return {bytes, static_cast<std::size_t>(size)};
    }
    // A row's name: the name column's cell, which must be a string.
    std::string_view name() const {
        const column& c = tab().columns[tab().name_column];
        // What lies under a mask, or under pandas.NA, is no name.
        if (c.missing != nullptr && c.missing[row_])
            throw refhost::input_error(place(), "a name is a string, not a missing cell");
        PyObject* v = c.objects != nullptr ? c.objects[row_] : nullptr;
        if (v == nullptr || !PyUnicode_Check(v)) {
            // A cell of a column of bytes or dates is shown as NumPy shows it, not as a number.
            const std::string shown = v != nullptr ? py::repr(v).cast<std::string>()
                                      : c.numbers != nullptr
                                          ? refhost::shortest(c.numbers[row_])
                                          : py::repr(c.held[py::int_(row_)]).cast<std::string>();
            throw refhost::input_error(place(), "a name is a string, not " + shown);
        }
        return text(v, "a name that is not valid UTF-8");
    }

    const std::vector<table>& tables_;
    level at_;
    std::size_t table_, row_, index_;
};

// What the schema reads from `tables`, read into `into` a column at a time; false, with `into`
// to be dropped, where a cell or a column is one left to the schema, which then names the
// fault.
bool read_by_columns(const std::vector<table>& tables,
                     const refhost::reading::schema<table_value>& schema,
                     refhost::network_spec& into);

}  // namespace kov::tables
