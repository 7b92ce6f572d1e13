// refhost draw: a network as a picture, laid out by Graphviz: its nodes, its components joined
// to them, its links, and the blocks its equations are solved in, with the values the solve
// found. The tool and the Python module draw through the same functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "refhost/error.h"
#include "refhost/tool/commands.h"

namespace refhost::tool {

struct draw_arguments {
    // The file, the plug-in folders and the solver's settings, as refhost solve takes them.
    solve_arguments solve;
    std::string output = "-";  // SVG, PNG or PDF by the extension; "-": SVG on standard output
    bool no_solve = false;     // the structure alone: the blocks, no values
    std::vector<std::string> select;  // components by pattern, drawn with their neighbours
};

// Past this many components a picture is no longer read, only scrolled: a larger network is
// drawn a part at a time.
inline constexpr std::size_t most_drawn_components = 2000;

int draw(const draw_arguments& options);

// How a picture is written, by its file's extension: the Graphviz renderer that writes it.
struct drawing_format {
    const char* extension;  // ".svg"
    const char* renderer;   // as gvRenderData takes it
};
// The format of `target` ("-" is SVG), or an input_error naming those there are and, before
// the target, the option that named it.
const drawing_format& drawing_format_of(const std::string& target, std::string_view option = "-o ");

// A picture, and what the solve that made it ended with.
struct drawing {
    std::string bytes;
    exit_status status = exit_status::done;  // failed: the solve; bad_input: a singular structure
    std::string message;                     // why, where it is not done
};

// What a solve of a network found, as its picture shows it: a value by variable, and the
// failure where there is one.
struct drawn_values {
    std::span<const double> values;
    const solve_result* failed = nullptr;
};

// The picture of `net`, built from `definition`: its structure, and with `solved` the values
// of a solve of it; all of it, or the components `select` matches with their neighbours. More
// components than most_drawn_components is an input_error.
std::string draw_network(const network_spec& definition, const network& net,
                         const drawn_values* solved, const drawing_format& format,
                         const std::vector<std::string>& select = {});
// What draw_network refuses of `select` and `definition` (a pattern that matches no component,
// more components than a drawing shows), as an input_error before anything is solved or drawn.
void check_drawn_parts(const network_spec& definition, const std::vector<std::string>& select);

// The picture of `definition` (its command-line settings applied), built and, unless
// options.no_solve, solved once at the file's values. A network whose structure is singular is
// drawn with what is at fault marked; any other bad input is an input_error and nothing is drawn.
drawing draw_definition(const network_spec& definition, const draw_arguments& options,
                        const drawing_format& format);

}  // namespace refhost::tool
