#include "refhost/api/network.h"

#include <Eigen/Sparse>
#include <Eigen/SparseLU>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_map>

#include "refhost/api/describe.h"
#include "refhost/api/words.h"

namespace refhost {

// Eigen's SparseLU with its workspace fitted to the matrix. Every factorisation clears
// (maxsuper + n) × panel doubles, and for a small network the default maxsuper of 128 makes that
// most of the work of a Newton step. No supernode can be wider than the matrix, so capping
// maxsuper at its size changes no arithmetic operation, only the memory cleared.
class fitted_lu : public Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> {
  public:
    void fit(Eigen::Index n) {
        m_perfv.maxsuper = std::max<Eigen::Index>(1, std::min<Eigen::Index>(m_perfv.maxsuper, n));
    }
};

struct network::impl {
    struct component {
        std::string name;
        std::string type;
        std::unique_ptr<registration> reg;
        std::unique_ptr<parameters> values;
        std::unique_ptr<param_record> record;
        std::vector<int> binding;  // input position to variable; -1 for time
        std::vector<double> inputs;
    };
    struct entry {
        int position = 0;   // input position within the component
        int column = -1;    // unknown's column, or -1 for a fixed variable
        int value_at = -1;  // index into the Jacobian's stored values
    };
    struct equation {
        std::size_t component = 0;
        std::size_t number = 0;  // within the component, from 1
        bool linear = false;
        lor_method residual = nullptr;
        lor_method values = nullptr;
        lor_method coefficients = nullptr;
        std::vector<std::int32_t> pattern;
        std::vector<double> out;  // derivative values or coefficient row
        std::vector<entry> entries;
    };
    // What evaluation walks, laid out flat: every component's inputs side by side, gathered
    // from one array of values whose last element is time.
    struct evaluation {
        const double* inputs;
        const double* params;
        double* out;
        std::uint32_t first_entry, entries, row_length;
        bool linear;
        lor_method residual, values, coefficients;
    };
    std::vector<double> value;  // by variable, then time
    std::vector<int> gather;    // flat inputs to value index
    // The flat inputs bound to unknowns: only these change between evaluations of one solve.
    std::vector<std::pair<int, int>> gather_unknowns;
    bool inputs_stale = true;
    std::vector<double> inputs;  // flat inputs
    std::vector<double> outs;    // flat method outputs
    std::vector<entry> flat_entries;
    std::vector<evaluation> plan;

    std::map<std::string, plugin> plugins;
    std::vector<component> components;
    std::vector<equation> equations;
    std::vector<int> column_of;  // variable to column, or -1
    std::vector<int> variable_of;
    Eigen::SparseMatrix<double> jacobian;
    fitted_lu lu;
    bool analysed = false;
    Eigen::VectorXd residuals, scales, step, base, base_scales;

    std::string equation_name(const equation& e) const {
        const auto& c = components[e.component];
        return c.name + " (" + c.type + ") equation " + std::to_string(e.number);
    }
};

namespace {

// A port is what an element variable's name holds before its dot: "A.T" is the variable "T" at
// port "A". Which ports a component has is what its plug-in registers.
bool is_port_variable(const std::string& input, std::string& port, std::string& variable) {
    const auto dot = input.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == input.size()) return false;
    port = input.substr(0, dot);
    variable = input.substr(dot + 1);
    return true;
}

std::string where(const network_spec& definition, int line) {
    // GCC 12 takes "literal" + std::string&& for an overlapping copy (-Wrestrict); append does not.
    return line > 0 ? std::string(definition.file).append(":").append(std::to_string(line))
                    : definition.file;
}

// The component types the plug-in folders hold, for a message.
std::vector<std::string> types_in(const std::vector<std::filesystem::path>& folders) {
    std::set<std::string> types;
    for (const auto& folder : folders) {
        for (const auto& file : plugins_in(folder)) types.insert(file.stem().string());
    }
    return {types.begin(), types.end()};
}

std::vector<std::string> names_of(const std::set<std::string>& names) {
    return {names.begin(), names.end()};
}

// A maximum matching of equations to the unknowns they depend on; -1 where none is matched.
std::vector<int> match(const std::vector<std::vector<int>>& depends, std::size_t unknowns) {
    std::vector<int> eq_of(unknowns, -1), var_of(depends.size(), -1);
    for (std::size_t e = 0; e < depends.size(); ++e) {  // greedy first
        for (int v : depends[e]) {
            if (eq_of[v] < 0) {
                eq_of[v] = static_cast<int>(e);
                var_of[e] = v;
                break;
            }
        }
    }
    std::vector<std::size_t> seen(unknowns, 0);
    std::size_t stamp = 0;
    for (std::size_t e0 = 0; e0 < depends.size(); ++e0) {
        if (var_of[e0] >= 0) continue;
        ++stamp;
        // Iterative augmenting path from equation e0.
        struct frame {
            int eq;
            std::size_t next;
        };
        std::vector<frame> stack{{static_cast<int>(e0), 0}};
        std::vector<int> path_var;
        bool found = false;
        while (!stack.empty() && !found) {
            frame& f = stack.back();
            const auto& deps = depends[f.eq];
            if (f.next >= deps.size()) {
                stack.pop_back();
                if (!path_var.empty()) path_var.pop_back();
                continue;
            }
            const int v = deps[f.next++];
            if (seen[v] == stamp) continue;
            seen[v] = stamp;
            path_var.push_back(v);
            if (eq_of[v] < 0) {
                found = true;
            } else {
                stack.push_back({eq_of[v], 0});
            }
        }
        if (!found) continue;
        for (std::size_t k = 0; k < path_var.size(); ++k) {
            const int eq = stack[k].eq, v = path_var[k];
            eq_of[v] = eq;
            var_of[eq] = v;
        }
    }
    return var_of;
}

}  // namespace

