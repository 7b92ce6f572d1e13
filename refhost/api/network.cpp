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

namespace refhost {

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
    Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> lu;
    bool analysed = false;
    Eigen::VectorXd residuals, scales, step, base;

    std::string equation_name(const equation& e) const {
        const auto& c = components[e.component];
        return c.name + " (" + c.type + ") equation " + std::to_string(e.number);
    }
};

namespace {

bool is_port_variable(const std::string& input, std::string& port) {
    if (input.size() == 3 && input[1] == '.' && input[2] == 'T' &&
        std::string("ABCDHM").find(input[0]) != std::string::npos) {
        port = input.substr(0, 1);
        return true;
    }
    return false;
}

std::string where(const network_spec& definition, int line) {
    return definition.file + (line > 0 ? ":" + std::to_string(line) : "");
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

network::network(const network_spec& definition, const std::filesystem::path& plugin_dir,
                 std::vector<std::string>& warnings)
    : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    std::unordered_map<std::string, int> index;
    std::vector<double> starts;
    auto add = [&](const std::string& name, int line) {
        if (index.count(name)) {
            throw input_error(where(definition, line) + ": variable " + name + " is defined twice");
        }
        index[name] = static_cast<int>(variables_.size());
        variables_.push_back({name, variable_status::solved, 0.0});
        return static_cast<int>(variables_.size()) - 1;
    };

    std::set<std::string> component_names;
    for (const auto& c : definition.components) {
        if (!component_names.insert(c.name).second) {
            throw input_error(where(definition, c.line) + ": component " + c.name +
                              " is defined twice");
        }
    }
    std::set<std::string> node_names;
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
    for (const auto& c : definition.components) {
        for (const auto& [port, node] : c.ports) {
            if (component_names.count(node)) {
                throw input_error(where(definition, c.line) + ": component " + c.name + " port " +
                                  port + ": " + node + " is a component, not a node");
            }
            if (node_names.insert(node).second) add(node + ".T", c.line);
        }
    }

    // Register every component as a host does, and give each element variable its variable.
    std::vector<std::map<std::string, std::string>> links(definition.components.size());
    for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
        const component_spec& c = definition.components[ci];
        const std::string what = where(definition, c.line) + ": component " + c.name;
        auto found = m.plugins.find(c.type);
        if (found == m.plugins.end()) {
            const auto file = plugin_dir / (c.type + plugin_suffix);
            if (!std::filesystem::exists(file)) {
                throw input_error(what + ": unknown component type " + c.type + " (no " +
                                  file.string() + ")");
            }
            try {
                found = m.plugins.emplace(c.type, plugin::load(file)).first;
            } catch (const load_error& e) {
                throw input_error(what + ": " + e.what());
            }
        }
        impl::component comp;
        comp.name = c.name;
        comp.type = c.type;
        try {
            comp.reg = std::make_unique<registration>(found->second.register_function());
            comp.reg->registered();
        } catch (const load_error& e) {
            throw input_error(what + ": " + e.what());
        }
        const lor_group& g = comp.reg->registered();
        std::set<std::string> own;
        std::set<std::string> used_ports;
        for (std::size_t p = 0; p < g.inputs.size(); ++p) {
            const lor_input* in = g.inputs[p];
            if (in == nullptr || in->is_time) {
                comp.binding.push_back(-1);
                continue;
            }
            std::string port;
            if (is_port_variable(in->name, port) && c.ports.count(port)) {
                used_ports.insert(port);
                comp.binding.push_back(index.at(c.ports.at(port) + ".T"));
                continue;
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
        for (const auto& [port, node] : c.ports) {
            if (!used_ports.count(port)) {
                throw input_error(what + ": unknown port " + port + ": " + c.type +
                                  " has no element variable " + port + ".T");
            }
        }
        for (const auto* given : {&c.fixed, &c.start}) {
            for (const auto& [name, value] : *given) {
                if (!own.count(name)) {
                    throw input_error(what + ": " + c.type + " has no element variable \"" + name +
                                      "\" of its own" +
                                      (name.size() == 3 && name[1] == '.' ? " (bind a port)" : ""));
                }
            }
        }
        for (const auto& [name, target] : c.links) {
            if (!own.count(name)) {
                throw input_error(what + ": " + c.type + " has no element variable \"" + name +
                                  "\" of its own to link");
            }
        }
        m.components.push_back(std::move(comp));
    }

    // Links may point at links; a chain is followed to its end, and a cycle is an error. Each
    // link is followed once: what a chain ends in is remembered for every link along it.
    std::unordered_map<std::string, std::size_t> component_index;
    for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
        component_index[definition.components[ci].name] = ci;
    }
    std::unordered_map<std::string, int> resolved;
    auto link_of = [&](const std::string& var) -> const std::string* {
        const auto dot = var.rfind('.');
        if (dot == std::string::npos) return nullptr;
        const auto owner = component_index.find(var.substr(0, dot));
        if (owner == component_index.end()) return nullptr;
        const auto& l = links[owner->second];
        const auto it = l.find(var.substr(dot + 1));
        return it == l.end() ? nullptr : &it->second;
    };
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
                if (next == nullptr) {
                    throw input_error(where(definition, c.line) + ": component " + c.name +
                                      ": link " + g.inputs[p]->name + " = \"" + *link_of(from) +
                                      "\": no such variable" +
                                      (chain.size() > 1 ? " (followed to " + target + ")" : ""));
                }
                if (!on_chain.insert(target).second) {
                    std::string cycle;
                    for (std::size_t k = 0; k < chain.size() && k < 8; ++k)
                        cycle += chain[k] + " -> ";
                    throw input_error(where(definition, c.line) + ": links form a cycle: " + cycle +
                                      (chain.size() > 8 ? "... -> " : "") + target);
                }
                chain.push_back(target);
                target = *next;
            }
            for (const auto& link : chain) resolved[link] = end;
            comp.binding[p] = end;
        }
    }

    // Parameters: set up by name as a host does, and warn of names never looked up.
    for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
        const component_spec& c = definition.components[ci];
        impl::component& comp = m.components[ci];
        const lor_group& g = comp.reg->registered();
        comp.values = std::make_unique<parameters>();
        for (const auto& [k, v] : c.parameters) comp.values->set(k, v);
        std::set<std::string> looked_up;
        if (g.setup != nullptr) {
            standin::start_call_log();
            comp.record = std::make_unique<param_record>(g, *comp.values);
            for (const auto& call : standin::stop_call_log()) {
                if (call.op == "lor_eqn_get_parameter") looked_up.insert(call.name);
            }
            if (comp.record->values() == nullptr) {
                throw input_error(where(definition, c.line) + ": component " + c.name +
                                  ": the plug-in's setup gave no parameter record (out of "
                                  "storage?); its equations cannot be evaluated");
            }
        }
        for (const auto& [k, v] : c.parameters) {
            if (!looked_up.count(k)) {
                warnings.push_back(where(definition, c.line) + ": component " + c.name +
                                   ": parameter \"" + k + "\" is never looked up by " + c.type);
            }
        }
        comp.inputs.assign(g.inputs.size(), 0.0);
    }

    // Equations, and which variables each one depends on.
    std::vector<std::vector<int>> depends_on;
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

    // Unknowns: what is not fixed and some equation depends on. The rest is undetermined.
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

    // Square and structurally regular, or a message saying what is in excess or missing.
    std::vector<std::vector<int>> depends_columns(depends_on.size());
    for (std::size_t e = 0; e < depends_on.size(); ++e) {
        for (int v : depends_on[e]) {
            if (m.column_of[v] >= 0) depends_columns[e].push_back(m.column_of[v]);
        }
        std::sort(depends_columns[e].begin(), depends_columns[e].end());
        depends_columns[e].erase(std::unique(depends_columns[e].begin(), depends_columns[e].end()),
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
            why += "the system is not square: " + std::to_string(m.equations.size()) +
                   " equations for " + std::to_string(m.variable_of.size()) + " unknowns";
        } else {
            why += "the system is structurally singular";
        }
        if (!excess.empty()) why += "; equations in excess: " + list(excess);
        if (!missing.empty()) why += "; unknowns no equation determines: " + list(missing);
        throw input_error(why);
    }

    // The Jacobian's structure, once; each evaluation only refills its values.
    std::vector<Eigen::Triplet<double>> triplets;
    for (std::size_t e = 0; e < m.equations.size(); ++e) {
        auto& eq = m.equations[e];
        for (auto& en : eq.entries) {
            en.column = m.column_of[m.components[eq.component].binding[en.position]];
            if (en.column >= 0) triplets.emplace_back(static_cast<int>(e), en.column, 1.0);
        }
    }
    const auto n = static_cast<Eigen::Index>(m.variable_of.size());
    m.jacobian.resize(static_cast<Eigen::Index>(m.equations.size()), n);
    m.jacobian.setFromTriplets(triplets.begin(), triplets.end());
    m.jacobian.makeCompressed();
    for (std::size_t e = 0; e < m.equations.size(); ++e) {
        for (auto& en : m.equations[e].entries) {
            if (en.column < 0) continue;
            const int* begin = m.jacobian.innerIndexPtr() + m.jacobian.outerIndexPtr()[en.column];
            const int* end = m.jacobian.innerIndexPtr() + m.jacobian.outerIndexPtr()[en.column + 1];
            en.value_at = static_cast<int>(std::lower_bound(begin, end, static_cast<int>(e)) -
                                           m.jacobian.innerIndexPtr());
        }
    }
    m.residuals.resize(static_cast<Eigen::Index>(m.equations.size()));
    m.scales.resize(static_cast<Eigen::Index>(m.equations.size()));
    m.step.resize(n);
    m.base.resize(n);
    for (const auto& v : variables_) start_values_.push_back(v.value);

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
    restart();
}

