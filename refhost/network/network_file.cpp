// Reads a network file, TOML or JSON, through one schema. Everything a user can get wrong is an
// input_error naming the file, the line and column, and the value at fault.
#include <toml++/toml.h>
#if KOV_HAVE_SIMDJSON
#include <simdjson.h>
#endif
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "refhost/host/words.h"
#include "refhost/machine/machine.h"
#include "refhost/network/network.h"

namespace refhost {
namespace {

constexpr std::size_t max_name = 128;

// How deep the keys, inline tables and lists of the text go, found without parsing it: a
// header's dotted key, a key's dots, and each { or [ of a value add a level. Strings and
// comments are passed over. The first statement deeper than max_nesting is refused.
void check_nesting(std::string_view text, const std::string& file) {
    int line = 1;
    int table = 0;       // levels of the current [header]
    int segments = 1;    // of the key being read
    bool in_key = true;  // reading a key (or a header), not a value
    bool in_header = false;
    int value_depth = 0;                     // the level a value being read stands at
    std::vector<std::pair<char, int>> open;  // each { or [ with the level inside it
    auto refuse = [&](int depth) {
        if (depth <= max_nesting) return;
        throw input_error(file + ":" + std::to_string(line) + ": nested more than " +
                          std::to_string(max_nesting) +
                          " levels deep (dotted keys, tables or lists); a network file needs at "
                          "most four");
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            if (open.empty()) {
                in_key = true;
                in_header = false;
                segments = 1;
            }
            continue;
        }
        if (c == '#') {
            while (i + 1 < n && text[i + 1] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            const bool triple = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
            const std::size_t quote = triple ? 3 : 1;
            i += quote;
            while (i < n) {
                if (text[i] == '\n') ++line;
                if (c == '"' && text[i] == '\\') {
                    i += 2;
                    continue;
                }
                if (text[i] == c &&
                    (!triple || (i + 2 < n && text[i + 1] == c && text[i + 2] == c)))
                    break;
                ++i;
            }
            i += quote - 1;
            continue;
        }
        const int here = open.empty() ? table : open.back().second;
        if (in_header) {
            if (c == '.') refuse(++segments);
            if (c == ']') {
                table = segments;
                in_header = false;
                in_key = false;
                while (i + 1 < n && text[i + 1] == ']') ++i;
            }
        } else if (in_key) {
            if (c == '[' && open.empty()) {
                in_header = true;
                segments = 1;
                while (i + 1 < n && text[i + 1] == '[') ++i;
            } else if (c == '.') {
                refuse(here + ++segments);
            } else if (c == '=') {
                value_depth = here + segments;
                in_key = false;
                segments = 1;
            } else if (c == '}' && !open.empty()) {
                open.pop_back();
                in_key = false;
            }
        } else if (c == '{' || c == '[') {
            refuse(value_depth + 1);
            open.emplace_back(c, value_depth + 1);
            value_depth += 1;
            in_key = c == '{';
        } else if ((c == '}' || c == ']') && !open.empty()) {
            open.pop_back();
            value_depth = open.empty() ? table : open.back().second;
        } else if (c == ',' && !open.empty()) {
            value_depth = open.back().second;
            in_key = open.back().first == '{';
        }
    }
}

// What the schema needs of a value in either form: its kind, where it stands, its members or
// elements, a number or a string.
enum class kind { table, list, string, number, other };

std::string at_line(const std::string& file, int line, int column) {
    std::string where = file;
    if (line > 0) where.append(":").append(std::to_string(line));
    if (column > 0) where.append(":").append(std::to_string(column));
    return where;
}

class toml_value {
  public:
    static constexpr bool reads_apart = false;

    toml_value(const toml::node& n, const std::string& file) : node_(n), file_(file) {}

