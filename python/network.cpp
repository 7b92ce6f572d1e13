// kov.Network: a network read and built once, on the process's loaded plug-in types, and asked
// many questions: solved again with fixed values and parameters changed in place, and swept.
// kov.solve and kov.sweep are each a network made for one question.
#include <pybind11/stl.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/kov.h"
#include "refhost/tool/solve.h"
#include "refhost/tool/writers.h"

namespace kov {
namespace {

using refhost::tool::outcome;
using refhost::tool::solve_arguments;

py::object read_only(const py::dict& d) {
    return py::module_::import("types").attr("MappingProxyType")(d);
}

class Network {
  public:
    // `build_now` false: the network is built by the question asked of it, as a sweep builds
    // its own.
    Network(const py::object& network, const py::object& plugins, std::optional<double> tolerance,
            std::optional<int> max_iterations, std::optional<std::string> linear_solver,
            std::optional<long> jobs, bool build_now = true)
        : from_(source_of(network)),
          a_(arguments(from_.file, plugins, tolerance, max_iterations, linear_solver, jobs)) {
        without_gil(
            [&] {
                const refhost::thread_budget budget(a_.jobs);
                definition_ = read_source(from_, budget);
                refhost::tool::apply_options(a_, definition_);
                if (build_now) net_ = refhost::tool::build_network(definition_, a_, cost_);
                return 0;
            },
            {&from_});
    }

    py::object solve(const py::object& values, const py::object& time) {
        if (definition_.sweep) {
            raise_input(definition_.file +
                        " has a [sweep]: kov.sweep solves it over its points, kov.solve a "
                        "network once");
        }
        built();
        std::vector<std::pair<refhost::network::setting, double>> sets;
        std::vector<const std::string*> names;
        settings_of(values, sets, names);
        const double t = time.is_none() ? time_ : real_number(time, "time");
        // Kept only once every value is a number: a call refused changes nothing. The solve
        // takes its own copy, as another thread may set values while it runs.
        time_ = t;
        for (std::size_t k = 0; k < sets.size(); ++k) {
            const auto& [setting, x] = sets[k];
            if (setting.parameter) continue;
            fixed_[setting.index] = x;
            fixed_by_name_[*names[k]] = x;
        }
        const std::vector<std::pair<std::size_t, double>> fixed(fixed_.begin(), fixed_.end());
        auto d = without_gil([&] {
            const std::lock_guard<std::mutex> lock(solving_);
            // Each solve starts where the network's file starts it, so that its answer is the
            // one a network built with these values gives, whatever was solved before.
            net_->restart();
            for (const auto& [variable, x] : fixed) net_->set_fixed(variable, x);
            for (const auto& [setting, x] : sets) {
                if (setting.parameter) net_->set(setting, x);
            }
            net_->set_time(t);
            auto found = std::make_shared<result_data>(net_->variables());
            const refhost::thread_budget budget(a_.jobs);
            refhost::tool::solve_network(*net_, definition_, a_, budget, cost_, found->o);
            return found;
        });
        // A parameter is the network's once its record is made with it.
        for (std::size_t k = 0; k < sets.size(); ++k) {
            if (sets[k].first.parameter) parameters_[*names[k]] = sets[k].second;
        }
        py::object result = result_object(d);
        if (!d->converged()) raise(module_attr("SolveError")(d->o.message, result));
        return result;
    }

