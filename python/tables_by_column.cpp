// The tables read a column at a time into the definition the schema makes of them row by row:
// each key's names, its entries' order and the type are found once a table, and a name that
// stands where a column's last names point is not looked up. A cell or a column this read does not
// take ends it, and the schema then reads the tables row by row, so that what a message names is
// the first fault a row-by-row read meets, as in a file.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "python/tables.h"

namespace kov::tables {
namespace {

using refhost::component_spec;
using refhost::given_name;
using refhost::given_number;
using refhost::given_range;
using refhost::name_id;
using refhost::network_spec;
using rules = refhost::reading::schema<table_value>;

// What ends the read: a cell or a column whose fault, or whose reading, is the schema's.
struct by_rows {};

// A key of a table's rows and where each row's entries of it go.
struct key_columns {
    enum class holds { names, node_names, numbers };
    holds what = holds::numbers;
    std::vector<given_name>* names = nullptr;
    std::vector<given_number>* numbers = nullptr;
    given_range component_spec::*range = nullptr;
    int place = 0;                     // of the key, as table_value gives it
    std::vector<std::size_t> columns;  // in the table's order, as the schema interns their names
    std::vector<std::size_t> sorted;   // indices into columns, in the order of their members
};

// A column's names as interned: its member's at the first cell that gives it, where the schema
// interns it, and the names of its last two string cells.
struct column_ids {
    std::optional<name_id> member;
    std::optional<name_id> last, before;
};

class column_reader {
  public:
    column_reader(const std::vector<table>& tables, const rules& schema, network_spec& into)
        : tables_(tables), schema_(schema), into_(into) {}

    void read() {
        make_room();
        for (std::size_t t = 0; t < tables_.size(); ++t) {
            if (tables_[t].nodes) nodes(t);
        }
        for (std::size_t t = 0; t < tables_.size(); ++t) {
            if (!tables_[t].nodes) components(t);
        }
        if (into_.components.empty()) throw by_rows{};
        schema_.by_name(into_.nodes, into_.names, "node");
        schema_.by_name(into_.components, into_.names, "component");
    }

  private:
    void make_room() {
        std::size_t nodes = 0, components = 0;
        std::size_t ports = 0, links = 0, parameters = 0, fixed = 0, start = 0;
        for (const table& t : tables_) {
            const std::size_t rows = t.names->rows;
            (t.nodes ? nodes : components) += rows;
            for (const group& g : t.groups) {
                const std::size_t n = rows * g.columns.size();
                if (g.key == "ports") ports += n;
                if (g.key == "links") links += n;
                if (g.key == "parameters") parameters += n;
                if (g.key == "fixed") fixed += n;
                if (g.key == "start") start += n;
            }
        }
        into_.nodes.reserve(nodes);
        into_.components.reserve(components);
        into_.port_entries.reserve(ports);
        into_.link_entries.reserve(links);
        into_.parameter_entries.reserve(parameters);
        into_.fixed_entries.reserve(fixed);
        into_.start_entries.reserve(start);
        // A row's own name is new; the names its cells give are mostly others' own.
        into_.names.reserve(nodes + components, 8 * (nodes + components));
    }

    void nodes(std::size_t t) {
        const table& tab = tables_[t];
        std::optional<std::size_t> start, fixed;
        for (const group& g : tab.groups) {
            if (!g.cell) throw by_rows{};
            const std::size_t c = g.columns.front();
            if (tab.columns[c].numbers == nullptr && tab.columns[c].objects == nullptr)
                throw by_rows{};
            if (g.key == "start") {
                start = c;
            } else if (g.key == "fixed") {
                fixed = c;
            } else {
                throw by_rows{};
            }
        }
        for (std::size_t row = 0; row < tab.names->rows; ++row) {
            refhost::node_spec n;
            n.name = into_.names.intern(own_name(t, row, "node"));
            n.line = tab.line(row);
            n.column = static_cast<int>(tab.name_column + 1);
            if (start && !tab.is_missing(*start, row)) n.start = number(tab.columns[*start], row);
            if (fixed && !tab.is_missing(*fixed, row)) n.fixed = number(tab.columns[*fixed], row);
            into_.nodes.push_back(n);
        }
    }

