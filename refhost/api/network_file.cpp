// Reads a network file. Everything a user can get wrong is an input_error naming the file, the
// line and column, and the value at fault.
#include <toml++/toml.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "refhost/api/network.h"

namespace refhost {
namespace {

constexpr std::size_t max_name = 128;
const std::set<std::string> ports = {"A", "B", "C", "D", "H", "M"};

class reader {
  public:
    explicit reader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const toml::node* at, const std::string& why) const {
        std::string where = file_;
        if (at != nullptr && at->source().begin) {
            where += ":" + std::to_string(at->source().begin.line) + ":" +
                     std::to_string(at->source().begin.column);
        }
        throw input_error(where + ": " + why);
    }

    int line(const toml::node& n) const { return static_cast<int>(n.source().begin.line); }

    const toml::table& table(const toml::node& n, const std::string& what) const {
        if (!n.is_table()) fail(&n, what + " must be a table");
        return *n.as_table();
    }

    double number(const toml::node& n, const std::string& what) const {
        double v = 0.0;
        if (n.is_integer()) {
            v = static_cast<double>(n.as_integer()->get());
        } else if (n.is_floating_point()) {
            v = n.as_floating_point()->get();
        } else {
            fail(&n, what + " must be a number");
        }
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
        for (unsigned char c : key) {
            if (!(std::isalnum(c) || c == '_' || c == '-')) {
                fail(&at, what + " \"" + printable(key) +
                              "\": a name holds only letters, digits, '_' and '-'");
            }
        }
        return std::string(key);
    }

    static std::string printable(std::string_view s) {
        std::string out;
        for (unsigned char c : s.substr(0, 64)) {
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
        }
        return s.size() > 64 ? out + "..." : out;
    }

    void only_keys(const toml::table& t, const std::set<std::string>& allowed,
                   const std::string& what) const {
        for (const auto& [k, v] : t) {
            if (!allowed.count(std::string(k.str()))) {
                std::string list;
                for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
                fail(&v,
                     what + ": unknown key \"" + printable(k.str()) + "\" (expected " + list + ")");
            }
        }
    }

    std::map<std::string, double> numbers(const toml::node& n, const std::string& what) const {
        std::map<std::string, double> out;
        for (const auto& [k, v] : table(n, what)) {
            out[std::string(k.str())] = number(v, what + " \"" + printable(k.str()) + "\"");
        }
        return out;
    }

    component_spec component(std::string_view key, const toml::node& n) const {
        component_spec c;
        c.name = name(n, key, "component");
        c.line = line(n);
        const std::string what = "component " + c.name;
        const auto& t = table(n, what);
        only_keys(t, {"type", "ports", "parameters", "fixed", "links", "start"}, what);
        const toml::node* type = t.get("type");
        if (type == nullptr) fail(&n, what + " has no type");
        c.type = string(*type, what + " type");
        // The type names a plug-in file in the plug-in folder and nothing else: no path, no
        // "..", nothing a file could use to load a library from elsewhere.
        if (c.type.empty() || c.type.size() > max_name ||
            c.type.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789_") != std::string::npos) {
            fail(type, what + ": type \"" + printable(c.type) +
                           "\" is not a component type name (letters, digits and '_' only)");
        }
        if (const toml::node* p = t.get("ports")) {
            for (const auto& [port, node] : table(*p, what + " ports")) {
                const std::string letter(port.str());
                if (!ports.count(letter)) {
                    fail(&node, what + ": unknown port \"" + printable(letter) +
                                    "\" (ports are A, B, C, D, H and M)");
                }
                const std::string target = string(node, what + " port " + letter);
                c.ports[letter] = name(node, target, what + " port " + letter + " node");
            }
        }
        if (const toml::node* p = t.get("parameters"))
            c.parameters = numbers(*p, what + " parameter");
        if (const toml::node* p = t.get("fixed")) c.fixed = numbers(*p, what + " fixed value");
        if (const toml::node* p = t.get("start")) c.start = numbers(*p, what + " start value");
        if (const toml::node* p = t.get("links")) {
            for (const auto& [k, v] : table(*p, what + " links")) {
                c.links[std::string(k.str())] =
                    string(v, what + " link \"" + printable(k.str()) + "\"");
            }
        }
        for (const auto& [k, v] : c.links) {
            if (c.fixed.count(k)) {
                fail(t.get("links"), what + ": \"" + k + "\" is both fixed and linked");
            }
        }
        return c;
    }