    py::object sweep(std::optional<long> jobs, const py::object& select,
                     const py::object& sweep_table, bool keep_going) {
        solve_arguments a = a_;
        if (jobs) {
            if (*jobs < 1 || *jobs > 4096) {
                raise_input("jobs " + std::to_string(*jobs) + ": is from 1 to 4096");
            }
            a.jobs = static_cast<unsigned>(*jobs);
        }
        a.keep_going = keep_going;
        a.select = select_of(select);
        std::optional<source> table;
        if (!sweep_table.is_none()) table = sweep_source_of(sweep_table);
        // Ctrl-C: the interpreter's handler is run on this thread every few milliseconds.
        a.stop_requested = [] {
            py::gil_scoped_acquire held;
            return PyErr_CheckSignals() != 0;
        };
        // The values set so far, copied while no other thread can set more.
        const auto parameters = parameters_;
        const auto fixed = fixed_by_name_;
        std::string message;
        std::optional<std::size_t> failed_point;
        auto values = without_gil(
            [&] {
                const refhost::thread_budget budget(a.jobs);
                // The sweep's own network, of the file's definition with the values set so far:
                // its points set parameters, which would stay set in this one.
                std::optional<refhost::network_spec> changed;
                if (!fixed.empty() || !parameters.empty() || table) {
                    changed.emplace(definition_);
                    carry_values(*changed, parameters, true);
                    carry_values(*changed, fixed, false);
                    if (table) changed->sweep = read_sweep(*table);
                }
                const refhost::network_spec& definition = changed ? *changed : definition_;
                if (!definition.sweep) {
                    throw refhost::input_error(definition.file +
                                               " has no [sweep]: give one (sweep={...}), or "
                                               "solve it once with kov.solve");
                }
                refhost::tool::network_cost cost;
                const auto net = refhost::tool::build_network(definition, a, cost);
                checked_select(net->variables(), a.select);
                outcome o(net->variables(), true);
                // Each point keeps the selected columns alone, as it is solved.
                refhost::tool::sweep_outputs out;
                out.rows_kept = true;
                const auto bar = refhost::tool::terminal_progress_bar();
                out.progress = bar.get();
                refhost::tool::solve_network(*net, definition, a, budget, cost, o, out);
                message = o.message;
                if (!o.failures.empty()) failed_point = o.failures.front().point;
                return take_values(o, keep_going);
            },
            {&from_, table ? &*table : nullptr});
        py::object result = sweep_object(std::move(values));
        if (!message.empty() && !keep_going) {
            raise(module_attr("SolveError")(point_message(message, *failed_point), py::none(),
                                            result, *failed_point));
        }
        return result;
    }