    kind type() const {
        if (node_.is_table()) return kind::table;
        if (node_.is_array()) return kind::list;
        if (node_.is_string()) return kind::string;
        if (node_.is_integer() || node_.is_floating_point()) return kind::number;
        return kind::other;
    }
    int line() const { return static_cast<int>(node_.source().begin.line); }
    std::pair<int, int> position() const {
        return {line(), static_cast<int>(node_.source().begin.column)};
    }
    std::string where() const {
        return node_.source().begin
                   ? at_line(file_, line(), static_cast<int>(node_.source().begin.column))
                   : file_;
    }
    // How many members a table has, told to `count` before they are read.
    template <class C, class F>
    void members(C&& count, F&& f) const {
        count(node_.as_table()->size());
        members(std::forward<F>(f));
    }
    template <class F>
    void members(F&& f) const {
        for (const auto& [k, v] : *node_.as_table()) {
            toml_value member(v, file_);
            f(k.str(), member);
        }
    }
    template <class F>
    void elements(F&& f) const {
        for (const auto& v : *node_.as_array()) {
            toml_value element(v, file_);
            f(element);
        }
    }
    // Non-finite numbers are the schema's to refuse.
    double number() const {
        return node_.is_integer() ? static_cast<double>(node_.as_integer()->get())
                                  : node_.as_floating_point()->get();
    }
    std::string_view string() const { return node_.as_string()->get(); }

  private:
    const toml::node& node_;
    const std::string& file_;
};

#if KOV_HAVE_SIMDJSON
// A JSON text being read, and its lines counted as far as the reading has gone: values are
// read in the order they stand, so counting goes forward through the text once.
class json_text {
  public:
    // `readable`: how many bytes from text.data() may be read, the padding after the text too.
    json_text(std::string_view text, std::size_t readable, const std::string& file)
        : text_(text), readable_(readable), file_(file) {}
    // The same text, its lines counted up to `at`, which stands at `position` (line, column).
    json_text(const json_text& whole, const char* at, std::pair<int, int> position)
        : json_text(whole.text_, whole.readable_, whole.file_) {
        counted_ = at;
        line_start_ = at - (position.second - 1);
        line_ = position.first;
    }

    const std::string& file() const { return file_; }
    // A part of the text as a JSON text of its own, read in place.
    simdjson::padded_string_view part(std::string_view p) const {
        return simdjson::padded_string_view(
            p.data(), p.size(), readable_ - static_cast<std::size_t>(p.data() - text_.data()));
    }
    std::pair<int, int> position(const char* at) {
        const char* begin = text_.data();
        if (at < begin || at > begin + text_.size()) return {0, 0};
        if (at < counted_) {
            counted_ = line_start_ = begin;
            line_ = 1;
        }
        while (counted_ < at) {
            const void* newline =
                std::memchr(counted_, '\n', static_cast<std::size_t>(at - counted_));
            if (newline == nullptr) {
                counted_ = at;
                break;
            }
            ++line_;
            counted_ = line_start_ = static_cast<const char*>(newline) + 1;
        }
        return {line_, static_cast<int>(at - line_start_) + 1};
    }

  private:
    std::string_view text_;
    std::size_t readable_;
    const std::string& file_;
    const char* counted_ = text_.data();
    const char* line_start_ = text_.data();
    int line_ = 1;
};

// A JSON value, read once, in order: simdjson's on-demand reader parses a value when it is
// asked for it.
class json_value {
  public:
    static constexpr bool reads_apart = true;

    json_value(simdjson::ondemand::value v, json_text& text)
        : value_(v), text_(text), at_(value_.raw_json_token().data()) {}

    kind type() {
        switch (ok(value_.type())) {
            case simdjson::ondemand::json_type::object:
                return kind::table;
            case simdjson::ondemand::json_type::array:
                return kind::list;
            case simdjson::ondemand::json_type::string:
                return kind::string;
            case simdjson::ondemand::json_type::number:
                return kind::number;
            default:
                return kind::other;
        }
    }
    int line() const { return text_.position(at_).first; }
    std::pair<int, int> position() const { return text_.position(at_); }
    json_text& text() const { return text_; }
    std::string where() const {
        const auto [line, column] = text_.position(at_);
        return at_line(text_.file(), line, column);
    }
    template <class F>
    void members(F&& f) {
        simdjson::ondemand::object object = ok(value_.get_object());
        each_member(object, std::forward<F>(f));
    }
    template <class F>
    void each_member(simdjson::ondemand::object& object, F&& f) {
        for (auto entry : object) {
            simdjson::ondemand::field field = ok(std::move(entry));
            const std::string_view key = ok(field.unescaped_key());
            json_value member(field.value(), text_);
            f(key, member);
        }
    }
    template <class F>
    void elements(F&& f) {
        simdjson::ondemand::array array = ok(value_.get_array());
        for (auto entry : array) {
            json_value element(ok(std::move(entry)), text_);
            f(element);
        }
    }
    double number() {
        double v = 0.0;
        if (value_.get_double().get(v) != simdjson::SUCCESS) {
            throw input_error(where() + ": the number is out of the range of doubles");
        }
        return v;
    }
    std::string_view string() { return ok(value_.get_string()); }
    // A table's whole text, passed over without reading into it.
    std::string_view table_text() {
        simdjson::ondemand::object object = ok(value_.get_object());
        return ok(object.raw_json());
    }

