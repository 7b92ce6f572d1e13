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
#include "refhost/tool/progress.h"
#include "refhost/tool/shard.h"
#include "refhost/tool/solve.h"
#include "refhost/tool/writers.h"

namespace kov {
namespace {

using refhost::tool::outcome;
using refhost::tool::solve_arguments;

// The dict is built afresh by each caller and held by nobody else, so the proxy works as a
// snapshot. Writing to it raises a TypeError in Python, where a plain dict would take the write
// and leave the network unchanged.
py::object read_only(const py::dict& d) {
    return py::module_::import("types").attr("MappingProxyType")(d);
}

// progress=, as the package's Python makes it: nothing, or what is told the points done (a bar,
// or the caller's function), closed once the sweep ends however it ends. What it raises stops
// the sweep, and is what the sweep raises.
class shown_progress {
  public:
    // A reporter of None means nothing is to be told: the destructor and watcher() both test for
    // it before they touch told_.
    explicit shown_progress(const py::object& progress)
        : told_(py::module_::import("kov._progress").attr("reporter")(progress)) {}
    // A copy would close the same reporter a second time, and the callback watcher() makes holds
    // the address of this one object.
    shown_progress(const shown_progress&) = delete;
    shown_progress& operator=(const shown_progress&) = delete;
    // Runs with the GIL held, as sweep() declares the object outside its without_gil call. An
    // exception that left a destructor would end the process, so what close() raises goes to
    // Python's unraisable hook instead, and an error already on its way out of the sweep is kept.
    ~shown_progress() {
        if (told_.is_none()) return;
        try {
            told_.attr("close")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("closing a sweep's progress");
        }
    }
    // Paced as the terminal's bar is drawn; nothing where nothing is to be told.
    std::unique_ptr<refhost::tool::progress_watcher> watcher() const {
        // The callback below captures `this`, so the watcher must not outlive this object. Nothing
        // to tell gives a null pointer, which sweep() passes on as it is in its outputs' progress.
        if (told_.is_none()) return nullptr;
        return refhost::tool::paced_progress([this](std::size_t done, std::size_t total) {
            // The sweep runs inside without_gil, so the GIL has to be taken back before told_ is
            // called or any Python error is handled.
            py::gil_scoped_acquire held;
            try {
                told_(done, total);
            } catch (py::error_already_set& e) {
                // The Python error goes back into this thread's error indicator, and a plain C++
                // exception then unwinds the sweep. without_gil catches sweep_stopped and throws
                // error_already_set, which picks the indicator up again, so the caller sees the
                // very exception the callback raised. That works because the indicator belongs to
                // the thread, so the callback has to run on the thread that called sweep().
                e.restore();
                throw refhost::tool::sweep_stopped();
            }
        });
    }

  private:
    py::object told_;
};

// A Network holds two kinds of state. The definition, the built network and its lock sit in a
// shared built_network, which results may keep alive; the values set so far sit in maps of the
// Network itself. The maps are read and changed with the GIL held, while solves and snapshots use
// the network under `solving_` with the GIL released. A solve therefore copies what it needs from
// the maps before it lets the GIL go.
class Network {
  public:
    // initialised() in kov.h throws this text as a TypeError when a method is called on an object
    // whose constructor did not run.
    static constexpr const char* unmade =
        "a kov.Network made by __new__ is not initialised; make one with kov.Network(...) or "
        "kov.Network.from_tables(...)";
    // `build_now` false: the network is built by the question asked of it, as a sweep builds
    // its own.
    Network(const py::object& network, const py::object& plugins, const real_arg& tolerance,
            const int_arg& max_iterations, std::optional<std::string> linear_solver,
            const int_arg& jobs, bool build_now = true)
        : Network(source_of(network), plugins, tolerance, max_iterations, linear_solver, jobs,
                  build_now) {}
    // Both ways of making a Network end here. `from_` has to be declared before `a_`, because
    // members are initialised in order of declaration and arguments() reads from_.file.
    Network(source from, const py::object& plugins, const real_arg& tolerance,
            const int_arg& max_iterations, std::optional<std::string> linear_solver,
            const int_arg& jobs, bool build_now = true)
        : from_(std::move(from)),
          a_(arguments(from_.file, plugins, tolerance, max_iterations, linear_solver, jobs)) {
        // Reading and building can be long, so other Python threads may run meanwhile. `from_` is
        // handed along so that an error in a dict or a table can name the key or cell it came
        // from.
        without_gil(
            [&] {
                // The thread budget is set by jobs here too, as reading a large file can use
                // several threads.
                const refhost::thread_budget budget(a_.jobs);
                definition_ = read_source(from_, budget);
                // The options go into the definition before any build, so a network built here,
                // one built later by built() and the one a sweep builds for itself all start from
                // the same definition.
                refhost::tool::apply_options(a_, definition_);
                // Without build_now, net_ stays null and the first method that calls built() makes
                // it.
                if (build_now) net_ = refhost::tool::build_network(definition_, a_, cost_);
                return 0;
            },
            {&from_});
    }

