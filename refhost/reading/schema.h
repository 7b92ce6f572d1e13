// The schema of a network file: one set of rules for TOML and JSON, read through a value of
// either form. Private to the network file's readers.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "refhost/error.h"
#include "refhost/host/message_text.h"
#include "refhost/host/natural_order.h"
#include "refhost/host/plugin_files.h"
#include "refhost/machine/machine.h"
#include "refhost/network/definition.h"
#include "refhost/reading/network_file.h"

namespace refhost::reading {

constexpr std::size_t max_name = 128;

// What the schema needs of a value in either form: its kind, where it stands, its members or
// elements, a number or a string.
enum class kind { table, list, string, number, other };

inline location at_line(const std::string& file, int line, int column) {
    return {file, line, column};
}

// Reads a JSON table of many definitions on several threads: below, with json_value.
template <class Schema>
class parallel_table_reader;
// The value a definition read apart is read through, of a table passed over as `Value`.
template <class Value>
struct definitions_read_as {
    using type = Value;
};

// What a message calls a value ("component c12 port A"), put together only when a message
// needs it: reading a large file builds none. A label is a part and the label before it, so
// `what + " port " + letter` costs nothing until text() is asked for; each part must outlive
// the expression that uses it, which is why no temporary string can be one.
class label {
  public:
    label(std::string_view text) : text_(text) {}    // NOLINT: a label is written as text
    label(const char* text) : text_(text) {}         // NOLINT
    label(const std::string& text) : text_(text) {}  // NOLINT
    label(std::string_view first, std::string_view second) : text_(second), first_(first) {}

    label operator+(std::string_view more) const { return label(this, more, false); }
    label operator+(const char* more) const { return label(this, more, false); }
    label operator+(const std::string& more) const { return label(this, more, false); }
    label operator+(std::string&&) const = delete;
    // `<this> "<name>"`, the name shown printable.
    label quoted(std::string_view name) const { return label(this, name, true); }

    std::string text() const {
        std::string s = before_ ? before_->text() : std::string(first_);
        if (quoted_) return s.append(" \"").append(printable(text_)).append("\"");
        return s.append(text_);
    }

  private:
    label(const label* before, std::string_view text, bool quoted)
        : text_(text), before_(before), quoted_(quoted) {}

    std::string_view text_;
    std::string_view first_;
    const label* before_ = nullptr;
    bool quoted_ = false;
};

// The names a file gives again and again (a type, a parameter, the node the definition before
// named), each in a place found by a cheap hash of its text, and the names a table gives in the
// order they were first given (the nodes its components named), just after the one found last:
// most of a definition's names are found here, not by the name table's own hash and probe,
// whose every look into a large table is a miss of the cache. An id held is of whichever table
// asked last; the text it names there says whether it is the name asked for.
class recent_names {
  public:
    recent_names() { ids_.fill(std::numeric_limits<name_id>::max()); }

    name_id intern(name_table& names, std::string_view name) {
        name_id& id = ids_[place(name)];
        if (!is(names, id, name)) {
            id = last_ + 1;
            while (id <= last_ + ahead && !is(names, id, name)) ++id;
            if (id > last_ + ahead) id = names.intern(name);
        }
        last_ = id;
        return id;
    }

  private:
    static std::size_t place(std::string_view name) {
        std::uint64_t w = name.size();
        if (name.size() >= 8) {
            std::uint64_t head = 0, tail = 0;
            std::memcpy(&head, name.data(), 8);
            std::memcpy(&tail, name.data() + name.size() - 8, 8);
            w ^= head ^ (tail * 0x9E3779B97F4A7C15u);
        } else {
            for (const char c : name) w = (w << 8) | static_cast<unsigned char>(c);
        }
        return static_cast<std::size_t>((w * 0x9E3779B97F4A7C15u) >> 56);
    }

    static bool is(const name_table& names, name_id id, std::string_view name) {
        return id < names.size() && names[id] == name;
    }

