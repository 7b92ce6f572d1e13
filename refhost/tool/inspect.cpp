// refhost inspect: what each plug-in registers, as text or JSON.
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "refhost/host/describe.h"
#include "refhost/tool/commands.h"
#include "refhost/tool/text.h"

namespace refhost::tool {
namespace {

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The prefix keeps param slot 0 and slot 0 apart where both appear in one list.
std::string slot_name(const slot_use& s) {
    if (s.param) return "param slot " + std::to_string(s.slot);
    return "slot " + std::to_string(s.slot);
}

// Where each function serves, so that a shared one can be shown as shared.
std::map<int, std::vector<std::string>> uses(const component_description& d) {
    std::map<int, std::vector<std::string>> at;
    for (std::size_t e = 0; e < d.equations.size(); ++e) {
        for (const auto& s : d.equations[e].slots) {
            // One entry per slot, not per equation: a function used twice in one equation gets two
            // entries and so counts as shared. Equations count from 1 here to match the headings
            // print_text writes.
            at[s.function].push_back("equation " + std::to_string(e + 1) + " " + slot_name(s));
        }
    }
    return at;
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
            // at() finds every key, because uses() walked these same slots of the same
            // description. The list includes the slot being printed, so a size of 1 means the
            // function serves nowhere else.
            if (at.at(s.function).size() > 1) {
                std::cout << " (shared: " << join(at.at(s.function), [](auto& u) { return u; })
                          << ")";
            }
            std::cout << "\n";
        }
        if (!eq.linear) {
            // Each entry is an index into the inputs, printed with the input's name. One outside
            // the range is shown rather than looked up: with three inputs, 3 prints as "3 ?".
            std::cout << "    pattern: [" << join(eq.pattern, [&](std::int32_t p) {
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

nlohmann::ordered_json to_json(const component_description& d, const std::string& path) {
    using json = nlohmann::ordered_json;
    json equations = json::array();
    for (const auto& eq : d.equations) {
        json slots = json::array();
        for (const auto& s : eq.slots) {
            slots.push_back({{"param", s.param}, {"slot", s.slot}, {"function", s.function}});
        }
        // An ordered_json keeps keys as inserted, so "coefficients" or "pattern", added below,
        // comes last. Readers must use "kind" to know which of the two is present.
        json e = {{"kind", eq.linear ? "linear" : "nonlinear"}, {"slots", std::move(slots)}};
        if (eq.linear) {
            e["coefficients"] = eq.row;
        } else {
            e["pattern"] = eq.pattern;
        }
        equations.push_back(std::move(e));
    }
    return {{"name", d.name},
            {"path", path},
            {"inputs", d.inputs},
            {"equations", std::move(equations)},
            {"parameters", d.params}};
}

}  // namespace

std::string inspect_json(const std::string& plugin) {
    // The parameter does not hide the qualifier in plugin::load, since lookup before :: ignores
    // variables. A load_error passes to the caller here, whereas inspect() catches it.
    return to_json(describe(plugin::load(plugin)), plugin).dump();
}

int inspect(const inspect_arguments& options) {
    int status = 0;
    auto all = nlohmann::ordered_json::array();
    for (const auto& path : options.plugins) {
        try {
            const auto d = describe(plugin::load(path));
            if (options.json) {
                all.push_back(to_json(d, path));
            } else {
                print_text(d, path);
            }
        } catch (const load_error& e) {
            std::cerr << "refhost: " << e.what() << "\n";
            // The loop goes on to the remaining plug-ins, and a later success does not reset the
            // status.
            status = code_of(exit_status::bad_input);
        }
    }
    // Written once after the loop so that standard output holds a single array. Plug-ins that
    // failed to load are absent from it, and if none loaded it is [].
    if (options.json) std::cout << all.dump() << "\n";
    return status;
}

}  // namespace refhost::tool
