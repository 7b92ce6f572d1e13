// kov: refhost's jobs from Python. A network (a file, or a dict in the file's schema) is read,
// built and solved by the same functions as refhost solve; a sweep's values come back as NumPy
// arrays filled in C++; inspect and check give what refhost's --json prints, as dicts.
#include <dlfcn.h>
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "refhost/host/words.h"
#include "refhost/network/network_file.h"
#include "refhost/tool/commands.h"
#include "refhost/tool/solve.h"
#include "refhost/tool/writers.h"

namespace py = pybind11;

namespace kov {
namespace {

using refhost::exit_status;
using refhost::tool::outcome;
using refhost::tool::solve_arguments;

// The error classes carry the tool's fields, so they are Python classes, made when the module
// is imported.
constexpr const char* error_classes = R"(
class InputError(ValueError):
    """Bad input, as refhost's exit status 2: a network, a plug-in name or an option at fault.
    file, line and column say where in a file; key, the path of the key in a dict."""
    def __init__(self, message, file=None, line=None, column=None, key=None):
        super().__init__(message)
        self.message, self.file, self.line, self.column, self.key = message, file, line, column, key

class LoadError(OSError):
    """A plug-in that cannot be loaded: no such file, not a library, or no kovFunction."""

class SolveError(RuntimeError):
    """A solve that did not converge, as refhost's exit status 1. .result is the Result of a
    network; of a sweep, .sweep holds the points solved before the one that failed, .point."""
    def __init__(self, message, result=None, sweep=None, point=None):
        super().__init__(message)
        self.result, self.sweep, self.point = result, sweep, point
)";

py::object module_attr(const char* name) {
    return py::module_::import("kov").attr(name);
}

[[noreturn]] void raise(const py::object& instance) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_input(const std::string& message, py::object file = py::none(),
                              py::object line = py::none(), py::object column = py::none(),
                              py::object key = py::none()) {
    raise(module_attr("InputError")(message, file, line, column, key));
}

// ---- A network given as a dict: written as JSON text, a key a line -----------------------

// The text a JSON network file of the dict would hold, one member a line, and the key of each
// line, so that an error's line names its key's path ("components.heater.parameters"). A key is
// kept once, with the key it is under; its path is spelt out only for an error.
class dict_text {
  public:
    std::string text;

    // `root`: the key the dict stands at in a network, "" for the network itself.
    explicit dict_text(std::string root) : root_level_(root.empty() ? 0 : 1) {
        keys_.push_back({-1, std::move(root)});
    }

    // The dict's members written, `table` at `key` (an index of keys_).
    void table(PyObject* table, int key) {
        open_.push_back({table, key});
        text += '{';
        PyObject *name = nullptr, *value = nullptr;
        Py_ssize_t at = 0;
        bool first = true;
        while (PyDict_Next(table, &at, &name, &value)) {
            if (!PyUnicode_Check(name)) {
                fail(key, "a key that is not a string (" +
                              py::repr(py::handle(name)).cast<std::string>() + ")");
            }
            const std::string_view n = utf8(name, key);
            keys_.push_back({key, std::string(n)});
            const int child = static_cast<int>(keys_.size() - 1);
            if (!first) text += ',';
            first = false;
            new_line(child);
            quoted(n);
            text += ": ";
            this->value(value, child);
        }
        new_line(key);
        text += '}';
        open_.pop_back();
    }

    // The path of the key on `line` of the text, "" for the top of it.
    std::string key_of_line(std::size_t line) const {
        return line < lines_.size() ? path(lines_[line]) : "";
    }
    [[noreturn]] void fail(int key, const std::string& why) const {
        const std::string at = path(key);
        raise_input((at.empty() ? std::string("the network") : at) + ": " + why, py::none(),
                    py::none(), py::none(), at.empty() ? py::object(py::none()) : py::str(at));
    }

  private:
    struct key_entry {
        int parent;
        std::string name;
    };