network::~network() = default;

// A network's construction, one named step after another, each reading what the steps before
// it made: names become variables, components are registered and bound, links resolved,
// parameters set up, equations listed, unknowns chosen, the structure checked, the Jacobian
// laid out and the evaluation planned.
struct network::construction {
    const network_spec& definition;
    const std::vector<std::filesystem::path>& plugin_path;
    impl& m;
    std::vector<variable>& variables_;

    std::unordered_map<std::string, int> index;  // variable name to variable
    std::set<std::string> component_names, node_names;
    std::vector<std::map<std::string, std::string>> links;  // by component: element to target
    std::unordered_map<std::string, std::size_t> component_index;
    std::unordered_map<std::string, int> resolved;  // link to the variable it ends in
    std::vector<std::vector<int>> depends_on;       // by equation: the variables it reads

    construction(const network_spec& d, const std::vector<std::filesystem::path>& path, impl& model,
                 std::vector<variable>& variables)
        : definition(d),
          plugin_path(path),
          m(model),
          variables_(variables),
          links(d.components.size()) {}

    int add(const std::string& name, int line) {
        if (index.count(name)) {
            throw input_error(where(definition, line) + ": variable " + name + " is defined twice");
        }
        index[name] = static_cast<int>(variables_.size());
        variables_.push_back({name, variable_status::solved, 0.0});
        return static_cast<int>(variables_.size()) - 1;
    }

    // The target of a link, or null where `var` is not linked.
    const std::string* link_of(const std::string& var) const {
        const auto dot = var.rfind('.');
        if (dot == std::string::npos) return nullptr;
        const auto owner = component_index.find(var.substr(0, dot));
        if (owner == component_index.end()) return nullptr;
        const auto& l = links[owner->second];
        const auto it = l.find(var.substr(dot + 1));
        return it == l.end() ? nullptr : &it->second;
    }

    // Every plug-in folder named exists.
    void check_plugin_folders() {
        for (const auto& folder : plugin_path) {
            if (!std::filesystem::is_directory(folder)) {
                throw input_error("the plug-in folder " + folder.string() +
                                  " does not exist, so no component type can be found in it");
            }
        }
    }

    // Component and node names are unique; each node is the variable <node>.T.
    void name_nodes() {
        for (const auto& c : definition.components) {
            if (!component_names.insert(c.name).second) {
                throw input_error(where(definition, c.line) + ": component " + c.name +
                                  " is defined twice");
            }
        }
        for (const auto& n : definition.nodes) {
            if (component_names.count(n.name)) {
                throw input_error(where(definition, n.line) + ": " + n.name +
                                  " names both a node and a component");
            }
            node_names.insert(n.name);
            const int v = add(n.name + ".T", n.line);
            if (n.fixed) {
                variables_[v].status = variable_status::fixed;
                variables_[v].value = *n.fixed;
            } else if (n.start) {
                variables_[v].value = *n.start;
            }
        }
    }

    // A node a port names is a node too, in [nodes] or not.
    void name_port_nodes() {
        for (const auto& c : definition.components) {
            for (const auto& [port, node] : c.ports) {
                if (component_names.count(node)) {
                    throw input_error(where(definition, c.line) + ": component " + c.name +
                                      " port " + port + ": " + node +
                                      " is a component, not a node");
                }
                if (node_names.insert(node).second) add(node + ".T", c.line);
            }
        }
    }

    // Register every component as a host does, and give each element variable its variable.
    // The plug-in of a component's type, from the first plug-in folder that holds it, loaded
    // once for every component of that type.
    const plugin& plugin_of(const component_spec& c) {
        const std::string what = where(definition, c.line) + ": component " + c.name;
        auto found = m.plugins.find(c.type);
        if (found == m.plugins.end()) {
            std::filesystem::path file;
            std::vector<std::string> looked;
            for (const auto& folder : plugin_path) {
                const auto candidate = folder / (c.type + plugin_suffix);
                if (std::filesystem::exists(candidate)) {
                    file = candidate;
                    break;
                }
                looked.push_back(candidate.string());
            }
            if (file.empty()) {
                throw input_error(where(definition, c.line_of("type")) + ": component " + c.name +
                                  ": unknown component type " + c.type + " (no " +
                                  listing(looked, 4) + ")" +
                                  suggestion(c.type, types_in(plugin_path)));
            }
            try {
                found = m.plugins.emplace(c.type, plugin::load(file)).first;
            } catch (const load_error& e) {
                throw input_error(what + ": " + e.what());
            }
        }
        return found->second;
    }

