// kov's conversions: a network given as a dict read as a file's tables are, each key's path
// kept for its messages; Python's numbers, paths and options checked as the command line checks
// them; and refhost's errors raised as the module's classes.
#include <dlfcn.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "python/kov.h"
#include "refhost/reading/network_file.h"
#include "refhost/reading/schema.h"

namespace kov {

using refhost::exit_status;
using refhost::tool::solve_arguments;

namespace {

py::object numpy_attr(const char* name) {
    return py::module_::import("numpy").attr(name);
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

// ---- A network given as a dict: read into the definition as a file's tables are ----------

// The keys of a dict being read, each with the key it is under: a key's number is the "line" of
// what stands under it, so that a message names its path ("components.heater.parameters"). A
// key's text is kept, not the key: a network outlives the dict it was read from.
class dict_keys final : public given_places {
  public:
    explicit dict_keys(std::string root) : root_(std::move(root)) { keys_.push_back({-1, 0, 0}); }

    int add(int parent, std::string_view name) {
        keys_.push_back({parent, static_cast<std::uint32_t>(text_.size()),
                         static_cast<std::uint32_t>(name.size())});
        text_.append(name);
        return static_cast<int>(keys_.size() - 1);
    }
    // The path of key k, "" for the dict itself where it stands at the top of a network.
    std::string path(int k) const {
        std::vector<std::string_view> names;
        for (; k > 0; k = keys_[static_cast<std::size_t>(k)].parent) {
            const auto& e = keys_[static_cast<std::size_t>(k)];
            names.emplace_back(text_.data() + e.start, e.size);
        }
        std::string p = root_;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!p.empty()) p += '.';
            p += *it;
        }
        return p;
    }
    [[noreturn]] void fail(int key, const std::string& why) const { fail_at(path(key), why); }
    // A key's path as a message shows it: whole, its control characters written out, so that
    // a key holding a newline or a NUL does not break the message's line.
    static std::string shown(const std::string& at) {
        if (at.empty()) return "the network";
        std::string out;
        for (const unsigned char c : at) {
            if (c >= 0x20 && c != 0x7f) {
                out += static_cast<char>(c);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
        }
        return out;
    }
    [[noreturn]] static void fail_at(const std::string& at, const std::string& why) {
        raise_input(shown(at) + ": " + why, py::none(), py::none(), py::none(),
                    at.empty() ? py::object(py::none()) : py::str(at));
    }

    void raise(const refhost::error& e) const override {
        const int line = e.where()->line;
        const std::string key =
            line >= 0 && static_cast<std::size_t>(line) < keys_.size() ? path(line) : "";
        if (dynamic_cast<const refhost::load_error*>(&e) != nullptr) {
            // The error is the component's type's, where the reader names its component.
            std::string type = key;
            if (type.starts_with("components.") && !type.ends_with(".type")) type += ".type";
            kov::raise(
                module_attr("LoadError")(shown(type) + ": " + e.message(),
                                         type.empty() ? py::object(py::none()) : py::str(type)));
        }
        if (e.status() == exit_status::bad_input) fail_at(key, e.message());
    }

  private:
    struct key_entry {
        int parent;
        std::uint32_t start, size;
    };
    std::string root_;
    std::vector<key_entry> keys_;
    std::string text_;
};

namespace {

std::string_view utf8_of(PyObject* s, const std::function<void()>& refuse) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(s, &size);
    if (bytes == nullptr) {
        PyErr_Clear();
        refuse();
    }
    return {bytes, static_cast<std::size_t>(size)};
}

bool is_list_like(PyObject* v) {
    return PyList_Check(v) || PyTuple_Check(v) ||
           (!PyUnicode_Check(v) && !PyFloat_Check(v) && !PyLong_Check(v) && v != Py_None &&
            !PyBytes_Check(v) && !PyDict_Check(v) && PyObject_HasAttrString(v, "__array__") &&
            !is_numpy_number(v));
}

// Each mapping met in a dict being read that is no dict (a types.MappingProxyType, a
// collections.abc.Mapping of the caller's), as a dict of its items: made once, so that the
// check and the reading see the same members, and a mapping that makes its values when asked is
// asked once. The mapping is kept alive with it, as its address is its name here.
class mapping_copies {
  public:
    // `v` as the dict that is read of it: itself, or a copy made now; nullptr for no mapping.
    PyObject* dict_of(PyObject* v) {
        if (PyDict_Check(v)) return v;
        if (PyObject* made = find(v)) return made;
        if (PyUnicode_Check(v) || PyFloat_Check(v) || PyLong_Check(v) || PyList_Check(v) ||
            PyTuple_Check(v) || v == Py_None) {
            return nullptr;
        }
        const int mapping = PyObject_IsInstance(v, abc_mapping());
        if (mapping != 1) {
            if (mapping < 0) throw py::error_already_set();
            return nullptr;
        }
        const auto given = py::reinterpret_borrow<py::object>(v);
        return made_.emplace(v, std::pair{given, py::dict(given)}).first->second.second.ptr();
    }
    // The copy made of `v`, or nullptr.
    PyObject* find(PyObject* v) const {
        if (made_.empty()) return nullptr;
        const auto at = made_.find(v);
        return at != made_.end() ? at->second.second.ptr() : nullptr;
    }

