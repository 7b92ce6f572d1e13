// What the files of kov share: the module's errors, the conversions of Python's values, and the
// results a solve or a sweep hands back.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "refhost/host/message_text.h"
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

// ---- Objects made by __new__ -----------------------------------------------------------

// Cls.__new__(Cls) makes an object pybind11 never constructed, whose methods would read memory
// that holds no object. Pickle makes one so, to hand __setstate__ its state, so it is not
// refused: each method is bound through checked(), which refuses such an object in words,
// `C::unmade`'s (what it is, and how one is made).
template <class C>
C& initialised(C* self) {
    // pybind11 registers an object once it is constructed, and never one that is not.
    if (!py::detail::get_object_handle(self, py::detail::get_type_info(typeid(C)))) {
        throw py::type_error(C::unmade);
    }
    return *self;
}
template <class C, class R, class... A>
auto checked(R (C::*f)(A...)) {
    return [f](C* self, A... a) -> R { return (initialised(self).*f)(std::forward<A>(a)...); };
}
template <class C, class R, class... A>
auto checked(R (C::*f)(A...) const) {
    return
        [f](const C* self, A... a) -> R { return (initialised(self).*f)(std::forward<A>(a)...); };
}

// ---- Number arguments ------------------------------------------------------------------

// A number argument as Python gives it, None or anything, so that the module's checks say
// what is wrong, naming the argument: pybind11's own would take True for 1, and refuse 2**70
// in words that name none. Signatures show it as `Shown` says.
template <class Shown>
struct number_arg {
    py::object given = py::none();
};
struct shown_as_int {
    static constexpr auto name = py::detail::const_name("Optional[int]");
};
struct shown_as_float {
    static constexpr auto name = py::detail::const_name("Optional[float]");
};
using int_arg = number_arg<shown_as_int>;
using real_arg = number_arg<shown_as_float>;

// A whole number as Python holds it (an int, NumPy's integer scalar), or nothing for anything
// else, a bool among them: True is an int to Python, but jobs=True is a slip, not one thread.
std::optional<py::int_> whole_number(py::handle x);
// An int argument named `name` as Python's int, or nothing for None: what is no whole number
// is a TypeError saying what `name` takes.
std::optional<py::int_> int_option(const int_arg& given, const char* name, const char* takes);
// Whether `n` is from `least` to `most`, compared as Python's ints, which have no largest.
bool within(const py::int_& n, long long least, unsigned long long most);
// jobs=: threads, from 1 to 4096.
std::optional<unsigned> jobs_of(const int_arg& jobs);
// A real-number argument named `name` (as real_number() takes a value), or nothing for None;
// what is no real number is a TypeError saying what it takes.
std::optional<double> real_option(const real_arg& given, const char* name, const char* takes);

// ---- What a network is read from -------------------------------------------------------

// Where a network read from Python's values names a place: a dict's key, a table's cell. A
// place is the "line" (and "column") of the location refhost's errors carry.
class given_places {
  public:
    virtual ~given_places() = default;
    // Raises `e`, an error at one of these places, as the module's class, in words that name
    // the place; returns where it is not an error of the kind these places say.
    virtual void raise(const refhost::error& e) const = 0;
};

// A file; or a dict or tables read already (with the GIL), and what their places are called.
struct source {
    std::string file;
    std::shared_ptr<const given_places> places;
    std::shared_ptr<refhost::network_spec> definition;
    std::shared_ptr<refhost::sweep_spec> sweep;
};

// A network: a path (str or os.PathLike) or a dict of a network file's tables.
source source_of(const py::object& network);
// A [sweep] table given as a dict.
source sweep_source_of(const py::object& table);
// A network from tables of components by type, and of nodes: a column a key.
source tables_source(const py::object& components, const py::object& nodes);
// The definition read (moved out of a source read already).
refhost::network_spec read_source(source& s, const refhost::thread_budget& budget);
refhost::sweep_spec read_sweep(const source& s);