    // Each input a variable: time, a port's node variable, a link (resolved later), or the
    // component's own variable, fixed or started as the file says. `own` gets the names of the
    // component's own element variables, `has_ports` its ports.
    void bind_inputs(std::size_t ci, impl::component& comp, std::set<std::string>& own,
                     std::set<std::string>& has_ports) {
        const component_spec& c = definition.components[ci];
        const lor_group& g = comp.reg->registered();
        for (std::size_t p = 0; p < g.inputs.size(); ++p) {
            const lor_input* in = g.inputs[p];
            if (in == nullptr || in->is_time) {
                comp.binding.push_back(-1);
                continue;
            }
            std::string port, at_node;
            if (is_port_variable(in->name, port, at_node)) {
                has_ports.insert(port);
                if (c.ports.count(port)) {
                    const std::string name = c.ports.at(port) + "." + at_node;
                    const auto v = index.find(name);
                    comp.binding.push_back(
                        v != index.end() ? v->second : add(name, c.line_of("ports." + port)));
                    continue;
                }
            }
            const std::string name = c.name + "." + in->name;
            own.insert(in->name);
            if (c.links.count(in->name)) {
                links[ci][in->name] = c.links.at(in->name);
                comp.binding.push_back(-2);  // resolved below, once every variable exists
                continue;
            }
            const int v = index.count(name) ? index.at(name) : add(name, c.line);
            if (c.fixed.count(in->name)) {
                variables_[v].status = variable_status::fixed;
                variables_[v].value = c.fixed.at(in->name);
            } else if (c.start.count(in->name)) {
                variables_[v].value = c.start.at(in->name);
            }
            comp.binding.push_back(v);
        }
    }

    // What the file gives a component by name is a port, or a variable of its own.
    void check_given_names(const component_spec& c, const std::set<std::string>& own,
                           const std::set<std::string>& has_ports) const {
        for (const auto& [port, node] : c.ports) {
            if (!has_ports.count(port)) {
                throw input_error(where(definition, c.line_of("ports." + port)) + ": component " +
                                  c.name + ": unknown port " + printable(port) + ": " + c.type +
                                  (has_ports.empty()
                                       ? " has no ports"
                                       : " has ports " + listing(names_of(has_ports))) +
                                  did_you_mean(port, names_of(has_ports)));
            }
        }
        for (const auto& [section, given] : {std::pair{"fixed", &c.fixed}, {"start", &c.start}}) {
            for (const auto& [name, value] : *given) {
                if (!own.count(name)) {
                    std::string port, at_node;
                    const bool bound = is_port_variable(name, port, at_node) && c.ports.count(port);
                    throw input_error(
                        where(definition, c.line_of(std::string(section) + "." + name)) +
                        ": component " + c.name + ": " + c.type + " has no element variable \"" +
                        printable(name) + "\" of its own" +
                        (bound ? " (port " + port + " binds it to node " + c.ports.at(port) +
                                     "; give the node its value)"
                               : suggestion(name, names_of(own))));
                }
            }
        }
        for (const auto& [name, target] : c.links) {
            if (!own.count(name)) {
                throw input_error(where(definition, c.line_of("links." + name)) + ": component " +
                                  c.name + ": " + c.type + " has no element variable \"" +
                                  printable(name) + "\" of its own to link" +
                                  suggestion(name, names_of(own)));
            }
        }
    }

