// A network's component types, each registered once as a host does it when it first meets the
// type: its plug-in loaded from the first folder that holds it, its inputs, ports and
// equations read from its registration, and the parameters its setup looks up.
#include <algorithm>
#include <map>
#include <set>

#include "refhost/host/describe.h"
#include "refhost/host/words.h"
#include "refhost/network/equations.h"

namespace refhost {

namespace {

// The plug-in of a component's type, from the first plug-in folder that holds it, loaded
// once for every component of that type.
const plugin& plugin_of(const network_spec& definition,
                        const std::vector<std::filesystem::path>& plugin_path, network_layout& m,
                        const component_spec& c) {
    const std::string type(definition.type_of(c)), name(definition.name_of(c));
    auto found = m.plugins.find(type);
    if (found != m.plugins.end()) return found->second;
    std::filesystem::path file;
    std::vector<std::string> looked;
    for (const auto& folder : plugin_path) {
        const auto candidate = folder / (type + plugin_suffix);
        std::error_code ec;
        const auto status = std::filesystem::status(candidate, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw input_error(place(definition, c.type_line ? c.type_line : c.line),
                              "component " + name + ": in the plug-in folder " +
                                  printable(folder.string()) + ", " + type + plugin_suffix +
                                  " cannot be looked at: " + ec.message());
        }
        if (std::filesystem::exists(status)) {
            file = candidate;
            break;
        }
        looked.push_back(candidate.string());
    }
    if (file.empty()) {
        throw input_error(place(definition, c.type_line ? c.type_line : c.line),
                          "component " + name + ": unknown component type " + type + " (no " +
                              listing(looked, 4) + ")" + suggestion(type, types_in(plugin_path)));
    }
    try {
        return m.plugins.emplace(type, plugin::load(file)).first->second;
    } catch (const load_error& e) {
        throw load_error(place(definition, c.line), "component " + name + ": " + e.what());
    }
}

// A type's equations, and which inputs each depends on.
void list_type_equations(const network_spec& definition, network_layout::component_type& t,
                         const lor_group& g, const component_spec& c) {
    for (std::size_t k = 0; k < g.equations.size(); ++k) {
        const lor_equation& e = *g.equations[k];
        const std::string name = std::string(definition.name_of(c)) + " (" +
                                 std::string(definition.type_of(c)) + ") equation " +
                                 std::to_string(k + 1);
        network_layout::component_type::equation eq;
        eq.linear = e.is_linear();
        if (eq.linear) {
            // A coefficient row is constant: what it depends on shows at any point.
            eq.coefficients = e.param_method(PARAM_SLOT_COEFFICIENTS);
            std::vector<double> row(g.inputs.size(), 0.0);
            eq.coefficients(nullptr, row.data());
            for (std::size_t p = 1; p < g.inputs.size(); ++p) {
                if (row[p] != 0.0) eq.positions.push_back(static_cast<int>(p));
            }
            eq.out_size = g.inputs.size();
        } else {
            eq.residual = e.method(SLOT_RESIDUAL);
            eq.values = e.method(SLOT_VALUES);
            std::vector<std::int32_t> pattern;
            if (eq.residual == nullptr || eq.values == nullptr ||
                e.method(SLOT_PATTERN) == nullptr ||
                !read_index_list(e.method(SLOT_PATTERN), pattern)) {
                throw input_error(definition.file + ": " + name +
                                  " is not a usable nonlinear equation");
            }
            for (std::int32_t p : pattern) {
                if (p <= 0 || static_cast<std::size_t>(p) >= g.inputs.size()) {
                    throw input_error(definition.file + ": " + name + " lists input " +
                                      std::to_string(p) + ", which it does not have");
                }
                eq.positions.push_back(p);
            }
            eq.out_size = pattern.size();
        }
        t.equations.push_back(std::move(eq));
    }
}

// What a type's setup looks up, from one call of it: a setup is a plain function of its
// parameter context, so every component of the type asks for the same names.
void learn_parameters(network_layout::component_type& t, const lor_group& g) {
    t.has_setup = g.setup != nullptr;
    if (!t.has_setup) {
        t.lookups_known = true;
        return;
    }
    parameters none;
    standin::start_call_log();
    const bool gave_record = param_record(g, none).values() != nullptr;
    for (auto& name : parameter_lookups(standin::stop_call_log())) {
        if (std::find(t.looked_up.begin(), t.looked_up.end(), name) == t.looked_up.end()) {
            t.looked_up.push_back(std::move(name));
        }
    }
    t.lookups_known = gave_record;
    t.sorted_looks = t.looked_up;
    std::sort(t.sorted_looks.begin(), t.sorted_looks.end());
}

}  // namespace

// A component type, registered once as a host does it when it first meets the type: its
// inputs, ports, equations and the parameters its setup looks up. `c` is the first
// component of the type, named where the plug-in is at fault. The type's number.
std::uint32_t type_of(const network_spec& definition,
                      const std::vector<std::filesystem::path>& plugin_path, network_layout& m,
                      const component_spec& c) {
    const std::string type(definition.type_of(c));
    if (const auto at = m.type_index.find(type); at != m.type_index.end()) {
        return static_cast<std::uint32_t>(at->second);
    }
    const std::string what = "component " + std::string(definition.name_of(c));
    const plugin& code = plugin_of(definition, plugin_path, m, c);
    auto t = std::make_unique<network_layout::component_type>();
    t->name = type;
    try {
        t->reg = std::make_unique<registration>(code.register_function());
        t->reg->registered();
    } catch (const load_error& e) {
        throw load_error(place(definition, c.line), what + ": " + e.what());
    }
    const lor_group& g = t->reg->registered();
    std::set<std::string> ports, pure_own;
    std::map<std::string, int, std::less<>> own_slot;
    for (const lor_input* in : g.inputs) {
        network_layout::component_type::input input;
        if (in == nullptr || in->is_time) {
            input.is_time = true;
            t->inputs.push_back(input);
            continue;
        }
        std::string_view port, at_port;
        if (is_port_variable(in->name, port, at_port)) {
            ports.emplace(port);
        } else {
            pure_own.insert(in->name);
        }
        const auto slot = own_slot.emplace(in->name, static_cast<int>(own_slot.size()));
        if (slot.second) t->own_names.push_back(in->name);
        input.own = slot.first->second;
        input.var = in->name;
        t->inputs.push_back(std::move(input));
    }
    t->ports.assign(ports.begin(), ports.end());
    t->pure_own.assign(pure_own.begin(), pure_own.end());
    for (auto& input : t->inputs) {
        std::string_view port, at_port;
        if (!input.is_time && is_port_variable(input.var, port, at_port)) {
            input.port = t->port_index(port);
        }
    }
    list_type_equations(definition, *t, g, c);
    learn_parameters(*t, g);
    m.type_index.emplace(type, m.types.size());
    m.types.push_back(std::move(t));
    return static_cast<std::uint32_t>(m.types.size() - 1);
}

}  // namespace refhost