    void components(std::size_t t) {
        const table& tab = tables_[t];
        std::vector<key_columns> keys = keys_of(t);
        std::vector<column_ids> ids(tab.columns.size());
        const bool fixed_and_linked =
            std::any_of(keys.begin(), keys.end(),
                        [](const key_columns& k) { return k.range == &component_spec::fixed; }) &&
            std::any_of(keys.begin(), keys.end(),
                        [](const key_columns& k) { return k.range == &component_spec::links; });
        std::optional<name_id> type;
        for (std::size_t row = 0; row < tab.names->rows; ++row) {
            component_spec c;
            const std::string_view own = own_name(t, row, "component");
            const refhost::reading::label what("component ", own);
            c.name = into_.names.intern(own);
            c.line = c.type_line = tab.line(row);
            c.column = static_cast<int>(tab.name_column + 1);
            for (const key_columns& k : keys) entries(t, row, k, ids, c);
            if (!type) type = schema_.type_name(tab.type, {c.type_line, 0}, into_.names, what);
            c.type = *type;
            if (fixed_and_linked) schema_.neither_fixed_nor_linked(c, into_, what);
            into_.components.push_back(c);
        }
    }

    // A component table's keys, each of columns this read takes.
    std::vector<key_columns> keys_of(std::size_t t) const {
        const table& tab = tables_[t];
        std::vector<key_columns> keys;
        for (std::size_t g = 0; g < tab.groups.size(); ++g) {
            const group& from = tab.groups[g];
            if (from.cell) throw by_rows{};  // a key of no member, or the type again
            key_columns k = key_named(from.key);
            k.place = -static_cast<int>(g + 1);
            k.columns = from.columns;
            for (const std::size_t c : k.columns) {
                const column& col = tab.columns[c];
                if (col.objects == nullptr &&
                    (k.what != key_columns::holds::numbers || col.numbers == nullptr))
                    throw by_rows{};
                if (k.what == key_columns::holds::node_names) {
                    schema_.name(table_value(tables_, table_value::level::cell, t, 0, c),
                                 col.member, "port");
                }
            }
            k.sorted.resize(k.columns.size());
            std::iota(k.sorted.begin(), k.sorted.end(), std::size_t{0});
            std::stable_sort(k.sorted.begin(), k.sorted.end(), [&](std::size_t a, std::size_t b) {
                return tab.columns[k.columns[a]].member < tab.columns[k.columns[b]].member;
            });
            keys.push_back(std::move(k));
        }
        return keys;
    }

    key_columns key_named(std::string_view key) const {
        using holds = key_columns::holds;
        key_columns k;
        if (key == "ports") {
            k.what = holds::node_names;
            k.names = &into_.port_entries;
            k.range = &component_spec::ports;
        } else if (key == "links") {
            k.what = holds::names;
            k.names = &into_.link_entries;
            k.range = &component_spec::links;
        } else if (key == "parameters" || key == "fixed" || key == "start") {
            k.what = holds::numbers;
            k.numbers = key == "parameters" ? &into_.parameter_entries
                        : key == "fixed"    ? &into_.fixed_entries
                                            : &into_.start_entries;
            k.range = key == "parameters" ? &component_spec::parameters
                      : key == "fixed"    ? &component_spec::fixed
                                          : &component_spec::start;
        } else {
            throw by_rows{};
        }
        return k;
    }