    // Every component registered as a host does it, and its inputs bound to variables.
    void register_components() {
        for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
            const component_spec& c = definition.components[ci];
            const std::string what = where(definition, c.line) + ": component " + c.name;
            const plugin& type = plugin_of(c);
            impl::component comp;
            comp.name = c.name;
            comp.type = c.type;
            try {
                comp.reg = std::make_unique<registration>(type.register_function());
                comp.reg->registered();
            } catch (const load_error& e) {
                throw input_error(what + ": " + e.what());
            }
            std::set<std::string> own, has_ports;
            bind_inputs(ci, comp, own, has_ports);
            check_given_names(c, own, has_ports);
            m.components.push_back(std::move(comp));
        }
    }

    // Links may point at links; a chain is followed to its end, and a cycle is an error. Each
    // link is followed once: what a chain ends in is remembered for every link along it.
    void resolve_links() {
        for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
            component_index[definition.components[ci].name] = ci;
        }
        for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
            const component_spec& c = definition.components[ci];
            impl::component& comp = m.components[ci];
            const lor_group& g = comp.reg->registered();
            for (std::size_t p = 0; p < g.inputs.size(); ++p) {
                if (comp.binding[p] != -2) continue;
                const std::string from = c.name + "." + g.inputs[p]->name;
                std::vector<std::string> chain{from};
                std::set<std::string> on_chain{from};
                std::string target = *link_of(from);
                int end = -1;
                for (;;) {
                    if (const auto r = resolved.find(target); r != resolved.end()) {
                        end = r->second;
                        break;
                    }
                    if (const auto v = index.find(target); v != index.end()) {
                        end = v->second;
                        break;
                    }
                    const std::string* next = link_of(target);
                    const int at = c.line_of("links." + g.inputs[p]->name);
                    if (next == nullptr) {
                        std::vector<std::string> known;
                        known.reserve(index.size() + resolved.size());
                        for (const auto& [name, v] : index) known.push_back(name);
                        for (std::size_t k = 0; k < definition.components.size(); ++k) {
                            for (const auto& [name, t] : links[k]) {
                                known.push_back(definition.components[k].name + "." + name);
                            }
                        }
                        std::sort(known.begin(), known.end());
                        throw input_error(where(definition, at) + ": component " + c.name +
                                          ": link " + g.inputs[p]->name + " = \"" +
                                          printable(*link_of(from)) + "\": no such variable" +
                                          (chain.size() > 1
                                               ? " (followed to " + printable(target) + ")"
                                               : suggestion(target, known)));
                    }
                    if (!on_chain.insert(target).second) {
                        std::string cycle;
                        for (std::size_t k = 0; k < chain.size() && k < 8; ++k)
                            cycle += printable(chain[k]) + " -> ";
                        throw input_error(where(definition, at) + ": links form a cycle: " + cycle +
                                          (chain.size() > 8 ? "... -> " : "") + printable(target));
                    }
                    chain.push_back(target);
                    target = *next;
                }
                for (const auto& link : chain) resolved[link] = end;
                comp.binding[p] = end;
            }
        }
    }

    // Parameters: set up by name as a host does. A plug-in reads a name the host does not know
    // as +0.0, so the file must give every name the plug-in looks up, and no other: a missing
    // or misspelt parameter would otherwise solve quietly with a zero.
    void set_up_parameters() {
        for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
            const component_spec& c = definition.components[ci];
            impl::component& comp = m.components[ci];
            const lor_group& g = comp.reg->registered();
            comp.values = std::make_unique<parameters>();
            for (const auto& [k, v] : c.parameters) comp.values->set(k, v);
            std::vector<std::string> looked_up;
            if (g.setup != nullptr) {
                standin::start_call_log();
                comp.record = std::make_unique<param_record>(g, *comp.values);
                for (auto& name : parameter_lookups(standin::stop_call_log())) {
                    if (std::find(looked_up.begin(), looked_up.end(), name) == looked_up.end()) {
                        looked_up.push_back(std::move(name));
                    }
                }
                if (comp.record->values() == nullptr) {
                    throw input_error(where(definition, c.line) + ": component " + c.name +
                                      ": the plug-in's setup gave no parameter record (out of "
                                      "storage?); its equations cannot be evaluated");
                }
            }
            const std::string looks_up = looked_up.empty()
                                             ? c.type + " has no parameters"
                                             : c.type + " looks up " + listing(looked_up, 64);
            for (const auto& [k, v] : c.parameters) {
                if (std::find(looked_up.begin(), looked_up.end(), k) == looked_up.end()) {
                    throw input_error(where(definition, c.line_of("parameters." + k)) +
                                      ": component " + c.name + ": parameter \"" + printable(k) +
                                      "\" is not one of its parameters" +
                                      did_you_mean(k, looked_up) + "; " + looks_up);
                }
            }
            for (const auto& k : looked_up) {
                if (!c.parameters.count(k)) {
                    throw input_error(where(definition, c.line) + ": component " + c.name +
                                      ": parameter \"" + printable(k) + "\" is not given; " +
                                      looks_up);
                }
            }
            comp.inputs.assign(g.inputs.size(), 0.0);
        }
    }

    // Equations, and which variables each one depends on.
    void list_equations() {
        for (std::size_t ci = 0; ci < m.components.size(); ++ci) {
            const lor_group& g = m.components[ci].reg->registered();
            for (std::size_t k = 0; k < g.equations.size(); ++k) {
                const lor_equation& e = *g.equations[k];
                impl::equation eq;
                eq.component = ci;
                eq.number = k + 1;
                eq.linear = e.is_linear();
                std::vector<int> positions;
                if (eq.linear) {
                    eq.coefficients = e.param_method(PARAM_SLOT_COEFFICIENTS);
                    eq.out.assign(g.inputs.size(), 0.0);
                    eq.coefficients(nullptr, eq.out.data());
                    for (std::size_t p = 1; p < g.inputs.size(); ++p) {
                        if (eq.out[p] != 0.0) positions.push_back(static_cast<int>(p));
                    }
                } else {
                    eq.residual = e.method(SLOT_RESIDUAL);
                    eq.values = e.method(SLOT_VALUES);
                    if (eq.residual == nullptr || eq.values == nullptr ||
                        e.method(SLOT_PATTERN) == nullptr ||
                        !read_index_list(e.method(SLOT_PATTERN), eq.pattern)) {
                        throw input_error(definition.file + ": " + m.equation_name(eq) +
                                          " is not a usable nonlinear equation");
                    }
                    for (std::int32_t p : eq.pattern) {
                        if (p <= 0 || static_cast<std::size_t>(p) >= g.inputs.size()) {
                            throw input_error(definition.file + ": " + m.equation_name(eq) +
                                              " lists input " + std::to_string(p) +
                                              ", which it does not have");
                        }
                        positions.push_back(p);
                    }
                    eq.out.assign(eq.pattern.size(), 0.0);
                }
                std::vector<int> vars;
                for (int p : positions) {
                    eq.entries.push_back({p, -1, -1});
                    vars.push_back(m.components[ci].binding[p]);
                }
                depends_on.push_back(vars);
                m.equations.push_back(std::move(eq));
            }
        }
    }

    // Unknowns: what is not fixed and some equation depends on. The rest is undetermined.
    void choose_unknowns() {
        std::vector<bool> needed(variables_.size(), false);
        for (const auto& vars : depends_on) {
            for (int v : vars) needed[v] = true;
        }
        m.column_of.assign(variables_.size(), -1);
        for (std::size_t v = 0; v < variables_.size(); ++v) {
            if (variables_[v].status == variable_status::fixed) continue;
            if (!needed[v]) {
                variables_[v].status = variable_status::undetermined;
                continue;
            }
            m.column_of[v] = static_cast<int>(m.variable_of.size());
            m.variable_of.push_back(static_cast<int>(v));
        }
    }

    // Square and structurally regular, or a message saying what is in excess or missing.
    void check_structure() {
        std::vector<std::vector<int>> depends_columns(depends_on.size());
        for (std::size_t e = 0; e < depends_on.size(); ++e) {
            for (int v : depends_on[e]) {
                if (m.column_of[v] >= 0) depends_columns[e].push_back(m.column_of[v]);
            }
            std::sort(depends_columns[e].begin(), depends_columns[e].end());
            depends_columns[e].erase(
                std::unique(depends_columns[e].begin(), depends_columns[e].end()),
                depends_columns[e].end());
        }
        const auto matched = match(depends_columns, m.variable_of.size());
        std::vector<bool> column_matched(m.variable_of.size(), false);
        std::vector<std::string> excess, missing;
        for (std::size_t e = 0; e < matched.size(); ++e) {
            if (matched[e] >= 0) {
                column_matched[matched[e]] = true;
            } else {
                excess.push_back(m.equation_name(m.equations[e]));
            }
        }
        for (std::size_t c = 0; c < column_matched.size(); ++c) {
            if (!column_matched[c]) missing.push_back(variables_[m.variable_of[c]].name);
        }
        if (!excess.empty() || !missing.empty()) {
            auto list = [](const std::vector<std::string>& v) {
                std::string s;
                for (std::size_t i = 0; i < v.size() && i < 20; ++i) s += (i ? ", " : "") + v[i];
                if (v.size() > 20) s += ", and " + std::to_string(v.size() - 20) + " more";
                return s;
            };
            std::string why = definition.file + ": ";
            if (m.equations.size() != m.variable_of.size()) {
                why += "the system is not square: " + count(m.equations.size(), "equation") +
                       " for " + count(m.variable_of.size(), "unknown");
            } else {
                why += "the system is structurally singular";
            }
            if (!excess.empty()) why += "; equations in excess: " + list(excess);
            if (!missing.empty()) why += "; unknowns no equation determines: " + list(missing);
            throw input_error(why);
        }
    }

    // The Jacobian's structure, once; each evaluation only refills its values.
    void lay_out_jacobian() {
        std::vector<Eigen::Triplet<double>> triplets;
        for (std::size_t e = 0; e < m.equations.size(); ++e) {
            auto& eq = m.equations[e];
            for (auto& en : eq.entries) {
                en.column = m.column_of[m.components[eq.component].binding[en.position]];
                if (en.column >= 0) triplets.emplace_back(static_cast<int>(e), en.column, 1.0);
            }
        }
        const auto n = static_cast<Eigen::Index>(m.variable_of.size());
        m.lu.fit(n);
        m.jacobian.resize(static_cast<Eigen::Index>(m.equations.size()), n);
        m.jacobian.setFromTriplets(triplets.begin(), triplets.end());
        m.jacobian.makeCompressed();
        for (std::size_t e = 0; e < m.equations.size(); ++e) {
            for (auto& en : m.equations[e].entries) {
                if (en.column < 0) continue;
                const int* begin =
                    m.jacobian.innerIndexPtr() + m.jacobian.outerIndexPtr()[en.column];
                const int* end =
                    m.jacobian.innerIndexPtr() + m.jacobian.outerIndexPtr()[en.column + 1];
                en.value_at = static_cast<int>(std::lower_bound(begin, end, static_cast<int>(e)) -
                                               m.jacobian.innerIndexPtr());
            }
        }
        m.residuals.resize(static_cast<Eigen::Index>(m.equations.size()));
        m.scales.resize(static_cast<Eigen::Index>(m.equations.size()));
        m.step.resize(n);
        m.base.resize(n);
    }

    // What evaluation walks, laid out flat, and where each equation's inputs come from.
    void plan_evaluation() {
        const int time_slot = static_cast<int>(variables_.size());
        m.value.assign(variables_.size() + 1, 0.0);
        std::vector<std::size_t> offset;
        for (const auto& c : m.components) {
            offset.push_back(m.gather.size());
            for (int b : c.binding) m.gather.push_back(b < 0 ? time_slot : b);
        }
        m.inputs.assign(m.gather.size(), 0.0);
        for (std::size_t k = 0; k < m.gather.size(); ++k) {
            const int v = m.gather[k];
            if (v < time_slot && m.column_of[v] >= 0) m.gather_unknowns.emplace_back(k, v);
        }
        std::size_t outs = 0;
        for (const auto& eq : m.equations) outs += eq.out.size();
        m.outs.assign(outs, 0.0);
        outs = 0;
        for (auto& eq : m.equations) {
            const auto& c = m.components[eq.component];
            impl::evaluation ev{};
            ev.inputs = m.inputs.data() + offset[eq.component];
            ev.params = c.record ? c.record->values() : nullptr;
            ev.out = m.outs.data() + outs;
            outs += eq.out.size();
            ev.first_entry = static_cast<std::uint32_t>(m.flat_entries.size());
            ev.entries = static_cast<std::uint32_t>(eq.entries.size());
            ev.row_length = static_cast<std::uint32_t>(eq.out.size());
            ev.linear = eq.linear;
            ev.residual = eq.residual;
            ev.values = eq.values;
            ev.coefficients = eq.coefficients;
            m.flat_entries.insert(m.flat_entries.end(), eq.entries.begin(), eq.entries.end());
            m.plan.push_back(ev);
        }
    }
};

