// refhost solve: a network file solved as a host solves it.
#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#else
#ifdef __linux__
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#if KOV_HAVE_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include "refhost/host/words.h"
#include "refhost/machine/machine.h"
#include "refhost/network/network.h"
#include "refhost/tool/commands.h"
#include "refhost/tool/output.h"

namespace refhost::tool {
namespace {

const char* status_name(variable_status s) {
    switch (s) {
        case variable_status::fixed:
            return "fixed";
        case variable_status::solved:
            return "solved";
        case variable_status::undetermined:
            return "undetermined";
    }
    return "?";
}

// `s` as a CSV field: quoted, its quotes doubled, where it holds a comma, quote or line break.
void append_csv_field(std::string& out, std::string_view s) {
    if (s.find_first_of(",\"\n") == std::string_view::npos) {
        out.append(s);
        return;
    }
    out += '"';
    for (char c : s) out.append(c == '"' ? 2 : 1, c);
    out += '"';
}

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

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream dirs(path);
#ifdef _WIN32
    for (std::string dir; std::getline(dirs, dir, ';');) {
        std::error_code ec;
        if (!dir.empty() && std::filesystem::exists(dir + "\\" + program + ".exe", ec)) return true;
    }
#else
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
#endif
    return false;
}

bool stderr_is_terminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

// Runs gnuplot with the script on its standard input; true when it drew. What gnuplot says on
// its standard error is kept in `said`, to be shown after refhost's own line.
bool run_gnuplot(const std::string& text, std::string& said) {
#ifdef _WIN32
    // The command is this constant alone; the script, names and all, goes through the pipe.
    (void)said;
    FILE* pipe = ::_popen("gnuplot", "wb");
    if (pipe == nullptr) return false;
    std::fwrite(text.data(), 1, text.size(), pipe);
    return ::_pclose(pipe) == 0;
#else
    FILE* errors = std::tmpfile();
    int fds[2];
    if (errors == nullptr || ::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        ::dup2(::fileno(errors), STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        char* const argv[] = {const_cast<char*>("gnuplot"), nullptr};
        ::execvp("gnuplot", argv);
        ::_exit(127);
    }
    ::close(fds[0]);
    for (std::size_t off = 0; pid > 0 && off < text.size();) {
        const ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    std::rewind(errors);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, errors)) > 0 && said.size() < 4096;) {
        said.append(buf, n);
    }
    std::fclose(errors);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

// What a solve or a sweep found: one point a solve, the last one the failure where there is one.
// A point is what its JSON says of it; the whole result of one that failed is the outcome's.
struct sweep_point {
    double time = 0.0;
    bool converged = false;
    int iterations = 0;
    double residual_norm = 0.0;
    std::span<const double> values;  // by variable, in the outcome's storage
};

// Every point's values, one row a point, made before they are solved and not initialised: the
// threads that solve the points are the first to touch their rows.
struct value_rows {
    std::size_t width = 0;
    std::unique_ptr<double[], void (*)(double*)> rows{nullptr, release};

    value_rows() = default;
    value_rows(std::size_t points, std::size_t variables) : width(variables) {
        const std::size_t bytes = std::max<std::size_t>(1, points * variables) * sizeof(double);
        rows.reset(static_cast<double*>(std::malloc(bytes)));
        if (!rows) throw std::bad_alloc();
    }
    double* row(std::size_t k) { return rows.get() + k * width; }
    // Whether there are rows: a sweep whose CSV is written as it is solved, and that has no
    // JSON or plot to make, keeps none.
    bool kept() const { return rows != nullptr; }

  private:
    static void release(double* block) { std::free(block); }
};

struct outcome {
    const std::vector<variable>& variables;
    bool sweep = false;
    std::vector<sweep_point> points;
    value_rows values;
    std::string message;  // why it failed; empty when every point converged
    solve_result failed;  // the whole result of the point that failed
    // The blocks the network's equations fall into, and the equations of the largest.
    std::size_t blocks = 0, largest_block = 0;

    bool converged() const { return message.empty(); }
    // The points that converged, in order: all of them, or those before the failure.
    std::size_t solved() const { return converged() ? points.size() : points.size() - 1; }
};

bool determined(const variable& v) {
    return v.status != variable_status::undetermined;
}

constexpr int json_schema = 1;

using json = nlohmann::ordered_json;

// Output made as it goes is written a megabyte or more at a time: not a system call a row, and
// never held whole.
constexpr std::size_t output_chunk = std::size_t{1} << 20;

// JSON written as it is made, member by member, every name and value dumped by the JSON
// library: the same text as one tree of the whole document would dump, without that tree (half
// a gigabyte for a network of 10^6 variables) or the whole text in memory at once.
class json_stream {
  public:
    explicit json_stream(output_file& out) : out_(out) {}

    void open(char bracket) {
        separate();
        text_ += bracket;
        first_ = true;
    }
    void close(char bracket) {
        text_ += bracket;
        first_ = false;
        if (text_.size() >= output_chunk) {
            out_.write(text_);
            text_.clear();
        }
    }
    void key(const std::string& name) {
        separate();
        text_ += json(name).dump();
        text_ += ':';
        first_ = true;
    }
    template <class T>
    void member(const std::string& name, const T& v) {
        key(name);
        separate();
        text_ += json(v).dump();
    }
    // An object of `count` members, named name_of(i) and valued value_of(i), dumped a batch of
    // members at a time: a dump of each on its own costs twice as much.
    template <class Name, class Value>
    void object(const std::string& name, std::size_t count, Name&& name_of, Value&& value_of) {
        key(name);
        open('{');
        for (std::size_t first = 0; first < count; first += batch) {
            json part = json::object();
            // Names are unique: ordered_json would look for each among those before it.
            auto& members = static_cast<std::vector<std::pair<const std::string, json>>&>(
                part.get_ref<json::object_t&>());
            for (std::size_t i = first; i < std::min(count, first + batch); ++i) {
                members.emplace_back(name_of(i), value_of(i));
            }
            const std::string text = part.dump();
            separate();
            text_.append(text, 1, text.size() - 2);  // without its braces
        }
        close('}');
    }
    void finish() {
        text_ += '\n';
        out_.write(text_);
        text_.clear();
    }