    // What simdjson found wrong with the text, here.
    template <class T>
    T ok(simdjson::simdjson_result<T>&& result) const {
        T out{};
        if (const auto error = std::move(result).get(out); error != simdjson::SUCCESS) {
            if (error == simdjson::MEMALLOC) throw std::bad_alloc();
            throw input_error(where() + ": " + simdjson::error_message(error));
        }
        return out;
    }

  private:
    simdjson::ondemand::value value_;
    json_text& text_;
    const char* at_;
};
#endif

// Reads a JSON table of many definitions on several threads: below, with json_value.
template <class Definition, class Schema>
class apart_reader;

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

// The schema of a network file, one set of rules for both forms: `Value` is a toml_value or
// a json_value.
template <class Value>
class schema {
  public:
    // A JSON file's large tables are read on up to `threads` threads.
    explicit schema(const std::string& file, const thread_budget& threads = thread_budget{})
        : file_(file), threads_(threads) {}

    [[noreturn]] void fail(const Value& at, const label& why) const {
        throw input_error(at.where() + ": " + why.text());
    }
    [[noreturn]] void fail(const std::string& where, const label& why) const {
        throw input_error(where + ": " + why.text());
    }
    std::string at(std::pair<int, int> position) const {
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

    std::string string(Value& v, const label& what) const {
        if (v.type() != kind::string) fail(v, what + " must be a string");
        return std::string(v.string());
    }

    // Names become parts of variable names ("<component>.Gm"), so they are kept plain.
    std::string name(const Value& at, std::string_view key, const label& what) const {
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
        return std::string(key);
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

    // Entries by name, sorted, each name once, in storage of their own size: they are read
    // into storage kept from one table to the next, then moved out.
    template <class T>
    given_list<T> settle(std::vector<typename given_list<T>::entry>& entries,
                         const label& what) const {
        given_list<T>::sort_by_name(entries);
        for (std::size_t k = 1; k < entries.size(); ++k) {
            if (entries[k].name == entries[k - 1].name) {
                const int line = std::max(entries[k].line, entries[k - 1].line);
                fail(at_line(file_, line, 0), what.quoted(entries[k].name) + " is given twice");
            }
        }
        std::vector<typename given_list<T>::entry> own;
        own.reserve(entries.size());
        std::move(entries.begin(), entries.end(), std::back_inserter(own));
        entries.clear();
        return given_list<T>(std::move(own));
    }

    // A table of numbers by name.
    given_list<double> numbers(Value& v, const label& what) const {
        table(v, what);
        auto& entries = number_entries_;
        entries.clear();
        v.members([&](std::string_view key, Value& x) {
            const double value = number(x, what.quoted(key));
            entries.push_back({std::string(key), value, x.line()});
        });
        return settle<double>(entries, what);
    }

    component_spec component(std::string_view key, Value& v) const {
        component_spec c;
        c.name = name(v, key, "component");
        c.line = v.line();
        const label what("component ", c.name);
        table(v, what);
        seen_keys seen;
        std::pair<int, int> type_at{0, 0};  // where the type stands, once it is read
        v.members([&](std::string_view k, Value& x) {
            once(x, k, seen, what);
            if (k == "type") {
                c.type = string(x, what + " type");
                type_at = x.position();
                c.type_line = type_at.first;
            } else if (k == "ports") {
                // Which ports a type has is what its plug-in registers, so it is checked when
                // the network is built; here a port is a plain name bound to a plain node name.
                table(x, what + " ports");
                auto& entries = name_entries_;
                entries.clear();
                x.members([&](std::string_view port, Value& node) {
                    const std::string letter = name(node, port, what + " port");
                    const std::string target = string(node, what + " port " + letter);
                    entries.push_back({letter,
                                       name(node, target, what + " port " + letter + " node"),
                                       node.line()});
                });
                c.ports = settle<std::string>(entries, what + " port");
            } else if (k == "parameters") {
                c.parameters = numbers(x, what + " parameter");
            } else if (k == "fixed") {
                c.fixed = numbers(x, what + " fixed value");
            } else if (k == "start") {
                c.start = numbers(x, what + " start value");
            } else if (k == "links") {
                table(x, what + " links");
                auto& entries = name_entries_;
                entries.clear();
                x.members([&](std::string_view var, Value& target) {
                    entries.push_back({std::string(var),
                                       string(target, (what + " link").quoted(var)),
                                       target.line()});
                });
                c.links = settle<std::string>(entries, what + " link");
            } else {
                unknown_key(x, k, {"type", "ports", "parameters", "fixed", "links", "start"}, what);
            }
        });
        if (type_at.first == 0) fail(v, what + " has no type");
        // The type names a plug-in file in the plug-in folder and nothing else: no path, no
        // "..", nothing a file could use to load a library from elsewhere.
        if (!is_plain_type(c.type) || c.type.size() > max_name) {
            fail(at(type_at), what.text() + ": type \"" + printable(c.type) +
                                  "\" is not a component type name (letters, digits and '_' only)");
        }
        for (const auto& link : c.links) {
            if (c.fixed.count(link.name)) {
                fail(at_line(file_, link.line, 0),
                     what.text() + ": \"" + printable(link.name) + "\" is both fixed and linked");
            }
        }
        return c;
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
        const std::string where = time.where();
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
        std::string name, where;
        int line;
        std::vector<double> values;  // a list, or a ramp's from and to
        bool ramp;
    };

    // The swept variables' values, one for each of the sweep's times: a ramp spread evenly, a
    // list as long as the times.
    void settle(std::vector<swept>& swept_variables, sweep_spec& s) const {
        for (auto& var : swept_variables) {
            if (s.values.count(var.name)) fail(var.where, printable(var.name) + " is swept twice");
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
                                        count(s.times.size(), "time point"));
                }
                s.values[var.name] = std::move(var.values);
            }
            s.lines[var.name] = var.line;
        }
    }