    sweep_spec sweep(const toml::node& n) const {
        sweep_spec s;
        const auto& t = table(n, "sweep");
        only_keys(t, {"time", "ramp", "values"}, "sweep");
        const toml::node* time = t.get("time");
        if (time == nullptr)
            fail(&n, "sweep has no time points (time = [...] or {from, to, points})");
        if (const auto* list = time->as_array()) {
            for (const auto& v : *list) s.times.push_back(number(v, "sweep time"));
        } else if (time->is_table()) {
            const auto& r = *time->as_table();
            only_keys(r, {"from", "to", "points"}, "sweep time");
            if (!r.get("from") || !r.get("to") || !r.get("points")) {
                fail(time, "sweep time needs from, to and points");
            }
            const double from = number(*r.get("from"), "sweep time from");
            const double to = number(*r.get("to"), "sweep time to");
            const double points = number(*r.get("points"), "sweep time points");
            if (points < 1 || points > 1e7 || points != std::floor(points)) {
                fail(r.get("points"), "sweep time points must be a whole number from 1 to 10^7");
            }
            const auto n_points = static_cast<std::size_t>(points);
            for (std::size_t k = 0; k < n_points; ++k) {
                s.times.push_back(n_points == 1 ? from
                                                : from + (to - from) * static_cast<double>(k) /
                                                             static_cast<double>(n_points - 1));
            }
        } else {
            fail(time, "sweep time must be a list of times or {from, to, points}");
        }
        if (s.times.empty()) fail(time, "sweep has no time points");
        if (const toml::node* ramp = t.get("ramp")) {
            for (const auto& [k, v] : table(*ramp, "sweep ramp")) {
                const std::string var(k.str());
                const auto& r = table(v, "sweep ramp of " + var);
                only_keys(r, {"from", "to"}, "sweep ramp of " + var);
                if (!r.get("from") || !r.get("to"))
                    fail(&v, "sweep ramp of " + var + " needs from and to");
                const double from = number(*r.get("from"), "sweep ramp from");
                const double to = number(*r.get("to"), "sweep ramp to");
                auto& values = s.values[var];
                for (std::size_t i = 0; i < s.times.size(); ++i) {
                    values.push_back(s.times.size() == 1
                                         ? from
                                         : from + (to - from) * static_cast<double>(i) /
                                                      static_cast<double>(s.times.size() - 1));
                }
            }
        }
        if (const toml::node* values = t.get("values")) {
            for (const auto& [k, v] : table(*values, "sweep values")) {
                const std::string var(k.str());
                const auto* list = v.as_array();
                if (list == nullptr) fail(&v, "sweep values of " + var + " must be a list");
                if (list->size() != s.times.size()) {
                    fail(&v, "sweep values of " + var + " has " + std::to_string(list->size()) +
                                 " values for " + std::to_string(s.times.size()) + " time points");
                }
                if (s.values.count(var)) fail(&v, var + " is swept twice");
                auto& out = s.values[var];
                for (const auto& x : *list) out.push_back(number(x, "sweep value of " + var));
            }
        }
        return s;
    }

    network_spec read(std::string_view text) const {
        if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
            throw input_error(file_ + ": holds a NUL byte at offset " + std::to_string(nul) +
                              "; a network file is text");
        }
        toml::table root;
        try {
            root = toml::parse(text, file_);
        } catch (const toml::parse_error& e) {
            throw input_error(file_ + ":" + std::to_string(e.source().begin.line) + ":" +
                              std::to_string(e.source().begin.column) + ": " +
                              std::string(e.description()));
        }
        network_spec definition;
        definition.file = file_;
        only_keys(root, {"solver", "nodes", "components", "sweep"}, "network file");
        if (const toml::node* s = root.get("solver")) {
            const auto& t = table(*s, "solver");
            only_keys(t, {"tolerance", "max_iterations"}, "solver");
            if (const toml::node* v = t.get("tolerance")) {
                definition.solver.tolerance = number(*v, "solver tolerance");
                if (definition.solver.tolerance <= 0) fail(v, "solver tolerance must be positive");
            }
            if (const toml::node* v = t.get("max_iterations")) {
                const double n = number(*v, "solver max_iterations");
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
        if (components == nullptr) throw input_error(file_ + ": the network has no [components]");
        for (const auto& [k, v] : table(*components, "components")) {
            definition.components.push_back(component(k.str(), v));
        }
        if (definition.components.empty())
            throw input_error(file_ + ": the network has no components");
        if (const toml::node* s = root.get("sweep")) definition.sweep = sweep(*s);
        return definition;
    }

  private:
    std::string file_;
};

}  // namespace

network_spec parse_network(std::string_view text, const std::string& file) {
    return reader(file).read(text);
}

network_spec read_network(const std::filesystem::path& file) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status)) throw input_error(file.string() + ": no such file");
    if (std::filesystem::is_directory(status)) {
        throw input_error(file.string() + ": is a directory, not a network file");
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw input_error(file.string() + ": not a regular file");
    }
    if (std::filesystem::file_size(file, ec) > max_network_file) {
        throw input_error(file.string() + ": larger than " +
                          std::to_string(max_network_file >> 20) + " MiB");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw input_error(file.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return parse_network(text.str(), file.string());
}

}  // namespace refhost