network::network(const network_spec& definition,
                 const std::vector<std::filesystem::path>& plugin_path,
                 std::vector<std::string>& warnings)
    : impl_(std::make_unique<impl>()) {
    (void)warnings;
    construction c(definition, plugin_path, *impl_, variables_);
    c.check_plugin_folders();
    c.name_nodes();
    c.name_port_nodes();
    c.register_components();
    c.resolve_links();
    c.set_up_parameters();
    c.list_equations();
    c.choose_unknowns();
    c.check_structure();
    c.lay_out_jacobian();
    c.plan_evaluation();
    for (const auto& v : variables_) start_values_.push_back(v.value);

    // What a sweep sets must be a fixed variable; said here, where the file's line is known.
    if (definition.sweep) {
        for (const auto& [name, values] : definition.sweep->values) {
            try {
                fixed_variable(name);
            } catch (const input_error& e) {
                const auto line = definition.sweep->lines.find(name);
                throw input_error(where(definition, line == definition.sweep->lines.end()
                                                        ? definition.sweep->line
                                                        : line->second) +
                                  ": sweep: " + e.what());
            }
        }
    }
    restart();
}

std::size_t network::equation_count() const {
    return impl_->equations.size();
}
std::size_t network::unknown_count() const {
    return impl_->variable_of.size();
}