    // solved() reports a solve that does not converge in the data it returns; result_of() turns
    // that into the exception. They are apart so that draw() can make its picture between the two.
    py::object solve(const py::object& values, const py::object& time) {
        return result_of(solved(values, time));
    }

    // The SVG text, or with a path the file written; a solve that fails is drawn, then raised.
    py::object draw(const py::object& path, bool solve, const py::object& select) {
        // The target, the patterns and the parts they match are all checked first, so a refused
        // call costs no solve and writes no file.
        std::optional<std::string> target;
        if (!path.is_none()) target = drawing_target(path, from_);
        const auto parts = select_of(select);
        check_drawn_parts(*shared_, parts, from_);
        std::shared_ptr<result_data> d;
        if (solve) {
            // None for both arguments sets nothing new: the solve uses the fixed values,
            // parameters and time set by earlier calls.
            d = solved(py::none(), py::none());
        } else {
            // The structure still needs a built network. `d` stays null on this path, and a null
            // result asks the drawing functions for the structure without values.
            built();
        }
        py::object svg = py::none();
        if (target) {
            write_drawing(*shared_, d.get(), *target, parts);
        } else {
            svg = svg_of(*shared_, d.get(), false, parts);
        }
        // Called for its exception alone: the picture is made by now, so a failed solve leaves its
        // file written before SolveError is raised. Raising earlier would lose the drawing of the
        // failure.
        if (d) result_of(d);
        return svg;
    }
    // The last solve's values, or before any the structure; None where it is too large to draw.
    py::object svg() {
        // A notebook asks for this unprompted, so it starts no build. `last_` is null until a
        // solve of a drawable network has finished, which gives the structure alone.
        if (!net_) return py::none();
        return svg_of(*shared_, last_.get(), true);
    }

  private:
    // A solve's result, after `values` are set; a failure is in the result, not raised.
    std::shared_ptr<result_data> solved(const py::object& values, const py::object& time) {
        // Refused before anything is built or set. draw() with solve=True comes through here as
        // well, so it refuses a network with a [sweep] in the same words.
        if (definition_.sweep) {
            raise_input(definition_.file +
                        " has a [sweep]: kov.sweep solves it over its points, kov.solve a "
                        "network once");
        }
        // Has to come before settings_of(), which looks each name up on the built network.
        built();
        // The two lists run in parallel: names[k] is the name of sets[k]. The names are pointers
        // to keys held in settings_, so no string is copied.
        std::vector<std::pair<refhost::network::setting, double>> sets;
        std::vector<const std::string*> names;
        settings_of(values, sets, names);
        // A time left out keeps the last one: after solve(time=5), a plain solve() is again at 5.
        const double t = time.is_none() ? time_ : finite(real_number(time, "time"), "time");
        // Kept only once every value is a number: a call refused changes nothing. The solve
        // takes its own copy, as another thread may set values while it runs.
        time_ = t;
        // Fixed values are recorded before the solve and stay set even where it does not converge.
        // Parameters are skipped here and recorded after it.
        for (std::size_t k = 0; k < sets.size(); ++k) {
            const auto& [setting, x] = sets[k];
            if (setting.parameter) continue;
            // The same value is kept under two keys: the variable's index, for setting it on the
            // built network and for `fixed`, and its name, for writing it into a sweep's
            // definition. Both maps must change together, or a sweep would use other values than a
            // solve.
            fixed_[setting.index] = x;
            fixed_by_name_[*names[k]] = x;
        }
        // Every fixed value set so far, not this call's alone, since each solve sets them all
        // again after restart().
        const std::vector<std::pair<std::size_t, double>> fixed(fixed_.begin(), fixed_.end());
        // The lock is taken after the GIL is released. Waiting for it with the GIL held would stop
        // every Python thread for as long as another solve of this network runs.
        auto d = without_gil([&] {
            const std::lock_guard<std::mutex> lock(solving_);
            // Each solve starts where the network's file starts it, so that its answer is the
            // one a network built with these values gives, whatever was solved before.
            net_->restart();
            // Values go in after restart(), so that the file's start does not replace them.
            // Parameters differ from fixed values: this call's alone are set, and those of earlier
            // calls are expected to have stayed on the network.
            for (const auto& [variable, x] : fixed) net_->set_fixed(variable, x);
            for (const auto& [setting, x] : sets) {
                if (setting.parameter) net_->set(setting, x);
            }
            // Set on every solve, even when the call gave no time, so that the solve uses the `t`
            // worked out for this call.
            net_->set_time(t);
            // The result takes its own copy of the variables, so later solves of the same network
            // leave it as it is. solve_network then writes its findings into the result's outcome.
            auto found = std::make_shared<result_data>(net_->variables());
            const refhost::thread_budget budget(a_.jobs);
            refhost::tool::solve_network(*net_, definition_, a_, budget, cost_, found->o);
            return found;
        });
        // Set for a solve that did not converge too: variables() then shows what that solve left,
        // with None where a value is undetermined. A solve that throws does not reach this line.
        solved_ = true;
        // A parameter is the network's once its record is made with it.
        for (std::size_t k = 0; k < sets.size(); ++k) {
            if (sets[k].first.parameter) parameters_[*names[k]] = sets[k].second;
        }
        // A network too large to draw is kept alive by no result, nor its last one by itself.
        if (drawable(definition_)) {
            // The result keeps the built network alive, so it can still be drawn after this
            // Network is gone. There is no ownership cycle, because last_ belongs to the Network
            // and not to the built_network the result points at.
            d->drawn_on = shared_;
            last_ = d;
        }
        return d;
    }
    // The Python result is made before the test, because SolveError carries it: a caller who
    // catches the error can still read the values found.
    static py::object result_of(std::shared_ptr<result_data> d) {
        py::object result = result_object(d);
        if (!d->converged()) raise(module_attr("SolveError")(d->o.message, result));
        return result;
    }