  private:
    static constexpr std::size_t batch = 1024;
    void separate() {
        if (!first_) text_ += ',';
        first_ = false;
    }

    output_file& out_;
    std::string text_;
    bool first_ = true;
};

void values_json(json_stream& j, const outcome& o, const sweep_point& p) {
    j.object(
        "variables", o.variables.size(), [&](std::size_t i) { return o.variables[i].name; },
        [&](std::size_t i) { return determined(o.variables[i]) ? json(p.values[i]) : json(); });
}

void status_json(json_stream& j, const outcome& o) {
    j.object(
        "status", o.variables.size(), [&](std::size_t i) { return o.variables[i].name; },
        [&](std::size_t i) { return status_name(o.variables[i].status); });
}

// The equations with the largest residuals where the failed solve stopped: a few, as one tree.
json worst_json(const outcome& o) {
    json worst = json::array();
    for (const auto& e : o.failed.worst) {
        json u = json::object();
        for (const auto& [name, value] : e.unknowns) {
            if (!u.contains(name)) u[name] = value;
        }
        worst.push_back(
            {{"equation", e.name}, {"scaled_residual", e.scaled_residual}, {"unknowns", u}});
    }
    return worst;
}

// The block where the failed solve stopped: its equations, its unknowns and the earlier blocks'
// values it used, where it stopped.
json failed_block_json(const outcome& o) {
    const block_report& b = o.failed.failed_block;
    auto values = [](const std::vector<std::pair<std::string, double>>& list) {
        json v = json::object();
        for (const auto& [name, value] : list) v[name] = value;
        return v;
    };
    return {{"number", b.number},
            {"equations", b.equations},
            {"unknowns", values(b.unknowns)},
            {"used", values(b.used)},
            {"residual_history", o.failed.history}};
}

json blocks_json(const outcome& o) {
    return {{"count", o.blocks}, {"largest", o.largest_block}};
}

// One solve's own members, the same for a network and for each point of a sweep.
void point_json(json_stream& j, const outcome& o, const sweep_point& p) {
    j.member("outcome", p.converged ? "converged" : "failed");
    if (!p.converged) j.member("message", o.failed.failure);
    j.member("iterations", p.iterations);
    j.member("residual_norm", p.residual_norm);
    values_json(j, o, p);
    if (!p.converged) {
        j.member("worst_equations", worst_json(o));
        j.member("failed_block", failed_block_json(o));
    }
}

void write_json(const outcome& o) {
    output_file out("-");
    json_stream j(out);
    j.open('{');
    j.member("schema", json_schema);
    j.member("outcome", o.converged() ? "converged" : "failed");
    if (!o.converged()) j.member("message", o.message);
    j.member("blocks", blocks_json(o));
    if (o.sweep) {
        status_json(j, o);
        j.key("points");
        j.open('[');
        for (const auto& p : o.points) {
            j.open('{');
            j.member("time", p.time);
            point_json(j, o, p);
            j.close('}');
        }
        j.close(']');
    } else {
        const sweep_point& p = o.points.front();
        values_json(j, o, p);
        status_json(j, o);
        j.member("iterations", p.iterations);
        j.member("residual_norm", p.residual_norm);
        if (!o.converged()) {
            j.member("worst_equations", worst_json(o));
            j.member("failed_block", failed_block_json(o));
        }
    }
    j.close('}');
    j.finish();
    out.commit();
}

// A network's CSV is one row a variable; a sweep's is one row a solved point, with a column for
// each variable that has a value.
std::vector<std::size_t> csv_columns(const outcome& o) {
    std::vector<std::size_t> columns;
    for (std::size_t i = 0; i < o.variables.size(); ++i) {
        if (determined(o.variables[i])) columns.push_back(i);
    }
    return columns;
}

std::string sweep_csv_head(const outcome& o, const std::vector<std::size_t>& columns) {
    std::string head = "time";
    for (std::size_t i : columns) {
        head += ',';
        append_csv_field(head, o.variables[i].name);
    }
    head += '\n';
    return head;
}

void append_csv_row(std::string& out, const sweep_point& p,
                    const std::vector<std::size_t>& columns) {
    append_shortest(out, p.time);
    for (std::size_t i : columns) {
        out += ',';
        append_shortest(out, p.values[i]);
    }
    out += '\n';
}

// A text in parts, written one after another: an output of millions of rows is made on several
// threads, a run of rows a part, and never copied into one string.
using text_parts = std::vector<std::string>;

// Rows 0 to n - 1 appended to `parts`, `row(i, out)` appending row i to out: the first run of
// rows to the last part, each run after it a part of its own, made on up to `budget` threads.
// The text is the same on any number of threads.
template <class Row>
void append_rows(text_parts& parts, std::size_t n, std::size_t row_bytes,
                 const thread_budget& budget, const Row& row) {
    constexpr std::size_t run = 8192;
    const std::size_t runs = (n + run - 1) / run;
    const std::size_t first = parts.size() - 1;  // the first run goes on the last part
    parts.resize(first + std::max<std::size_t>(runs, 1));
    const unsigned helpers = budget.take(runs < 2 ? 0 : runs - 1);
    const std::size_t threads = helpers + 1;
    std::vector<std::exception_ptr> failed(std::max<std::size_t>(threads, 1));
    auto make = [&](std::size_t t) {
        try {
            for (std::size_t k = t; k < runs; k += threads) {
                std::string& out = parts[first + k];
                out.reserve(out.size() + std::min(n - k * run, run) * row_bytes);
                for (std::size_t i = k * run; i < std::min(n, (k + 1) * run); ++i) row(i, out);
            }
        } catch (...) {
            failed[t] = std::current_exception();  // out of memory
        }
    };
    run_each(threads, make);
    budget.give_back(helpers);
    for (const auto& e : failed) {
        if (e) std::rethrow_exception(e);
    }
}

void write_output(const std::string& target, const text_parts& parts) {
    output_file out(target);
    for (const auto& part : parts) out.write(part);
    out.commit();
}

// A network's CSV: one row a variable, with its value where it has one.
text_parts network_csv(const outcome& o, const thread_budget& budget) {
    text_parts text{"name,value,status\n"};
    const sweep_point& p = o.points.front();
    append_rows(text, o.variables.size(), 40, budget, [&](std::size_t i, std::string& out) {
        const auto& v = o.variables[i];
        append_csv_field(out, v.name);
        out += ',';
        if (determined(v)) append_shortest(out, p.values[i]);
        out.append(",").append(status_name(v.status)).append("\n");
    });
    return text;
}

// `text` shown `shown` characters wide (the dash is one character of three bytes), then spaces
// to the column `to`, at least one.
void append_cell(std::string& out, std::string_view text, std::size_t shown, std::size_t to) {
    out.append(text).append(to > shown ? to - shown : 1, ' ');
}

text_parts table_text(const outcome& o, const sweep_point& p, const thread_budget& budget) {
    std::size_t width = 8;
    for (const auto& v : o.variables) width = std::max(width, v.name.size());
    text_parts text(1);
    append_cell(text.back(), "variable", 8, width + 2);
    append_cell(text.back(), "value", 5, 26);
    text.back().append("status\n");
    append_rows(text, o.variables.size(), width + 40, budget, [&](std::size_t i, std::string& row) {
        const auto& v = o.variables[i];
        append_cell(row, v.name, v.name.size(), width + 2);
        if (determined(v)) {
            const auto before = row.size();
            append_shortest(row, p.values[i]);
            const auto shown = row.size() - before;
            row.append(26 > shown ? 26 - shown : 1, ' ');
        } else {
            append_cell(row, "\u2013", 1, 26);
        }
        row.append(status_name(v.status)).append("\n");
    });
    text.back()
        .append("\nconverged in ")
        .append(count(o.blocks, "block"))
        .append(", at most ")
        .append(count(static_cast<std::size_t>(p.iterations), "iteration"))
        .append(" a block; scaled residual norm ")
        .append(shortest(p.residual_norm))
        .append("\n");
    return text;
}

// gnuplot is run directly, never through a shell, and reads its script from a pipe; every
// name in the script is quoted, so nothing in a file or on the command line runs a command. It
// draws into a file of its own beside the target, which is put in place once it is a PNG.
//
// One panel a variable, one above the other over a shared time axis, so that a power in the
// millions does not flatten a temperature to a line; points are marked, as a sweep is points.
void plot(const outcome& o, const std::string& network_name, const std::string& png,
          const std::vector<std::size_t>& columns) {
    output_file out(png, true);
    const std::size_t panels = columns.size();
    std::ostringstream script;
    script << "set terminal pngcairo size 1000," << 120 + 220 * panels << " noenhanced\nset output "
           << gnuplot_string(out.staging_path()) << "\n$data << EOD\n";
    for (std::size_t k = 0; k < o.solved(); ++k) {
        script << shortest(o.points[k].time);
        for (std::size_t c : columns) script << " " << shortest(o.points[k].values[c]);
        script << "\n";
    }
    // The same margins in every panel, so that their time axes line up.
    script << "EOD\nset lmargin 14\nset rmargin 4\nset multiplot layout " << panels << ",1 title "
           << gnuplot_string(network_name + ": " + count(o.solved(), "point") + " of a sweep")
           << "\nset grid\nunset key\nset format y '%.10g'\n";
    for (std::size_t k = 0; k < panels; ++k) {
        const std::string& name = o.variables[columns[k]].name;
        script << "set ylabel " << gnuplot_string(name) << "\n"
               << "set xlabel " << (k + 1 == panels ? "'time'" : "''") << "\n"
               << "plot $data using 1:" << k + 2 << " with linespoints pt 7 ps 0.6 lw 1.5 title "
               << gnuplot_string(name) << "\n";
    }
    script << "unset multiplot\n";
    std::string said;
    if (!run_gnuplot(script.str(), said)) {
        throw output_error(png + ": gnuplot could not draw it" +
                           (said.empty() ? std::string() : "; gnuplot says:\n" + said));
    }
    std::ifstream drawn(out.staging_path(), std::ios::binary);
    char magic[4] = {};
    drawn.read(magic, 4);
    if (std::string(magic + 1, 3) != "PNG") {
        throw output_error(png + ": gnuplot wrote no PNG image" +
                           (said.empty() ? std::string() : "; gnuplot says:\n" + said));
    }
    out.commit();
}

// The variables a plot draws, checked before anything is solved.
std::vector<std::size_t> plot_columns(const network& net, const std::vector<std::string>& chosen) {
    std::vector<std::size_t> columns;
    std::vector<std::string> drawable;
    for (const auto& v : net.variables()) {
        if (determined(v)) drawable.push_back(v.name);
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

void print_values(const char* what, const std::vector<std::pair<std::string, double>>& values) {
    if (values.empty()) return;
    std::cerr << "  " << what << ":";
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (values.size() > 12 && k == 10) {
            std::cerr << " ... (" << values.size() - 10 << " more)";
            break;
        }
        std::cerr << (k ? ", " : " ") << values[k].first << " = " << std::setprecision(17)
                  << values[k].second;
    }
    std::cerr << "\n";
}

void print_failure(const solve_result& r, const std::string& message) {
    std::cerr << "refhost solve: " << message << "\n";
    print_values("the block's unknowns where it stopped", r.failed_block.unknowns);
    print_values("the earlier blocks' values it used", r.failed_block.used);
    std::cerr << "  the block's scaled residual norm by iteration:";
    // A long history is shown by its ends: where it started, and where it stopped.
    for (std::size_t i = 0; i < r.history.size(); ++i) {
        if (r.history.size() > 20 && i == 10) {
            std::cerr << " ... (" << r.history.size() - 20 << " more) ...";
            i = r.history.size() - 10;
        }
        std::cerr << " " << std::setprecision(3) << r.history[i];
    }
    std::cerr << "\n  largest scaled residuals, with the unknowns they depend on, where it "
                 "stopped:\n";
    for (const auto& e : r.worst) {
        std::cerr << "    " << e.name << ": " << std::setprecision(6) << e.scaled_residual << "\n";
        if (e.unknowns.empty()) continue;
        std::cerr << "      ";
        for (std::size_t k = 0; k < e.unknowns.size(); ++k) {
            std::cerr << (k ? ", " : "") << e.unknowns[k].first << " = " << std::setprecision(17)
                      << e.unknowns[k].second;
        }
        std::cerr << "\n";
    }
}

// Percent, points a second and the time left, redrawn at most ten times a second and at the
// end: a sweep's own threads never draw it.
class progress_bar {
  public:
    progress_bar(bool shown, std::size_t total)
        : shown_(shown && total > 1), total_(total), start_(std::chrono::steady_clock::now()) {}
    ~progress_bar() {
        if (drawn_) std::cerr << "\n";
    }
    void update(std::size_t done) {
        if (!shown_) return;
        // The clock is read every `look_every_` points, so that fast points (a microsecond
        // each) do not spend a tenth of their time on it: the stride doubles while less than a
        // millisecond passes between readings and halves once more than ten do.
        if (done < total_ && ++unlooked_ < look_every_) return;
        unlooked_ = 0;
        const auto now = std::chrono::steady_clock::now();
        if (now - looked_ < std::chrono::milliseconds(1)) {
            look_every_ = std::min<std::size_t>(look_every_ * 2, 4096);
        } else if (now - looked_ > std::chrono::milliseconds(10)) {
            look_every_ = std::max<std::size_t>(look_every_ / 2, 1);
        }
        looked_ = now;
        if (done < total_ && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        drawn_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
        const std::size_t width = 30, filled = done * width / total_;
        char tail[96];
        std::snprintf(tail, sizeof tail, "] %3zu%%  %zu/%zu  %.0f points/s  %.0f s left",
                      done * 100 / total_, done, total_, rate,
                      rate > 0 ? static_cast<double>(total_ - done) / rate : 0.0);
        std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ') << tail
                  << "   " << std::flush;
    }

  private:
    bool shown_;
    std::size_t total_;
    std::chrono::steady_clock::time_point start_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};  // drawn
    std::chrono::steady_clock::time_point looked_{};
    std::size_t look_every_ = 1, unlooked_ = 0;
};

// Sets a point's time and swept values, solves it and keeps its values.
class point_solver {
  public:
    point_solver(network& net, const network_spec& definition)
        : net_(net), definition_(definition) {
        for (const auto& [name, values] : definition.sweep->values) {
            targets_.emplace_back(net.fixed_variable(name), &values);
        }
    }
    // Point k into `p`, its values into `values`, the whole result into `result`, which keeps
    // its storage from one point to the next, so that a point that converges allocates nothing.
    void solve(std::size_t k, bool from_file_start, sweep_point& p, double* values,
               solve_result& result) {
        if (from_file_start) net_.restart();
        const double time = definition_.sweep->times[k];
        net_.set_time(time);
        for (const auto& [variable, swept] : targets_) net_.set_fixed(variable, (*swept)[k]);
        net_.solve(definition_.solver, result);
        p.time = time;
        p.converged = result.converged;
        p.iterations = result.iterations;
        p.residual_norm = result.residual_norm;
        const auto& variables = net_.variables();
        for (std::size_t i = 0; i < variables.size(); ++i) values[i] = variables[i].value;
        p.values = {values, variables.size()};
    }

  private:
    network& net_;
    const network_spec& definition_;
    std::vector<std::pair<std::size_t, const std::vector<double>*>> targets_;
};

// The points a run solves, in order: all of them, or every N-th from the K-th of --shard K/N.
std::vector<std::size_t> points_to_solve(const sweep_spec& sweep, const solve_arguments& args) {
    std::vector<std::size_t> indices;
    for (std::size_t k = args.shard_index; k < sweep.times.size(); k += args.shard_count) {
        indices.push_back(k);
    }
    return indices;
}

// A sweep's CSV, written as its points are solved (output_chunk at a time): where it goes, and
// the variables that are its columns.
struct csv_rows {
    output_file& out;
    std::vector<std::size_t> columns;
};

// Solves indices in order, each point from the one before it, up to the first that fails;
// with `csv`, the rows of the points that converge are written to it as they are solved.
std::vector<sweep_point> solve_in_order(network& net, const network_spec& definition,
                                        const std::vector<std::size_t>& indices, bool from_file,
                                        value_rows& values, progress_bar& bar, csv_rows* csv,
                                        solve_result& failed) {
    point_solver solver(net, definition);
    std::vector<sweep_point> points;
    points.reserve(indices.size());
    std::vector<double> row(values.kept() ? 0 : net.variables().size());
    std::string rows;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        sweep_point& p = points.emplace_back();
        solver.solve(indices[k], from_file, p, values.kept() ? values.row(k) : row.data(), failed);
        bar.update(k + 1);
        if (p.converged && csv != nullptr) append_csv_row(rows, p, csv->columns);
        if (!values.kept()) p.values = {};  // their row is the next point's
        if (!p.converged) break;
        if (rows.size() >= output_chunk) {
            csv->out.write(rows);
            rows.clear();
        }
    }
    if (csv != nullptr && !rows.empty()) csv->out.write(rows);
    return points;
}

// A parallel sweep takes its points a few at a time, so that the threads seldom meet at the
// counter: sixteen, or fewer where there are few points for each thread. A sweep of thirty
// points of a large network on fourteen threads, sixteen at a time, was two batches, and so
// solved on two threads.
std::size_t sweep_batch(std::size_t points, unsigned jobs) {
    return std::clamp<std::size_t>(points / (std::size_t{8} * jobs), 1, 16);
}

// A sweep's CSV written while its points are still being solved. Each batch's rows are put into
// text by the thread that solved it and handed over whole (the text of the next batch, which
// another thread is making, would otherwise lie beside it); the thread that waits for the
// others writes the batches in order, each once it and every batch before it are done: then no
// point before it is left to fail, and a failure within it has cut its rows short. A batch's
// text goes once it is written, so the CSV is never whole in memory.
class csv_batches {
  public:
    csv_batches(csv_rows& csv, std::size_t points, std::size_t batch)
        : csv_(csv), batch_(batch), text_((points + batch - 1) / batch), ready_(text_.size()) {}