    // The times come first in what a sweep means, though not always in the file: ramps and
    // lists of values are checked against them once the whole table is read.
    sweep_spec sweep(Value& v) const {
        sweep_spec s;
        s.line = v.line();
        const std::string sweep_where = v.where();
        table(v, "sweep");
        std::vector<swept> swept_variables;
        bool has_time = false;
        seen_keys seen;
        v.members([&](std::string_view k, Value& x) {
            once(x, k, seen, "sweep");
            if (k == "start") {
                const std::string from = string(x, "sweep start");
                if (from == "previous") {
                    s.start = sweep_start::previous;
                } else if (from != "file") {
                    fail(x, "sweep start is \"" + printable(from) +
                                "\": \"file\" (each point from the file's start values) or "
                                "\"previous\" (each from the point before it)");
                }
            } else if (k == "time") {
                s.times = sweep_times(x);
                has_time = true;
            } else if (k == "ramp") {
                table(x, "sweep ramp");
                x.members([&](std::string_view var, Value& r) {
                    const std::string what = "sweep ramp of " + printable(var);
                    const std::string where = r.where();
                    const int line = r.line();
                    const auto ends = keyed_numbers<2>(r, {"from", "to"}, what);
                    if (std::isnan(ends[0]) || std::isnan(ends[1])) {
                        fail(where, what + " needs from and to");
                    }
                    swept_variables.push_back(
                        {std::string(var), where, line, {ends[0], ends[1]}, true});
                });
            } else if (k == "values") {
                table(x, "sweep values");
                x.members([&](std::string_view var, Value& list) {
                    const std::string what = "sweep values of " + printable(var);
                    if (list.type() != kind::list) fail(list, what + " must be a list");
                    swept entry{std::string(var), list.where(), list.line(), {}, false};
                    list.elements([&](Value& element) {
                        entry.values.push_back(number(element, "sweep value of " + printable(var)));
                    });
                    swept_variables.push_back(std::move(entry));
                });
            } else {
                unknown_key(x, k, {"time", "start", "ramp", "values"}, "sweep");
            }
        });
        if (!has_time)
            fail(sweep_where, "sweep has no time points (time = [...] or {from, to, points})");
        settle(swept_variables, s);
        return s;
    }