  private:
    PyObject* abc_mapping() {
        if (!mapping_) mapping_ = py::module_::import("collections.abc").attr("Mapping");
        return mapping_.ptr();
    }

    py::object mapping_;
    std::unordered_map<PyObject*, std::pair<py::object, py::dict>> made_;
};

// What the schema does not see of a dict, checked before it reads it, as a file's text is
// before its parser sees it: keys that are strings of UTF-8, no dict or list inside itself, and
// no more levels than a file may have (a key a level, a list one more), so that no dict,
// however deep or looped, leads the reading into a deep recursion.
class dict_check {
  public:
    dict_check(std::string root, mapping_copies& copies)
        : root_level_(root.empty() ? 0 : 1), copies_(copies) {
        path_.push_back(std::move(root));
    }

    // `table`, a dict or another mapping, whose members are those of `members`, a dict.
    void table(PyObject* table, PyObject* members) {
        open_.push_back(table);
        PyObject *name = nullptr, *value = nullptr;
        Py_ssize_t at = 0;
        // Code the check runs (an object's __getattr__) may take the dict's members from it.
        const auto held = py::reinterpret_borrow<py::object>(members);
        while (PyDict_Next(members, &at, &name, &value)) {
            const auto key = py::reinterpret_borrow<py::object>(name);
            const auto member = py::reinterpret_borrow<py::object>(value);
            if (!PyUnicode_Check(name)) {
                fail("a key that is not a string (" +
                     py::repr(py::handle(name)).cast<std::string>() + ")");
            }
            path_.emplace_back(utf8_of(name, [&] { fail("a string that is not valid UTF-8"); }));
            this->value(value);
            path_.pop_back();
        }
        open_.pop_back();
    }

  private:
    std::string path(std::size_t levels) const {
        std::string p;
        for (std::size_t k = 0; k < levels; ++k) {
            if (path_[k].empty()) continue;
            if (!p.empty()) p += '.';
            p += path_[k];
        }
        return p;
    }
    [[noreturn]] void fail(const std::string& why) const {
        dict_keys::fail_at(path(path_.size()), why);
    }

    void nested(PyObject* v, int level) const {
        for (std::size_t k = 0; k < open_.size(); ++k) {
            if (open_[k] != v) continue;
            const std::string name = path(k + 1);
            fail("a dict that contains itself (" + (name.empty() ? "the network" : name) +
                 "); a network's dicts are a tree");
        }
        if (level > refhost::max_nesting) {
            fail("nested more than " + std::to_string(refhost::max_nesting) +
                 " levels deep (dicts or lists); a network needs at most four");
        }
    }
    void value(PyObject* v) {
        const int level = root_level_ + static_cast<int>(open_.size());
        if (PyDict_Check(v)) {
            nested(v, level);
            table(v, v);
        } else if (PyUnicode_Check(v)) {
            string(v);
        } else if (is_list_like(v)) {
            nested(v, level + 1);
            for (py::handle item : py::iterable(py::reinterpret_borrow<py::object>(v))) {
                if (item.ptr() == v) fail("a list that contains itself");
                if (is_list_like(item.ptr()) || copies_.dict_of(item.ptr()) != nullptr) {
                    fail("a list within a list, or a dict: a network's lists hold numbers");
                }
                if (PyUnicode_Check(item.ptr())) string(item.ptr());
            }
        } else if (PyObject* members = copies_.dict_of(v)) {
            nested(v, level);
            table(v, members);
        }
    }
    void string(PyObject* s) const {
        utf8_of(s, [&] { fail("a string that is not valid UTF-8"); });
    }

