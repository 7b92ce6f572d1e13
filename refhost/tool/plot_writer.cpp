// --plot: a sweep drawn by gnuplot into a PNG.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "refhost/host/message_text.h"
#include "refhost/tool/gnuplot.h"
#include "refhost/tool/output.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {
namespace {

// gnuplot's single-quoted strings take everything literally but a doubled quote.
std::string gnuplot_string(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "''";
        } else if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

const plot_format& plot_format_of(const std::string& file) {
    std::string extension = std::filesystem::path(file).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A name without one (a device, /dev/stdout) is drawn as a PNG.
    if (extension.empty()) return plot_formats.front();
    for (const auto& f : plot_formats) {
        if (extension == f.extension) return f;
    }
    throw input_error("--plot " + printable(file) +
                      ": the extension says what to draw, and gnuplot draws .png, .svg or .pdf");
}

// gnuplot is run directly, never through a shell, and reads its script from a pipe; every
// name in the script is quoted, so nothing in a file or on the command line runs a command. It
// draws into a file of its own beside the target, which is put in place once it is a PNG.
//
// One panel a variable, one above the other over a shared time axis, so that a power in the
// millions does not flatten a temperature to a line; points are marked, as a sweep is points.
void plot(const write_request& r) {
    const outcome& o = r.o;
    if (o.solved() == 0) return;
    const std::vector<std::size_t>& columns = r.columns;
    const plot_format& format = plot_format_of(r.target);
    output_file out(r.target, true);
    const std::size_t panels = columns.size();
    std::ostringstream script;
    script << "set terminal " << format.terminal << " size " << shortest(1000 * format.unit) << ","
           << shortest(static_cast<double>(120 + 220 * panels) * format.unit)
           << " noenhanced\nset output " << gnuplot_string(out.staging_path())
           << "\n$data << EOD\n";
    for (std::size_t k = 0; k < o.points.size(); ++k) {
        if (!o.points[k].converged) continue;
        // A sweep by point is drawn over its points' numbers.
        script << (o.by_point ? std::to_string(o.points[k].index + 1) : shortest(o.points[k].time));
        for (std::size_t c : columns) script << " " << shortest(o.value(o.points[k], c));
        script << "\n";
    }
    // The same margins in every panel, so that their time axes line up.
    script << "EOD\nset lmargin 14\nset rmargin 4\nset multiplot layout " << panels << ",1 title "
           << gnuplot_string(r.network_name + ": " + count(o.solved(), "point") + " of a sweep")
           << "\nset grid\nunset key\nset format y '%.10g'\n";
    for (std::size_t k = 0; k < panels; ++k) {
        const std::string name = o.variables[columns[k]].name.str();
        script << "set ylabel " << gnuplot_string(name) << "\n"
               << "set xlabel " << (k + 1 == panels ? (o.by_point ? "'point'" : "'time'") : "''")
               << "\n"
               << "plot $data using 1:" << k + 2 << " with linespoints pt 7 ps 0.6 lw 1.5 title "
               << gnuplot_string(name) << "\n";
    }
    script << "unset multiplot\n";
    std::string said;
    if (!run_gnuplot(script.str(), said)) {
        throw output_error(r.target + ": gnuplot could not draw it" +
                           (said.empty() ? std::string() : "; gnuplot says:\n" + said));
    }
    std::ifstream drawn(out.staging_path(), std::ios::binary);
    const std::string magic(format.magic);
    std::string begins(magic.size(), '\0');
    drawn.read(begins.data(), static_cast<std::streamsize>(begins.size()));
    if (begins != magic) {
        throw output_error(r.target + ": gnuplot wrote no " + (format.extension + 1) + " file" +
                           (said.empty() ? std::string() : "; gnuplot says:\n" + said));
    }
    out.commit();
}

// The variables a plot draws, checked before anything is solved.
std::vector<std::size_t> plot_columns(const network& net, const std::vector<std::string>& chosen) {
    std::vector<std::size_t> columns;
    std::vector<std::string> drawable;
    for (const auto& v : net.variables()) {
        if (determined(v)) drawable.push_back(v.name.str());
    }
    for (const auto& name : chosen) {
        const auto& vars = net.variables();
        const auto at = std::find_if(vars.begin(), vars.end(),
                                     [&](const variable& v) { return v.name == name; });
        if (at == vars.end() || !determined(*at)) {
            throw input_error("--plot-variable " + printable(name) +
                              (at == vars.end() ? ": no such variable"
                                                : ": is undetermined, so it has no values") +
                              suggestion(name, drawable));
        }
        columns.push_back(static_cast<std::size_t>(at - vars.begin()));
    }
    if (columns.empty()) {
        for (std::size_t i = 0; i < net.variables().size() && columns.size() < 6; ++i) {
            if (determined(net.variables()[i])) columns.push_back(i);
        }
    }
    return columns;
}

}  // namespace refhost::tool