    py::object variables() {
        const auto now = snapshot();
        py::dict d;
        for (const auto& v : now) {
            d[py::str(v.name)] = refhost::tool::determined(v) ? py::object(py::float_(v.value))
                                                              : py::object(py::none());
        }
        return read_only(d);
    }
    py::object fixed() {
        const auto now = snapshot();
        py::dict d;
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i].status != refhost::variable_status::fixed) continue;
            const auto set = fixed_.find(i);
            d[py::str(now[i].name)] = set != fixed_.end() ? set->second : now[i].value;
        }
        return read_only(d);
    }
    // The parameters the definition gives, with the values set since.
    py::object parameters() const {
        py::dict d;
        for (const auto& c : definition_.components) {
            const auto given = definition_.parameters(c);
            for (const auto& p : given) {
                const std::string name =
                    std::string(definition_.name_of(c)) + "." + std::string(given.name(p));
                const auto set = parameters_.find(name);
                d[py::str(name)] = set != parameters_.end() ? set->second : p.value;
            }
        }
        for (const auto& [name, x] : parameters_) {
            if (!d.contains(name)) d[py::str(name)] = x;
        }
        return read_only(d);
    }
    std::string repr() const {
        return "<kov.Network " + refhost::printable(definition_.file) + ": " +
               refhost::count(definition_.components.size(), "component") + ">";
    }

  private:
    void built() {
        if (net_) return;
        without_gil(
            [&] {
                const std::lock_guard<std::mutex> lock(solving_);
                if (!net_) net_ = refhost::tool::build_network(definition_, a_, cost_);
                return 0;
            },
            {&from_});
    }
    // `values`, a mapping of names to numbers, as the settings they are and their numbers.
    void settings_of(const py::object& values,
                     std::vector<std::pair<refhost::network::setting, double>>& sets,
                     std::vector<const std::string*>& names) {
        if (values.is_none()) return;
        if (!py::isinstance<py::dict>(values) &&
            !py::isinstance(values, py::module_::import("collections.abc").attr("Mapping"))) {
            throw py::type_error(
                "values is a mapping of names (a fixed variable's, or a parameter's as "
                "\"heater.Pnp\") to numbers, not a " +
                py::str(values.get_type().attr("__name__")).cast<std::string>());
        }
        const py::dict given = py::isinstance<py::dict>(values)
                                   ? py::reinterpret_borrow<py::dict>(values)
                                   : py::dict(values);
        for (auto [key, value] : given) {
            if (!py::isinstance<py::str>(key)) {
                throw py::type_error("values' keys are names (str), not " +
                                     py::repr(key).cast<std::string>());
            }
            const auto& [name, setting] = setting_of(key.cast<std::string>());
            sets.emplace_back(setting, real_number(value, name));
            names.push_back(&name);
        }
    }
    // The setting of a name, found once.
    const std::pair<const std::string, refhost::network::setting>& setting_of(
        const std::string& name) {
        if (const auto at = settings_.find(name); at != settings_.end()) return *at;
        std::string why;
        const auto s = net_->find_setting(name, why);
        if (!s) {
            raise_input(refhost::printable(name) + ": " + why, py::none(), py::none(), py::none(),
                        py::str(name));
        }
        return *settings_.emplace(name, *s).first;
    }
    std::vector<refhost::variable> snapshot() {
        built();
        return without_gil([&] {
            const std::lock_guard<std::mutex> lock(solving_);
            return net_->variables();
        });
    }
    // Values set on the network written into a definition, as its file would give them: each
    // under the component whose name begins it, as a parameter or as a fixed value.
    static void carry_values(refhost::network_spec& d, const std::map<std::string, double>& set,
                             bool parameters) {
        std::unordered_map<std::string_view, std::size_t> by_name;
        for (std::size_t c = 0; c < d.components.size(); ++c) {
            by_name.emplace(d.name_of(d.components[c]), c);
        }
        for (const auto& [name, x] : set) {
            bool carried = false;
            for (auto dot = name.rfind('.'); !carried && dot != std::string::npos && dot > 0;
                 dot = name.rfind('.', dot - 1)) {
                const auto at = by_name.find(std::string_view(name).substr(0, dot));
                if (at == by_name.end()) continue;
                d.assign(at->second,
                         parameters ? refhost::given_key::parameters : refhost::given_key::fixed,
                         std::string_view(name).substr(dot + 1), x);
                carried = true;
            }
            if (!carried) {
                throw refhost::input_error(refhost::printable(name) +
                                           ": set on the network, is no component's own; a "
                                           "sweep cannot carry it to its points (give it in "
                                           "sweep=)");
            }
        }
    }
    // The patterns each match a variable, said as Python gives them.
    static void checked_select(const std::vector<refhost::variable>& variables,
                               const std::vector<std::string>& select) {
        try {
            refhost::tool::selected_variables(variables, select);
        } catch (const refhost::input_error& e) {
            const std::string_view tools = "--select ";
            const std::string m = e.what();
            if (!m.starts_with(tools)) throw;
            throw refhost::input_error("select= pattern " + m.substr(tools.size()));
        }
    }
    // The tool numbers a sweep's points from 1; Python, from 0, as the index into the sweep's
    // arrays that SolveError.point is.
    static std::string point_message(const std::string& message, std::size_t point) {
        const std::string tools = "point " + std::to_string(point + 1) + " of ";
        const auto at = message.find(tools);
        if (at == std::string::npos) return message;
        std::string m = message;
        m.replace(at, tools.size(), "point " + std::to_string(point) + " (from 0) of ");
        return m;
    }

    source from_;
    solve_arguments a_;
    refhost::network_spec definition_;
    refhost::tool::network_cost cost_;
    std::unique_ptr<refhost::network> net_;
    std::mutex solving_;  // one solve at a time of this network; others wait without the GIL
    std::unordered_map<std::string, refhost::network::setting> settings_;
    std::map<std::size_t, double> fixed_;          // by variable, as set
    std::map<std::string, double> fixed_by_name_;  // the same by name, for a sweep's definition
    std::map<std::string, double> parameters_;     // by "<component>.<parameter>", as set
    double time_ = 0.0;
};

