// What the files of kov share: the module's errors, the conversions of Python's values, and the
// results a solve or a sweep hands back.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "refhost/host/words.h"
#include "refhost/tool/commands.h"
#include "refhost/tool/outcome.h"
#include "refhost/tool/sweep.h"

namespace kov {

namespace py = pybind11;

py::object module_attr(const char* name);
[[noreturn]] void raise(const py::object& instance);
[[noreturn]] void raise_input(const std::string& message, py::object file = py::none(),
                              py::object line = py::none(), py::object column = py::none(),
                              py::object key = py::none());

// ---- What a network is read from -------------------------------------------------------

class dict_text;

// A file, or the text a dict is written as (with the key of each of its lines).
struct source {
    std::string file;
    std::shared_ptr<const dict_text> dict;
};

// A network: a path (str or os.PathLike) or a dict of a network file's tables.
source source_of(const py::object& network);
// A [sweep] table given as a dict.
source sweep_source_of(const py::object& table);
refhost::network_spec read_source(const source& s, const refhost::thread_budget& budget);
refhost::sweep_spec read_sweep(const source& s);

// A refhost error as the class its exit status maps to; of a dict, naming its key.
[[noreturn]] void raise_error(const refhost::error& e, std::initializer_list<const source*> from);

// Calls `f` with the GIL released, and turns what it throws into the module's errors; a sweep
// stopped for a signal rethrows what the interpreter's handler raised (KeyboardInterrupt).
template <class F>
auto without_gil(F&& f, std::initializer_list<const source*> from = {}) {
    try {
        py::gil_scoped_release released;
        return f();
    } catch (const refhost::tool::sweep_stopped&) {
        throw py::error_already_set();
    } catch (const refhost::error& e) {
        raise_error(e, from);
    }
}

// ---- Conversions ----------------------------------------------------------------------

// A real number as a double: a float, an int, NumPy's integer and float scalars, a 0-d array.
// A bool, a complex number or anything else is an InputError naming `key`.
double real_number(py::handle value, const std::string& key);
// select=: a name pattern, or a list (or tuple) of them.
std::vector<std::string> select_of(const py::object& select);
std::vector<std::string> paths_of(const py::object& given, const char* what);
std::vector<std::string> search_path(const py::object& plugins);
refhost::tool::solve_arguments arguments(const std::string& file, const py::object& plugins,
                                         std::optional<double> tolerance,
                                         std::optional<int> max_iterations,
                                         std::optional<std::string> linear_solver,
                                         std::optional<long> jobs);

// ---- Results --------------------------------------------------------------------------

// What a solve found, kept apart from the network it was found on: its variables and the
// outcome the writers are handed, so that to_dict() is refhost's JSON writer's, made when asked.
struct result_data {
    explicit result_data(const std::vector<refhost::variable>& of)
        : variables(of), o(variables, false) {}
    std::vector<refhost::variable> variables;
    refhost::tool::outcome o;
    // Of a result unpickled: the JSON its writer made, kept as it was.
    std::optional<std::string> json;
    bool converged() const { return o.converged(); }
    const refhost::tool::point_result& point() const { return o.points.front(); }
};

// The points kept (every one with keep_going; else those before the first that failed), whose
// rows hold the shown columns alone, the block handed to NumPy without a copy.
struct sweep_values {
    std::vector<double> time;
    std::vector<bool> converged;
    double* block = nullptr;
    std::size_t rows = 0;
    std::vector<std::string> names;
};
sweep_values take_values(refhost::tool::outcome& o, bool keep_going);

py::object result_object(std::shared_ptr<result_data> d);
py::object sweep_object(sweep_values&& s);

void bind_results(py::module_& m);
void bind_network(py::module_& m);

}  // namespace kov