    // A row's entries of one key: its names interned in the order of its columns, as the
    // schema interns them, then put in the order of their members.
    void entries(std::size_t t, std::size_t row, const key_columns& k, std::vector<column_ids>& ids,
                 component_spec& c) {
        const table& tab = tables_[t];
        const int line = tab.line(row);
        if (k.range == &component_spec::parameters) {
            c.parameters_line = line;
            c.parameters_column = k.place;
        }
        const bool numbers = k.what == key_columns::holds::numbers;
        cells_.resize(k.columns.size());
        for (std::size_t j = 0; j < k.columns.size(); ++j) {
            const std::size_t at = k.columns[j];
            cell& got = cells_[j];
            got.given = !tab.is_missing(at, row);
            if (!got.given) continue;
            const column& col = tab.columns[at];
            column_ids& id = ids[at];
            if (numbers) got.number = number(col, row);
            if (!id.member) id.member = into_.names.intern(col.member);
            got.name = *id.member;
            if (!numbers) got.value = value(t, row, at, id);
        }
        const std::size_t first = numbers ? k.numbers->size() : k.names->size();
        for (const std::size_t j : k.sorted) {
            const cell& got = cells_[j];
            if (!got.given) continue;
            const int column = static_cast<int>(k.columns[j] + 1);
            if (numbers) {
                k.numbers->push_back({got.name, line, column, got.number});
            } else {
                k.names->push_back({got.name, got.value, line, column});
            }
        }
        const std::size_t end = numbers ? k.numbers->size() : k.names->size();
        c.*k.range = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end - first)};
    }

    // A string cell's name, a port's node's a plain one. A name is looked for first where the
    // column's last two point: as far on from the last as that stood from the one before (n2,
    // n4, then n6), or the last again; where columns are made with arange, or a name is given
    // again and again, no name is looked up in the name table.
    name_id value(std::size_t t, std::size_t row, std::size_t at, column_ids& id) {
        const std::string_view text = string(tables_[t].columns[at].objects[row]);
        if (tables_[t].columns[at].group == "ports") {
            schema_.name(table_value(tables_, table_value::level::cell, t, row, at), text,
                         "port's node");
        }
        const std::int64_t next =
            id.before ? 2 * std::int64_t{*id.last} - std::int64_t{*id.before} : -1;
        const name_id found = next >= 0 && static_cast<std::size_t>(next) < into_.names.size() &&
                                      into_.names[static_cast<name_id>(next)] == text
                                  ? static_cast<name_id>(next)
                                  : into_.names.intern(text);
        id.before = id.last;
        id.last = found;
        return found;
    }

    std::string_view own_name(std::size_t t, std::size_t row, const char* what) const {
        const table& tab = tables_[t];
        const column& c = tab.columns[tab.name_column];
        if (c.objects == nullptr || (c.missing != nullptr && c.missing[row])) throw by_rows{};
        const std::string_view text = string(c.objects[row]);
        return schema_.name(table_value(tables_, table_value::level::row, t, row), text, what);
    }

    static std::string_view string(PyObject* v) {
        if (!PyUnicode_Check(v)) throw by_rows{};
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(v, &size);
        if (bytes == nullptr) {
            PyErr_Clear();
            throw by_rows{};
        }
        return {bytes, static_cast<std::size_t>(size)};
    }

    // A cell's number, as table_value reads it and the schema takes it: finite.
    static double number(const column& c, std::size_t row) {
        double x = 0.0;
        if (c.numbers != nullptr) {
            x = c.numbers[row];
        } else {
            PyObject* v = c.objects[row];
            if (PyFloat_Check(v)) {
                x = PyFloat_AS_DOUBLE(v);
            } else if (PyUnicode_Check(v) || PyBool_Check(v) || PyDict_Check(v) ||
                       PyList_Check(v) || PyTuple_Check(v) || !real_problem(v, x).empty()) {
                throw by_rows{};
            }
        }
        if (!std::isfinite(x)) throw by_rows{};
        return x;
    }

    // A row's cells of one key, as read before they are put in order.
    struct cell {
        bool given = false;
        name_id name = 0, value = 0;
        double number = 0.0;
    };

    const std::vector<table>& tables_;
    const rules& schema_;
    network_spec& into_;
    std::vector<cell> cells_;
};

}  // namespace

bool read_by_columns(const std::vector<table>& tables, const rules& schema, network_spec& into) {
    try {
        column_reader(tables, schema, into).read();
        return true;
    } catch (const by_rows&) {
    } catch (const refhost::error&) {
    }
    return false;
}

}  // namespace kov::tables