    std::string path(int k) const {
        std::vector<const std::string*> names;
        for (; k > 0; k = keys_[static_cast<std::size_t>(k)].parent) {
            names.push_back(&keys_[static_cast<std::size_t>(k)].name);
        }
        std::string p = keys_.front().name;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!p.empty()) p += '.';
            p += **it;
        }
        return p;
    }
    void new_line(int key) {
        text += '\n';
        lines_.push_back(key);
    }
    std::string_view utf8(PyObject* s, int key) const {
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(s, &size);
        if (bytes == nullptr) {
            PyErr_Clear();
            fail(key, "a string that is not valid UTF-8");
        }
        return {bytes, static_cast<std::size_t>(size)};
    }
    // A JSON string: only a quote, a backslash and the control characters need escaping.
    void quoted(std::string_view s) {
        text += '"';
        if (std::none_of(s.begin(), s.end(), [](char c) {
                return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
            })) {
            text.append(s).append(1, '"');
            return;
        }
        for (const char c : s) {
            if (c == '"' || c == '\\') {
                text += '\\';
                text += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                text += escaped;
            } else {
                text += c;
            }
        }
        text += '"';
    }
    void number(double v, int key) {
        if (!std::isfinite(v)) fail(key, "not a finite number");
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        const std::string_view shown(digits, static_cast<std::size_t>(end - digits));
        text.append(shown);
        // A float stays a float, -0.0 keeping its sign: "-0" would read as +0.0.
        if (shown.find_first_of(".e") == std::string_view::npos) text.append(".0");
    }
    void scalar(PyObject* v, int key) {
        if (v == Py_None) {
            text += "null";
        } else if (PyBool_Check(v)) {
            text += v == Py_True ? "true" : "false";
        } else if (PyUnicode_Check(v)) {
            quoted(utf8(v, key));
        } else if (PyFloat_Check(v)) {
            number(PyFloat_AS_DOUBLE(v), key);
        } else if (PyLong_Check(v) || PyIndex_Check(v)) {
            text += py::str(py::int_(py::reinterpret_borrow<py::object>(v))).cast<std::string>();
        } else if (PyNumber_Check(v)) {
            number(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(), key);
        } else {
            fail(key, std::string("a ") + Py_TYPE(v)->tp_name +
                          " is not a value of a network (numbers, strings, lists and dicts)");
        }
    }
    // A dict or a list under `key` at `level`, counted as a file's reader counts it (a key a
    // level, a list one more): refused before it is written, so that no dict, however deep or
    // looped, reaches a deep recursion.
    void nested(PyObject* v, int key, int level) const {
        for (const auto& [dict, at] : open_) {
            if (dict != v) continue;
            const std::string name = path(at);
            fail(key, "a dict that contains itself (" + (name.empty() ? "the network" : name) +
                          "); a network's dicts are a tree");
        }
        if (level > refhost::max_nesting) {
            fail(key, "nested more than " + std::to_string(refhost::max_nesting) +
                          " levels deep (dicts or lists); a network needs at most four");
        }
    }
    void value(PyObject* v, int key) {
        const int level = root_level_ + static_cast<int>(open_.size());
        if (PyDict_Check(v)) {
            nested(v, key, level);
            table(v, key);
        } else if (PyList_Check(v) || PyTuple_Check(v) ||
                   (!PyUnicode_Check(v) && !PyFloat_Check(v) && !PyLong_Check(v) && v != Py_None &&
                    !PyBytes_Check(v) && PyObject_HasAttrString(v, "__array__"))) {
            nested(v, key, level + 1);
            // A list on one line: a sweep's hundred thousand values are one key's.
            text += '[';
            bool first = true;
            for (py::handle item : py::iterable(py::reinterpret_borrow<py::object>(v))) {
                if (!first) text += ',';
                first = false;
                if (item.ptr() == v) fail(key, "a list that contains itself");
                if (PyDict_Check(item.ptr()) || PyList_Check(item.ptr()) ||
                    PyTuple_Check(item.ptr())) {
                    fail(key, "a list within a list, or a dict: a network's lists hold numbers");
                }
                scalar(item.ptr(), key);
            }
            text += ']';
        } else {
            scalar(v, key);
        }
    }

    std::vector<key_entry> keys_;
    std::vector<int> lines_{0, 0};  // the key of each line, from 1
    int root_level_;
    std::vector<std::pair<PyObject*, int>> open_;  // the dicts being written, and their keys
};

// What a network is read from: a file, or a dict's text.
struct source {
    std::string file;
    std::optional<dict_text> dict;
};

constexpr const char* dict_file = "<dict>";
constexpr const char* sweep_dict_file = "<sweep dict>";

