// Reads a network file. Everything a user can get wrong is an input_error naming the file, the
// line and column, and the value at fault.
#include <toml++/toml.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "refhost/api/network.h"
#include "refhost/api/words.h"

namespace refhost {
namespace {

// Longest name, in bytes, accepted for a component, node or port, and the longest component type:
// 128 passes, 129 is refused.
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
        // A depth equal to max_nesting still passes. `line` is captured by reference, so the
        // message names the line the scan has reached.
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
            // A newline ends a statement only outside brackets. Within a list that runs over
            // several lines the state must survive, or its next item would be read as a key.
            if (open.empty()) {
                in_key = true;
                in_header = false;
                segments = 1;
            }
            continue;
        }
        // Stops just before the newline, so that the next turn of the loop still counts it and
        // ends the statement.
        if (c == '#') {
            while (i + 1 < n && text[i + 1] != '\n') ++i;
            continue;
        }
        // Quoted keys come through here as well as string values, so a dot inside quotes adds no
        // level: a."b.c" counts as two segments, not three.
        if (c == '"' || c == '\'') {
            const bool triple = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
            const std::size_t quote = triple ? 3 : 1;
            i += quote;
            while (i < n) {
                if (text[i] == '\n') ++line;
                // Only double-quoted strings have escapes. Without the skip, the quote in \" would
                // end the string early and the rest of it would be read as structure. In a
                // single-quoted string a backslash is an ordinary character.
                if (c == '"' && text[i] == '\\') {
                    i += 2;
                    continue;
                }
                if (text[i] == c &&
                    (!triple || (i + 2 < n && text[i + 1] == c && text[i + 2] == c)))
                    break;
                ++i;
            }
            // Moves from the first closing quote to the last one; the loop's own increment then
            // steps past it.
            i += quote - 1;
            continue;
        }
        // The level that keys are counted from: the innermost open bracket, or the current header
        // when none is open.
        const int here = open.empty() ? table : open.back().second;
        if (in_header) {
            if (c == '.') refuse(++segments);
            if (c == ']') {
                // Keys below the header start from its depth: [components.pump.ports] sets 3, so a
                // key a.b under it is refused if 3 + 2 exceeds max_nesting.
                table = segments;
                in_header = false;
                in_key = false;
                while (i + 1 < n && text[i + 1] == ']') ++i;
            }
        } else if (in_key) {
            // A [ where a key is expected opens a header; after an = it opens a list and is
            // handled further down. The second [ of an array of tables is swallowed, so [[a]]
            // counts one level, like [a].
            if (c == '[' && open.empty()) {
                in_header = true;
                segments = 1;
                while (i + 1 < n && text[i + 1] == '[') ++i;
            } else if (c == '.') {
                refuse(here + ++segments);
            } else if (c == '=') {
                // The value stands below every segment of its key. From here to the end of the
                // value dots are ignored, so the one in 1.5 adds nothing.
                value_depth = here + segments;
                in_key = false;
                segments = 1;
            } else if (c == '}' && !open.empty()) {
                // Reached when an inline table closes while a key is still expected, as in {}.
                // What follows belongs to the enclosing value until a comma or a newline.
                open.pop_back();
                in_key = false;
            }
        } else if (c == '{' || c == '[') {
            refuse(value_depth + 1);
            open.emplace_back(c, value_depth + 1);
            value_depth += 1;
            // An inline table starts with a key, a list with a value.
            in_key = c == '{';
        } else if ((c == '}' || c == ']') && !open.empty()) {
            open.pop_back();
            // Back to the level of the enclosing bracket, so that siblings do not add up: in [[1],
            // [2]] both inner lists stand at the same depth.
            value_depth = open.empty() ? table : open.back().second;
        } else if (c == ',' && !open.empty()) {
            // The next item starts afresh from the bracket's own level, dropping what the previous
            // item's key added. In an inline table a key comes next, in a list another value.
            value_depth = open.back().second;
            in_key = open.back().first == '{';
        }
    }
}

// Turns the parsed tree into a network_spec. read goes through the sections and hands each
// component and the sweep to its own method; those rest on table, number and string, which check a
// node's type before using it. The first fault throws through fail, so a caller never gets a
// half-filled spec.
class reader {
  public:
    explicit reader(std::string file) : file_(std::move(file)) {}