    node_spec node(std::string_view key, Value& v) const {
        node_spec n;
        n.name = name(v, key, "node");
        n.line = v.line();
        const auto values = keyed_numbers<2>(v, {"start", "fixed"}, label("node ", n.name));
        if (!std::isnan(values[0])) n.start = values[0];
        if (!std::isnan(values[1])) n.fixed = values[1];
        return n;
    }

    // Where each of n names, name(k), stands among them by name, equal names in the order
    // given; empty where they are in order already. Names are compared by their first eight
    // characters as one number, and in full only where those are the same: the sort reads the
    // names once, not at every comparison.
    template <class Name>
    static std::vector<std::size_t> places_by_name(std::size_t n, Name&& name) {
        std::vector<std::pair<std::uint64_t, std::size_t>> by_prefix(n);
        for (std::size_t k = 0; k < n; ++k) {
            std::uint64_t prefix = 0;
            const std::string_view s = name(k);
            for (std::size_t i = 0; i < 8; ++i) {
                prefix = prefix << 8 | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
            }
            by_prefix[k] = {prefix, k};
        }
        auto less = [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return name(a.second) < name(b.second);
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
    void by_name(std::vector<Named>& items, const char* what) const {
        auto place = places_by_name(
            items.size(), [&](std::size_t k) -> std::string_view { return items[k].name; });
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
                fail(at_line(file_, std::max(items[k].line, items[k - 1].line), 0),
                     std::string(what) + " " + items[k].name + " is defined twice");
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
        try {
            read_root(root, definition, has_components, seen, later);
        } catch (...) {
            const auto here = std::current_exception();
            for (const auto& finish : later) finish();
            std::rethrow_exception(here);
        }
        for (const auto& finish : later) finish();
        if (!has_components) throw input_error(file_ + ": the network has no [components]");
        if (definition.components.empty())
            throw input_error(file_ + ": the network has no components");
        by_name(definition.nodes, "node");
        by_name(definition.components, "component");
        return definition;
    }

    template <class Definition>
    using reader = Definition (schema::*)(std::string_view, Value&) const;

    // Tables read apart, in the file's order, whose other threads may still be reading them
    // while this one passes over what follows: each is finished (waited for and its
    // definitions put in place) once the whole file is passed over, or once something after it
    // fails, so that an error of its own, earlier in the file, is the one thrown.
    using unfinished = std::vector<std::function<void()>>;

    // A table of definitions by name, `read_one` making each. Of a JSON file, a table is read
    // apart (apart_reader): on several threads where it is large, each definition into its
    // place by name. Of a TOML file, a million are made in place, not moved as their list grows.
    template <class Definition>
    void read_table(Value& x, std::vector<Definition>& out, reader<Definition> read_one,
                    unfinished& later) const {
        if constexpr (Value::reads_apart) {
            auto apart =
                std::make_shared<apart_reader<Definition, schema>>(x.text(), threads_, read_one);
            try {
                x.members([&](std::string_view key, Value& v) {
                    if (v.type() == kind::table) {
                        apart->add(key, v);
                        return;
                    }
                    (void)(this->*read_one)(key, v);  // which refuses it
                    throw std::logic_error("a definition that is not a table was read");
                });
            } catch (...) {
                // What went wrong here stands unless a definition before it is wrong too.
                const auto here = std::current_exception();
                apart->wait();
                std::rethrow_exception(here);
            }
            later.push_back([apart, &out] { out = apart->finish(); });
        } else {
            x.members(
                [&](std::size_t n) { out.reserve(room_for(n)); },
                [&](std::string_view key, Value& v) { out.push_back((this->*read_one)(key, v)); });
        }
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
                    if (!(definition.solver.tolerance > 0)) {
                        fail(at(values.where[0]), "solver tolerance must be a positive number");
                    }
                }
                if (!std::isnan(values[1])) {
                    const double n = values[1];
                    if (n < 1 || n > 1e6 || n != std::floor(n)) {
                        fail(at(values.where[1]),
                             "solver max_iterations must be a whole number from 1 to 10^6");
                    }
                    definition.solver.max_iterations = static_cast<int>(n);
                }
            } else if (k == "nodes") {
                table(x, "nodes");
                read_table(x, definition.nodes, &schema::node, later);
            } else if (k == "components") {
                has_components = true;
                table(x, "components");
                read_table(x, definition.components, &schema::component, later);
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
    mutable std::vector<given_list<double>::entry> number_entries_;
    mutable std::vector<given_list<std::string>::entry> name_entries_;
};

#if KOV_HAVE_SIMDJSON
// A JSON table of many definitions (nodes, components) read on several threads. This thread
// passes over the members in the file's order, handing them out in runs; the other threads,
// and this one once it has passed over them all, read the runs, every member's table a JSON
// text of its own read in place by the same schema. A run that fails stops the handing out, and
// of the runs that failed the first one's error is thrown: the first in the file's order, as
// one thread reading them all would find it.
template <class Definition, class Schema>
class apart_reader {
  public:
    using reader = Definition (Schema::*)(std::string_view, json_value&) const;

    apart_reader(json_text& whole, const thread_budget& budget, reader read_one)
        : whole_(whole), budget_(budget), read_(read_one) {
        filling_.members.reserve(run);
    }
    ~apart_reader() {
        {
            std::lock_guard lock(m_);
            abandoned_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    apart_reader(const apart_reader&) = delete;
    apart_reader& operator=(const apart_reader&) = delete;

    // The next member, a table.
    void add(std::string_view key, json_value& value) {
        if (first_failed_.load(std::memory_order_relaxed) != none) throw stopped{};
        if (filling_.members.empty()) {
            filling_.index = runs_handed_out_;
            filling_.at = value.position();
        }
        filling_.members.push_back({key, value.table_text()});
        if (filling_.members.size() == run) hand_out(true);
    }

    // Every definition, in order by name; or the first error. The names are put in order while
    // the other threads still read the last runs.
    std::vector<Definition> finish() {
        if (!filling_.members.empty()) hand_out(false);
        std::size_t n = 0;
        for (const auto& r : runs_) n += r.members.size();
        const auto place = Schema::places_by_name(
            n, [&](std::size_t k) { return runs_[k / run].members[k % run].key; });
        wait();
        return in_place(n, place);
    }

    // Until every member added is read; throws the first error.
    void wait() {
        if (!filling_.members.empty()) hand_out(false);
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        ready_.notify_all();
        work();
        for (auto& t : threads_) t.join();
        budget_.give_back(static_cast<unsigned>(threads_.size()));
        threads_.clear();
        for (const auto& r : runs_) {
            if (r.error) std::rethrow_exception(r.error);
        }
    }

  private:
    static constexpr std::size_t run = 4096;
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    struct stopped {};  // a run has failed: what is still to be handed out is not read
    struct member {
        std::string_view key;
        std::string_view text;
    };
    struct members_run {
        std::size_t index = 0;
        std::vector<member> members;
        std::pair<int, int> at;  // where the first one's table stands, for the lines of messages
        std::vector<Definition> read;
        std::exception_ptr error;
    };

    // `more`: whether more members are to come, which a thread more then reads.
    void hand_out(bool more) {
        {
            std::lock_guard lock(m_);
            runs_.push_back(std::move(filling_));
        }
        ++runs_handed_out_;
        ready_.notify_one();
        filling_ = {};
        filling_.members.reserve(run);
        // One thread more for each run handed out while this one still passes over members,
        // while the budget has one; where the system refuses one, those that started read the
        // rest.
        if (more && !refused_ && budget_.take(1) == 1) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                budget_.give_back(1);
                refused_ = true;
            }
        }
    }

    void work() {
        for (;;) {
            members_run* r = nullptr;
            {
                std::unique_lock lock(m_);
                ready_.wait(lock, [&] { return abandoned_ || done_ || next_ < runs_.size(); });
                if (abandoned_ || next_ == runs_.size()) return;
                r = &runs_[next_++];
            }
            // Only the first error counts: a run after one that failed need not be read.
            if (r->index < first_failed_.load(std::memory_order_relaxed)) read_run(*r);
        }
    }

    void read_run(members_run& r) {
        try {
            json_text lines(whole_, r.members.front().text.data(), r.at);
            const Schema own(lines.file());
            simdjson::ondemand::parser parser;
            r.read.reserve(r.members.size());
            for (const auto& m : r.members) {
                simdjson::ondemand::document document;
                simdjson::ondemand::value table;
                auto error = parser.iterate(lines.part(m.text)).get(document);
                if (error == simdjson::SUCCESS) error = document.get_value().get(table);
                if (error == simdjson::MEMALLOC) throw std::bad_alloc();
                if (error != simdjson::SUCCESS) {
                    const auto [line, column] = lines.position(m.text.data());
                    throw input_error(at_line(lines.file(), line, column) + ": " +
                                      simdjson::error_message(error));
                }
                json_value value(table, lines);
                r.read.push_back((own.*read_)(m.key, value));
            }
        } catch (...) {
            r.error = std::current_exception();
            std::size_t first = first_failed_.load(std::memory_order_relaxed);
            while (r.index < first && !first_failed_.compare_exchange_weak(first, r.index)) {
            }
        }
    }

    // The runs' definitions moved to their places by name, on the threads there were.
    std::vector<Definition> in_place(std::size_t n, const std::vector<std::size_t>& place) {
        std::vector<Definition> out(n);
        const unsigned helpers = budget_.take(runs_.empty() ? 0 : runs_.size() - 1);
        const std::size_t threads = helpers + 1;
        auto move_runs = [&](std::size_t first) {
            for (std::size_t r = first; r < runs_.size(); r += threads) {
                for (std::size_t i = 0; i < runs_[r].read.size(); ++i) {
                    const std::size_t k = r * run + i;
                    out[place.empty() ? k : place[k]] = std::move(runs_[r].read[i]);
                }
                std::vector<Definition>().swap(runs_[r].read);
            }
        };
        run_each(threads, move_runs);
        budget_.give_back(helpers);
        return out;
    }

    json_text& whole_;
    const thread_budget& budget_;
    bool refused_ = false;  // the system would not start a thread
    reader read_;
    members_run filling_;
    std::deque<members_run> runs_;  // handed out; a run stays where it is as more are added
    std::size_t next_ = 0;          // the first run no thread has taken
    bool done_ = false;             // every run is handed out
    bool abandoned_ = false;
    std::mutex m_;
    std::condition_variable ready_;
    std::size_t runs_handed_out_ = 0;  // by this thread, the one that hands them out
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> first_failed_{none};  // the index of the first run that failed
};
#endif

network_spec read_toml(std::string_view text, const std::string& file) {
    check_nesting(text, file);
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        throw input_error(file + ":" + std::to_string(e.source().begin.line) + ":" +
                          std::to_string(e.source().begin.column) + ": " +
                          std::string(e.description()));
    }
    toml_value value(root, file);
    return schema<toml_value>(file).read(value);
}

#if KOV_HAVE_SIMDJSON
// `capacity`: how many bytes from text.data() may be read, at least the text and simdjson's
// padding for the text to be read in place; otherwise it is copied.
network_spec read_json(std::string_view text, std::size_t capacity, const std::string& file,
                       const thread_budget& threads) {
    simdjson::padded_string copy;
    simdjson::padded_string_view padded(text.data(), text.size(), capacity);
    if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
        copy = simdjson::padded_string(text);
        padded = copy;
    }
    simdjson::ondemand::parser parser;
    json_text lines(std::string_view(padded.data(), padded.size()), padded.capacity(), file);
    simdjson::ondemand::document document;
    simdjson::ondemand::value root;
    // The reader looks only into the values the schema expects, one level a step, and skips
    // nothing it has not refused: no depth of nesting reaches a recursion.
    auto error = parser.iterate(padded).get(document);
    if (error == simdjson::SUCCESS) error = document.get_value().get(root);
    if (error == simdjson::MEMALLOC) throw std::bad_alloc();
    if (error != simdjson::SUCCESS) {
        throw input_error(file + ": " + simdjson::error_message(error));
    }
    json_value value(root, lines);
    network_spec definition = schema<json_value>(file, threads).read(value);
    // The network's table is the whole text: anything after it is an error, not ignored.
    const char* after = nullptr;
    if (document.current_location().get(after) == simdjson::SUCCESS && after != nullptr &&
        after < padded.data() + padded.size()) {
        const auto [line, column] = lines.position(after);
        throw input_error(at_line(file, line, column) +
                          ": text after the network's table; a JSON network file is one table");
    }
    return definition;
}
#endif

}  // namespace