    const std::vector<std::size_t>& columns() const { return csv_.columns; }
    // The batch from point `from` on, its rows in `rows`, which is left empty for the next.
    void hand_over(std::size_t from, std::string& rows) {
        text_[from / batch_] = rows;
        rows.clear();
        ready_[from / batch_].store(true, std::memory_order_release);
    }
    // The batches ready in order and before the first point that failed, a megabyte or more
    // at a time, not a system call a batch; all that is ready when `last`. The first failure
    // is read after each batch is seen ready: a batch handed over has made known any failure
    // within it, and one read before could be older than the batch.
    void write_ready(const std::atomic<std::size_t>& first_failure, bool last) {
        while (written_ < text_.size() && ready_[written_].load(std::memory_order_acquire) &&
               written_ * batch_ < first_failure.load()) {
            pending_ += text_[written_];
            std::string().swap(text_[written_]);
            ++written_;
        }
        if (pending_.size() >= output_chunk || (last && !pending_.empty())) {
            csv_.out.write(pending_);
            pending_.clear();
        }
    }

  private:
    csv_rows& csv_;
    std::size_t batch_;
    std::vector<std::string> text_;
    std::vector<std::atomic<bool>> ready_;
    std::size_t written_ = 0;
    std::string pending_;
};

// Independent points on several threads, each with a network of its own. Points are taken in
// order, a batch at a time, and stored by position, so the result is that of one thread: every
// point before the first that fails, and that one. With `csv`, the rows of the points before the
// first failure are written to it as they are solved.
class parallel_sweep {
  public:
    parallel_sweep(const network_spec& definition, const std::vector<std::size_t>& indices,
                   std::size_t batch, value_rows& values, csv_batches* csv)
        : definition_(definition),
          indices_(indices),
          batch_(batch),
          values_(values),
          csv_(csv),
          solved_(indices.size()),
          first_failure_(indices.size()) {}