std::size_t network::fixed_variable(const std::string& name) const {
    std::vector<std::string> fixed;
    for (std::size_t v = 0; v < variables_.size(); ++v) {
        if (variables_[v].name == name) {
            if (variables_[v].status == variable_status::fixed) return v;
            throw input_error(printable(name) + " is not a fixed variable, so it cannot be set");
        }
        if (variables_[v].status == variable_status::fixed) fixed.push_back(variables_[v].name);
    }
    throw input_error(printable(name) + ": no such fixed variable" + suggestion(name, fixed));
}

void network::set_fixed(std::size_t variable, double value) {
    variables_.at(variable).value = value;
    impl_->value[variable] = value;
    impl_->inputs_stale = true;
}

void network::set_fixed(const std::string& name, double value) {
    set_fixed(fixed_variable(name), value);
}

// Every residual and derivative at the current values. Nothing is allocated here.
void network::evaluate() {
    impl& m = *impl_;
    const double* value = m.value.data();
    double* inputs = m.inputs.data();
    if (m.inputs_stale || m.value.back() != time_) {
        m.value.back() = time_;
        const int* gather = m.gather.data();
        for (std::size_t k = 0, n = m.gather.size(); k < n; ++k) inputs[k] = value[gather[k]];
        m.inputs_stale = false;
    } else {
        for (const auto& [k, v] : m.gather_unknowns) inputs[k] = value[v];
    }
    double* residuals = m.residuals.data();
    for (std::size_t e = 0, n = m.plan.size(); e < n; ++e) {
        const impl::evaluation& ev = m.plan[e];
        const eval_record record{ev.inputs, nullptr, nullptr, ev.params};
        if (ev.linear) {
            ev.coefficients(&record, ev.out);
            double r = 0.0;
            for (std::uint32_t p = 0; p < ev.row_length; ++p) r += ev.out[p] * ev.inputs[p];
            residuals[e] = r;
        } else {
            ev.residual(&record, residuals + e);
            ev.values(&record, ev.out);
        }
    }
}

// The Jacobian's values in place, from what evaluate() wrote, and each equation's scale: the
// largest |dF/dx * x| over what it depends on, at least 1.
void network::assemble() {
    impl& m = *impl_;
    double* jacobian = m.jacobian.valuePtr();
    std::fill(jacobian, jacobian + m.jacobian.nonZeros(), 0.0);
    double* scales = m.scales.data();
    const impl::entry* entries = m.flat_entries.data();
    for (std::size_t e = 0, n = m.plan.size(); e < n; ++e) {
        const impl::evaluation& ev = m.plan[e];
        const impl::entry* en = entries + ev.first_entry;
        double scale = 1.0;
        for (std::uint32_t k = 0; k < ev.entries; ++k) {
            const double d = ev.linear ? ev.out[en[k].position] : ev.out[k];
            scale = std::max(scale, std::fabs(d * ev.inputs[en[k].position]));
            if (en[k].value_at >= 0) jacobian[en[k].value_at] += d;
        }
        scales[e] = std::isfinite(scale) ? scale : 1.0;
    }
}