    int root_level_;
    mapping_copies& copies_;
    std::vector<std::string> path_;  // of the key being checked, from the dict's own
    std::vector<PyObject*> open_;    // the dicts (or mappings) being checked, outermost first
};

// A value of a dict as the schema reads a file's: a dict is a table, a list, a tuple or an
// array a list, a str a string; None and a bool are neither, and anything else is a number,
// which real_number() takes or refuses by its key.
class py_value {
  public:
    static constexpr bool reads_apart = false;

    py_value(PyObject* v, int key, dict_keys& keys, const mapping_copies& copies,
             const std::string& file)
        : v_(v), key_(key), keys_(keys), copies_(copies), file_(file) {}

    refhost::reading::kind type() const {
        using refhost::reading::kind;
        if (PyDict_Check(v_)) return kind::table;
        if (PyUnicode_Check(v_)) return kind::string;
        if (v_ == Py_None || PyBool_Check(v_)) return kind::other;
        if (PyFloat_Check(v_) || PyLong_Check(v_)) return kind::number;
        if (copies_.find(v_) != nullptr) return kind::table;
        return is_list_like(v_) ? kind::list : kind::number;
    }
    std::pair<int, int> position() const { return {key_, 0}; }
    refhost::location place() const { return {file_, key_, 0}; }

    template <class C, class F>
    void members(C&& count, F&& f) const {
        count(static_cast<std::size_t>(PyDict_Size(members_of())));
        members(std::forward<F>(f));
    }
    template <class F>
    void members(F&& f) const {
        PyObject *name = nullptr, *value = nullptr;
        Py_ssize_t at = 0;
        // Code the reading runs (a NumPy scalar's __float__) may change the dict: each of its
        // members is held while it is read, and a key put in since the check is refused.
        const auto held = py::reinterpret_borrow<py::object>(members_of());
        while (PyDict_Next(held.ptr(), &at, &name, &value)) {
            const auto name_held = py::reinterpret_borrow<py::object>(name);
            const auto value_held = py::reinterpret_borrow<py::object>(value);
            // Of UTF-8, as the dict was checked: the text is the one the check made.
            Py_ssize_t size = 0;
            const char* bytes =
                PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
            if (bytes == nullptr) {
                PyErr_Clear();
                dict_keys::fail_at(path(), "the dict was changed while it was read");
            }
            const std::string_view key(bytes, static_cast<std::size_t>(size));
            py_value member(value, keys_.add(key_, key), keys_, copies_, file_);
            f(key, member);
        }
    }
    template <class F>
    void elements(F&& f) const {
        if (PyList_Check(v_) || PyTuple_Check(v_)) {
            const py::sequence items = py::reinterpret_borrow<py::sequence>(v_);
            for (py::handle item : items) {
                py_value element(item.ptr(), key_, keys_, copies_, file_);
                f(element);
            }
            return;
        }
        for (py::handle item : py::iterable(py::reinterpret_borrow<py::object>(v_))) {
            py_value element(item.ptr(), key_, keys_, copies_, file_);
            f(element);
        }
    }
    double number() const {
        double x = 0.0;
        if (PyFloat_Check(v_)) {
            x = PyFloat_AS_DOUBLE(v_);
        } else if (PyLong_CheckExact(v_)) {
            x = PyLong_AsDouble(v_);
            if (x == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                x = real_number(v_, path());  // which says why it is no double
            }
        } else {
            x = real_number(v_, path());
        }
        if (!std::isfinite(x)) keys_.fail(key_, "not a finite number");
        return x;
    }
    std::string_view string() const {
        return utf8_of(v_, [&] { keys_.fail(key_, "a string that is not valid UTF-8"); });
    }

  private:
    std::string path() const { return keys_.path(key_); }
    PyObject* members_of() const {
        PyObject* copy = copies_.find(v_);
        return copy != nullptr ? copy : v_;
    }