    // How threads are started: all at once, or as the points solved so far show there is work
    // enough for another one to make up for the network it must build first.
    struct threads_wanted {
        unsigned most = 1;
        bool as_worth = false;
        double build_seconds = 0.0;  // what the first network took to build
    };

    // The points solved on up to `wanted.most` threads, the first with `first`; the whole
    // result of the point that failed goes into `failed`.
    std::vector<sweep_point> run(network& first, const std::vector<std::filesystem::path>& plugins,
                                 const threads_wanted& wanted, progress_bar& bar,
                                 solve_result& failed) {
        width_ = first.variables().size();  // before the network is one thread's to solve with
        first_ = &first;
        plugins_ = &plugins;
        errors_.assign(wanted.most, nullptr);
        failures_.assign(wanted.most, {indices_.size(), {}});
        own_.resize(wanted.most);
        threads_.reserve(wanted.most);
        start_ = std::chrono::steady_clock::now();
        const unsigned now = wanted.as_worth ? 1 : wanted.most;
        for (unsigned job = 0; job < now; ++job) {
            if (!start_thread(job)) {
                fewer_threads(now);
                break;
            }
        }
        try {
            wait_and_write(bar, wanted);
        } catch (...) {
            // The output failed: the threads stop at their next point, and the error is said.
            first_failure_.store(0);
            for (auto& t : threads_) t.join();
            throw;
        }
        for (auto& t : threads_) t.join();
        for (const auto& e : errors_) {
            if (e) std::rethrow_exception(e);
        }
        bar.update(std::min(done_.load(), indices_.size()));
        return result(failed);
    }