// A refhost error as the class its exit status maps to; of a dict, naming its key, of tables,
// its cell.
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
// shard=(k, n): shard k of n, 1 <= k <= n, as refhost solve --shard K/N; nothing for None.
std::optional<std::pair<std::size_t, std::size_t>> shard_of(const py::object& shard);
// The same, saying what is wrong ("a complex number (1j) is not a real number"), or "" with
// the number in `x`.
std::string real_problem(py::handle value, double& x);
// select=: a name pattern, or a list (or tuple) of them.
std::vector<std::string> select_of(const py::object& select);
// A path given as a str or os.PathLike, refused (InputError) where it holds a NUL.
std::string path_text(const py::handle& given, const char* what);
std::vector<std::string> paths_of(const py::object& given, const char* what);
std::vector<std::string> search_path(const py::object& plugins);
refhost::tool::solve_arguments arguments(const std::string& file, const py::object& plugins,
                                         const real_arg& tolerance, const int_arg& max_iterations,
                                         std::optional<std::string> linear_solver,
                                         const int_arg& jobs);

// ---- Results --------------------------------------------------------------------------

// A network built once, with the lock its solves take: shared by the results solved on it,
// which draw their values on its structure.
struct built_network {
    refhost::network_spec definition;
    std::unique_ptr<refhost::network> net;
    std::mutex solving;  // one solve or drawing of it at a time; others wait without the GIL
};

// What a solve found, kept apart from the network it was found on: its variables and the
// outcome the writers are handed, so that to_dict() is refhost's JSON writer's, made when asked.
struct result_data {
    explicit result_data(const refhost::variable_list& of) : variables(of), o(variables, false) {}
    refhost::variable_list variables;
    refhost::tool::outcome o;
    // Of a result unpickled: the JSON its writer made, kept as it was.
    std::optional<std::string> json;
    // The network it was solved on, to draw it on; none where the network is too large to
    // draw (a result then keeps none of it alive) or of a result unpickled.
    std::shared_ptr<built_network> drawn_on;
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
    // Each row's point: its index among the whole sweep's points.
    std::vector<std::int64_t> points;
    // What kov.merge checks shards by, as refhost merge checks their records: the sweep's
    // identity (refhost::tool::sweep_identity; of a shard, empty for a whole sweep), which
    // shard of how many, and the points it was to solve.
    std::string identity;
    std::size_t shard = 1, shards = 1, assigned = 0;
};
sweep_values take_values(refhost::tool::outcome& o, bool keep_going);

py::object result_object(std::shared_ptr<result_data> d);
py::object sweep_object(sweep_values&& s);

// ---- Drawing --------------------------------------------------------------------------

// Whether a network of `definition` is drawn: Graphviz is there and its parts are few enough.
bool drawable(const refhost::network_spec& definition);
// The SVG of `on`: its structure, or with `solved` the values of that solve of it; all of it,
// or the components `select` matches with their neighbours. A network too large to draw is an
// InputError, or with `quiet` None, so that a notebook shows its text.
py::object svg_of(built_network& on, const result_data* solved, bool quiet,
                  const std::vector<std::string>& select = {});
// What a drawing of `select` of `network` refuses (a pattern that matches no component, more
// components than a drawing shows), as an InputError before anything is solved.
void check_drawn_parts(const built_network& on, const std::vector<std::string>& select,
                       const source& network);
// `path` (str or os.PathLike) as a drawing's file, checked before anything is solved as
// refhost draw checks its -o: .svg, .png or .pdf by the extension, and never the file the
// network was read from.
std::string drawing_target(const py::object& path, const source& network);
// The picture written to `target`, whole or not at all, as refhost draw writes its output.
void write_drawing(built_network& on, const result_data* solved, const std::string& target,
                   const std::vector<std::string>& select);

void bind_results(py::module_& m);
void bind_network(py::module_& m);

}  // namespace kov

template <class Shown>
struct pybind11::detail::type_caster<kov::number_arg<Shown>> {
    PYBIND11_TYPE_CASTER(kov::number_arg<Shown>, Shown::name);
    bool load(handle src, bool) {
        value.given = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const kov::number_arg<Shown>& a, return_value_policy, handle) {
        return a.given.inc_ref();
    }
};