    // Never returns, and callers rely on it: they use a pointer or a converted value right after
    // the check, with no else branch.
    [[noreturn]] void fail(const toml::node* at, const std::string& why) const {
        std::string where = file_;
        // With no node, or a node without a source position, the message carries the file name
        // alone.
        if (at != nullptr && at->source().begin) {
            where += ":" + std::to_string(at->source().begin.line) + ":" +
                     std::to_string(at->source().begin.column);
        }
        throw input_error(where + ": " + why);
    }

    int line(const toml::node& n) const { return static_cast<int>(n.source().begin.line); }

    // The reference points into the tree that read holds in `root`, so it must not outlive that
    // call.
    const toml::table& table(const toml::node& n, const std::string& what) const {
        if (!n.is_table()) fail(&n, what + " must be a table");
        return *n.as_table();
    }

    double number(const toml::node& n, const std::string& what) const {
        double v = 0.0;
        // Integers are accepted wherever a number is expected, so 5 and 5.0 mean the same. Beyond
        // 2^53 the conversion to double may round.
        if (n.is_integer()) {
            v = static_cast<double>(n.as_integer()->get());
        } else if (n.is_floating_point()) {
            v = n.as_floating_point()->get();
        } else {
            fail(&n, what + " must be a number");
        }
        // TOML has literals for inf and nan, so a well-formed file can hold them. Refusing them
        // here lets callers do range checks without thinking of NaN.
        if (!std::isfinite(v))
            fail(&n, what + " is " + std::to_string(v) + ", not a finite number");
        return v;
    }

    std::string string(const toml::node& n, const std::string& what) const {
        if (!n.is_string()) fail(&n, what + " must be a string");
        return n.as_string()->get();
    }

    // Names become parts of variable names ("<component>.Gm"), so they are kept plain.
    std::string name(const toml::node& at, std::string_view key, const std::string& what) const {
        if (key.empty()) fail(&at, what + " has an empty name");
        if (key.size() > max_name) {
            fail(&at, what + " name is longer than " + std::to_string(max_name) + " characters");
        }
        // The unsigned type matters: std::isalnum is undefined for negative values, which the
        // bytes of a UTF-8 letter would be where char is signed.
        for (unsigned char c : key) {
            if (!(std::isalnum(c) || c == '_' || c == '-')) {
                fail(&at, what + " \"" + printable(key) +
                              "\": a name holds only letters, digits, '_' and '-'");
            }
        }
        return std::string(key);
    }

    void only_keys(const toml::table& t, const std::vector<std::string>& allowed,
                   const std::string& what) const {
        // The table iterates in key order, so with several unknown keys the one reported is the
        // first by name, not the first in the file. The position given is that of the key's value.
        for (const auto& [k, v] : t) {
            if (std::find(allowed.begin(), allowed.end(), k.str()) == allowed.end()) {
                const std::string close = did_you_mean(k.str(), allowed);
                fail(&v, what + ": unknown key \"" + printable(k.str()) + "\"" +
                             (close.empty() ? " (expected " + listing(allowed) + ")" : close));
            }
        }
    }

    // A table of numbers by name; `lines` gets each entry's line under "<section>.<name>".
    std::map<std::string, double> numbers(const toml::node& n, const std::string& what,
                                          const std::string& section,
                                          std::map<std::string, int>& lines) const {
        std::map<std::string, double> out;
        // Keys are taken as they stand, without the check in name, hence printable in the message.
        // An entry Cp in section "parameters" has its line stored under "parameters.Cp".
        for (const auto& [k, v] : table(n, what)) {
            out[std::string(k.str())] = number(v, what + " \"" + printable(k.str()) + "\"");
            lines[section + "." + std::string(k.str())] = line(v);
        }
        return out;
    }