  public:
    // A sweep builds and solves a network of its own and leaves net_, the values set and the last
    // result untouched. Python objects are turned into C++ values first, the long work runs
    // without the GIL, and the result or the error is made once the GIL is back.
    py::object sweep(const int_arg& jobs, const py::object& select, const py::object& sweep_table,
                     bool keep_going, const py::object& progress, const py::object& shard) {
        // A copy, so that this call's jobs, selection and shard do not carry over into later
        // solves and sweeps.
        solve_arguments a = a_;
        // With jobs left as None, the copy keeps the number of threads the network was made with.
        if (const auto threads = jobs_of(jobs)) a.jobs = *threads;
        a.keep_going = keep_going;
        a.select = select_of(select);
        if (const auto k_of_n = shard_of(shard)) {
            a.sharded = true;
            // Python counts shards from 1 and the tool from 0: shard=(2, 4) becomes index 1 of
            // count 4. shard_of() has checked that k is from 1 to n, so the subtraction cannot
            // wrap.
            a.shard_index = k_of_n->first - 1;
            a.shard_count = k_of_n->second;
        }
        std::optional<source> table;
        // The Python dict is read here, while the GIL is held; read_sweep() turns it into a
        // definition later, without it.
        if (!sweep_table.is_none()) table = sweep_source_of(sweep_table);
        // Ctrl-C: the interpreter's handler is run on this thread every few milliseconds.
        a.stop_requested = [] {
            // PyErr_CheckSignals gives -1 when a signal's handler raised, and leaves that
            // exception in the error indicator, from which without_gil rethrows it. Python runs
            // handlers on its main thread alone, so a sweep started from another thread gets 0
            // here.
            py::gil_scoped_acquire held;
            return PyErr_CheckSignals() != 0;
        };
        // Declared before the watcher that points to it, so it is destroyed after it, with the GIL
        // held, on a normal return and on an exception alike.
        const shown_progress shown(progress);
        const auto watcher = shown.watcher();
        // The values set so far, copied while no other thread can set more.
        const auto parameters = parameters_;
        const auto fixed = fixed_by_name_;
        std::string message;
        // These carry the first failure out of the lambda, as its outcome ends with it.
        // failed_point is the place among the points this call solved, failed_in_sweep the place
        // in the whole sweep. For shard 2 of 4, which solves points 1, 5 and 9 counted from 0, a
        // failure at the third gives 2 and 9.
        std::optional<std::size_t> failed_point, failed_in_sweep;
        auto values = without_gil(
            [&] {
                const refhost::thread_budget budget(a.jobs);
                // The sweep's own network, of the file's definition with the values set so far:
                // its points set parameters, which would stay set in this one.
                std::optional<refhost::network_spec> changed;
                // The definition is copied only where something changes it; otherwise the sweep
                // reads definition_ itself, and a large network is spared the copy.
                if (!fixed.empty() || !parameters.empty() || table) {
                    changed.emplace(definition_);
                    // The values set on the network are written into the definition first, then
                    // the sweep= table, which replaces the file's [sweep] whole and is not merged
                    // with it.
                    carry_values(*changed, parameters, true);
                    carry_values(*changed, fixed, false);
                    if (table) changed->sweep = read_sweep(*table);
                }
                const refhost::network_spec& definition = changed ? *changed : definition_;
                // Tested after the table is in place, so that sweep= serves a file with no [sweep]
                // of its own.
                if (!definition.sweep) {
                    throw refhost::input_error(definition.file +
                                               " has no [sweep]: give one (sweep={...}), or "
                                               "solve it once with kov.solve");
                }
                // Comes before the build, so that a shard that does not fit the sweep is refused
                // without the cost of building.
                refhost::tool::check_shard(a, definition, "shard=");
                // A cost of its own, for the network built here: cost_ goes with net_, which
                // another thread may be solving.
                refhost::tool::network_cost cost;
                const auto net = refhost::tool::build_network(definition, a, cost);
                // A pattern that matches nothing is refused here, before the first point is
                // solved.
                checked_select(net->variables(), a.select);
                outcome o(net->variables(), true);
                // Each point keeps the selected columns alone, as it is solved.
                refhost::tool::sweep_outputs out;
                out.rows_kept = true;
                out.progress = watcher.get();
                refhost::tool::solve_network(*net, definition, a, budget, cost, o, out);
                message = o.message;
                // Read before take_values(), which takes the outcome by non-const reference and
                // moves the rows' block out of it.
                if (!o.failures.empty()) {
                    failed_point = o.failures.front().point;
                    failed_in_sweep = o.points[*failed_point].index;
                }
                auto kept = take_values(o, keep_going);
                // Only merge reads it, of shards: a whole sweep is spared a pass over its
                // definition, a tenth of a one-point sweep of 10^5 components.
                if (a.sharded) kept.identity = refhost::tool::sweep_identity(definition);
                // Back to counting from 1, as the caller gave it: index 1 is shard 2 again.
                kept.shard = a.shard_index + 1;
                kept.shards = a.shard_count;
                return kept;
            },
            {&from_, table ? &*table : nullptr});
        // Read before `values` is moved into the Python object, since the error message below
        // still needs it.
        const std::size_t assigned = values.assigned;
        py::object result = sweep_object(std::move(values));
        if (!message.empty() && !keep_going) {
            const std::string m =
                point_message(message, *failed_point, *failed_in_sweep, a, assigned);
            // The second argument is the place of a single solve's result, None for a sweep. The
            // third holds the points kept before the failure, so what was solved is not lost.
            raise(module_attr("SolveError")(m, py::none(), result, *failed_point));
        }
        return result;
    }