py::object solve(const py::object& network, const py::object& plugins,
                 std::optional<double> tolerance, std::optional<int> max_iterations,
                 std::optional<std::string> linear_solver, std::optional<long> jobs) {
    return Network(network, plugins, tolerance, max_iterations, linear_solver, jobs)
        .solve(py::none(), py::none());
}

py::object sweep(const py::object& network, const py::object& plugins,
                 std::optional<double> tolerance, std::optional<int> max_iterations,
                 std::optional<std::string> linear_solver, std::optional<long> jobs,
                 const py::object& select, const py::object& sweep_table, bool keep_going) {
    return Network(network, plugins, tolerance, max_iterations, linear_solver, jobs, false)
        .sweep(jobs, select, sweep_table, keep_going);
}

}  // namespace

void bind_network(py::module_& m) {
    py::class_<Network>(m, "Network",
                        "A network read and built once (a path, TOML or JSON by the extension "
                        ".json, or a dict of the file's tables), then solved as often as asked "
                        "with values changed in place, or swept.")
        .def(py::init<const py::object&, const py::object&, std::optional<double>,
                      std::optional<int>, std::optional<std::string>, std::optional<long>>(),
             py::arg("network"), py::kw_only(), py::arg("plugins") = py::none(),
             py::arg("tolerance") = py::none(), py::arg("max_iterations") = py::none(),
             py::arg("linear_solver") = py::none(), py::arg("jobs") = py::none())
        .def("solve", &Network::solve, py::arg("values") = py::none(), py::kw_only(),
             py::arg("time") = py::none(),
             "Solves the network from its file's start, with `values` (fixed variables and "
             "parameters, \"heater.Pnp\", to numbers) set first; they stay set. time: the time "
             "its equations see (it stays set too). Raises SolveError (with .result) where it "
             "does not converge.")
        .def("sweep", &Network::sweep, py::kw_only(), py::arg("jobs") = py::none(),
             py::arg("select") = py::none(), py::arg("sweep") = py::none(),
             py::arg("keep_going") = false,
             "As kov.sweep, with the values set on the network so far.")
        .def_property_readonly("variables", &Network::variables,
                               "Each variable's value after the last solve (None where "
                               "undetermined), read-only")
        .def_property_readonly("fixed", &Network::fixed, "Each fixed variable's value, read-only")
        .def_property_readonly("parameters", &Network::parameters,
                               "Each parameter the network gives or was given, read-only")
        .def("__repr__", &Network::repr);

    m.def("solve", &solve, py::arg("network"), py::kw_only(), py::arg("plugins") = py::none(),
          py::arg("tolerance") = py::none(), py::arg("max_iterations") = py::none(),
          py::arg("linear_solver") = py::none(), py::arg("jobs") = py::none(),
          "Solves a network once: a path (TOML, or JSON by the extension .json) or a dict of "
          "the file's tables. Raises SolveError (with .result) where it does not converge.");
    m.def("sweep", &sweep, py::arg("network"), py::kw_only(), py::arg("plugins") = py::none(),
          py::arg("tolerance") = py::none(), py::arg("max_iterations") = py::none(),
          py::arg("linear_solver") = py::none(), py::arg("jobs") = py::none(),
          py::arg("select") = py::none(), py::arg("sweep") = py::none(),
          py::arg("keep_going") = false,
          "Solves a network at each point of its [sweep] (or of sweep=, a dict of that table) "
          "on `jobs` threads. select: name patterns (* and ?) of the variables kept.");
}

}  // namespace kov