    PyObject* v_;
    int key_;
    dict_keys& keys_;
    const mapping_copies& copies_;
    const std::string& file_;
};

constexpr const char* dict_file = "<dict>";
constexpr const char* sweep_dict_file = "<sweep dict>";

bool is_mapping(const py::object& v) {
    return py::isinstance<py::dict>(v) ||
           py::isinstance(v, py::module_::import("collections.abc").attr("Mapping"));
}

// The dict (or another mapping) read, with the GIL held; the schema's errors raised by their
// keys.
template <class Read>
source read_dict(PyObject* dict, const char* file, std::string root, Read&& read) {
    mapping_copies copies;
    dict_check(root, copies).table(dict, copies.dict_of(dict));
    auto keys = std::make_shared<dict_keys>(std::move(root));
    source s{file, keys, nullptr, nullptr};
    try {
        py_value top(dict, 0, *keys, copies, s.file);
        read(top, s);
    } catch (const refhost::error& e) {
        raise_error(e, {&s});
    }
    return s;
}

}  // namespace

source source_of(const py::object& network) {
    if (is_mapping(network)) {
        return read_dict(network.ptr(), dict_file, "", [](py_value& top, source& s) {
            s.definition = std::make_shared<refhost::network_spec>(
                refhost::reading::schema<py_value>(s.file).read(top));
        });
    }
    if (py::isinstance<py::str>(network) || py::hasattr(network, "__fspath__")) {
        return {path_text(network, "network"), nullptr, nullptr, nullptr};
    }
    throw py::type_error(
        "network is a path (str or os.PathLike) or a dict (or another mapping), not a " +
        py::str(network.get_type().attr("__name__")).cast<std::string>());
}

source sweep_source_of(const py::object& table) {
    if (!is_mapping(table)) {
        throw py::type_error("sweep= is a dict (or another mapping) of a [sweep] table, not a " +
                             py::str(table.get_type().attr("__name__")).cast<std::string>());
    }
    return read_dict(table.ptr(), sweep_dict_file, "sweep", [](py_value& top, source& s) {
        const refhost::thread_budget one(1);
        s.sweep = std::make_shared<refhost::sweep_spec>(
            refhost::reading::schema<py_value>(s.file, one).sweep(top));
        s.sweep->file = s.file;
    });
}

refhost::sweep_spec read_sweep(const source& s) {
    return *s.sweep;
}

refhost::network_spec read_source(source& s, const refhost::thread_budget& budget) {
    if (s.definition) return std::move(*s.definition);
    return refhost::read_network(s.file, budget);
}

std::string real_problem(py::handle value, double& x) {
    PyObject* v = value.ptr();
    const auto refuse = [&](const std::string& what) {
        return what + " (" + py::repr(value).cast<std::string>() + ") is not a real number";
    };
    if (PyFloat_Check(v)) {
        x = PyFloat_AS_DOUBLE(v);
        return {};
    }
    if (PyBool_Check(v)) return refuse("a bool");
    if (PyLong_Check(v)) {
        x = PyLong_AsDouble(v);
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return refuse("an int too large for a double");
        }
        return {};
    }
    if (PyComplex_Check(v)) return refuse("a complex number");
    if (PyObject_IsInstance(v, numpy_attr("bool_").ptr()) == 1) return refuse("a bool");
    if (PyObject_IsInstance(v, numpy_attr("complexfloating").ptr()) == 1) {
        return refuse("a complex number");
    }
    if (PyObject_IsInstance(v, numpy_attr("integer").ptr()) == 1 ||
        PyObject_IsInstance(v, numpy_attr("floating").ptr()) == 1) {
        x = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
        return {};
    }
    if (is_zero_dimensional(v)) {
        return real_problem(py::reinterpret_borrow<py::object>(v).attr("item")(), x);
    }
    return refuse(std::string("a ") + Py_TYPE(v)->tp_name);
}