    static constexpr name_id ahead = 4;
    std::array<name_id, 256> ids_;
    name_id last_ = 0;
};

// The schema of a network file, one set of rules for both forms: `Value` is a toml_value or
// a json_value.
template <class Value>
class schema {
  public:
    // A JSON file's large tables are read on up to `threads` threads.
    explicit schema(const std::string& file, const thread_budget& threads = thread_budget{})
        : file_(file), threads_(threads) {}

    [[noreturn]] void fail(const Value& at, const label& why) const {
        throw input_error(at.place(), why.text());
    }
    [[noreturn]] void fail(const location& where, const label& why) const {
        throw input_error(where, why.text());
    }
    location at(std::pair<int, int> position) const {
        return at_line(file_, position.first, position.second);
    }

    void table(Value& v, const label& what) const {
        if (v.type() != kind::table) fail(v, what + " must be a table");
    }

    double number(Value& v, const label& what) const {
        if (v.type() != kind::number) fail(v, what + " must be a number");
        const double x = v.number();
        if (!std::isfinite(x))
            fail(v, what.text() + " is " + std::to_string(x) + ", not a finite number");
        return x;
    }

    std::string_view string(Value& v, const label& what) const {
        if (v.type() != kind::string) fail(v, what + " must be a string");
        return v.string();
    }

    // Names become parts of variable names ("<component>.Gm"), so they are kept plain.
    std::string_view name(const Value& at, std::string_view key, const label& what) const {
        if (key.empty()) fail(at, what + " has an empty name");
        if (key.size() > max_name) {
            fail(at,
                 what.text() + " name is longer than " + std::to_string(max_name) + " characters");
        }
        for (unsigned char c : key) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '_' || c == '-';
            if (!plain) {
                fail(at, what.text() + " \"" + printable(key) +
                             "\": a name holds only letters, digits, '_' and '-'");
            }
        }
        return key;
    }

    [[noreturn]] void unknown_key(const Value& at, std::string_view key,
                                  const std::vector<std::string>& allowed,
                                  const label& what) const {
        const std::string close = did_you_mean(key, allowed);
        fail(at, what.text() + ": unknown key \"" + printable(key) + "\"" +
                     (close.empty() ? " (expected " + listing(allowed) + ")" : close));
    }

    // Each key of a table once: TOML's parser sees to that, JSON's leaves it to the reader.
    // A table holds a few known keys, and any other is an error, so a few places suffice.
    struct seen_keys {
        std::array<std::string_view, 8> keys{};
        std::size_t size = 0;
    };
    void once(const Value& at, std::string_view key, seen_keys& seen, const label& what) const {
        const auto end = seen.keys.begin() + static_cast<std::ptrdiff_t>(seen.size);
        if (std::find(seen.keys.begin(), end, key) != end) {
            fail(at, what.text() + ": \"" + printable(key) + "\" is given twice");
        }
        if (seen.size < seen.keys.size()) seen.keys[seen.size++] = key;
    }

    // Of two parts of the file, where the later one stands.
    template <class Part>
    location later(const Part& a, const Part& b) const {
        const bool a_later = std::pair(a.line, a.column) > std::pair(b.line, b.column);
        return at_line(file_, a_later ? a.line : b.line, a_later ? a.column : b.column);
    }

    // Entries by name, sorted, each name once, put after the definition's others of their key:
    // they are read into storage kept from one table to the next.
    template <class Entry>
    given_range settle(std::vector<Entry>& entries, std::vector<Entry>& into,
                       const name_table& names, const label& what) const {
        const auto less = [&](const Entry& a, const Entry& b) {
            return a.name != b.name && names[a.name] < names[b.name];
        };
        if (entries.size() > 16) {
            std::stable_sort(entries.begin(), entries.end(), less);
        } else {
            for (std::size_t k = 1; k < entries.size(); ++k) {
                for (std::size_t j = k; j > 0 && less(entries[j], entries[j - 1]); --j) {
                    std::swap(entries[j], entries[j - 1]);
                }
            }
        }
        for (std::size_t k = 1; k < entries.size(); ++k) {
            if (entries[k].name == entries[k - 1].name) {
                fail(later(entries[k], entries[k - 1]),
                     what.quoted(names[entries[k].name]) + " is given twice");
            }
        }
        const given_range r{static_cast<std::uint32_t>(into.size()),
                            static_cast<std::uint32_t>(entries.size())};
        into.insert(into.end(), entries.begin(), entries.end());
        entries.clear();
        return r;
    }