    component_spec component(std::string_view key, const toml::node& n) const {
        component_spec c;
        // The name is checked before it goes into `what`, so the messages below can quote it
        // without printable.
        c.name = name(n, key, "component");
        c.line = line(n);
        const std::string what = "component " + c.name;
        const auto& t = table(n, what);
        only_keys(t, {"type", "ports", "parameters", "fixed", "links", "start"}, what);
        const toml::node* type = t.get("type");
        if (type == nullptr) fail(&n, what + " has no type");
        c.type = string(*type, what + " type");
        c.lines["type"] = line(*type);
        // The type names a plug-in file in the plug-in folder and nothing else: no path, no
        // "..", nothing a file could use to load a library from elsewhere.
        if (!is_plain_type(c.type) || c.type.size() > max_name) {
            fail(type, what + ": type \"" + printable(c.type) +
                           "\" is not a component type name (letters, digits and '_' only)");
        }
        // Which ports a type has is what its plug-in registers, so it is checked when the
        // network is built; here a port is a plain name bound to a plain node name.
        if (const toml::node* p = t.get("ports")) {
            for (const auto& [port, node] : table(*p, what + " ports")) {
                const std::string letter = name(node, port.str(), what + " port");
                const std::string target = string(node, what + " port " + letter);
                // The value is held to the same rule as a key, since it names a node. With ports =
                // {a = "n1"}, ports["a"] becomes "n1" and the line goes under "ports.a". Whether
                // n1 is listed under [nodes] is not looked at here.
                c.ports[letter] = name(node, target, what + " port " + letter + " node");
                c.lines["ports." + letter] = line(node);
            }
        }
        if (const toml::node* p = t.get("parameters"))
            c.parameters = numbers(*p, what + " parameter", "parameters", c.lines);
        if (const toml::node* p = t.get("fixed"))
            c.fixed = numbers(*p, what + " fixed value", "fixed", c.lines);
        if (const toml::node* p = t.get("start"))
            c.start = numbers(*p, what + " start value", "start", c.lines);
        if (const toml::node* p = t.get("links")) {
            for (const auto& [k, v] : table(*p, what + " links")) {
                const std::string var(k.str());
                c.links[var] = string(v, what + " link \"" + printable(var) + "\"");
                c.lines["links." + var] = line(v);
                // Works only because "fixed" was read above; with the links read first, the clash
                // would go unnoticed.
                if (c.fixed.count(var)) {
                    fail(&v, what + ": \"" + printable(var) + "\" is both fixed and linked");
                }
            }
        }
        return c;
    }

    // n points from `from` to `to`, both included.
    static std::vector<double> evenly(double from, double to, std::size_t n) {
        std::vector<double> out;
        for (std::size_t k = 0; k < n; ++k) {
            // A single point is `from`; the formula would divide 0 by 0. From 0 to 10 with 5
            // points gives 0, 2.5, 5, 7.5, 10. When to - from overflows, the results are not
            // finite, so both callers check them.
            out.push_back(n == 1 ? from
                                 : from + (to - from) * static_cast<double>(k) /
                                              static_cast<double>(n - 1));
        }
        return out;
    }

    std::vector<double> sweep_times(const toml::node& time) const {
        std::vector<double> times;
        if (const auto* list = time.as_array()) {
            for (const auto& v : *list) times.push_back(number(v, "sweep time"));
        } else if (time.is_table()) {
            const auto& r = *time.as_table();
            only_keys(r, {"from", "to", "points"}, "sweep time");
            if (!r.get("from") || !r.get("to") || !r.get("points")) {
                fail(&time, "sweep time needs from, to and points");
            }
            const double from = number(*r.get("from"), "sweep time from");
            const double to = number(*r.get("to"), "sweep time to");
            const double points = number(*r.get("points"), "sweep time points");
            // Tested while still a double, so the cast below is always in range. 5.0 is accepted,
            // 2.5 is not.
            if (points < 1 || points > 1e7 || points != std::floor(points)) {
                fail(r.get("points"), "sweep time points must be a whole number from 1 to 10^7");
            }
            times = evenly(from, to, static_cast<std::size_t>(points));
        } else {
            fail(&time, "sweep time must be a list of times or {from, to, points}");
        }
        // Only an empty list gets here without times, since the table form has at least one point.
        if (times.empty()) fail(&time, "sweep has no time points");
        for (std::size_t k = 0; k < times.size(); ++k) {
            // Listed times were already checked by number, so this catches evenly overflowing, as
            // from -1e308 to 1e308.
            if (!std::isfinite(times[k])) {
                fail(&time, "sweep time point " + std::to_string(k + 1) +
                                " is not a finite number (the range is too wide for doubles)");
            }
            // Equal times are refused too: from 5 to 5 with 3 points fails at point 2. Messages
            // count points from 1.
            if (k > 0 && !(times[k] > times[k - 1])) {
                fail(&time, "sweep times must increase: point " + std::to_string(k + 1) + " (" +
                                std::to_string(times[k]) + ") does not come after point " +
                                std::to_string(k) + " (" + std::to_string(times[k - 1]) + ")");
            }
        }
        return times;
    }

