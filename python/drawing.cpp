// A network's diagram from Python, drawn by refhost draw's own functions: its structure, or the
// values of one solve of it, as SVG text for a notebook or written to a file.
#include <optional>
#include <string>

#include "python/kov.h"
#include "refhost/tool/output.h"
#if KOV_HAVE_GRAPHVIZ
#include "refhost/tool/draw.h"
#endif

namespace kov {
namespace {

#if KOV_HAVE_GRAPHVIZ
// The tool's words for the parts it draws, of its --select, said of select= as Python gives it.
template <class F>
auto said_of_select(F&& f) {
    // Only an input_error is reworded; any other exception passes through as it was thrown. The
    // wrapper returns whatever f returns, so it serves both the drawing, which gives text, and the
    // check, which gives nothing.
    try {
        return f();
    } catch (const refhost::input_error& e) {
        // Works on a copy of the message, as the caught error may still have to go on unchanged.
        // "--select heat*: why" becomes "select= pattern heat*: why"; a message that ends in
        // "--select PATTERN" keeps its start and ends in select="PATTERN".
        std::string m = e.message();
        const std::string_view option = "--select ", hint = "--select PATTERN";
        if (m.starts_with(option)) {
            m = "select= pattern " + m.substr(option.size());
        } else if (m.ends_with(hint)) {
            m = m.substr(0, m.size() - hint.size()) + "select=\"PATTERN\"";
        } else {
            // A bare throw passes on the original object, its type and fields whole, where a new
            // input_error would keep only the message and place.
            throw;
        }
        // The place goes along with the new words, since raise_error matches its file against the
        // sources to name a dict's key or a file's line.
        if (e.where()) throw refhost::input_error(*e.where(), m);
        throw refhost::input_error(m);
    }
}

// The picture of `on` in `format`: nullopt where it is too large to draw and `quiet`.
std::optional<std::string> picture(built_network& on, const result_data* solved,
                                   const refhost::tool::drawing_format& format, bool quiet,
                                   const std::vector<std::string>& select) {
    // Holds a pointer into `solved`, so the result must outlive the drawing; a solve that
    // converged leaves `failed` unset.
    refhost::tool::drawn_values values;
    if (solved != nullptr) {
        values.values = solved->point().values;
        if (!solved->converged()) values.failed = &solved->o.full_result;
    }
    return without_gil([&]() -> std::optional<std::string> {
        // The size is judged before the lock, so a quiet call for a large network does not wait
        // for a solve to end. When not quiet, draw_network is called whatever the size.
        if (quiet && !drawable(on.definition)) return std::nullopt;
        // Taken inside without_gil: a thread that waited here with the GIL held would stop the
        // Python threads, the one holding the mutex among them if it needs the GIL.
        const std::lock_guard<std::mutex> lock(on.solving);
        return said_of_select([&] {
            return refhost::tool::draw_network(
                on.definition, *on.net, solved != nullptr ? &values : nullptr, format, select);
        });
    });
}
#else
// Being noreturn, it can end functions that return a value in a build without Graphviz.
[[noreturn]] void no_graphviz() {
    raise_input("kov was built without Graphviz's library (libgraphviz-dev): it cannot draw");
}
#endif

}  // namespace

// The limit is inclusive: a network of exactly most_drawn_components is still drawn.
bool drawable([[maybe_unused]] const refhost::network_spec& definition) {
#if KOV_HAVE_GRAPHVIZ
    return definition.components.size() <= refhost::tool::most_drawn_components;
#else
    return false;
#endif
}

py::object svg_of([[maybe_unused]] built_network& on, [[maybe_unused]] const result_data* solved,
                  bool quiet, [[maybe_unused]] const std::vector<std::string>& select) {
#if KOV_HAVE_GRAPHVIZ
    const auto svg = picture(on, solved, refhost::tool::drawing_format_of("-"), quiet, select);
    // Reached only when quiet, for a network over the limit: None then stands for no picture, not
    // for an error.
    if (!svg) return py::none();
    return py::str(*svg);
#else
    if (quiet) return py::none();
    no_graphviz();
#endif
}

// Settles where a drawing goes without drawing or writing anything, so that a bad path can be
// refused before the costly work. The text it returns is what write_drawing takes as its target.
std::string drawing_target(const py::object& path, [[maybe_unused]] const source& network) {
    if (!py::isinstance<py::str>(path) && !py::hasattr(path, "__fspath__")) {
        throw py::type_error(
            "path is a file's path (str or os.PathLike), or None for the SVG text, not a " +
            py::str(path.get_type().attr("__name__")).cast<std::string>());
    }
    const std::string target = path_text(path, "path");
#if KOV_HAVE_GRAPHVIZ
    // "-" is the tool's standard output; here the SVG text is path=None's.
    if (target == "-") {
        raise_input(
            "path='-': a drawing is written to a file (.svg, .png or .pdf); path=None returns "
            "the SVG text");
    }
    without_gil([&] {
        // Only a network read from a file has no `places`; a dict's `file` is a label such as
        // "<dict>", which names nothing on disk to protect.
        if (!network.places && refhost::tool::same_file(target, network.file)) {
            throw refhost::input_error("path=" + refhost::printable(target) +
                                       " is the network file " + refhost::printable(network.file) +
                                       ", which it would replace");
        }
        // The format is dropped here: the call is made for the error it can raise, and
        // write_drawing works the format out again from the same target.
        refhost::tool::drawing_format_of(target, "path=");
        return 0;
    });
    return target;
#else
    no_graphviz();
#endif
}

void check_drawn_parts([[maybe_unused]] const built_network& on,
                       [[maybe_unused]] const std::vector<std::string>& select,
                       [[maybe_unused]] const source& network) {
#if KOV_HAVE_GRAPHVIZ
    without_gil(
        [&] {
            said_of_select([&] { refhost::tool::check_drawn_parts(on.definition, select); });
            return 0;
        },
        {&network});
#else
    no_graphviz();
#endif
}

void write_drawing([[maybe_unused]] built_network& on, [[maybe_unused]] const result_data* solved,
                   [[maybe_unused]] const std::string& target,
                   [[maybe_unused]] const std::vector<std::string>& select) {
#if KOV_HAVE_GRAPHVIZ
    // With quiet false, picture either returns a drawing or throws, so *bytes has a value below.
    // The drawing is complete in memory before write_output is called, so one that fails leaves
    // the target untouched.
    const auto bytes = picture(on, solved, refhost::tool::drawing_format_of(target), false, select);
    without_gil([&] {
        refhost::tool::write_output(target, *bytes);
        return 0;
    });
#else
    no_graphviz();
#endif
}

}  // namespace kov
