#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include "refhost/api/describe.h"
#include "refhost/tool/commands.h"

namespace refhost::tool {
namespace {

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string slot_name(const slot_use& s) {
    if (s.param) return "param slot " + std::to_string(s.slot);
    return "slot " + std::to_string(s.slot);
}

// Where each function serves, so that a shared one can be shown as shared.
std::map<int, std::vector<std::string>> uses(const component_description& d) {
    std::map<int, std::vector<std::string>> at;
    for (std::size_t e = 0; e < d.equations.size(); ++e) {
        for (const auto& s : d.equations[e].slots) {
            at[s.function].push_back("equation " + std::to_string(e + 1) + " " + slot_name(s));
        }
    }
    return at;
}

template <class T, class F>
std::string list(const std::vector<T>& items, F&& show, const char* sep = ", ") {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) s += sep;
        s += show(items[i]);
    }
    return s;
}

void print_text(const component_description& d, const std::string& path) {
    const auto at = uses(d);
    std::cout << d.name << " (" << path << ")\n  inputs:\n";
    for (std::size_t i = 0; i < d.inputs.size(); ++i) {
        std::cout << "    " << i << "  " << d.inputs[i] << "\n";
    }
    for (std::size_t e = 0; e < d.equations.size(); ++e) {
        const auto& eq = d.equations[e];
        std::cout << "  equation " << e + 1 << ": " << (eq.linear ? "linear" : "nonlinear") << "\n";
        for (const auto& s : eq.slots) {
            std::cout << "    " << slot_name(s) << ": function #" << s.function;
            if (at.at(s.function).size() > 1) {
                std::cout << " (shared: " << list(at.at(s.function), [](auto& u) { return u; })
                          << ")";
            }
            std::cout << "\n";
        }
        if (!eq.linear) {
            std::cout << "    pattern: [" << list(eq.pattern, [&](std::int32_t p) {
                return std::to_string(p) + " " +
                       (p >= 0 && static_cast<std::size_t>(p) < d.inputs.size() ? d.inputs[p]
                                                                                : "?");
            }) << "]\n";
        } else {
            std::cout << "    coefficients: [" << list(eq.row, number) << "]\n";
        }
    }
    std::cout << "  parameters: "
              << (d.params.empty() ? std::string("none")
                                   : list(d.params, [](auto& n) { return "\"" + n + "\""; }))
              << "\n";
}

void print_json(const component_description& d, const std::string& path, std::ostream& out) {
    out << "{\"name\":" << json_string(d.name) << ",\"path\":" << json_string(path)
        << ",\"inputs\":[" << list(d.inputs, json_string, ",") << "],\"equations\":[";
    for (std::size_t e = 0; e < d.equations.size(); ++e) {
        const auto& eq = d.equations[e];
        out << (e ? "," : "") << "{\"kind\":\"" << (eq.linear ? "linear" : "nonlinear")
            << "\",\"slots\":["
            << list(
                   eq.slots,
                   [](const slot_use& s) {
                       return "{\"param\":" + std::string(s.param ? "true" : "false") +
                              ",\"slot\":" + std::to_string(s.slot) +
                              ",\"function\":" + std::to_string(s.function) + "}";
                   },
                   ",")
            << "]";
        if (eq.linear) {
            out << ",\"coefficients\":[" << list(eq.row, number, ",") << "]";
        } else {
            out << ",\"pattern\":["
                << list(
                       eq.pattern, [](std::int32_t p) { return std::to_string(p); }, ",")
                << "]";
        }
        out << "}";
    }
    out << "],\"parameters\":[" << list(d.params, json_string, ",") << "]}";
}

}  // namespace

int inspect(const inspect_options& options) {
    int status = 0;
    std::ostringstream json;
    json << "[";
    bool first = true;
    for (const auto& path : options.plugins) {
        try {
            const auto d = describe(plugin::load(path));
            if (options.json) {
                json << (first ? "" : ",");
                print_json(d, path, json);
                first = false;
            } else {
                print_text(d, path);
            }
        } catch (const load_error& e) {
            std::cerr << "refhost: " << e.what() << "\n";
            status = 2;
        }
    }
    if (options.json) std::cout << json.str() << "]\n";
    return status;
}

}  // namespace refhost::tool