namespace {

double scaled_norm(const Eigen::VectorXd& r, const Eigen::VectorXd& s) {
    double worst = 0.0;
    for (Eigen::Index i = 0; i < r.size(); ++i) {
        const double v = std::fabs(r[i]) / s[i];
        if (!(v <= worst)) worst = v;  // a NaN wins
    }
    return worst;
}

double merit(const Eigen::VectorXd& r, const Eigen::VectorXd& s) {
    return (r.array() / s.array()).square().sum();
}

// The largest change a step makes to an unknown, relative to the unknown.
double relative_step(const Eigen::VectorXd& step, const Eigen::VectorXd& base) {
    double worst = 0.0;
    for (Eigen::Index i = 0; i < step.size(); ++i) {
        if (step[i] == 0.0) continue;
        const double size = std::max(
            {std::fabs(base[i]), std::fabs(base[i] + step[i]), std::numeric_limits<double>::min()});
        const double v = std::fabs(step[i]) / size;
        if (!(v <= worst)) worst = v;
    }
    return worst;
}

}  // namespace

void network::restart() {
    for (std::size_t v = 0; v < variables_.size(); ++v) {
        variables_[v].value = start_values_[v];
        impl_->value[v] = start_values_[v];
    }
    impl_->inputs_stale = true;
}

void network::sync() {
    for (std::size_t v = 0; v < variables_.size(); ++v) variables_[v].value = impl_->value[v];
}

namespace {

// Why a Jacobian does not factorise, where it can be seen: an unknown that no equation's
// derivative reaches, or an equation whose derivatives are all zero, at these values. A
// derivative that vanishes because a product's other factor is zero (a flow that starts at 0)
// is the usual cause, so the unknowns at zero beside it are named.
std::string singular_reason(const network::impl& m, const std::vector<variable>& variables) {
    const auto& J = m.jacobian;
    std::vector<bool> column_zero(static_cast<std::size_t>(J.cols()), true);
    std::vector<bool> row_zero(static_cast<std::size_t>(J.rows()), true);
    for (Eigen::Index c = 0; c < J.outerSize(); ++c) {
        for (Eigen::SparseMatrix<double>::InnerIterator it(J, c); it; ++it) {
            if (it.value() != 0.0) {
                column_zero[static_cast<std::size_t>(c)] = false;
                row_zero[static_cast<std::size_t>(it.row())] = false;
            }
        }
    }
    std::vector<std::string> columns, rows;
    // The unknowns at zero in an equation, but for `except` (the column being explained).
    std::set<std::string> at_zero;
    auto zeros_beside = [&](std::size_t e, int except) {
        const auto& ev = m.plan[e];
        for (std::uint32_t k = 0; k < ev.entries; ++k) {
            const int col = m.flat_entries[ev.first_entry + k].column;
            if (col < 0 || col == except) continue;
            const auto v = static_cast<std::size_t>(m.variable_of[static_cast<std::size_t>(col)]);
            if (m.value[v] == 0.0) at_zero.insert(variables[v].name);
        }
    };
    for (std::size_t c = 0; c < column_zero.size(); ++c) {
        if (!column_zero[c]) continue;
        columns.push_back(variables[static_cast<std::size_t>(m.variable_of[c])].name);
        for (Eigen::SparseMatrix<double>::InnerIterator it(J, static_cast<Eigen::Index>(c)); it;
             ++it) {
            zeros_beside(static_cast<std::size_t>(it.row()), static_cast<int>(c));
        }
    }
    // A zero column explains itself better than a zero row: the row's zeros follow from it.
    const bool explained = !at_zero.empty();
    for (std::size_t e = 0; e < row_zero.size(); ++e) {
        if (!row_zero[e]) continue;
        rows.push_back(m.equation_name(m.equations[e]));
        if (!explained) zeros_beside(e, -1);
    }
    std::string why;
    if (!columns.empty()) {
        why +=
            "; no equation's derivative with respect to " + listing(columns) + " is non-zero here";
    }
    if (!rows.empty()) why += "; every derivative of " + listing(rows) + " is zero here";
    if (!at_zero.empty()) {
        why += "; " + listing({at_zero.begin(), at_zero.end()}) +
               (at_zero.size() == 1 ? " is" : " are") + " 0 here: give " +
               (at_zero.size() == 1 ? "it a start value" : "them start values");
    }
    return why;
}

}  // namespace

bool network::newton_step(std::string& failure) {
    impl& m = *impl_;
    if (!m.analysed) {
        m.lu.analyzePattern(m.jacobian);
        m.analysed = true;
    }
    m.lu.factorize(m.jacobian);
    if (m.lu.info() != Eigen::Success) {
        failure = "the Jacobian is singular" + singular_reason(m, variables_);
        return false;
    }
    m.step = m.lu.solve(-m.residuals);
    for (std::size_t c = 0; c < m.variable_of.size(); ++c) {
        if (!std::isfinite(m.step[static_cast<Eigen::Index>(c)])) {
            failure = "the Newton step is not finite; " +
                      variables_[static_cast<std::size_t>(m.variable_of[c])].name +
                      " would leave the range of doubles";
            return false;
        }
        m.base[static_cast<Eigen::Index>(c)] = m.value[m.variable_of[c]];
    }
    // Backtracking: halve the step until the residuals shrink enough. Every trial point is
    // judged by the scales of the point it starts from: scales that moved with the trial would
    // let a residual that halves look as large as before.
    m.base_scales = m.scales;
    const double before = merit(m.residuals, m.base_scales);
    for (double lambda = 1.0; lambda >= min_step; lambda *= 0.5) {
        for (std::size_t c = 0; c < m.variable_of.size(); ++c) {
            const auto i = static_cast<Eigen::Index>(c);
            m.value[m.variable_of[c]] = m.base[i] + lambda * m.step[i];
        }
        evaluate();
        assemble();
        const double after = merit(m.residuals, m.base_scales);
        if (std::isfinite(after) && after <= (1.0 - 1e-4 * lambda) * before) {
            sync();
            return true;
        }
    }
    // No step along the Newton direction helps: stay where it started.
    for (std::size_t c = 0; c < m.variable_of.size(); ++c) {
        m.value[m.variable_of[c]] = m.base[static_cast<Eigen::Index>(c)];
    }
    evaluate();
    assemble();
    sync();
    failure =
        "the line search found no step that reduces the residuals; none of the Newton "
        "step down to 2^-30 of it did";
    return false;
}