std::size_t network::equation_count() const {
    return impl_->equations.size();
}
std::size_t network::unknown_count() const {
    return impl_->variable_of.size();
}

void network::set_fixed(const std::string& name, double value) {
    for (auto& v : variables_) {
        if (v.name == name) {
            if (v.status != variable_status::fixed) {
                throw input_error(name + " is not a fixed variable, so it cannot be swept");
            }
            v.value = value;
            impl_->value[static_cast<std::size_t>(&v - variables_.data())] = value;
            impl_->inputs_stale = true;
            return;
        }
    }
    throw input_error(name + ": no such variable to sweep");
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

bool network::newton_step(std::string& failure) {
    impl& m = *impl_;
    if (!m.analysed) {
        m.lu.analyzePattern(m.jacobian);
        m.analysed = true;
    }
    m.lu.factorize(m.jacobian);
    if (m.lu.info() != Eigen::Success) {
        failure = "the Jacobian is singular";
        return false;
    }
    m.step = m.lu.solve(-m.residuals);
    for (std::size_t c = 0; c < m.variable_of.size(); ++c) {
        m.base[static_cast<Eigen::Index>(c)] = m.value[m.variable_of[c]];
    }
    // Backtracking: halve the step until the scaled residuals shrink enough. Each point is
    // judged by its own scales, so a product that grows from zero is not taken for divergence.
    const double before = merit(m.residuals, m.scales);
    for (double lambda = 1.0;; lambda *= 0.5) {
        for (std::size_t c = 0; c < m.variable_of.size(); ++c) {
            const auto i = static_cast<Eigen::Index>(c);
            m.value[m.variable_of[c]] = m.base[i] + lambda * m.step[i];
        }
        evaluate();
        assemble();
        const double after = merit(m.residuals, m.scales);
        if ((std::isfinite(after) && after <= (1.0 - 1e-4 * lambda) * before) || lambda < 1e-10) {
            sync();
            return true;
        }
    }
}

solve_result network::solve(const solver_settings& settings) {
    impl& m = *impl_;
    solve_result result;
    evaluate();
    assemble();
    for (;;) {
        const double norm = scaled_norm(m.residuals, m.scales);
        result.history.push_back(norm);
        result.residual_norm = norm;
        if (!std::isfinite(norm)) {
            result.failure = "a residual is not finite (" + std::to_string(norm) + ")";
            break;
        }
        if (norm <= settings.tolerance) {
            result.converged = true;
            sync();
            return result;
        }
        if (result.iterations >= settings.max_iterations) {
            result.failure =
                "no convergence in " + std::to_string(settings.max_iterations) + " iterations";
            break;
        }
        std::string failure;
        if (!newton_step(failure)) {
            result.failure = failure + " at iteration " + std::to_string(result.iterations + 1);
            break;
        }
        ++result.iterations;
    }
    sync();
    for (std::size_t e = 0; e < m.equations.size(); ++e) {
        const auto i = static_cast<Eigen::Index>(e);
        result.worst.emplace_back(m.equation_name(m.equations[e]),
                                  std::fabs(m.residuals[i]) / m.scales[i]);
    }
    // NaN first, then the largest; a key that orders NaN too keeps the sort well defined.
    auto key = [](double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; };
    std::stable_sort(result.worst.begin(), result.worst.end(),
                     [&](auto& a, auto& b) { return key(a.second) > key(b.second); });
    if (result.worst.size() > 5) result.worst.resize(5);
    return result;
}

}  // namespace refhost