    py::object variables() {
        const auto now = snapshot();
        py::dict d;
        // Shown as a number are the variables the tool calls determined, once a solve has run or
        // where they are fixed. Before the first solve, a variable fixed at 300 shows 300.0, while
        // an unknown with a start value of 300 shows None, as that number is a guess and no
        // answer.
        for (const auto& v : now) {
            const bool known = refhost::tool::determined(v) &&
                               (solved_ || v.status == refhost::variable_status::fixed);
            d[py::str(v.name.str())] =
                known ? py::object(py::float_(v.value)) : py::object(py::none());
        }
        return read_only(d);
    }
    // The network's own values with those set since laid over them. The recorded one wins, because
    // solve() records it before it reaches the network: the two can differ while a solve waits for
    // the lock.
    py::object fixed() {
        const auto now = snapshot();
        py::dict d;
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i].status != refhost::variable_status::fixed) continue;
            const auto set = fixed_.find(i);
            d[py::str(now[i].name.str())] = set != fixed_.end() ? set->second : now[i].value;
        }
        return read_only(d);
    }
    // The parameters the definition gives, with the values set since.
    py::object parameters() const {
        // Made from the definition and the recorded values alone. The built network is not asked,
        // so this neither builds it nor waits for a running solve.
        py::dict d;
        for (const auto& c : definition_.components) {
            const auto given = definition_.parameters(c);
            for (const auto& p : given) {
                // The same "component.parameter" form that parameters_ uses for its keys; in any
                // other form a value set since would not be found, and would be listed a second
                // time below.
                const std::string name =
                    std::string(definition_.name_of(c)) + "." + std::string(given.name(p));
                const auto set = parameters_.find(name);
                d[py::str(name)] = set != parameters_.end() ? set->second : p.value;
            }
        }
        // Adds the parameters that were set but that the definition does not give. If the file
        // gives heater.Cp alone and a solve set heater.Pnp, the loop above lists Cp and this one
        // adds Pnp.
        for (const auto& [name, x] : parameters_) {
            if (!d.contains(name)) d[py::str(name)] = x;
        }
        return read_only(d);
    }
    // Reads the definition alone and takes no lock, so printing a network does not wait for a
    // solve of it.
    std::string repr() const {
        return "<kov.Network " + refhost::printable(definition_.file) + ": " +
               refhost::count(definition_.components.size(), "component") + ">";
    }

  private:
    // Tested twice. The first test spares the lock once the network exists. The second is needed
    // because two threads can both find net_ null and queue for the lock: without it the later one
    // would replace a network already in use, and the settings found on it would no longer belong
    // to net_.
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
        // No values leaves both lists empty, and the solve runs with what was set before.
        if (values.is_none()) return;
        // Plain dicts are tested first, which spares them the import. Other mappings are accepted
        // by their abstract class; a list of pairs is refused, though dict() would have converted
        // it.
        if (!py::isinstance<py::dict>(values) &&
            !py::isinstance(values, py::module_::import("collections.abc").attr("Mapping"))) {
            throw py::type_error(
                "values is a mapping of names (a fixed variable's, or a parameter's as "
                "\"heater.Pnp\") to numbers, not a " +
                py::str(values.get_type().attr("__name__")).cast<std::string>());
        }
        // A dict is used as it is; any other mapping is copied into one, so that the loop below
        // has a single kind to read.
        const py::dict given = py::isinstance<py::dict>(values)
                                   ? py::reinterpret_borrow<py::dict>(values)
                                   : py::dict(values);
        // Nothing is set in this loop: it fills the caller's lists and the cache of settings. An
        // error at the third entry therefore leaves the first two unset as well.
        for (auto [key, value] : given) {
            if (!py::isinstance<py::str>(key)) {
                throw py::type_error("values' keys are names (str), not " +
                                     py::repr(key).cast<std::string>());
            }
            // These are references into settings_, and so is the address kept in `names`. An
            // unordered_map leaves its elements where they are when it grows, so the pointers stay
            // valid as later names are added.
            const auto& [name, setting] = setting_of(key.cast<std::string>());
            sets.emplace_back(setting, finite(real_number(value, name), name));
            names.push_back(&name);
        }
    }
    // As a file's number must be: a NaN or an infinity set here would only fail the solve.
    static double finite(double x, const std::string& key) {
        // The key goes into the error besides the text, so a caller can read which value was
        // refused without parsing the message.
        if (!std::isfinite(x)) {
            raise_input(
                refhost::printable(key) + ": " + refhost::shortest(x) + " is not a finite number",
                py::none(), py::none(), py::none(), py::str(key));
        }
        return x;
    }
    // The setting of a name, found once.
    const std::pair<const std::string, refhost::network::setting>& setting_of(
        const std::string& name) {
        // A setting found stays usable for the life of this object, because net_ is built once and
        // not replaced. Solving many times with the same names looks each one up on the network
        // once.
        if (const auto at = settings_.find(name); at != settings_.end()) return *at;
        std::string why;
        const auto s = net_->find_setting(name, why);
        if (!s) {
            // Most reasons begin with the name already; those of a component's say it after.
            const std::string shown = refhost::printable(name);
            // The name is put in front unless the reason begins with it, so that every message
            // names what was asked for, and names it once at its start.
            raise_input(why.starts_with(shown) ? why : shown + ": " + why, py::none(), py::none(),
                        py::none(), py::str(name));
        }
        return *settings_.emplace(name, *s).first;
    }
    // A copy taken under the lock: it waits for a running solve and shows no half-finished values.
    // The callers make their Python objects from it afterwards, with the GIL back and the lock
    // free.
    refhost::variable_list snapshot() {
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
        // The keys are views of the names the definition holds, so `d` has to keep them for as
        // long as this map is used.
        std::unordered_map<std::string_view, std::size_t> by_name;
        for (std::size_t c = 0; c < d.components.size(); ++c) {
            by_name.emplace(d.name_of(d.components[c]), c);
        }
        for (const auto& [name, x] : set) {
            bool carried = false;
            // A component's name may hold dots itself, so the name is cut at its last dot first
            // and then further left. "a.b.c" is tried as component "a.b" with key "c", then as "a"
            // with "b.c"; the longest component name that exists wins. A dot at the very start
            // ends the search, since it would leave an empty name, and dot - 1 would wrap round at
            // 0.
            for (auto dot = name.rfind('.'); !carried && dot != std::string::npos && dot > 0;
                 dot = name.rfind('.', dot - 1)) {
                const auto at = by_name.find(std::string_view(name).substr(0, dot));
                if (at == by_name.end()) continue;
                d.assign(at->second,
                         parameters ? refhost::given_key::parameters : refhost::given_key::fixed,
                         std::string_view(name).substr(dot + 1), x);
                carried = true;
            }
            // A name under no component would otherwise be dropped in silence, and the sweep would
            // give answers for other values than those set.
            if (!carried) {
                throw refhost::input_error(refhost::printable(name) +
                                           ": set on the network, is no component's own; a "
                                           "sweep cannot carry it to its points (give it in "
                                           "sweep=)");
            }
        }
    }
    // The patterns each match a variable, said as Python gives them.
    static void checked_select(const refhost::variable_list& variables,
                               const std::vector<std::string>& select) {
        // The variables matched are not used: the call is made for the error it throws.
        try {
            refhost::tool::selected_variables(variables, select);
        } catch (const refhost::input_error& e) {
            // The tool words its error for its command line, so the option's name at the front is
            // swapped for the Python argument's. An error that does not begin so is passed on
            // unchanged.
            const std::string_view tools = "--select ";
            const std::string m = e.what();
            if (!m.starts_with(tools)) throw;
            throw refhost::input_error("select= pattern " + m.substr(tools.size()));
        }
    }
    // The tool numbers a sweep's points from 1; Python, from 0, as the index into the sweep's
    // arrays that SolveError.point is. A shard's arrays hold its own points, each its place in
    // the whole sweep besides.
    static std::string point_message(const std::string& message, std::size_t point,
                                     std::size_t in_sweep, const solve_arguments& a,
                                     std::size_t assigned) {
        // The text to find is rebuilt from the point's place in the whole sweep, counted from 1.
        // In a whole sweep "point 6 of " becomes "point 5 (from 0) of ". In shard 2 of 4, a
        // failure at its third point reads "point 10 of " and becomes "point 2 (from 0) of shard
        // 2/4's", the count of its points, then "which is point 9 of ".
        const std::string tools = "point " + std::to_string(in_sweep + 1) + " of ";
        // A message that does not hold these words is given as it stands.
        const auto at = message.find(tools);
        if (at == std::string::npos) return message;
        std::string ours = "point " + std::to_string(point) + " (from 0) of ";
        if (a.sharded) {
            ours += "shard " + std::to_string(a.shard_index + 1) + "/" +
                    std::to_string(a.shard_count) + "'s " + refhost::count(assigned, "point") +
                    ", which is point " + std::to_string(in_sweep) + " of ";
        }
        std::string m = message;
        // The replacement ends in "of " as the text found does, so the sweep's total that follows
        // in the message still reads on.
        m.replace(at, tools.size(), ours);
        return m;
    }

    source from_;
    solve_arguments a_;
    // Has to stay above the three references into it, which bind while the object is constructed.
    // They name parts of this one built_network, so shared_ must not be pointed at another: the
    // references would go on naming the old one.
    std::shared_ptr<built_network> shared_ = std::make_shared<built_network>();
    refhost::network_spec& definition_ = shared_->definition;
    refhost::tool::network_cost cost_;
    std::unique_ptr<refhost::network>& net_ = shared_->net;
    std::mutex& solving_ = shared_->solving;
    std::shared_ptr<const result_data> last_;  // the last solve's, drawn by _repr_svg_
    bool solved_ = false;  // before a solve, an unknown holds its start value, no answer
    // Filled by setting_of(). Its keys are also the strings that a solve's list of names points
    // to, so entries must not be erased while a solve is under way.
    std::unordered_map<std::string, refhost::network::setting> settings_;
    std::map<std::size_t, double> fixed_;          // by variable, as set
    std::map<std::string, double> fixed_by_name_;  // the same by name, for a sweep's definition
    std::map<std::string, double> parameters_;     // by "<component>.<parameter>", as set
    // The time of a network no call has given one; solve() replaces it and keeps the new one.
    double time_ = 0.0;
};