source source_of(const py::object& network) {
    if (py::isinstance<py::dict>(network)) {
        dict_text d("");
        d.table(network.ptr(), 0);
        return {dict_file, std::move(d)};
    }
    if (py::isinstance<py::str>(network) || py::hasattr(network, "__fspath__")) {
        return {py::module_::import("os").attr("fspath")(network).cast<std::string>(), {}};
    }
    throw py::type_error("network is a path (str or os.PathLike) or a dict, not a " +
                         py::str(network.get_type().attr("__name__")).cast<std::string>());
}

refhost::network_spec read_source(const source& s, const refhost::thread_budget& budget) {
    if (s.dict) return refhost::parse_network(s.dict->text, s.file, refhost::network_format::json);
    return refhost::read_network(s.file, budget);
}

// ---- Errors: the tool's, word for word, as the module's classes ------------------------

// A refhost error as the class its exit status maps to. An input error of a dict names its key
// in place of a line of the text made of it.
[[noreturn]] void raise_error(const refhost::error& e, std::initializer_list<const source*> from) {
    if (dynamic_cast<const refhost::load_error*>(&e) != nullptr) {
        raise(module_attr("LoadError")(e.what()));
    }
    switch (e.status()) {
        case exit_status::bad_input: {
            const auto& at = e.where();
            const source* dict = nullptr;
            for (const source* s : from) {
                if (s != nullptr && s->dict && at && at->file == s->file) dict = s;
            }
            if (dict != nullptr) {
                const auto line = static_cast<std::size_t>(at->line);
                const std::string key = dict->dict->key_of_line(line);
                if (!key.empty())
                    raise_input(key + ": " + e.message(), py::none(), py::none(), py::none(),
                                py::str(key));
                raise_input(std::string("the network: ") + e.message());
            }
            auto number = [](int n) { return n > 0 ? py::object(py::int_(n)) : py::none(); };
            if (at) raise_input(e.what(), py::str(at->file), number(at->line), number(at->column));
            raise_input(e.what());
        }
        case exit_status::output:  // an output that could not be written, as OSError says
            PyErr_SetString(PyExc_OSError, e.what());
            throw py::error_already_set();
        case exit_status::out_of_memory:
            throw std::bad_alloc();
        default:
            throw std::runtime_error(e.what());
    }
}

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

// ---- Arguments, checked as the command line checks them -------------------------------

std::vector<std::string> paths_of(const py::object& given, const char* what) {
    std::vector<std::string> paths;
    if (given.is_none()) return paths;
    auto fspath = py::module_::import("os").attr("fspath");
    if (py::isinstance<py::str>(given) || py::hasattr(given, "__fspath__")) {
        paths.push_back(fspath(given).cast<std::string>());
        return paths;
    }
    for (py::handle p : py::iterable(given)) {
        if (!py::isinstance<py::str>(p) && !py::hasattr(p, "__fspath__")) {
            throw py::type_error(std::string(what) + " are paths (str or os.PathLike)");
        }
        paths.push_back(fspath(p).cast<std::string>());
    }
    return paths;
}

// The folder of plug-ins beside the module: where it is installed, the one its package put
// beside it; in the build tree, the build's.
std::string plugins_beside_module() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&plugins_beside_module), &info) == 0 ||
        info.dli_fname == nullptr) {
        return "plugins";
    }
    const auto here = std::filesystem::path(info.dli_fname).parent_path();
    std::error_code ec;
    const auto installed = here / KOV_MODULE_PLUGINS;
    if (std::filesystem::is_directory(installed, ec)) return installed.lexically_normal().string();
    return (here / ".." / "plugins").lexically_normal().string();
}

std::vector<std::string> search_path(const py::object& plugins) {
    return refhost::tool::search_path(paths_of(plugins, "plugins"), plugins_beside_module());
}

solve_arguments arguments(const std::string& file, const py::object& plugins,
                          std::optional<double> tolerance, std::optional<int> max_iterations,
                          std::optional<std::string> linear_solver, std::optional<long> jobs) {
    solve_arguments a;
    a.file = file;
    a.plugins = search_path(plugins);
    if (tolerance) {
        if (const auto why = refhost::solver_limits::tolerance_problem(*tolerance); !why.empty())
            raise_input("tolerance " + why + ", not " + refhost::shortest(*tolerance));
        a.tolerance = tolerance;
    }
    if (max_iterations) {
        if (const auto why = refhost::solver_limits::iterations_problem(*max_iterations);
            !why.empty())
            raise_input("max_iterations " + why + ", not " + std::to_string(*max_iterations));
        a.max_iterations = max_iterations;
    }
    if (linear_solver) {
        if (*linear_solver == "klu") {
            a.linear = refhost::linear_solver::klu;
        } else if (*linear_solver == "sparselu") {
            a.linear = refhost::linear_solver::sparse_lu;
        } else {
            raise_input("linear_solver " + refhost::printable(*linear_solver) +
                        ": is \"klu\" or \"sparselu\"");
        }
    }
    if (jobs) {
        if (*jobs < 1 || *jobs > 4096) {
            raise_input("jobs " + std::to_string(*jobs) + ": is from 1 to 4096");
        }
        a.jobs = static_cast<unsigned>(*jobs);
    }
    return a;
}