    // A table of numbers by name.
    given_range numbers(Value& v, std::vector<given_number>& into, name_table& names,
                        const label& what) const {
        table(v, what);
        auto& entries = number_entries_;
        entries.clear();
        v.members([&](std::string_view key, Value& x) {
            const auto [line, column] = x.position();
            const double value = number(x, what.quoted(key));
            entries.push_back({recent_.intern(names, key), line, column, value});
        });
        return settle(entries, into, names, what);
    }

    void component(std::string_view key, Value& v, network_spec& into) const {
        component_spec c;
        name_table& names = into.names;
        const std::string_view own_name = name(v, key, "component");
        c.name = recent_.intern(names, own_name);
        std::tie(c.line, c.column) = v.position();
        const label what("component ", own_name);
        table(v, what);
        seen_keys seen;
        std::pair<int, int> type_at{0, 0};  // where the type stands, once it is read
        std::string_view type;
        v.members([&](std::string_view k, Value& x) {
            once(x, k, seen, what);
            if (k == "type") {
                type = string(x, what + " type");
                type_at = x.position();
                std::tie(c.type_line, c.type_column) = type_at;
            } else if (k == "ports") {
                c.ports = ports(x, into, what);
            } else if (k == "parameters") {
                // Its line is taken before its entries are read: lines are counted forward.
                std::tie(c.parameters_line, c.parameters_column) = x.position();
                c.parameters = numbers(x, into.parameter_entries, names, what + " parameter");
            } else if (k == "fixed") {
                c.fixed = numbers(x, into.fixed_entries, names, what + " fixed value");
            } else if (k == "start") {
                c.start = numbers(x, into.start_entries, names, what + " start value");
            } else if (k == "links") {
                c.links = links(x, into, what);
            } else {
                unknown_key(x, k, {"type", "ports", "parameters", "fixed", "links", "start"}, what);
            }
        });
        if (type_at.first == 0) fail(v, what + " has no type");
        c.type = type_name(type, type_at, names, what);
        neither_fixed_nor_linked(c, into, what);
        into.components.push_back(c);
    }

    // Which ports a type has is what its plug-in registers, so it is checked when the network
    // is built; here a port is a plain name bound to a plain node name.
    given_range ports(Value& x, network_spec& into, const label& what) const {
        name_table& names = into.names;
        table(x, what + " ports");
        auto& entries = name_entries_;
        entries.clear();
        x.members([&](std::string_view port, Value& node) {
            const auto [line, column] = node.position();
            const std::string_view letter = name(node, port, what + " port");
            const std::string_view target = string(node, what + " port " + letter);
            const name_id letter_id = recent_.intern(names, letter);
            entries.push_back(
                {letter_id,
                 recent_.intern(names, name(node, target, what + " port " + letter + " node")),
                 line, column});
        });
        return settle(entries, into.port_entries, names, what + " port");
    }

    // Each link: a variable of the component's, and the variable it takes its value from.
    given_range links(Value& x, network_spec& into, const label& what) const {
        name_table& names = into.names;
        table(x, what + " links");
        auto& entries = name_entries_;
        entries.clear();
        x.members([&](std::string_view var, Value& target) {
            const auto [line, column] = target.position();
            const name_id var_id = recent_.intern(names, var);
            entries.push_back({var_id,
                               recent_.intern(names, string(target, (what + " link").quoted(var))),
                               line, column});
        });
        return settle(entries, into.link_entries, names, what + " link");
    }