// Once the residuals are within the tolerance, full Newton steps go on while they still shrink:
// they cost one iteration each and take the unknowns to their last digits.
bool network::refine_step(double& relative) {
    impl& m = *impl_;
    m.lu.factorize(m.jacobian);
    if (m.lu.info() != Eigen::Success) return false;
    m.step = m.lu.solve(-m.residuals);
    for (std::size_t c = 0; c < m.variable_of.size(); ++c) {
        m.base[static_cast<Eigen::Index>(c)] = m.value[m.variable_of[c]];
    }
    relative = relative_step(m.step, m.base);
    return true;
}

void network::take_step() {
    impl& m = *impl_;
    for (std::size_t c = 0; c < m.variable_of.size(); ++c) {
        const auto i = static_cast<Eigen::Index>(c);
        m.value[m.variable_of[c]] = m.base[i] + m.step[i];
    }
    evaluate();
    assemble();
    sync();
}

solve_result network::solve(const solver_settings& settings) {
    impl& m = *impl_;
    solve_result result;
    if (!m.analysed) {
        m.lu.analyzePattern(m.jacobian);
        m.analysed = true;
    }
    evaluate();
    assemble();
    double last_refinement = std::numeric_limits<double>::infinity();
    const double ulps = step_ulps * std::numeric_limits<double>::epsilon();
    for (;;) {
        const double norm = scaled_norm(m.residuals, m.scales);
        result.history.push_back(norm);
        result.residual_norm = norm;
        if (!std::isfinite(norm)) {
            result.failure = "a residual is not finite (" + shortest(norm) + ")";
            break;
        }
        if (norm <= settings.tolerance) {
            double relative = 0.0;
            if (!refine_step(relative)) {
                result.failure = "the Jacobian is singular at iteration " +
                                 std::to_string(result.iterations + 1) +
                                 singular_reason(m, variables_);
                break;
            }
            // Done when the step is down to rounding, or no longer shrinks: rounding is all
            // that is left to move the unknowns.
            if (relative <= ulps || relative > 0.5 * last_refinement) {
                result.converged = true;
                sync();
                return result;
            }
            if (result.iterations >= settings.max_iterations) {
                result.failure =
                    "no convergence in " +
                    count(static_cast<std::size_t>(settings.max_iterations), "iteration") +
                    ": the residuals are within the tolerance, but the last Newton "
                    "step still changed an unknown by " +
                    shortest(relative) + " of its value";
                break;
            }
            last_refinement = relative;
            take_step();
            ++result.iterations;
            continue;
        }
        last_refinement = std::numeric_limits<double>::infinity();
        if (result.iterations >= settings.max_iterations) {
            result.failure = "no convergence in " +
                             count(static_cast<std::size_t>(settings.max_iterations), "iteration");
            break;
        }
        std::string failure;
        if (!newton_step(failure)) {
            // "the Jacobian is singular at iteration 3; ...", "the line search ... at iteration 3"
            const std::string at = " at iteration " + std::to_string(result.iterations + 1) +
                                   (result.iterations == 0 ? " (the start values)" : "");
            const auto semicolon = failure.find(';');
            result.failure = semicolon == std::string::npos
                                 ? failure + at
                                 : failure.substr(0, semicolon) + at + failure.substr(semicolon);
            break;
        }
        ++result.iterations;
    }
    sync();
    std::vector<std::pair<double, std::size_t>> order;
    for (std::size_t e = 0; e < m.equations.size(); ++e) {
        const auto i = static_cast<Eigen::Index>(e);
        order.emplace_back(std::fabs(m.residuals[i]) / m.scales[i], e);
    }
    // NaN first, then the largest; a key that orders NaN too keeps the sort well defined.
    auto key = [](double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; };
    const std::size_t shown = std::min<std::size_t>(5, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown),
                      order.end(), [&](auto& a, auto& b) {
                          return key(a.first) > key(b.first) ||
                                 (key(a.first) == key(b.first) && a.second < b.second);
                      });
    for (std::size_t k = 0; k < shown; ++k) {
        equation_report report{m.equation_name(m.equations[order[k].second]), order[k].first, {}};
        const auto& ev = m.plan[order[k].second];
        for (std::uint32_t j = 0; j < ev.entries; ++j) {
            const int col = m.flat_entries[ev.first_entry + j].column;
            if (col < 0) continue;
            const auto v = static_cast<std::size_t>(m.variable_of[static_cast<std::size_t>(col)]);
            report.unknowns.emplace_back(variables_[v].name, m.value[v]);
        }
        result.worst.push_back(std::move(report));
    }
    return result;
}

}  // namespace refhost