// ---- Results --------------------------------------------------------------------------

// What a solve found, kept apart from the network it was found on: its variables and the
// outcome the writers are handed, so that to_dict() is refhost's JSON writer's, made when asked.
struct result_data {
    explicit result_data(const std::vector<refhost::variable>& of)
        : variables(of), o(variables, false) {}
    std::vector<refhost::variable> variables;
    outcome o;
    bool converged() const { return o.converged(); }
    const refhost::tool::sweep_point& point() const { return o.points.front(); }
};

class Result {
  public:
    explicit Result(std::shared_ptr<const result_data> d) : d_(std::move(d)) {}

    const char* outcome() const { return d_->converged() ? "converged" : "failed"; }
    py::object message() const {
        return d_->converged() ? py::object(py::none()) : py::object(py::str(d_->o.message));
    }
    int iterations() const { return d_->point().iterations; }
    double residual_norm() const { return d_->point().residual_norm; }
    py::dict blocks() const {
        py::dict b;
        b["count"] = d_->o.blocks;
        b["largest"] = d_->o.largest_block;
        return b;
    }
    py::dict values() {
        if (values_.is_none()) {
            py::dict v;
            for (std::size_t i = 0; i < d_->variables.size(); ++i) {
                v[py::str(d_->variables[i].name)] = value(i);
            }
            values_ = v;
        }
        return values_;
    }
    py::dict status() {
        if (status_.is_none()) {
            py::dict s;
            for (const auto& v : d_->variables) {
                s[py::str(v.name)] = py::str(refhost::tool::status_name(v.status));
            }
            status_ = s;
        }
        return status_;
    }
    py::object worst_equations() const {
        if (d_->converged()) return py::none();
        return to_dict()["worst_equations"];
    }
    py::object item(const std::string& name) {
        if (index_.empty()) {
            index_.reserve(d_->variables.size());
            for (std::size_t i = 0; i < d_->variables.size(); ++i) {
                index_.emplace(d_->variables[i].name, i);
            }
        }
        const auto at = index_.find(name);
        if (at == index_.end()) {
            std::vector<std::string> names;
            for (const auto& v : d_->variables) names.push_back(v.name);
            throw py::key_error(refhost::printable(name) + ": no such variable" +
                                refhost::suggestion(name, names));
        }
        return value(at->second);
    }
    // refhost solve --json's object, made by its writer.
    py::object to_dict() const {
        std::string text;
        {
            py::gil_scoped_release released;
            text = refhost::tool::json_text(d_->o);
        }
        return py::module_::import("json").attr("loads")(text);
    }
    std::string repr() const {
        return "<kov.Result " + std::string(outcome()) + ": " +
               refhost::count(d_->variables.size(), "variable") + ", " +
               refhost::count(d_->o.blocks, "block") + ">";
    }

  private:
    py::object value(std::size_t i) const {
        if (!refhost::tool::determined(d_->variables[i])) return py::none();
        return py::float_(d_->point().values[i]);
    }

    std::shared_ptr<const result_data> d_;
    py::object values_ = py::none(), status_ = py::none();
    std::unordered_map<std::string_view, std::size_t> index_;
};

// A network of `from` built, with the arguments' settings over its file's: once (`swept`
// false), or over its [sweep], of `table` where that is given.
struct built_network {
    refhost::network_spec definition;
    refhost::tool::network_cost cost;
    std::unique_ptr<refhost::network> net;
};

