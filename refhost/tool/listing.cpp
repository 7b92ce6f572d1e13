// refhost inspect: what each plug-in registers, as text or JSON.
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include "refhost/api/describe.h"
#include "refhost/tool/commands.h"
#include "refhost/tool/text.h"

namespace refhost::tool {
namespace {

// Seventeen significant digits are enough for a double to read back as the same value, at the
// price of longer text: 0.1 prints as 0.10000000000000001. The longest result, a sign, 17 digits,
// a point and a three-digit exponent, takes 24 characters, so the buffer holds it with its end.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Parameter slots and the others are numbered apart, so the prefix is what tells slot 0 from param
// slot 0.
std::string slot_name(const slot_use& s) {
    if (s.param) return "param slot " + std::to_string(s.slot);
    return "slot " + std::to_string(s.slot);
}

// Where each function serves, so that a shared one can be shown as shared.
std::map<int, std::vector<std::string>> uses(const component_description& d) {
    std::map<int, std::vector<std::string>> at;
    for (std::size_t e = 0; e < d.equations.size(); ++e) {
        for (const auto& s : d.equations[e].slots) {
            // Equations count from 1 here and in print_text, so that the two agree; slots keep the
            // number they are registered under.
            at[s.function].push_back("equation " + std::to_string(e + 1) + " " + slot_name(s));
        }
    }
    return at;
}

// Inputs are listed with their index from 0, the number a nonlinear equation's pattern refers to.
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
            // The list names this slot too, so one entry means the function serves nowhere else;
            // two slots of the same equation count as sharing. The lookup cannot fail, since the
            // map was built from these same slots.
            if (at.at(s.function).size() > 1) {
                std::cout << " (shared: " << join(at.at(s.function), [](auto& u) { return u; })
                          << ")";
            }
            std::cout << "\n";
        }
        if (!eq.linear) {
            std::cout << "    pattern: [" << join(eq.pattern, [&](std::int32_t p) {
                // An index outside the inputs is still printed, with ? for its name: 5 among three
                // inputs gives "5 ?". The sign is tested before the cast, which would turn a
                // negative index into a huge one.
                return std::to_string(p) + " " +
                       (p >= 0 && static_cast<std::size_t>(p) < d.inputs.size() ? d.inputs[p]
                                                                                : "?");
            }) << "]\n";
        } else {
            std::cout << "    coefficients: [" << join(eq.row, number) << "]\n";
        }
    }
    std::cout << "  parameters: "
              << (d.params.empty() ? std::string("none")
                                   : join(d.params, [](auto& n) { return "\"" + n + "\""; }))
              << "\n";
}

// Writes one object without a line end, for the caller to set in an array. Sharing is not spelled
// out as in the text: slots with the same function number share it.
void print_json(const component_description& d, const std::string& path, std::ostream& out) {
    out << "{\"name\":" << json_string(d.name) << ",\"path\":" << json_string(path)
        << ",\"inputs\":[" << join(d.inputs, json_string, ",") << "],\"equations\":[";
    for (std::size_t e = 0; e < d.equations.size(); ++e) {
        const auto& eq = d.equations[e];
        out << (e ? "," : "") << "{\"kind\":\"" << (eq.linear ? "linear" : "nonlinear")
            << "\",\"slots\":["
            << join(
                   eq.slots,
                   [](const slot_use& s) {
                       return "{\"param\":" + std::string(s.param ? "true" : "false") +
                              ",\"slot\":" + std::to_string(s.slot) +
                              ",\"function\":" + std::to_string(s.function) + "}";
                   },
                   ",")
            << "]";
        // The key depends on the kind: a linear equation has coefficients, a nonlinear one a
        // pattern, never both.
        if (eq.linear) {
            out << ",\"coefficients\":[" << join(eq.row, number, ",") << "]";
        } else {
            out << ",\"pattern\":["
                << join(
                       eq.pattern, [](std::int32_t p) { return std::to_string(p); }, ",")
                << "]";
        }
        out << "}";
    }
    out << "],\"parameters\":[" << join(d.params, json_string, ",") << "]}";
}

}  // namespace

// A plug-in that cannot be loaded is reported and the rest are still shown, but the status stays 2
// whatever follows.
int inspect(const inspect_options& options) {
    int status = 0;
    std::ostringstream json;
    json << "[";
    bool first = true;
    for (const auto& path : options.plugins) {
        try {
            // Loaded and described before anything is written for it, so a load_error leaves
            // neither a stray comma nor half an object in the array.
            const auto d = describe(plugin::load(path));
            if (options.json) {
                json << (first ? "" : ",");
                print_json(d, path, json);
                // Cleared only once an object is in: if the first plug-in fails to load, the
                // second still gets no comma before it.
                first = false;
            } else {
                print_text(d, path);
            }
        } catch (const load_error& e) {
            std::cerr << "refhost: " << e.what() << "\n";
            status = 2;
        }
    }
    // The array goes out whole at the end, and is [] where no plug-in loaded.
    if (options.json) std::cout << json.str() << "]\n";
    return status;
}

}  // namespace refhost::tool