    sweep_spec sweep(const toml::node& n) const {
        sweep_spec s;
        s.line = line(n);
        const auto& t = table(n, "sweep");
        only_keys(t, {"time", "start", "ramp", "values"}, "sweep");
        if (const toml::node* start = t.get("start")) {
            const std::string from = string(*start, "sweep start");
            if (from == "previous") {
                s.start = sweep_start::previous;
            } else if (from != "file") {
                // "file" needs no assignment, as it leaves `start` at its default; any other word
                // ends here.
                fail(start, "sweep start is \"" + printable(from) +
                                "\": \"file\" (each point from the file's start values) or "
                                "\"previous\" (each from the point before it)");
            }
        }
        const toml::node* time = t.get("time");
        if (time == nullptr)
            fail(&n, "sweep has no time points (time = [...] or {from, to, points})");
        // Must come before ramp and values, which are both measured against the number of times.
        s.times = sweep_times(*time);
        if (const toml::node* ramp = t.get("ramp")) {
            for (const auto& [k, v] : table(*ramp, "sweep ramp")) {
                const std::string var(k.str());
                const std::string what = "sweep ramp of " + printable(var);
                const auto& r = table(v, what);
                only_keys(r, {"from", "to"}, what);
                if (!r.get("from") || !r.get("to")) fail(&v, what + " needs from and to");
                const double from = number(*r.get("from"), "sweep ramp from");
                const double to = number(*r.get("to"), "sweep ramp to");
                // The ramp is even over the points, not over time: from 10 to 20 at times 0, 1 and
                // 10 gives 10, 15, 20. Unlike the times, it may fall or stay level.
                auto& values = s.values[var] = evenly(from, to, s.times.size());
                s.lines[var] = line(v);
                for (double x : values) {
                    if (!std::isfinite(x)) fail(&v, what + ": the range is too wide for doubles");
                }
            }
        }
        if (const toml::node* values = t.get("values")) {
            for (const auto& [k, v] : table(*values, "sweep values")) {
                const std::string var(k.str());
                const std::string what = "sweep values of " + printable(var);
                const auto* list = v.as_array();
                if (list == nullptr) fail(&v, what + " must be a list");
                // Values pair with times by position, so the two lists must be equally long.
                if (list->size() != s.times.size()) {
                    fail(&v, what + " has " + count(list->size(), "value") + " for " +
                                 count(s.times.size(), "time point"));
                }
                // A name already present came from the ramp table, as TOML forbids repeating a key
                // within one table. The test must precede the next line, where operator[] creates
                // the entry.
                if (s.values.count(var)) fail(&v, printable(var) + " is swept twice");
                auto& out = s.values[var];
                s.lines[var] = line(v);
                for (const auto& x : *list)
                    out.push_back(number(x, "sweep value of " + printable(var)));
            }
        }
        return s;
    }