built_network build(const source& from, const source* table, const solve_arguments& a,
                    const refhost::thread_budget& budget, bool swept) {
    built_network b{read_source(from, budget), {}, nullptr};
    auto& definition = b.definition;
    if (table != nullptr) definition.sweep = refhost::parse_sweep(table->dict->text, table->file);
    if (definition.sweep && !swept) {
        throw refhost::input_error(definition.file +
                                   " has a [sweep]: kov.sweep solves it over its points, "
                                   "kov.solve a network once");
    }
    if (!definition.sweep && swept) {
        throw refhost::input_error(definition.file +
                                   " has no [sweep]: give one (sweep={...}), or solve it once "
                                   "with kov.solve");
    }
    refhost::tool::apply_options(a, definition);
    b.net = refhost::tool::build_network(definition, a, b.cost);
    return b;
}

py::object solve(const py::object& network, const py::object& plugins,
                 std::optional<double> tolerance, std::optional<int> max_iterations,
                 std::optional<std::string> linear_solver, std::optional<long> jobs) {
    const source from = source_of(network);
    const solve_arguments a =
        arguments(from.file, plugins, tolerance, max_iterations, linear_solver, jobs);
    auto d = without_gil(
        [&] {
            const refhost::thread_budget budget(a.jobs);
            const auto b = build(from, nullptr, a, budget, false);
            auto found = std::make_shared<result_data>(b.net->variables());
            refhost::tool::solve_network(*b.net, b.definition, a, budget, "", b.cost, found->o);
            return found;
        },
        {&from});
    py::object result = py::cast(Result(d));
    if (!d->converged()) raise(module_attr("SolveError")(d->o.message, result));
    return result;
}

// ---- Sweeps ---------------------------------------------------------------------------

// A sweep's values: a row a point, a column a variable shown, in one block of doubles that the
// NumPy array owns.
class Sweep {
  public:
    Sweep(py::array_t<double> time, py::array_t<double> values, std::vector<std::string> names,
          std::vector<bool> converged)
        : time_(std::move(time)),
          values_(std::move(values)),
          names_(std::move(names)),
          converged_(std::move(converged)) {}

    const py::array_t<double>& time() const { return time_; }
    const std::vector<std::string>& names() const { return names_; }
    std::size_t size() const { return converged_.size(); }
    py::array outcomes() const {
        py::array out(py::dtype("<U9"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(size())});
        auto* chars = static_cast<char32_t*>(out.mutable_data());
        for (std::size_t k = 0; k < converged_.size(); ++k) {
            const char* word = converged_[k] ? "converged" : "failed";
            for (std::size_t c = 0; c < 9; ++c) {
                chars[9 * k + c] = c < std::strlen(word) ? static_cast<char32_t>(word[c]) : 0;
            }
        }
        return out;
    }
    // The column of `name`: a view of the sweep's block, one value a point.
    py::array_t<double> column(const std::string& name) const {
        const auto at = std::find(names_.begin(), names_.end(), name);
        if (at == names_.end()) {
            throw py::key_error(refhost::printable(name) +
                                ": no column of that name (the sweep has a column for each "
                                "selected variable that has values)" +
                                refhost::suggestion(name, names_));
        }
        const auto j = static_cast<std::size_t>(at - names_.begin());
        const auto width = static_cast<py::ssize_t>(names_.size() * sizeof(double));
        return py::array_t<double>({static_cast<py::ssize_t>(size())}, {width}, values_.data() + j,
                                   values_);
    }
    py::array to_numpy() const {
        py::list fields;
        fields.append(py::make_tuple("time", "<f8"));
        for (const auto& n : names_) fields.append(py::make_tuple(n, "<f8"));
        py::array out(py::dtype::from_args(fields),
                      std::vector<py::ssize_t>{static_cast<py::ssize_t>(size())});
        auto* rows = static_cast<double*>(out.mutable_data());
        const double* t = time_.data();
        const double* v = values_.data();
        const std::size_t k = names_.size();
        {
            py::gil_scoped_release released;
            for (std::size_t r = 0; r < size(); ++r) {
                rows[r * (k + 1)] = t[r];
                std::memcpy(rows + r * (k + 1) + 1, v + r * k, k * sizeof(double));
            }
        }
        return out;
    }
    py::object to_pandas() const {
        py::object pandas;
        try {
            pandas = py::module_::import("pandas");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            throw py::import_error(
                "kov.Sweep.to_pandas needs pandas, which is not installed (Debian's "
                "python3-pandas); to_numpy() gives the same values without it");
        }
        auto index = pandas.attr("Index")(time_, py::arg("name") = "time");
        return pandas.attr("DataFrame")(values_, py::arg("index") = index,
                                        py::arg("columns") = names_);
    }
    std::string repr() const {
        return "<kov.Sweep: " + refhost::count(size(), "point") + ", " +
               refhost::count(names_.size(), "variable") + ">";
    }