double real_number(py::handle value, const std::string& key) {
    double x = 0.0;
    if (const auto why = real_problem(value, x); !why.empty()) {
        raise_input((key.empty() ? std::string("a value") : key) + ": " + why, py::none(),
                    py::none(), py::none(),
                    key.empty() ? py::object(py::none()) : py::object(py::str(key)));
    }
    return x;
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

// A refhost error as the class its exit status maps to. Of a dict or tables, the place it
// names is said as theirs.
[[noreturn]] void raise_error(const refhost::error& e, std::initializer_list<const source*> from) {
    const auto& at = e.where();
    for (const source* s : from) {
        if (s != nullptr && s->places && at && at->file == s->file) s->places->raise(e);
    }
    if (dynamic_cast<const refhost::load_error*>(&e) != nullptr) {
        raise(module_attr("LoadError")(e.what()));
    }
    switch (e.status()) {
        case exit_status::bad_input: {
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

// As long as a path the system takes: the NUL at fault is shown wherever it stands.
constexpr std::size_t path_shown = 4096;

std::string path_text(const py::handle& given, const char* what) {
    auto path = py::module_::import("os").attr("fspath")(given).cast<std::string>();
    // The system's calls end a path at its first NUL: "a\0b.svg" would be the file "a".
    if (path.find('\0') != std::string::npos) {
        raise_input(std::string(what) + " " + refhost::printable(path, path_shown) +
                    ": a path holds no NUL character");
    }
    return path;
}

std::vector<std::string> paths_of(const py::object& given, const char* what) {
    std::vector<std::string> paths;
    if (given.is_none()) return paths;
    if (py::isinstance<py::str>(given) || py::hasattr(given, "__fspath__")) {
        paths.push_back(path_text(given, what));
        return paths;
    }
    for (py::handle p : py::iterable(given)) {
        if (!py::isinstance<py::str>(p) && !py::hasattr(p, "__fspath__")) {
            throw py::type_error(std::string(what) + " are paths (str or os.PathLike)");
        }
        paths.push_back(path_text(p, what));
    }
    return paths;
}

// The folder of plug-ins beside the module: where it is installed, the one its package put
// beside it; of a wheel, which holds everything inside the package, its plugins/; in the build
// tree, the build's.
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
    if (std::filesystem::is_directory(here / "plugins", ec)) return (here / "plugins").string();
    return (here / ".." / ".." / "plugins").lexically_normal().string();
}

std::vector<std::string> search_path(const py::object& plugins) {
    return refhost::tool::search_path(paths_of(plugins, "plugins"), plugins_beside_module());
}

std::optional<py::int_> whole_number(py::handle x) {
    if (PyBool_Check(x.ptr()) || py::isinstance(x, numpy_attr("bool_"))) return std::nullopt;
    PyObject* index = PyNumber_Index(x.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::int_>(index);
}

std::optional<py::int_> int_option(const int_arg& given, const char* name, const char* takes) {
    if (given.given.is_none()) return std::nullopt;
    auto n = whole_number(given.given);
    if (!n) {
        throw py::type_error(std::string(name) + "= is " + takes + ", not " +
                             py::repr(given.given).cast<std::string>());
    }
    return n;
}

bool within(const py::int_& n, long long least, unsigned long long most) {
    return !(n < py::int_(least)) && !(n > py::int_(most));
}

std::optional<unsigned> jobs_of(const int_arg& jobs) {
    const auto n = int_option(jobs, "jobs", "a whole number of threads, from 1 to 4096");
    if (!n) return std::nullopt;
    if (!within(*n, 1, 4096)) {
        raise_input("jobs " + py::repr(*n).cast<std::string>() + ": is from 1 to 4096");
    }
    return n->cast<unsigned>();
}

std::optional<double> real_option(const real_arg& given, const char* name, const char* takes) {
    if (given.given.is_none()) return std::nullopt;
    double x = 0.0;
    if (const auto why = real_problem(given.given, x); !why.empty()) {
        throw py::type_error(std::string(name) + "= is " + takes + ": " + why);
    }
    return x;
}

solve_arguments arguments(const std::string& file, const py::object& plugins,
                          const real_arg& tolerance_given, const int_arg& max_iterations,
                          std::optional<std::string> linear_solver, const int_arg& jobs) {
    solve_arguments a;
    a.file = file;
    a.plugins = search_path(plugins);
    if (const auto tolerance =
            real_option(tolerance_given, "tolerance", "a positive, finite number")) {
        if (const auto why = refhost::solver_limits::tolerance_problem(*tolerance); !why.empty())
            raise_input("tolerance " + why + ", not " + refhost::shortest(*tolerance));
        a.tolerance = tolerance;
    }
    using refhost::solver_limits;
    const std::string iterations =
        "a whole number from 1 to " + std::to_string(solver_limits::most_iterations);
    if (const auto n = int_option(max_iterations, "max_iterations", iterations.c_str())) {
        if (!within(*n, 1, solver_limits::most_iterations)) {
            raise_input("max_iterations " + solver_limits::iterations_problem(0) + ", not " +
                        py::repr(*n).cast<std::string>());
        }
        a.max_iterations = n->cast<int>();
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
    if (const auto threads = jobs_of(jobs)) a.jobs = *threads;
    return a;
}

}  // namespace kov