// The tables are turned into a source while the GIL is held, before the constructor releases it to
// read and build. build_now keeps its default, so a bad table or plug-in is reported here and not
// at the first solve.
std::unique_ptr<Network> from_tables(const py::object& components, const py::object& nodes,
                                     const py::object& plugins, const real_arg& tolerance,
                                     const int_arg& max_iterations,
                                     std::optional<std::string> linear_solver,
                                     const int_arg& jobs) {
    return std::make_unique<Network>(tables_source(components, nodes), plugins, tolerance,
                                     max_iterations, linear_solver, jobs);
}

// The Network is a temporary, gone when this returns. A result small enough to draw holds the
// built network itself, so drawing it still works afterwards.
py::object solve(const py::object& network, const py::object& plugins, const real_arg& tolerance,
                 const int_arg& max_iterations, std::optional<std::string> linear_solver,
                 const int_arg& jobs) {
    return Network(network, plugins, tolerance, max_iterations, linear_solver, jobs)
        .solve(py::none(), py::none());
}

// The network is read but not built, since a sweep builds its own and a build here would be
// wasted. jobs is passed twice: the first sets the threads for reading the definition, the second
// those for the sweep.
py::object sweep(const py::object& network, const py::object& plugins, const real_arg& tolerance,
                 const int_arg& max_iterations, std::optional<std::string> linear_solver,
                 const int_arg& jobs, const py::object& select, const py::object& sweep_table,
                 bool keep_going, const py::object& progress, const py::object& shard) {
    return Network(network, plugins, tolerance, max_iterations, linear_solver, jobs, false)
        .sweep(jobs, select, sweep_table, keep_going, progress, shard);
}

}  // namespace