  private:
    py::array_t<double> time_, values_;
    std::vector<std::string> names_;
    std::vector<bool> converged_;
};

// The points kept (every one with keep_going; else those before the first that failed), their
// rows cut to the shown columns in place, and the block handed to NumPy without a copy.
struct sweep_values {
    std::vector<double> time;
    std::vector<bool> converged;
    double* block = nullptr;
    std::size_t rows = 0;
    std::vector<std::string> names;
};

// The block made smaller, or where the allocator will not, left as it is.
double* shrink(double* block, std::size_t bytes) {
    void* smaller = std::realloc(block, std::max<std::size_t>(1, bytes));
    return smaller != nullptr ? static_cast<double*>(smaller) : block;
}

sweep_values take_values(outcome& o, bool keep_going) {
    sweep_values s;
    const auto columns = refhost::tool::csv_columns(o);
    for (std::size_t c : columns) s.names.push_back(o.variables[c].name);
    s.rows = o.points.size();
    if (!keep_going && !o.converged()) --s.rows;  // the point that failed
    const std::size_t width = o.values.width, k = columns.size();
    double* rows = o.values.rows.release();
    for (std::size_t r = 0; r < s.rows; ++r) {
        const auto& p = o.points[r];
        s.time.push_back(p.time);
        s.converged.push_back(p.converged);
        // Row r's columns move to r × k, never past where they are read: k ≤ width and the
        // columns ascend.
        for (std::size_t j = 0; j < k; ++j) {
            rows[r * k + j] = p.converged ? rows[r * width + columns[j]] : std::nan("");
        }
    }
    s.block = shrink(rows, s.rows * k * sizeof(double));
    return s;
}

Sweep sweep_of(sweep_values&& s) {
    py::capsule owner(s.block, [](void* block) { std::free(block); });
    const auto n = static_cast<py::ssize_t>(s.rows), k = static_cast<py::ssize_t>(s.names.size());
    py::array_t<double> values({n, k}, s.block, owner);
    py::array_t<double> time(n);
    std::copy(s.time.begin(), s.time.end(), time.mutable_data());
    return Sweep(std::move(time), std::move(values), std::move(s.names), std::move(s.converged));
}

py::object sweep(const py::object& network, const py::object& plugins,
                 std::optional<double> tolerance, std::optional<int> max_iterations,
                 std::optional<std::string> linear_solver, std::optional<long> jobs,
                 const py::object& select, const py::object& sweep_table, bool keep_going) {
    const source from = source_of(network);
    solve_arguments a =
        arguments(from.file, plugins, tolerance, max_iterations, linear_solver, jobs);
    a.keep_going = keep_going;
    if (!select.is_none()) {
        if (py::isinstance<py::str>(select)) {
            a.select.push_back(select.cast<std::string>());
        } else {
            a.select = select.cast<std::vector<std::string>>();
        }
    }
    std::optional<source> table;
    if (!sweep_table.is_none()) {
        if (!py::isinstance<py::dict>(sweep_table)) throw py::type_error("sweep is a dict");
        dict_text d("sweep");
        d.table(sweep_table.ptr(), 0);
        table = source{sweep_dict_file, std::move(d)};
    }
    // Ctrl-C: the interpreter's handler is run on this thread every few milliseconds.
    a.stop_requested = [] {
        py::gil_scoped_acquire held;
        return PyErr_CheckSignals() != 0;
    };
    std::string message;
    std::size_t failed_point = 0;
    auto values = without_gil(
        [&] {
            const refhost::thread_budget budget(a.jobs);
            const auto b = build(from, table ? &*table : nullptr, a, budget, true);
            outcome o(b.net->variables(), true);
            refhost::tool::solve_network(*b.net, b.definition, a, budget, "", b.cost, o);
            message = o.message;
            if (!o.failures.empty()) failed_point = o.failures.front().point;
            return take_values(o, keep_going);
        },
        {&from, table ? &*table : nullptr});
    py::object result = py::cast(sweep_of(std::move(values)));
    if (!message.empty() && !keep_going) {
        raise(module_attr("SolveError")(message, py::none(), result, failed_point));
    }
    return result;
}