  private:
    // Starts the thread of `job`, which solves with a network of its own (the first with the
    // first network); false, with the reason kept, where the system will not start it. On
    // Windows the network is built here, so that the threads never call into the host's DLLs: a
    // thread that ends with per-thread state in a DLL can deadlock against the loader there.
    // Elsewhere each thread builds its own, while the others solve.
    bool start_thread(unsigned job) {
        const auto build = [this, job] {
            std::vector<std::string> warnings;
            own_[job] = std::make_unique<network>(definition_, *plugins_, warnings);
        };
#ifdef _WIN32
        if (job > 0) build();
#endif
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            ++running_;
        }
        try {
            threads_.emplace_back([this, job, build] {
                run_thread(job, [&]() -> network& {
#ifndef _WIN32
                    if (job > 0) build();
#endif
                    return job > 0 ? *own_[job] : *first_;
                });
            });
        } catch (const std::system_error& e) {
            const std::lock_guard<std::mutex> hold(mutex_);
            --running_;
            refused_ = e.code().message();
            return false;
        }
        return true;
    }

    // The system started fewer threads than the `asked` for: the points are shared among those,
    // with the same result, or none could start.
    void fewer_threads(unsigned asked) {
        if (threads_.empty()) {
            throw error("cannot start a thread for the sweep (" + refused_ + ")",
                        exit_status::out_of_memory);
        }
        std::cerr << "refhost solve: warning: --jobs " << asked << ": the system started "
                  << threads_.size() << " threads and no more (" << refused_
                  << "); the sweep is solved on those\n";
    }

