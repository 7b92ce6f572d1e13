// kov's compiled core, kov._kov: refhost's jobs from Python. A network (a file, or a dict in the
// file's schema) is read, built and solved by the same functions as refhost solve; a sweep's values
// come back as NumPy arrays filled in C++; inspect and check give what refhost's --json prints, as
// dicts.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "python/kov.h"
#include "refhost/tool/commands.h"

namespace kov {

// The error classes carry the tool's fields, so they are Python's, in the package beside the
// core.
py::object module_attr(const char* name) {
    // Imported at each call, not when the core loads, so the core does not need kov._errors while
    // it is being initialised; after the first time Python finds the module in its cache.
    return py::module_::import("kov._errors").attr(name);
}

// Sets the instance as Python's current error under its own class, then throws error_already_set,
// which takes that error over and carries it through the C++ frames to pybind11. The GIL must be
// held.
[[noreturn]] void raise(const py::object& instance) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_input(const std::string& message, py::object file, py::object line,
                              py::object column, py::object key) {
    // The arguments go by position, so their order must stay that of InputError's constructor.
    // Errors of a file fill file, line and column; those of a dict fill key and leave the other
    // three None.
    raise(module_attr("InputError")(message, file, line, column, key));
}

namespace {

// ---- Plug-ins -------------------------------------------------------------------------

py::object loads(const std::string& json) {
    // Builds Python objects, so it needs the GIL: both callers run it on the text that without_gil
    // has returned, not inside the lambda.
    return py::module_::import("json").attr("loads")(json);
}

py::object inspect(const py::object& plugin, const py::object& folders) {
    std::vector<std::string> names = paths_of(plugin, "plugin");
    // paths_of gives an empty list for None and several names for a longer list, and both are
    // refused here; a list of one name passes. The lambda below relies on this when it takes
    // names.front().
    if (names.size() != 1) throw py::type_error("inspect takes one plug-in: a path or a type name");
    // Reads Python objects and calls os.fspath, so it must come before without_gil; the lambda
    // then works on C++ values alone.
    const auto path = search_path(folders);
    return loads(without_gil([&] {
        // Comes before inspect_json, which reads the same vector: a name given as a component type
        // has to be looked up in the folders first.
        refhost::tool::find_types(names, path);
        return refhost::tool::inspect_json(names.front());
    }));
}

// Each option is converted and checked in turn, and one left as None keeps the value
// check_arguments starts with. A value of the wrong type raises TypeError, one out of range
// InputError, both before any plug-in is looked for.
py::object check(const py::object& plugin_list, const int_arg& seed, const int_arg& points,
                 const real_arg& timeout_given, const py::object& folders) {
    refhost::tool::check_arguments a;
    a.plugins = paths_of(plugin_list, "plug-ins");
    // One text for both refusals, the wrong type and the wrong range; the upper bound it states is
    // the largest std::uint64_t, the limit tested below, so the two must change together.
    const char* const seeds = "a whole number from 0 to 18446744073709551615";
    if (const auto n = int_option(seed, "seed", seeds)) {
        // The comparison is made on Python's unbounded ints, before the cast: -1 and
        // 18446744073709551616 are refused here with a message, where the cast to std::uint64_t
        // would fail.
        if (!within(*n, 0, std::numeric_limits<std::uint64_t>::max())) {
            raise_input("seed " + py::repr(*n).cast<std::string>() + ": is " + seeds);
        }
        a.seed = n->cast<std::uint64_t>();
        // 0 is a seed like any other, so the value alone cannot tell a given seed from none.
        a.seed_given = true;
    }
    if (const auto n = int_option(points, "points", "a whole number from 0 to 10000")) {
        // Both ends are allowed: 0 and 10000 pass, -1 and 10001 do not. The range also ensures
        // that the cast to int below fits.
        if (!within(*n, 0, 10000)) {
            raise_input("points " + py::repr(*n).cast<std::string>() + ": is from 0 to 10000");
        }
        a.points = n->cast<int>();
    }
    if (const auto timeout =
            real_option(timeout_given, "timeout", "a positive number of seconds")) {
        // The tool's check, in words of timeout= and of the value as given, which a double
        // may not hold exactly.
        if (const auto why = refhost::check_defaults::timeout_problem(*timeout); !why.empty()) {
            raise_input("timeout " + py::repr(timeout_given.given).cast<std::string>() + ": " +
                        why);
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

// The name here must be that of the extension's file, as Python looks for the init function
// PyInit__kov when it imports it.
PYBIND11_MODULE(_kov, m) {
    using namespace kov;
    m.doc() =
        "refhost's jobs from Python: solve a network, sweep it into NumPy arrays, inspect and "
        "check the plug-ins, with the tool's messages and rules.";
    m.attr("__version__") = KOV_VERSION;

    bind_results(m);
    bind_network(m);
    // What follows kw_only() must be named by the caller, so a second positional argument is a
    // TypeError, not a folder. With folders=None, paths_of adds no folders of the caller's to the
    // search.
    m.def("inspect", &inspect, py::arg("plugin"), py::kw_only(), py::arg("folders") = py::none(),
          R"(What a plug-in registers, as refhost inspect --json says it.

Parameters
----------
plugin : str | os.PathLike
    A plug-in's path, or a component type's name, found in the plug-in folders.
folders : str | os.PathLike | list of them, default None
    Folders of component types, searched before KOV_PLUGIN_PATH and the module's own.

Returns
-------
dict
    Its inputs, equations, parameters and ports, under refhost's JSON keys.

Raises
------
InputError
    No such type in the folders.
LoadError
    A plug-in that cannot be loaded.
)");
    // The None defaults are what int_option and real_option read as not given, so the tool's own
    // defaults are not repeated here. The ranges in the text below repeat those tested in check()
    // and must follow them.
    m.def("check", &check, py::arg("plugins"), py::kw_only(), py::arg("seed") = py::none(),
          py::arg("points") = py::none(), py::arg("timeout") = py::none(),
          py::arg("folders") = py::none(),
          R"(Checks plug-ins against the host's contract, each in a child process, as refhost
check --json reports it: a plug-in that crashes is a finding.

Parameters
----------
plugins : str | os.PathLike | list of them
    Plug-ins' paths, or component types' names, found in the plug-in folders.
seed : int, default None
    The seed of the checks' random points; by default refhost check's.
points : int, default None
    Random points a check tries, from 0 to 10000.
timeout : float, default None
    Seconds each plug-in's checks may take, a positive number.
folders : str | os.PathLike | list of them, default None
    Folders of component types, searched before KOV_PLUGIN_PATH and the module's own.

Returns
-------
dict
    The report: each plug-in's checks and findings, and the tally.
)");
}
