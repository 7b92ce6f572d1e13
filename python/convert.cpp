// kov's conversions: a network given as a dict written as the JSON text the reader takes, a
// key a line; Python's numbers, paths and options checked as the command line checks them; and
// refhost's errors raised as the module's classes.
#include <dlfcn.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "python/kov.h"
#include "refhost/reading/network_file.h"

namespace kov {

using refhost::exit_status;
using refhost::tool::solve_arguments;

namespace {

py::object numpy_attr(const char* name) {
    return py::module_::import("numpy").attr(name);
}

bool is_numpy_integer(PyObject* v) {
    return PyObject_IsInstance(v, numpy_attr("integer").ptr()) == 1;
}

// A NumPy scalar (numpy.float64(1.0)), or an array of no dimensions: a number, not a list.
bool is_numpy_number(PyObject* v) {
    return PyObject_IsInstance(v, numpy_attr("generic").ptr()) == 1 ||
           (PyObject_IsInstance(v, numpy_attr("ndarray").ptr()) == 1 &&
            py::reinterpret_borrow<py::object>(v).attr("ndim").cast<int>() == 0);
}

bool is_zero_dimensional(PyObject* v) {
    return PyObject_IsInstance(v, numpy_attr("ndarray").ptr()) == 1 &&
           py::reinterpret_borrow<py::object>(v).attr("ndim").cast<int>() == 0;
}

}  // namespace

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

    std::string path(int k) const;

  private:
    struct key_entry {
        int parent;
        std::string name;
    };

    std::string path_of(int k) const {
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
        } else if (PyLong_Check(v)) {
            text += py::str(py::handle(v)).cast<std::string>();
        } else if (PyFloat_Check(v)) {
            number(PyFloat_AS_DOUBLE(v), key);
        } else if (is_numpy_integer(v)) {
            text += py::str(py::int_(py::reinterpret_borrow<py::object>(v))).cast<std::string>();
        } else {
            number(real_number(v, path(key)), key);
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
                    !PyBytes_Check(v) && PyObject_HasAttrString(v, "__array__") &&
                    !is_numpy_number(v))) {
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

std::string dict_text::path(int k) const {
    return path_of(k);
}

namespace {
constexpr const char* dict_file = "<dict>";
constexpr const char* sweep_dict_file = "<sweep dict>";
}  // namespace

source source_of(const py::object& network) {
    if (py::isinstance<py::dict>(network)) {
        auto d = std::make_shared<dict_text>("");
        d->table(network.ptr(), 0);
        return {dict_file, std::move(d)};
    }
    if (py::isinstance<py::str>(network) || py::hasattr(network, "__fspath__")) {
        return {py::module_::import("os").attr("fspath")(network).cast<std::string>(), {}};
    }
    throw py::type_error("network is a path (str or os.PathLike) or a dict, not a " +
                         py::str(network.get_type().attr("__name__")).cast<std::string>());
}

source sweep_source_of(const py::object& table) {
    if (!py::isinstance<py::dict>(table)) {
        throw py::type_error("sweep= is a dict of a [sweep] table, not a " +
                             py::str(table.get_type().attr("__name__")).cast<std::string>());
    }
    auto d = std::make_shared<dict_text>("sweep");
    d->table(table.ptr(), 0);
    return {sweep_dict_file, std::move(d)};
}

refhost::sweep_spec read_sweep(const source& s) {
    return refhost::parse_sweep(s.dict->text, s.file);
}

refhost::network_spec read_source(const source& s, const refhost::thread_budget& budget) {
    if (s.dict) return refhost::parse_network(s.dict->text, s.file, refhost::network_format::json);
    return refhost::read_network(s.file, budget);
}

double real_number(py::handle value, const std::string& key) {
    PyObject* v = value.ptr();
    const auto refuse = [&](const std::string& what) -> double {
        raise_input((key.empty() ? std::string("a value") : key) + ": " + what + " (" +
                        py::repr(value).cast<std::string>() + ") is not a real number",
                    py::none(), py::none(), py::none(),
                    key.empty() ? py::object(py::none()) : py::object(py::str(key)));
    };
    if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
    if (PyBool_Check(v)) return refuse("a bool");
    if (PyLong_Check(v)) {
        const double x = PyLong_AsDouble(v);
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return refuse("an int too large for a double");
        }
        return x;
    }
    if (PyComplex_Check(v)) return refuse("a complex number");
    if (PyObject_IsInstance(v, numpy_attr("bool_").ptr()) == 1) return refuse("a bool");
    if (PyObject_IsInstance(v, numpy_attr("complexfloating").ptr()) == 1) {
        return refuse("a complex number");
    }
    if (PyObject_IsInstance(v, numpy_attr("integer").ptr()) == 1 ||
        PyObject_IsInstance(v, numpy_attr("floating").ptr()) == 1) {
        return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    }
    if (is_zero_dimensional(v)) {
        return real_number(py::reinterpret_borrow<py::object>(v).attr("item")(), key);
    }
    return refuse(std::string("a ") + Py_TYPE(v)->tp_name);
}

std::vector<std::string> select_of(const py::object& select) {
    std::vector<std::string> names;
    if (select.is_none()) return names;
    if (py::isinstance<py::str>(select)) return {select.cast<std::string>()};
    if (!py::isinstance<py::list>(select) && !py::isinstance<py::tuple>(select)) {
        throw py::type_error("select= is a name pattern (str) or a list of them, not a " +
                             py::str(select.get_type().attr("__name__")).cast<std::string>());
    }
    for (py::handle p : select) {
        if (!py::isinstance<py::str>(p)) {
            throw py::type_error("select= holds name patterns (str), not a " +
                                 py::str(p.get_type().attr("__name__")).cast<std::string>());
        }
        names.push_back(p.cast<std::string>());
    }
    return names;
}

// ---- Errors: the tool's, word for word, as the module's classes ------------------------

// A refhost error as the class its exit status maps to. An input error of a dict names its key
// in place of a line of the text made of it.
[[noreturn]] void raise_error(const refhost::error& e, std::initializer_list<const source*> from) {
    if (dynamic_cast<const refhost::load_error*>(&e) != nullptr) {
        // Of a dict, the key of the component's type in place of a line of its text.
        const auto& at = e.where();
        for (const source* s : from) {
            if (s == nullptr || !s->dict || !at || at->file != s->file) continue;
            std::string key = s->dict->key_of_line(static_cast<std::size_t>(at->line));
            // The error is the component's type's, where the reader names its component.
            if (key.starts_with("components.") && !key.ends_with(".type")) key += ".type";
            raise(module_attr("LoadError")((key.empty() ? "the network" : key) + ": " + e.message(),
                                           key.empty() ? py::object(py::none()) : py::str(key)));
        }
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
    return (here / ".." / ".." / "plugins").lexically_normal().string();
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

}  // namespace kov