bool reads_json() {
    return KOV_HAVE_SIMDJSON != 0;
}

namespace {

// Bytes a text is read with past its end: simdjson reads that far ahead.
constexpr std::size_t read_ahead = 64;

network_spec parse_text(std::string_view text, std::size_t capacity, const std::string& file,
                        network_format format, const thread_budget& threads = thread_budget{}) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw input_error(file + ": holds a NUL byte at offset " + std::to_string(nul) +
                          "; a network file is text");
    }
    if (format == network_format::toml) return read_toml(text, file);
#if KOV_HAVE_SIMDJSON
    static_assert(read_ahead >= simdjson::SIMDJSON_PADDING);
    return read_json(text, capacity, file, threads);
#else
    (void)capacity;
    (void)threads;
    throw input_error(file +
                      ": a JSON network file, and this build of refhost reads TOML "
                      "network files only (it was built without simdjson)");
#endif
}

// The form by the file's extension; a text without a name (standard input) by its first
// character, since no TOML file begins with '{'.
network_format format_of(std::string_view text, const std::string& file) {
    if (std::filesystem::path(file).extension() == ".json") return network_format::json;
    if (file == "<stdin>") {
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos && text[first] == '{') return network_format::json;
    }
    return network_format::toml;
}

}  // namespace

network_spec parse_network(std::string_view text, const std::string& file, network_format format) {
    return parse_text(text, 0, file, format);
}