    // How many threads the points are work for, told once the first have been solved: a
    // thread's share of the points left, at the pace so far, is to be at least twice what
    // building its network takes (several networks built at once take longer than one). A sweep
    // of a few points of a large network is solved on a thread or two, not on every core, each
    // building a network it has no points left for; a long sweep of a small one, on every core.
    unsigned threads_worth(const threads_wanted& wanted) const {
        const std::size_t n = indices_.size(), done = std::min(done_.load(), n);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double left = static_cast<double>(n - done) * seconds / static_cast<double>(done);
        const double threads = left / (2.0 * std::max(wanted.build_seconds, 1e-6));
        return static_cast<unsigned>(std::clamp(threads, 1.0, static_cast<double>(wanted.most)));
    }

    // One thread: its network from `network_of`, then batches of points until none is left or
    // one has failed. Where the threads before it have taken every point (a few points of a
    // large network), or one has failed, it builds no network for nothing.
    template <class F>
    void run_thread(unsigned job, F&& network_of) {
        try {
            if (next_.load() < first_failure_.load()) solve_batches(job, network_of());
        } catch (...) {
            errors_[job] = std::current_exception();
            first_failure_.store(0);
        }
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            --running_;
        }
        ended_.notify_one();
    }

    void solve_batches(unsigned job, network& net) {
        point_solver solver(net, definition_);
        solve_result scratch;
        std::vector<double> row(values_.kept() ? 0 : width_);
        std::string rows;
        const std::size_t n = indices_.size();
        for (std::size_t from; (from = next_.fetch_add(batch_)) < n;) {
            const std::size_t to = std::min(n, from + batch_);
            solve_batch(job, solver, from, to, scratch, row, rows);
            if (csv_ != nullptr) csv_->hand_over(from, rows);
            done_.fetch_add(to - from);
        }
    }

    // Points [from, to), up to one that fails or any point after a failure elsewhere; their
    // CSV rows into `rows`.
    void solve_batch(unsigned job, point_solver& solver, std::size_t from, std::size_t to,
                     solve_result& scratch, std::vector<double>& row, std::string& rows) {
        for (std::size_t k = from; k < to && k < first_failure_.load(); ++k) {
            sweep_point& p = solved_[k];
            solver.solve(indices_[k], true, p, values_.kept() ? values_.row(k) : row.data(),
                         scratch);
            if (p.converged && csv_ != nullptr) append_csv_row(rows, p, csv_->columns());
            if (!values_.kept()) p.values = {};  // their row is the next point's
            if (!p.converged) {
                failures_[job] = {k, scratch};
                for (std::size_t f = first_failure_.load(); k < f;) {
                    if (first_failure_.compare_exchange_weak(f, k)) break;
                }
                return;
            }
        }
    }

    // Until the threads are done: the CSV that is ready, and the progress bar. Woken by every
    // batch, this thread would cost each batch a system call and keep a core busy waking;
    // looking every millisecond, it writes in chunks all the same and falls behind by a
    // millisecond's rows at most. The last thread to end wakes it at once.
    void wait_and_write(progress_bar& bar, const threads_wanted& wanted) {
        const auto look = std::chrono::milliseconds(1);
        bool decided = false;  // how many threads, where that waits for the first points
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(mutex_);
                if (ended_.wait_for(hold, look, [&] { return running_ == 0; })) break;
            }
            if (wanted.as_worth && !decided && done_.load() > 0) {
                decided = true;
                for (unsigned job = 1, most = threads_worth(wanted); job < most; ++job) {
                    if (!start_thread(job)) break;
                }
            }
            if (csv_ != nullptr) csv_->write_ready(first_failure_, false);
            bar.update(std::min(done_.load(), indices_.size()));
        }
        if (csv_ != nullptr) csv_->write_ready(first_failure_, true);
    }

    // Every point up to the first that failed, and that one, where they were solved.
    std::vector<sweep_point> result(solve_result& failed) {
        const std::size_t first_failure = first_failure_.load();
        if (first_failure < indices_.size()) {
            solved_.resize(first_failure + 1);
            for (auto& [k, whole] : failures_) {
                if (k == first_failure) failed = std::move(whole);
            }
        }
        return std::move(solved_);
    }

    const network_spec& definition_;
    const std::vector<std::size_t>& indices_;
    std::size_t batch_;  // points taken at a time
    value_rows& values_;
    csv_batches* csv_;
    std::vector<sweep_point> solved_;
    std::size_t width_ = 0;
    // Each on a cache line of its own: every point reads first_failure_, and would otherwise
    // wait for the line that each batch's counting takes away from it.
    alignas(64) std::atomic<std::size_t> next_{0};
    alignas(64) std::atomic<std::size_t> done_{0};
    alignas(64) std::atomic<std::size_t> first_failure_;
    // The threads still running, under mutex_.
    alignas(64) std::mutex mutex_;
    std::condition_variable ended_;
    unsigned running_ = 0;
    std::vector<std::exception_ptr> errors_;
    // A thread fails at one point at most: every point it takes after that comes later.
    std::vector<std::pair<std::size_t, solve_result>> failures_;
    network* first_ = nullptr;
    const std::vector<std::filesystem::path>* plugins_ = nullptr;
    // Each thread's network, freed once every thread is done; the first thread's is first_.
    std::vector<std::unique_ptr<network>> own_;
    std::vector<std::thread> threads_;
    std::chrono::steady_clock::time_point start_;
    std::string refused_;  // why the system would not start a thread
};