// ---- Plug-ins -------------------------------------------------------------------------

py::object loads(const std::string& json) {
    return py::module_::import("json").attr("loads")(json);
}

py::object inspect(const py::object& plugin, const py::object& folders) {
    std::vector<std::string> names = paths_of(plugin, "plugin");
    if (names.size() != 1) throw py::type_error("inspect takes one plug-in: a path or a type name");
    const auto path = search_path(folders);
    return loads(without_gil([&] {
        refhost::tool::find_types(names, path);
        return refhost::tool::inspect_json(names.front());
    }));
}

py::object check(const py::object& plugin_list, std::optional<std::uint64_t> seed,
                 std::optional<int> points, std::optional<double> timeout,
                 const py::object& folders) {
    refhost::tool::check_arguments a;
    a.plugins = paths_of(plugin_list, "plug-ins");
    if (seed) {
        a.seed = *seed;
        a.seed_given = true;
    }
    if (points) {
        if (*points < 0 || *points > 10000) {
            raise_input("points " + std::to_string(*points) + ": is from 0 to 10000");
        }
        a.points = *points;
    }
    if (timeout) {
        if (!(*timeout > 0.0) || !std::isfinite(*timeout)) {
            raise_input("timeout " + refhost::shortest(*timeout) +
                        ": is a positive number of "
                        "seconds");
        }
        a.timeout = *timeout;
    }
    const auto path = search_path(folders);
    return loads(without_gil([&] {
        refhost::tool::find_types(a.plugins, path);
        return refhost::tool::check_json(a).json;
    }));
}

}  // namespace
}  // namespace kov

PYBIND11_MODULE(kov, m) {
    using namespace kov;
    m.doc() =
        "refhost's jobs from Python: solve a network, sweep it into NumPy arrays, inspect and "
        "check the plug-ins, with the tool's messages and rules.";
    m.attr("__version__") = KOV_VERSION;
    py::exec(error_classes, m.attr("__dict__"));
    for (const char* name : {"InputError", "LoadError", "SolveError"}) {
        m.attr(name).attr("__module__") = "kov";
    }

    py::class_<Result>(m, "Result", "What a solve found: values, status and how it converged.")
        .def_property_readonly("outcome", &Result::outcome, "\"converged\" or \"failed\"")
        .def_property_readonly("values", &Result::values,
                               "Each variable's value by name; None for an undetermined one")
        .def_property_readonly("status", &Result::status,
                               "\"fixed\", \"solved\" or \"undetermined\" by name")
        .def_property_readonly("iterations", &Result::iterations,
                               "The most Newton iterations one block took")
        .def_property_readonly("residual_norm", &Result::residual_norm)
        .def_property_readonly("blocks", &Result::blocks,
                               "count: the blocks; largest: the equations of the largest")
        .def_property_readonly("message", &Result::message, "Why it failed; None if it did not")
        .def_property_readonly("worst_equations", &Result::worst_equations)
        .def("__getitem__", &Result::item, py::arg("name"))
        .def("to_dict", &Result::to_dict, "refhost solve --json's object")
        .def("__repr__", &Result::repr);

    py::class_<Sweep>(m, "Sweep", "A sweep's points: a NumPy array of times and one a variable.")
        .def_property_readonly("time", &Sweep::time)
        .def_property_readonly("names", &Sweep::names, "The variables, a column each")
        .def_property_readonly("outcomes", &Sweep::outcomes, "\"converged\" or \"failed\", a point")
        .def("__getitem__", &Sweep::column, py::arg("name"))
        .def("__len__", &Sweep::size)
        .def("to_numpy", &Sweep::to_numpy, "A structured array: time and every variable")
        .def("to_pandas", &Sweep::to_pandas, "A DataFrame indexed by time (needs pandas)")
        .def("__repr__", &Sweep::repr);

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
    m.def("inspect", &inspect, py::arg("plugin"), py::kw_only(), py::arg("folders") = py::none(),
          "What a plug-in (a path, or a type name found in the plug-in folders) registers, as "
          "refhost inspect --json says it");
    m.def("check", &check, py::arg("plugins"), py::kw_only(), py::arg("seed") = py::none(),
          py::arg("points") = py::none(), py::arg("timeout") = py::none(),
          py::arg("folders") = py::none(),
          "Checks plug-ins against the host's contract, each in a child process, as refhost "
          "check --json reports it");
}