    // The type names a plug-in file in the plug-in folder and nothing else: no path, no "..",
    // nothing a file could use to load a library from elsewhere.
    name_id type_name(std::string_view type, std::pair<int, int> type_at, name_table& names,
                      const label& what) const {
        if (!is_plain_type(type) || type.size() > max_name) {
            fail(at(type_at), what.text() + ": type \"" + printable(type) +
                                  "\" is not a component type name (letters, digits and '_' only)");
        }
        return recent_.intern(names, type);
    }

    void neither_fixed_nor_linked(const component_spec& c, const network_spec& into,
                                  const label& what) const {
        const auto fixed = into.fixed(c);
        for (const auto& link : into.links(c)) {
            for (const auto& f : fixed) {
                if (f.name != link.name) continue;
                fail(at_line(file_, link.line, link.column), what.text() + ": \"" +
                                                                 printable(into.names[link.name]) +
                                                                 "\" is both fixed and linked");
            }
        }
    }

    // n points from `from` to `to`, both included.
    static std::vector<double> evenly(double from, double to, std::size_t n) {
        std::vector<double> out;
        out.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            out.push_back(n == 1 ? from
                                 : from + (to - from) * static_cast<double>(k) /
                                              static_cast<double>(n - 1));
        }
        return out;
    }

    // A table of numbers under the given keys, each at most once; a key not given is NaN.
    template <std::size_t N>
    struct keyed {
        std::array<double, N> values;
        std::array<std::pair<int, int>, N> where;  // line and column of each value given
        double operator[](std::size_t k) const { return values[k]; }
    };
    template <std::size_t N>
    keyed<N> keyed_numbers(Value& v, const std::array<const char*, N>& keys,
                           const label& what) const {
        table(v, what);
        keyed<N> out;
        out.values.fill(std::nan(""));
        out.where.fill({0, 0});
        seen_keys seen;
        v.members([&](std::string_view k, Value& x) {
            once(x, k, seen, what);
            std::size_t i = 0;
            while (i < N && k != keys[i]) ++i;
            if (i == N) unknown_key(x, k, {keys.begin(), keys.end()}, what);
            out.where[i] = x.position();
            out.values[i] = number(x, what + " " + k);
        });
        return out;
    }

    std::vector<double> sweep_times(Value& time) const {
        std::vector<double> times;
        const location where = time.place();
        if (time.type() == kind::list) {
            time.elements([&](Value& v) { times.push_back(number(v, "sweep time")); });
        } else if (time.type() == kind::table) {
            const auto r = keyed_numbers<3>(time, {"from", "to", "points"}, "sweep time");
            if (std::isnan(r[0]) || std::isnan(r[1]) || std::isnan(r[2])) {
                fail(where, "sweep time needs from, to and points");
            }
            const double points = r[2];
            if (points < 1 || points > 1e7 || points != std::floor(points)) {
                fail(at(r.where[2]), "sweep time points must be a whole number from 1 to 10^7");
            }
            times = evenly(r[0], r[1], static_cast<std::size_t>(points));
        } else {
            fail(time, "sweep time must be a list of times or {from, to, points}");
        }
        if (times.empty()) fail(where, "sweep has no time points");
        for (std::size_t k = 0; k < times.size(); ++k) {
            if (!std::isfinite(times[k])) {
                fail(where, "sweep time point " + std::to_string(k + 1) +
                                " is not a finite number (the range is too wide for doubles)");
            }
            if (k > 0 && !(times[k] > times[k - 1])) {
                fail(where, "sweep times must increase: point " + std::to_string(k + 1) + " (" +
                                std::to_string(times[k]) + ") does not come after point " +
                                std::to_string(k) + " (" + std::to_string(times[k - 1]) + ")");
            }
        }
        return times;
    }

    // A variable as a sweep gives it, before it is checked against the sweep's times.
    struct swept {
        std::string name;
        location where;
        std::vector<double> values;  // a list, or a ramp's from and to
        bool ramp;
    };

    // The swept variables' values, one for each of the sweep's times: a ramp spread evenly, a
    // list as long as the times.
    void settle(std::vector<swept>& swept_variables, sweep_spec& s) const {
        for (auto& var : swept_variables) {
            if (s.values.count(var.name) || (var.name == "time" && s.time_swept)) {
                fail(var.where, printable(var.name) + " is swept twice");
            }
            if (var.ramp) {
                auto values = evenly(var.values[0], var.values[1], s.times.size());
                for (double x : values) {
                    if (!std::isfinite(x)) {
                        fail(var.where, "sweep ramp of " + printable(var.name) +
                                            ": the range is too wide for doubles");
                    }
                }
                s.values[var.name] = std::move(values);
            } else {
                if (var.values.size() != s.times.size()) {
                    fail(var.where, "sweep values of " + printable(var.name) + " has " +
                                        count(var.values.size(), "value") + " for " +
                                        count(s.times.size(), s.by_point ? "point" : "time point"));
                }
                s.values[var.name] = std::move(var.values);
            }
            s.lines[var.name] = {var.where.line, var.where.column};
        }
    }

    // The times come first in what a sweep means, though not always in the file: ramps and
    // lists of values are checked against them once the whole table is read.
    sweep_spec sweep(Value& v) const {
        sweep_spec s;
        const location sweep_where = v.place();
        s.line = sweep_where.line;
        s.column = sweep_where.column;
        table(v, "sweep");
        std::vector<swept> swept_variables;
        bool has_time = false;
        seen_keys seen;
        v.members([&](std::string_view k, Value& x) {
            once(x, k, seen, "sweep");
            if (k == "start") {
                s.start = sweep_start_of(x);
            } else if (k == "time") {
                s.times = sweep_times(x);
                has_time = true;
            } else if (k == "ramp") {
                ramps(x, swept_variables);
            } else if (k == "values") {
                value_lists(x, swept_variables);
            } else if (k == "grid") {
                s.grid = grid(x);
            } else if (k == "cases") {
                s.cases = cases(x);
            } else {
                unknown_key(x, k, {"time", "start", "ramp", "values", "grid", "cases"}, "sweep");
            }
        });
        if (has_time && (!s.grid.empty() || s.cases)) {
            fail(sweep_where,
                 "sweep has both time points and a grid or cases: a grid or a table "
                 "of cases may sweep time itself");
        }
        if (!has_time && s.grid.empty() && !s.cases) {
            fail(sweep_where,
                 "sweep has no time points (time = [...] or {from, to, points}), "
                 "no grid and no cases");
        }
        lay_out_points(s);
        settle(swept_variables, s);
        return s;
    }

    sweep_start sweep_start_of(Value& x) const {
        const std::string from(string(x, "sweep start"));
        if (from == "previous") return sweep_start::previous;
        if (from != "file") {
            fail(x, "sweep start is \"" + printable(from) +
                        "\": \"file\" (each point from the file's start values) or "
                        "\"previous\" (each from the point before it)");
        }
        return sweep_start::file;
    }

    // Each ramp's ends, spread over the sweep's times once they are known.
    void ramps(Value& x, std::vector<swept>& swept_variables) const {
        table(x, "sweep ramp");
        x.members([&](std::string_view var, Value& r) {
            const std::string what = "sweep ramp of " + printable(var);
            const location where = r.place();
            const auto ends = keyed_numbers<2>(r, {"from", "to"}, what);
            if (std::isnan(ends[0]) || std::isnan(ends[1]))
                fail(where, what + " needs from and to");
            swept_variables.push_back({std::string(var), where, {ends[0], ends[1]}, true});
        });
    }

    // Each list of values, checked against the sweep's times once they are known.
    void value_lists(Value& x, std::vector<swept>& swept_variables) const {
        table(x, "sweep values");
        x.members([&](std::string_view var, Value& list) {
            const std::string what = "sweep values of " + printable(var);
            if (list.type() != kind::list) fail(list, what + " must be a list");
            swept entry{std::string(var), list.place(), {}, false};
            list.elements([&](Value& element) {
                entry.values.push_back(number(element, "sweep value of " + printable(var)));
            });
            swept_variables.push_back(std::move(entry));
        });
    }

    std::vector<grid_axis> grid(Value& x) const {
        table(x, "sweep grid");
        std::vector<grid_axis> axes;
        x.members([&](std::string_view var, Value& axis) {
            axes.push_back({std::string(var), grid_values(axis, var), axis.place()});
        });
        // The order the keys are written in, which a TOML table does not keep.
        std::stable_sort(axes.begin(), axes.end(), [](const auto& a, const auto& b) {
            return std::pair(a.where.line, a.where.column) <
                   std::pair(b.where.line, b.where.column);
        });
        if (axes.empty()) fail(x, "sweep grid has no keys");
        return axes;
    }

    case_table cases(Value& x) const {
        const std::string name(string(x, "sweep cases"));
        const auto path = cases_path(name);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            fail(x, "sweep cases \"" + printable(name) + "\": no such file (" +
                        printable(path.string()) + ")");
        }
        return read_cases(path);
    }

    // A grid's key: a list of values, or {from, to, points}.
    std::vector<double> grid_values(Value& axis, std::string_view var) const {
        const std::string what = "sweep grid of " + printable(var);
        std::vector<double> values;
        if (axis.type() == kind::list) {
            axis.elements([&](Value& v) { values.push_back(number(v, what)); });
            if (values.empty()) fail(axis, what + " has no values");
            return values;
        }
        if (axis.type() != kind::table) fail(axis, what + " must be a list or {from, to, points}");
        const auto r = keyed_numbers<3>(axis, {"from", "to", "points"}, what);
        if (std::isnan(r[0]) || std::isnan(r[1]) || std::isnan(r[2])) {
            fail(axis, what + " needs from, to and points");
        }
        if (r[2] < 1 || r[2] > 1e7 || r[2] != std::floor(r[2])) {
            fail(at(r.where[2]), what + " points must be a whole number from 1 to 10^7");
        }
        values = evenly(r[0], r[1], static_cast<std::size_t>(r[2]));
        for (double v : values) {
            if (!std::isfinite(v)) fail(axis, what + ": the range is too wide for doubles");
        }
        return values;
    }

    // A table of cases a network file names: beside the file, where the name is relative.
    std::filesystem::path cases_path(const std::string& name) const {
        const std::filesystem::path p(name);
        if (p.is_absolute() || file_ == "-") return p;
        return std::filesystem::path(file_).parent_path() / p;
    }

    void node(std::string_view key, Value& v, network_spec& into) const {
        node_spec n;
        const std::string_view own_name = name(v, key, "node");
        n.name = recent_.intern(into.names, own_name);
        std::tie(n.line, n.column) = v.position();
        const auto values = keyed_numbers<2>(v, {"start", "fixed"}, label("node ", own_name));
        if (!std::isnan(values[0])) n.start = values[0];
        if (!std::isnan(values[1])) n.fixed = values[1];
        into.nodes.push_back(n);
    }

    // Where each of n names, name(k), stands among them in natural order (n2 before n10),
    // equal names in the order given; empty where they are in order already. Each name's key is
    // made once, and the names are compared in full only where their keys are the same.
    template <class Name>
    static std::vector<std::size_t> places_by_name(std::size_t n, Name&& name) {
        std::vector<std::pair<std::uint64_t, std::size_t>> by_prefix(n);
        for (std::size_t k = 0; k < n; ++k) by_prefix[k] = {natural_key(name(k)), k};
        auto less = [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return natural_less(name(a.second), name(b.second));
        };
        if (std::is_sorted(by_prefix.begin(), by_prefix.end(), less)) return {};
        std::stable_sort(by_prefix.begin(), by_prefix.end(), less);
        std::vector<std::size_t> place(n);
        for (std::size_t k = 0; k < n; ++k) place[by_prefix[k].second] = k;
        return place;
    }

    // By name, as TOML's tables keep them, whatever order the file gives them in; a name twice
    // is an error at its second line.
    template <class Named>
    void by_name(std::vector<Named>& items, const name_table& names, const char* what) const {
        auto place = places_by_name(
            items.size(), [&](std::size_t k) -> std::string_view { return names[items[k].name]; });
        // Each moved once: every cycle of the permutation round in place, with no second copy
        // of them all.
        std::vector<std::size_t> from(place.size());  // the item each place takes
        for (std::size_t k = 0; k < place.size(); ++k) from[place[k]] = k;
        std::vector<std::size_t>().swap(place);
        for (std::size_t k = 0; k < from.size(); ++k) {
            if (from[k] == k) continue;
            Named held = std::move(items[k]);
            std::size_t at = k;
            while (from[at] != k) {
                items[at] = std::move(items[from[at]]);
                const std::size_t next = from[at];
                from[at] = at;
                at = next;
            }
            items[at] = std::move(held);
            from[at] = at;
        }
        for (std::size_t k = 1; k < items.size(); ++k) {
            if (items[k].name == items[k - 1].name) {
                fail(later(items[k], items[k - 1]), std::string(what) + " " +
                                                        std::string(names[items[k].name]) +
                                                        " is defined twice");
            }
        }
    }

    network_spec read(Value& root) const {
        network_spec definition;
        definition.file = file_;
        if (root.type() != kind::table) fail(root, "a network file holds a table of tables");
        bool has_components = false;
        seen_keys seen;
        unfinished later;
        read_root(root, definition, has_components, seen, later);
        if constexpr (Value::reads_apart) root.text().passed_over();
        if (!has_components) throw input_error(location{file_}, "the network has no [components]");
        if (definition.components.empty())
            throw input_error(location{file_}, "the network has no components");
        by_name(definition.nodes, definition.names, "node");
        by_name(definition.components, definition.names, "component");
        return definition;
    }

    using reader = void (schema::*)(std::string_view, Value&, network_spec&) const;

    // Of the tables read apart, in the file's order, the latest, after which the next one's
    // definitions go in. Each is finished (waited for, and the last of its definitions put in)
    // at its end, so that an error of its own, earlier in the file, is the one thrown.
    using apart_reader = parallel_table_reader<schema<typename definitions_read_as<Value>::type>>;
    struct unfinished {
        std::shared_ptr<const apart_reader> last;
    };

    // A table of definitions by name, `read_one` making each. Of a JSON file read on several
    // threads, a table is read apart (parallel_table_reader), each run of definitions into a
    // definition of its own, put into the whole one once the runs before it are. Of a TOML file,
    // or a JSON file on one thread, each is made in place, in the file's order: the order the
    // runs put together give their names ids in. A table passed over has its members read as
    // values of their own, by the schema of those.
    void read_table(Value& x, network_spec& definition, reader read_one, unfinished& later) const {
        using member_value = typename definitions_read_as<Value>::type;
        if constexpr (Value::reads_apart) {
            if (threads_.threads() > 1) {
                read_apart(x, definition, read_one, later);
            } else if constexpr (!std::is_same_v<member_value, Value>) {
                const schema<member_value> own(file_, threads_);
                const auto read = read_one == &schema::node ? &schema<member_value>::node
                                                            : &schema<member_value>::component;
                x.read_members([&](std::string_view key, member_value& v) {
                    (own.*read)(key, v, definition);
                    v.read_before();
                });
            } else {
                x.members([&](std::string_view key, Value& v) {
                    try {
                        (this->*read_one)(key, v, definition);
                    } catch (const input_error& e) {
                        v.fail_if_malformed_by(e);
                        throw;
                    }
                    v.read_before();
                });
            }
        } else {
            x.members(
                [&](std::size_t n) {
                    if (read_one == &schema::node) {
                        definition.nodes.reserve(room_for(n));
                    } else {
                        definition.components.reserve(room_for(n));
                    }
                },
                [&](std::string_view key, Value& v) { (this->*read_one)(key, v, definition); });
        }
    }

    void read_apart(Value& x, network_spec& definition, reader read_one, unfinished& later) const {
        using apart_schema = schema<typename definitions_read_as<Value>::type>;
        auto apart = std::make_shared<apart_reader>(
            x.text(), threads_,
            read_one == &schema::node ? &apart_schema::node : &apart_schema::component, definition,
            later.last, requires { Value::texts_read_to_end; });
        try {
            x.members([&](std::string_view key, Value& v) {
                if (v.type() == kind::table) {
                    apart->add(key, v);
                    return;
                }
                network_spec refused;
                (this->*read_one)(key, v, refused);  // which refuses it
                throw error("a definition that is not a table was read", exit_status::internal);
            });
            apart->passed();
        } catch (...) {
            // What went wrong here stands unless a definition before it is wrong too.
            const auto here = std::current_exception();
            apart->wait();
            std::rethrow_exception(here);
        }
        later.last = apart;
    }

    // The keys of the network's table, in the file's order.
    void read_root(Value& root, network_spec& definition, bool& has_components, seen_keys& seen,
                   unfinished& later) const {
        root.members([&](std::string_view k, Value& x) {
            once(x, k, seen, "network file");
            if (k == "solver") {
                const auto values = keyed_numbers<2>(x, {"tolerance", "max_iterations"}, "solver");
                if (!std::isnan(values[0])) {
                    definition.solver.tolerance = values[0];
                    if (const auto why = solver_limits::tolerance_problem(values[0]);
                        !why.empty()) {
                        fail(at(values.where[0]), "solver tolerance " + why);
                    }
                }
                if (!std::isnan(values[1])) {
                    const double n = values[1];
                    if (const auto why = solver_limits::iterations_problem(n); !why.empty()) {
                        fail(at(values.where[1]), "solver max_iterations " + why);
                    }
                    definition.solver.max_iterations = static_cast<int>(n);
                }
            } else if (k == "nodes") {
                table(x, "nodes");
                read_table(x, definition, &schema::node, later);
            } else if (k == "components") {
                has_components = true;
                table(x, "components");
                read_table(x, definition, &schema::component, later);
            } else if (k == "sweep") {
                definition.sweep = sweep(x);
            } else {
                unknown_key(x, k, {"solver", "nodes", "components", "sweep"}, "network file");
            }
        });
    }

  private:
    // Room made ahead for `n` definitions counted in the file, at most a few million: a file
    // of millions of empty tables is refused at the first of them, before any room is used,
    // and must not first ask for gigabytes.
    static std::size_t room_for(std::size_t n) { return std::min<std::size_t>(n, 1u << 21); }

    const std::string& file_;
    const thread_budget& threads_;
    // Where a table's entries are read before they are settled.
    mutable std::vector<given_number> number_entries_;
    mutable std::vector<given_name> name_entries_;
    mutable recent_names recent_;
};

// Refuses keys, tables and lists nested deeper than max_nesting, before a parser sees them.
void check_nesting(std::string_view text, const std::string& file);

network_spec read_toml(std::string_view text, const std::string& file);
// `capacity`: how many bytes from text.data() may be read; JSON files only where the build
// reads them (reads_json()).
// What holds a text being read: `drop` frees it once it is passed over; `drop_before`, where
// given, gives the system back the text before a place the reading has passed for good, which
// the system gives again as it was (a file's mapped pages) should a message read it again.
struct text_owner {
    std::function<void()> drop;
    std::function<void(const char*)> drop_before;
};
network_spec read_json(std::string_view text, std::size_t capacity, const std::string& file,
                       const thread_budget& threads, const text_owner& owner = {});
// A sweep's table alone, as JSON text.
sweep_spec read_json_sweep(std::string_view text, const std::string& file);

}  // namespace refhost::reading
