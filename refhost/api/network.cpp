#include "refhost/api/network.h"

#include <Eigen/Sparse>
#include <Eigen/SparseLU>
#include <algorithm>
#include <cmath>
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

    std::map<std::string, plugin> plugins;
    std::vector<component> components;
    std::vector<equation> equations;
    std::vector<int> column_of;  // variable to column, or -1
    std::vector<int> variable_of;
    Eigen::SparseMatrix<double> jacobian;
    Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> lu;
    bool analysed = false;
    Eigen::VectorXd residuals, scales, step;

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

std::string where(const network_spec& spec, int line) {
    return spec.file + (line > 0 ? ":" + std::to_string(line) : "");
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

network::network(const network_spec& spec, const std::filesystem::path& plugin_dir,
                 std::vector<std::string>& warnings)
    : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    std::unordered_map<std::string, int> index;
    std::vector<double> starts;
    auto add = [&](const std::string& name, int line) {
        if (index.count(name)) {
            throw input_error(where(spec, line) + ": variable " + name + " is defined twice");
        }
        index[name] = static_cast<int>(variables_.size());
        variables_.push_back({name, variable_status::solved, 0.0});
        return static_cast<int>(variables_.size()) - 1;
    };

    std::set<std::string> component_names;
    for (const auto& c : spec.components) {
        if (!component_names.insert(c.name).second) {
            throw input_error(where(spec, c.line) + ": component " + c.name + " is defined twice");
        }
    }
    std::set<std::string> node_names;
    for (const auto& n : spec.nodes) {
        if (component_names.count(n.name)) {
            throw input_error(where(spec, n.line) + ": " + n.name +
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
    for (const auto& c : spec.components) {
        for (const auto& [port, node] : c.ports) {
            if (component_names.count(node)) {
                throw input_error(where(spec, c.line) + ": component " + c.name + " port " + port +
                                  ": " + node + " is a component, not a node");
            }
            if (node_names.insert(node).second) add(node + ".T", c.line);
        }
    }

    // Register every component as a host does, and give each element variable its variable.
    std::vector<std::map<std::string, std::string>> links(spec.components.size());
    for (std::size_t ci = 0; ci < spec.components.size(); ++ci) {
        const component_spec& c = spec.components[ci];
        const std::string what = where(spec, c.line) + ": component " + c.name;
        auto found = m.plugins.find(c.type);
        if (found == m.plugins.end()) {
            const auto file = plugin_dir / (c.type + ".so");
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

    // Links may point at links; a chain is followed to its end, and a cycle is an error.
    for (std::size_t ci = 0; ci < spec.components.size(); ++ci) {
        const component_spec& c = spec.components[ci];
        impl::component& comp = m.components[ci];
        const lor_group& g = comp.reg->registered();
        for (std::size_t p = 0; p < g.inputs.size(); ++p) {
            if (comp.binding[p] != -2) continue;
            const std::string from = c.name + "." + g.inputs[p]->name;
            std::string target = links[ci].at(g.inputs[p]->name);
            std::vector<std::string> chain{from};
            std::set<std::string> visited{from};
            for (;;) {
                if (index.count(target)) break;
                const auto dot = target.rfind('.');
                bool followed = false;
                if (dot != std::string::npos) {
                    // A link to another linked variable: follow it.
                    const std::string owner = target.substr(0, dot);
                    for (std::size_t cj = 0; cj < spec.components.size(); ++cj) {
                        if (spec.components[cj].name != owner) continue;
                        const auto& l = links[cj];
                        if (auto it = l.find(target.substr(dot + 1)); it != l.end()) {
                            if (!visited.insert(target).second) {
                                std::string cycle;
                                for (const auto& s : chain) cycle += s + " -> ";
                                throw input_error(where(spec, c.line) +
                                                  ": links form a cycle: " + cycle + target);
                            }
                            chain.push_back(target);
                            target = it->second;
                            followed = true;
                        }
                        break;
                    }
                }
                if (!followed) {
                    throw input_error(where(spec, c.line) + ": component " + c.name + ": link " +
                                      g.inputs[p]->name + " = \"" +
                                      links[ci].at(g.inputs[p]->name) + "\": no such variable");
                }
            }
            comp.binding[p] = index.at(target);
        }
    }

    // Parameters: set up by name as a host does, and warn of names never looked up.
    for (std::size_t ci = 0; ci < spec.components.size(); ++ci) {
        const component_spec& c = spec.components[ci];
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
                throw input_error(where(spec, c.line) + ": component " + c.name +
                                  ": the plug-in's setup gave no parameter record (out of "
                                  "storage?); its equations cannot be evaluated");
            }
        }
        for (const auto& [k, v] : c.parameters) {
            if (!looked_up.count(k)) {
                warnings.push_back(where(spec, c.line) + ": component " + c.name +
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
                    throw input_error(spec.file + ": " + m.equation_name(eq) +
                                      " is not a usable nonlinear equation");
                }
                for (std::int32_t p : eq.pattern) {
                    if (p <= 0 || static_cast<std::size_t>(p) >= g.inputs.size()) {
                        throw input_error(spec.file + ": " + m.equation_name(eq) + " lists input " +
                                          std::to_string(p) + ", which it does not have");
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
        std::string why = spec.file + ": ";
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
            return;
        }
    }
    throw input_error(name + ": no such variable to sweep");
}

// Every residual and derivative at the current values: residuals, row scales, and the
// Jacobian's values in place.
void network::evaluate() {
    impl& m = *impl_;
    for (auto& c : m.components) {
        for (std::size_t p = 0; p < c.binding.size(); ++p) {
            c.inputs[p] = c.binding[p] < 0 ? time_ : variables_[c.binding[p]].value;
        }
    }
    double* values = m.jacobian.valuePtr();
    std::fill(values, values + m.jacobian.nonZeros(), 0.0);
    for (std::size_t e = 0; e < m.equations.size(); ++e) {
        auto& eq = m.equations[e];
        const auto& c = m.components[eq.component];
        const double* params = c.record ? c.record->values() : nullptr;
        double r = 0.0;
        double scale = 1.0;
        if (eq.linear) {
            eq.coefficients(nullptr, eq.out.data());
            for (std::size_t p = 0; p < eq.out.size(); ++p) r += eq.out[p] * c.inputs[p];
            for (const auto& en : eq.entries) {
                const double d = eq.out[en.position];
                scale = std::max(scale, std::fabs(d * c.inputs[en.position]));
                if (en.value_at >= 0) values[en.value_at] += d;
            }
        } else {
            call(eq.residual, c.inputs.data(), params, &r);
            call(eq.values, c.inputs.data(), params, eq.out.data());
            for (std::size_t k = 0; k < eq.entries.size(); ++k) {
                const auto& en = eq.entries[k];
                scale = std::max(scale, std::fabs(eq.out[k] * c.inputs[en.position]));
                if (en.value_at >= 0) values[en.value_at] += eq.out[k];
            }
        }
        m.residuals[static_cast<Eigen::Index>(e)] = r;
        m.scales[static_cast<Eigen::Index>(e)] = std::isfinite(scale) ? scale : 1.0;
    }
}

solve_result network::solve(const solver_settings& settings) {
    impl& m = *impl_;
    solve_result result;
    auto scaled_norm = [&](const Eigen::VectorXd& r, const Eigen::VectorXd& s) {
        double worst = 0.0;
        for (Eigen::Index i = 0; i < r.size(); ++i) {
            const double v = std::fabs(r[i]) / s[i];
            if (!(v <= worst)) worst = v;  // a NaN wins
        }
        return worst;
    };
    auto merit = [&](const Eigen::VectorXd& r, const Eigen::VectorXd& s) {
        return (r.array() / s.array()).square().sum();
    };
    auto worst_equations = [&]() {
        std::vector<std::pair<std::string, double>> all;
        for (std::size_t e = 0; e < m.equations.size(); ++e) {
            const auto i = static_cast<Eigen::Index>(e);
            all.emplace_back(m.equation_name(m.equations[e]),
                             std::fabs(m.residuals[i]) / m.scales[i]);
        }
        std::sort(all.begin(), all.end(),
                  [](auto& a, auto& b) { return std::isnan(a.second) || a.second > b.second; });
        if (all.size() > 5) all.resize(5);
        return all;
    };

    std::vector<double> x(m.variable_of.size()), trial(m.variable_of.size());
    for (std::size_t c = 0; c < x.size(); ++c) x[c] = variables_[m.variable_of[c]].value;
    auto put = [&](const std::vector<double>& values) {
        for (std::size_t c = 0; c < values.size(); ++c) {
            variables_[m.variable_of[c]].value = values[c];
        }
    };

    for (;;) {
        evaluate();
        const double norm = scaled_norm(m.residuals, m.scales);
        result.history.push_back(norm);
        result.residual_norm = norm;
        if (!std::isfinite(norm)) {
            result.failure = "a residual is not finite (" + std::to_string(norm) + ")";
            break;
        }
        if (norm <= settings.tolerance) {
            result.converged = true;
            break;
        }
        if (result.iterations >= settings.max_iterations) {
            result.failure =
                "no convergence in " + std::to_string(settings.max_iterations) + " iterations";
            break;
        }
        if (!m.analysed) {
            m.lu.analyzePattern(m.jacobian);
            m.analysed = true;
        }
        m.lu.factorize(m.jacobian);
        if (m.lu.info() != Eigen::Success) {
            result.failure =
                "the Jacobian is singular at iteration " + std::to_string(result.iterations + 1);
            break;
        }
        m.step = m.lu.solve(-m.residuals);
        // Backtracking: halve the step until the scaled residuals shrink enough. Each point is
        // judged by its own scales, so a product that grows from zero is not taken for
        // divergence.
        const double before = merit(m.residuals, m.scales);
        double lambda = 1.0;
        for (;;) {
            for (std::size_t c = 0; c < x.size(); ++c) {
                trial[c] = x[c] + lambda * m.step[static_cast<Eigen::Index>(c)];
            }
            put(trial);
            evaluate();
            const double after = merit(m.residuals, m.scales);
            if (std::isfinite(after) && after <= (1.0 - 1e-4 * lambda) * before) break;
            if (lambda < 1e-10) break;
            lambda *= 0.5;
        }
        x = trial;
        ++result.iterations;
    }
    put(x);
    if (!result.converged) {
        evaluate();
        result.worst = worst_equations();
    }
    return result;
}

}  // namespace refhost