// What a network and its options are, in each docstring that takes them: as numpydoc reads it,
// the types as the package's stubs give them.
const std::string network_parameter = R"(network : str | os.PathLike | Mapping[str, Any]
    A path (TOML, or JSON by the extension .json), or a dict (or another mapping) of a network
    file's tables (components, nodes, solver, sweep) under the same rules.
)";
// Each of these pieces ends with a line break, so that the next can be joined on without running
// into it.
const std::string network_options = R"(plugins : str | os.PathLike | list of them, default None
    Folders of component types, searched before KOV_PLUGIN_PATH and the module's own.
tolerance : float, default None
    The solver's tolerance, in place of the file's [solver] one.
max_iterations : int, default None
    The Newton iterations a block may take, in place of the file's.
linear_solver : {"klu", "sparselu"}, default None
    The sparse factorisation, in place of the file's.
jobs : int, default None
    Threads, from 1 to 4096, for reading a large JSON file and for a sweep's points; by
    default the cores this process may use.
)";
// Holds the Returns and Raises sections as well as parameters, so it has to come last where
// docstrings are joined; a parameter added after it would be read as part of Raises.
const std::string sweep_options = R"(select : str | list[str] | tuple[str, ...], default None
    Name patterns (* and ?) of the variables kept, in the network's order; by default every
    one that has values.