    network_spec read(std::string_view text) const {
        if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
            throw input_error(file_ + ": holds a NUL byte at offset " + std::to_string(nul) +
                              "; a network file is text");
        }
        // Runs before the parser, so text nested too deep never reaches it.
        check_nesting(text, file_);
        // Owns every node used below; the references and pointers taken from it are good until
        // read returns.
        toml::table root;
        try {
            root = toml::parse(text, file_);
        } catch (const toml::parse_error& e) {
            // Rethrown as input_error, so that syntax errors and faults of content reach the
            // caller as one type.
            throw input_error(file_ + ":" + std::to_string(e.source().begin.line) + ":" +
                              std::to_string(e.source().begin.column) + ": " +
                              std::string(e.description()));
        }
        network_spec definition;
        definition.file = file_;
        only_keys(root, {"solver", "nodes", "components", "sweep"}, "network file");
        // The section and each of its keys are optional; what is absent keeps the default of
        // network_spec.
        if (const toml::node* s = root.get("solver")) {
            const auto& t = table(*s, "solver");
            only_keys(t, {"tolerance", "max_iterations"}, "solver");
            if (const toml::node* v = t.get("tolerance")) {
                definition.solver.tolerance = number(*v, "solver tolerance");
                if (!(definition.solver.tolerance > 0)) {
                    fail(v, "solver tolerance must be a positive number");
                }
            }
            if (const toml::node* v = t.get("max_iterations")) {
                const double n = number(*v, "solver max_iterations");
                // The upper bound also keeps the cast to int in range.
                if (n < 1 || n > 1e6 || n != std::floor(n)) {
                    fail(v, "solver max_iterations must be a whole number from 1 to 10^6");
                }
                definition.solver.max_iterations = static_cast<int>(n);
            }
        }
        if (const toml::node* nodes = root.get("nodes")) {
            for (const auto& [k, v] : table(*nodes, "nodes")) {
                node_spec node;
                node.name = name(v, k.str(), "node");
                node.line = line(v);
                const auto& t = table(v, "node " + node.name);
                only_keys(t, {"start", "fixed"}, "node " + node.name);
                if (const toml::node* x = t.get("start")) node.start = number(*x, "node start");
                if (const toml::node* x = t.get("fixed")) node.fixed = number(*x, "node fixed");
                definition.nodes.push_back(node);
            }
        }
        const toml::node* components = root.get("components");
        // There is no node to point at, so the message has no line. An empty [components] table
        // passes here and is refused after the loop.
        if (components == nullptr) throw input_error(file_ + ": the network has no [components]");
        // Components, like the nodes above, are stored in order of their names, not in the order
        // of the file.
        for (const auto& [k, v] : table(*components, "components")) {
            definition.components.push_back(component(k.str(), v));
        }
        if (definition.components.empty())
            throw input_error(file_ + ": the network has no components");
        if (const toml::node* s = root.get("sweep")) definition.sweep = sweep(*s);
        return definition;
    }

  private:
    // Used as a label in messages and copied into the result; the reader never opens it.
    std::string file_;
};

}  // namespace

// Does no file access: `file` only says what to call the text in messages, such as "<stdin>".
network_spec parse_network(std::string_view text, const std::string& file) {
    return reader(file).read(text);
}

network_spec read_network(const std::filesystem::path& file) {
    if (file == "-") {
        std::ostringstream text;
        text << std::cin.rdbuf();
        if (std::cin.bad()) throw input_error("standard input: cannot be read");
        // The size of standard input is known only once it has been read, so the limit is applied
        // afterwards. Input of exactly the limit passes, and the shift by 20 turns bytes into MiB.
        if (text.str().size() > max_network_file) {
            throw input_error("standard input: larger than " +
                              std::to_string(max_network_file >> 20) + " MiB");
        }
        return parse_network(text.str(), "<stdin>");
    }
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file is accepted.
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status)) throw input_error(file.string() + ": no such file");
    if (std::filesystem::is_directory(status)) {
        throw input_error(file.string() + ": is a directory, not a network file");
    }
    // Keeps out pipes and devices, which have no fixed size to compare and could block when read.
    if (!std::filesystem::is_regular_file(status)) {
        throw input_error(file.string() + ": not a regular file");
    }
    // Compared before opening, so that an oversized file is not read into memory.
    if (std::filesystem::file_size(file, ec) > max_network_file) {
        throw input_error(file.string() + ": larger than " +
                          std::to_string(max_network_file >> 20) + " MiB");
    }
    // Binary mode keeps the bytes as they are, so the offset reported for a NUL byte matches the
    // file on Windows too.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw input_error(file.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return parse_network(text.str(), file.string());
}

}  // namespace refhost
