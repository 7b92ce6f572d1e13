// The outputs of refhost solve: one writer a format, each handed the same outcome, and the one
// table that says which the command line asks for and where each goes. A new format is a file
// of its own with its writer, a row of `output_formats` and its option in main.cpp.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "refhost/tool/commands.h"
#include "refhost/tool/outcome.h"
#include "refhost/tool/output.h"
#include "refhost/tool/shard.h"

namespace refhost::tool {

// What a writer is handed: the outcome, where it writes ("-": standard output), and what it
// may need besides.
struct write_request {
    const outcome& o;
    const std::string& target;
    const thread_budget& budget;
    const std::string& network_name;          // the file's name without its folder or extension
    const std::vector<std::size_t>& columns;  // the variables --plot draws
};

// --json: the one object, a point a member of its points for a sweep.
void write_json(const write_request& r);
// The same object's text, handed to `out` a part at a time (made on up to `budget` threads), or
// whole.
using text_sink = std::function<void(std::string_view)>;
void write_json_to(const outcome& o, const text_sink& out,
                   const thread_budget& budget = thread_budget(1));
std::string json_text(const outcome& o);
// --json of a command that bad input stopped: the object with "outcome": "input_error", the
// message, and where the error is (file, line, column; null where not known).
void write_input_error_json(const error& e);
// --csv: a network's CSV, one row a variable. A sweep's is a csv_stream, written as its points
// are solved.
void write_network_csv(const write_request& r);
// The variables a sweep's CSV has a column for: those shown that have a value.
std::vector<std::size_t> csv_columns(const outcome& o);

// What a sweep's CSV holds, as a shard's record tells it: byte_digest's of its bytes, and of
// its rows' points (byte_digest::add_row).
struct csv_digests {
    std::string bytes, rows;
};

// A sweep's CSV, one row a solved point, written as the points are solved: the sweep begins it,
// makes its rows and writes them in order; whoever opened it puts it in place, alone or with a
// shard's record.
class csv_stream {
  public:
    explicit csv_stream(std::string target) : target_(std::move(target)) {}

    // Opens the file and writes the head: the point's time (or number, of a sweep by point),
    // the settings the sweep makes that are no variables, and the outcome's columns.
    void begin(const outcome& o);
    // A point's row appended to `text`: its key, then its values.
    void append_row(std::string& text, const point_result& p, const outcome& o) const;
    // The row of a point that failed, with --keep-going: its key alone, every value empty.
    void append_failed_row(std::string& text, const point_result& p, const outcome& o) const;
    // Rows, in the order of their points.
    void write(std::string_view text);

    const std::string& target() const { return target_; }
    output_file& file() { return *out_; }
    // Of the rows of `o`'s points, as written with `keep_going` or without.
    csv_digests digests(const outcome& o, bool keep_going) const;

  private:
    std::string target_;
    std::optional<output_file> out_;
    std::vector<std::size_t> columns_;
    byte_digest digest_{};
};
// The table on standard output, of a network that converged.
void write_table(const write_request& r);
// --plot: the sweep drawn by gnuplot, a panel a variable of `columns`.
void plot(const write_request& r);
// What gnuplot draws a plot as, by the file's extension: its terminal, and how the file it
// writes begins.
struct plot_format {
    const char* extension;  // ".png"
    const char* terminal;   // with the size to come after it
    const char* magic;      // the file's first bytes
    double unit;            // of the size: pixels, or inches for a PDF
};
inline constexpr std::array<plot_format, 3> plot_formats{{
    {".png", "pngcairo", "\x89PNG", 1.0},
    {".svg", "svg", "<?xml", 1.0},
    {".pdf", "pdfcairo", "%PDF", 0.01},
}};
// The format of `file`, or an input_error naming those there are.
const plot_format& plot_format_of(const std::string& file);

// --select: the variables whose names a pattern matches (* any characters, ? one), in the
// network's order; none for no patterns (every variable is shown). A pattern that matches no
// variable is an input_error.
bool glob_matches(std::string_view pattern, std::string_view name);
std::vector<std::size_t> selected_variables(const variable_list& variables,
                                            const std::vector<std::string>& patterns);

// The variables --plot-variable names, or by default the first six that have values.
std::vector<std::size_t> plot_columns(const network& net, const std::vector<std::string>& chosen);

// An output: its name, what the command line says to send it to standard output, where it goes (""
// for not at all, "-" for standard output), and its writer, called in the order of the table once
// the solve is done. A sweep's CSV is no writer's: it is a csv_stream, written as the points are
// solved.
struct output_format {
    const char* name;
    const char* on_stdout;
    std::string (*target)(const solve_arguments& a, bool sweep);
    void (*write)(const write_request& r);
};

inline constexpr std::array<output_format, 4> output_formats{{
    // By default a sweep's CSV goes to standard output, unless its JSON does, or it is drawn.
    {"CSV", "--csv -",
     [](const solve_arguments& a, bool sweep) {
         return !a.csv.empty()                       ? a.csv
                : sweep && !a.json && a.plot.empty() ? std::string("-")
                                                     : std::string();
     },
     write_network_csv},
    {"JSON", "--json",
     [](const solve_arguments& a, bool) { return a.json ? std::string("-") : std::string(); },
     write_json},
    // By default a network (not a sweep) is shown as a table, unless its JSON or CSV is.
    {"table", "the table",
     [](const solve_arguments& a, bool sweep) {
         return !sweep && !a.json && a.csv != "-" ? std::string("-") : std::string();
     },
     write_table},
    {"plot", "--plot -", [](const solve_arguments& a, bool) { return a.plot; }, plot},
}};

// The CSV's row.
inline constexpr std::size_t csv_output = 0;

}  // namespace refhost::tool