network_spec parse_network(std::string_view text, const std::string& file,
                           const thread_budget& threads) {
    return parse_text(text, 0, file, format_of(text, file), threads);
}

namespace {

std::string read_all(std::istream& in, std::uintmax_t size_hint) {
    std::string text;
    text.reserve(static_cast<std::size_t>(size_hint) + read_ahead);
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > max_network_file) break;
    }
    return text;
}

}  // namespace

network_spec read_network(const std::filesystem::path& file, const thread_budget& threads) {
    if (file == "-") {
        std::string text = read_all(std::cin, 0);
        if (std::cin.bad()) throw input_error("standard input: cannot be read");
        if (text.size() > max_network_file) {
            throw input_error("standard input: larger than " +
                              std::to_string(max_network_file >> 20) + " MiB");
        }
        return parse_text(text, text.capacity(), "<stdin>", format_of(text, "<stdin>"), threads);
    }
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status)) throw input_error(file.string() + ": no such file");
    if (std::filesystem::is_directory(status)) {
        throw input_error(file.string() + ": is a directory, not a network file");
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw input_error(file.string() + ": not a regular file");
    }
    const auto size = std::filesystem::file_size(file, ec);
    if (size > max_network_file) {
        throw input_error(file.string() + ": larger than " +
                          std::to_string(max_network_file >> 20) + " MiB");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw input_error(file.string() + ": cannot be read");
    const std::string text = read_all(in, ec ? 0 : size);
    if (in.bad()) throw input_error(file.string() + ": cannot be read");
    if (text.size() > max_network_file) {
        throw input_error(file.string() + ": larger than " +
                          std::to_string(max_network_file >> 20) + " MiB");
    }
    return parse_text(text, text.capacity(), file.string(), format_of(text, file.string()),
                      threads);
}

}  // namespace refhost