// Gives the system back the pages the allocator holds free, those the file's text and its
// reading took: what they leave free is not all that the network built next takes again (at
// 10^6 components the peak was 150 MB higher without it).
void return_free_memory() {
#if KOV_HAVE_JEMALLOC
    const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
#endif
}

// The bytes of heap this thread holds now: what the allocator has handed it and not taken back
// (jemalloc's counts of the thread, or the C library's of the process); zero where neither says.
std::size_t heap_bytes() {
#if KOV_HAVE_JEMALLOC
    std::uint64_t allocated = 0, deallocated = 0;
    std::size_t size = sizeof allocated;
    if (mallctl("thread.allocated", &allocated, &size, nullptr, 0) != 0 ||
        mallctl("thread.deallocated", &deallocated, &size, nullptr, 0) != 0) {
        return 0;
    }
    return static_cast<std::size_t>(allocated - deallocated);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33) && !defined(KOV_INSTRUMENTED)
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
#else
    return 0;
#endif
}

// How many more networks of `bytes` of heap each the machine holds: in half the memory this
// process may still take (what the system has free, or its control groups leave it), and within
// the address space it may have (ulimit -v), with room for building them and a thread's stack
// each. Unbounded where the system does not say.
std::size_t networks_that_fit(std::size_t bytes) {
    std::size_t fit = std::numeric_limits<std::size_t>::max();
#ifdef __linux__
    if (bytes == 0) return fit;
    if (const auto free = memory_available()) fit = static_cast<std::size_t>(*free / 2 / bytes);
    rlimit space{}, stack{};
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY && statm >> pages) {
        const std::size_t used = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const bool sized = getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY;
        // Twice the network: it takes more while it is being built than once it is.
        const std::size_t each = 2 * bytes + (sized ? stack.rlim_cur : std::size_t{8} << 20);
        // And 64 MB for what starting threads takes at all (the allocator's first blocks of
        // the first of them were 35 MB of address space beside their networks).
        const std::size_t needed = used + (std::size_t{64} << 20);
        fit = std::min(fit, space.rlim_cur > needed ? (space.rlim_cur - needed) / each : 0);
    }
#else
    (void)bytes;
#endif
    return fit;
}

// The threads a sweep of `points` is solved on: as many as --jobs asks for, or by default the
// cores it may use, but no more than memory holds networks for, since every thread but the first
// builds one of its own (of `network` bytes, what the first one took). The output is the same
// either way.
unsigned sweep_threads(const thread_budget& budget, std::size_t points, std::size_t network) {
    if (points < 2) return 1;
    const auto jobs = static_cast<unsigned>(std::min<std::size_t>(budget.threads(), points));
    if (budget.given() || jobs == 1) return jobs;
    const std::size_t more = networks_that_fit(network);
    if (more >= jobs - 1) return jobs;
    const auto fit = static_cast<unsigned>(more + 1);
    std::cerr << "refhost solve: warning: a network takes " << ((network + (1u << 19)) >> 20)
              << " MiB, and memory holds " << more << " more: the sweep has at most "
              << count(fit, "thread") << ", not " << jobs << " (--jobs sets how many)\n";
    return fit;
}

// What building the first network took: its heap and its time.
struct network_cost {
    std::size_t bytes = 0;
    double seconds = 0.0;
};

// Solves the sweep's points into `o`, and writes their CSV to `csv_target`, where it is not
// empty, as they are solved.
void run_sweep(network& net, const network_spec& definition,
               const std::vector<std::filesystem::path>& plugin_path, const solve_arguments& args,
               const thread_budget& budget, const std::string& csv_target, const network_cost& cost,
               outcome& o) {
    const sweep_spec& sweep = *definition.sweep;
    const auto indices = points_to_solve(sweep, args);
    progress_bar bar(stderr_is_terminal(), indices.size());
    const bool from_file = sweep.start == sweep_start::file;
    const unsigned jobs = from_file ? sweep_threads(budget, indices.size(), cost.bytes) : 1;
    const bool streamed = !csv_target.empty();
    if (!streamed || args.json || !args.plot.empty()) {
        o.values = value_rows(indices.size(), net.variables().size());
    }
    std::optional<output_file> out;
    std::optional<csv_rows> csv;
    if (streamed) {
        out.emplace(csv_target);
        csv.emplace(csv_rows{*out, csv_columns(o)});
        out->write(sweep_csv_head(o, csv->columns));
    }
    if (from_file && jobs > 1) {
        std::optional<csv_batches> batches;
        const std::size_t batch = sweep_batch(indices.size(), jobs);
        if (csv) batches.emplace(*csv, indices.size(), batch);
        parallel_sweep points(definition, indices, batch, o.values, batches ? &*batches : nullptr);
        // Threads as asked for; by default, as many as the points are work for.
        const parallel_sweep::threads_wanted wanted{jobs, !budget.given(), cost.seconds};
        o.points = points.run(net, plugin_path, wanted, bar, o.failed);
    } else {
        o.points = solve_in_order(net, definition, indices, from_file, o.values, bar,
                                  csv ? &*csv : nullptr, o.failed);
    }
    if (out) out->commit();
    if (!o.points.empty() && !o.points.back().converged) {
        const std::size_t k = indices[o.points.size() - 1];
        o.message = "the solve failed at time " + shortest(sweep.times[k]) + " (point " +
                    std::to_string(k + 1) + " of " + std::to_string(sweep.times.size()) + "; the " +
                    count(o.points.size() - 1, "point") +
                    " before it are kept): " + o.failed.failure;
    }
}

}  // namespace