sweep : Mapping[str, Any], default None
    The [sweep] table ("time", "values", "ramp", "grid", "cases"), in place of the file's.
keep_going : bool, default False
    Solve the points after one that fails: its values are NaN, its outcome "failed", and no
    SolveError is raised.
progress : bool | Callable[[int, int], object] | None, default None
    True: a tqdm bar; False: nothing; a function, told (done, total) from this thread at most
    ten times a second and at the end, whose exception stops the sweep and is raised. None: a
    bar where standard error is a terminal or in a notebook, for a sweep over about a second.
shard : tuple[int, int], default None
    (k, n): only shard k of n, every n-th point from the k-th (k from 1), as refhost solve
    --shard K/N; kov.merge joins the shards into the whole sweep.

Returns
-------
Sweep
    The points' columns, a read-only NumPy array of float64 each.

Raises
------
InputError
    A bad network, option or pattern.
LoadError
    A plug-in that cannot be loaded.
SolveError
    A point that did not converge (without keep_going): .sweep holds the points before it,
    .point its index into their arrays.
)";

// Each instance method is bound through checked(), and one added here must be too: without it, an
// object made by __new__ would run the method on memory where no Network was constructed.
void bind_network(py::module_& m) {
    // The joined docstrings are temporaries that last until the end of this whole chained
    // statement. pybind11 copies the text as it registers each one, so the pointers from c_str()
    // need not outlive it.
    py::class_<Network>(m, "Network",
                        ("A network read and built once, then solved as often as asked with "
                         "values changed in place, or swept.\n\nParameters\n----------\n" +
                         network_parameter + network_options +
                         "\nRaises\n------\nInputError\n    A bad network or option.\n"
                         "LoadError\n    A plug-in that cannot be loaded.\n")
                            .c_str())
        .def(py::init<const py::object&, const py::object&, const real_arg&, const int_arg&,
                      std::optional<std::string>, const int_arg&>(),
             py::arg("network"), py::kw_only(), py::arg("plugins") = py::none(),
             py::arg("tolerance") = py::none(), py::arg("max_iterations") = py::none(),
             py::arg("linear_solver") = py::none(), py::arg("jobs") = py::none(),
             ("Reads and builds the network.\n\nParameters\n----------\n" + network_parameter +
              network_options)
                 .c_str())
        .def_static("from_tables", &from_tables, py::kw_only(), py::arg("components"),
                    py::arg("nodes") = py::none(), py::arg("plugins") = py::none(),
                    py::arg("tolerance") = py::none(), py::arg("max_iterations") = py::none(),
                    py::arg("linear_solver") = py::none(), py::arg("jobs") = py::none(),
                    (R"(A network built from tables, with no text between: each component type's
components a table, a row a component.

Parameters
----------
components : Mapping[str, pandas.DataFrame | Mapping[str, array-like]]
    Each component type's table (a DataFrame, or a dict of equal-length arrays or lists): a
    "name" column and a column a key, named as the file's dotted keys ("ports.A",
    "parameters.Cp", "fixed.S", "links.Gm", "start.T"). An empty cell (None, pandas.NA) is a
    key not given; a NaN is "no start value" in a start column and refused elsewhere.
nodes : pandas.DataFrame | Mapping[str, array-like], default None
    The nodes' table: a "name" column and "start" or "fixed".
)" + network_options +
                     R"(
Returns
-------
Network

Raises
------
InputError
    A bad cell, naming its table, column and row.
LoadError
    A component type whose plug-in cannot be loaded.
)")
                        .c_str())
        .def("solve", checked(&Network::solve), py::arg("values") = py::none(), py::kw_only(),
             py::arg("time") = py::none(),
             R"(Solves the network from its file's start, with `values` set first.

Each solve starts from the file's start values, so its answer is the one kov.solve gives of the
network with the values set so far, whatever was solved before.

Parameters
----------
values : Mapping[str, real number], default None
    Fixed variables ("heater.S") and parameters ("heater.Pnp") to numbers (a float, an int,
    NumPy's scalars, a 0-d array). They stay set for the solves after this one.
time : real number, default None
    The time the equations see; it stays set too. By default the one set last, or 0.

Returns
-------
Result

Raises
------
InputError
    A name that is neither, or a value that is no real number: nothing is set then.
SolveError
    The solve did not converge; .result holds what it found.
)")
        .def("sweep", checked(&Network::sweep), py::kw_only(), py::arg("jobs") = py::none(),
             py::arg("select") = py::none(), py::arg("sweep") = py::none(),
             py::arg("keep_going") = false, py::arg("progress") = py::none(),
             py::arg("shard") = py::none(),
             ("As kov.sweep, with the values set on the network so far; the points' own "
              "settings stay the sweep's.\n\nParameters\n----------\n"
              "jobs : int, default None\n    Threads, from 1 to 4096; by default the "
              "network's.\n" +
              sweep_options)
                 .c_str())
        .def_property_readonly("variables", checked(&Network::variables),
                               "Mapping[str, float | None]: each variable's value after the "
                               "last solve (None where undetermined, and before the first "
                               "solve for all but the fixed ones), read-only")
        .def_property_readonly("fixed", checked(&Network::fixed),
                               "Mapping[str, float]: each fixed variable's value, read-only")
        .def_property_readonly("parameters", checked(&Network::parameters),
                               "Mapping[str, float]: each parameter the network gives or was "
                               "given, read-only")
        .def("draw", checked(&Network::draw), py::arg("path") = py::none(), py::kw_only(),
             py::arg("solve") = true, py::arg("select") = py::none(),
             R"(Draws the network as refhost draw does.

Each node a circle with its name and temperature, each component a box with its type and its own
variables' values, edges from port A to port B, links dashed, the solve's blocks as numbered
groups.

Parameters
----------
path : str | os.PathLike, default None
    None returns the SVG text; a path writes that file (.svg, .png or .pdf, by the extension),
    whole or not at all, never over the network's own file, and returns None.
solve : bool, default True
    Solve the network first, as solve() with the values set so far, and draw its values; where
    that solve fails, the picture (its failed block in red with its unknowns' last values) is
    still made and SolveError then raised, its .result drawing the same. False draws the
    structure alone: the blocks, no values.
select : str | list[str] | tuple[str, ...], default None
    Name patterns (* and ?) of the components drawn, as refhost draw --select: each with the
    nodes its ports join and the components its links come from. By default all of them.

Returns
-------
str | None
    The SVG text, or None where a file was written.

Raises
------
InputError
    More than 2,000 components to draw, a pattern that matches no component, a path of
    another extension, or the network's own file: each before anything is solved.
SolveError
    The solve did not converge (the picture is made first).
)")
        .def("_repr_svg_", checked(&Network::svg),
             "The network's diagram, as SVG text: what a notebook shows. The last solve's "
             "values, or before any solve the structure alone; None where the network has more "
             "components than a drawing shows (2,000): draw(select=...) draws a part.")
        .def("__repr__", checked(&Network::repr));

    // Arguments are matched to the C++ parameters by position, so the py::arg entries must stay in
    // the order of solve()'s own parameters. Those after kw_only() can be given by name alone.
    m.def("solve", &solve, py::arg("network"), py::kw_only(), py::arg("plugins") = py::none(),
          py::arg("tolerance") = py::none(), py::arg("max_iterations") = py::none(),
          py::arg("linear_solver") = py::none(), py::arg("jobs") = py::none(),
          ("Solves a network once (a Network made for one question).\n\nParameters\n"
           "----------\n" +
           network_parameter + network_options +
           "\nReturns\n-------\nResult\n\nRaises\n------\nInputError\n    A bad network or "
           "option.\nLoadError\n    A plug-in that cannot be loaded.\nSolveError\n    The "
           "solve did not converge; .result holds what it found.\n")
              .c_str());
    // The argument Python calls "sweep" fills the C++ parameter sweep_table, by its position in
    // the list.
    m.def("sweep", &sweep, py::arg("network"), py::kw_only(), py::arg("plugins") = py::none(),
          py::arg("tolerance") = py::none(), py::arg("max_iterations") = py::none(),
          py::arg("linear_solver") = py::none(), py::arg("jobs") = py::none(),
          py::arg("select") = py::none(), py::arg("sweep") = py::none(),
          py::arg("keep_going") = false, py::arg("progress") = py::none(),
          py::arg("shard") = py::none(),
          ("Solves a network at each point of its [sweep], or of sweep=, on `jobs` "
           "threads.\n\nParameters\n----------\n" +
           network_parameter + network_options + sweep_options)
              .c_str());
}

}  // namespace kov