namespace {

// The phases of a command and how long each took.
class stopwatch {
  public:
    // The seconds since the lap before, kept as this phase's.
    double lap(const char* phase) {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        laps_.emplace_back(phase, seconds);
        last_ = now;
        return seconds;
    }
    std::string text() const {
        std::string s;
        for (const auto& [phase, seconds] : laps_) {
            char figure[32];
            std::snprintf(figure, sizeof figure, "%.3f s", seconds);
            s.append(s.empty() ? "" : ", ").append(phase).append(" ").append(figure);
        }
        return s;
    }

  private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::vector<std::pair<const char*, double>> laps_;
};

// The command line's settings over the file's, and what the command line asks that the file
// cannot give.
void apply_options(const solve_arguments& options, network_spec& definition) {
    if (options.tolerance) definition.solver.tolerance = *options.tolerance;
    if (options.max_iterations) definition.solver.max_iterations = *options.max_iterations;
    if (options.linear == linear_solver::klu && !has_klu()) {
        throw input_error("--linear-solver klu: this build of refhost has no KLU");
    }
    if (options.linear) definition.solver.linear = options.linear;
    if (options.shard_count > 1 && !definition.sweep) {
        throw input_error("--shard splits a sweep, and " + definition.file + " has no [sweep]");
    }
    if (options.shard_count > 1 && definition.sweep->start == sweep_start::previous) {
        throw input_error("--shard: " + definition.file + ":" +
                          std::to_string(definition.sweep->line) +
                          ": the sweep starts each point from the one before it "
                          "(start = \"previous\"), so its points cannot be solved apart");
    }
    if (!options.plot.empty() && !definition.sweep) {
        throw input_error("--plot draws a sweep, and " + definition.file + " has no [sweep]");
    }
    if (!options.plot.empty() && !on_path("gnuplot")) {
        throw input_error(
            "--plot needs gnuplot, which is not installed; install it with: "
            "apt-get install gnuplot-nox");
    }
}

// A network without a sweep solved once, its values the outcome's one point.
void solve_once(network& net, const network_spec& definition, outcome& o) {
    sweep_point p;
    net.solve(definition.solver, o.failed);
    p.converged = o.failed.converged;
    p.iterations = o.failed.iterations;
    p.residual_norm = o.failed.residual_norm;
    o.values = value_rows(1, net.variables().size());
    for (std::size_t i = 0; i < net.variables().size(); ++i) {
        o.values.row(0)[i] = net.variables()[i].value;
    }
    p.values = {o.values.row(0), net.variables().size()};
    o.points.push_back(std::move(p));
    if (!o.points.back().converged) o.message = "the solve failed: " + o.failed.failure;
}

// The command from its definition on; the definition goes with the network at the end, so
// that freeing them is timed too.
int solve_definition(const solve_arguments& options, const thread_budget& budget,
                     std::unique_ptr<network_spec>& file, stopwatch& time) {
    network_spec& definition = *file;
    apply_options(options, definition);
    std::vector<std::string> warnings;
    const std::vector<std::filesystem::path> plugin_path(options.plugins.begin(),
                                                         options.plugins.end());
    const std::size_t heap_before = heap_bytes();
    auto built = std::make_unique<network>(definition, plugin_path, warnings);
    const std::size_t heap_after = heap_bytes();
    network& net = *built;
    const network_cost cost{heap_after > heap_before ? heap_after - heap_before : 0,
                            time.lap("build")};
    for (const auto& w : warnings) std::cerr << "refhost solve: warning: " << w << "\n";
    std::vector<std::size_t> columns;
    if (!options.plot.empty()) columns = plot_columns(net, options.plot_variables);

    outcome o{net.variables(),   definition.sweep.has_value(), {}, {}, {}, {},
              net.block_count(), net.largest_block()};
    // Where the CSV goes: the file of --csv, or standard output for a sweep that writes no JSON.
    const std::string csv_target = !options.csv.empty()       ? options.csv
                                   : o.sweep && !options.json ? "-"
                                                              : "";
    if (o.sweep) {
        run_sweep(net, definition, plugin_path, options, budget, csv_target, cost, o);
    } else {
        solve_once(net, definition, o);
    }
    time.lap("solve");
    if (!o.converged()) print_failure(o.failed, o.message);

    // A network that did not solve has no values to write but its JSON report. A sweep's CSV
    // was written as its points were solved.
    if (!csv_target.empty() && !o.sweep && o.converged()) {
        write_output(csv_target, network_csv(o, budget));
    }
    if (options.json) {
        write_json(o);
    } else if (!o.sweep && o.converged() && options.csv != "-") {
        write_output("-", table_text(o, o.points.front(), budget));
    }
    if (!options.plot.empty() && o.solved() > 0) {
        plot(o, std::filesystem::path(definition.file).stem().string(), options.plot, columns);
    }
    flush_stdout();
    time.lap("write");
    const int status = code_of(o.converged() ? exit_status::done : exit_status::failed);
    std::vector<sweep_point>().swap(o.points);
    o.values = {};
    built.reset();
    file.reset();
    time.lap("free");
    if (options.timings) std::cerr << "refhost solve: " << time.text() << "\n";
    return status;
}

}  // namespace

int solve(const solve_arguments& options) {
    if (options.json && options.csv == "-") {
        throw input_error("--json and --csv - would both write to standard output");
    }
    stopwatch time;
    const thread_budget budget(options.jobs);
    auto definition = std::make_unique<network_spec>(read_network(options.file, budget));
    return_free_memory();
    time.lap("read");
    return solve_definition(options, budget, definition, time);
}

}  // namespace refhost::tool
