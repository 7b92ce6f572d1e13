// refhost solve: a network file read, built, solved once or over its sweep, and written by the
// writers the command line asks for.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "refhost/host/message_text.h"
#include "refhost/reading/network_file.h"
#include "refhost/tool/commands.h"
#include "refhost/tool/gnuplot.h"
#include "refhost/tool/memory.h"
#include "refhost/tool/output.h"
#include "refhost/tool/shard.h"
#include "refhost/tool/solve.h"
#include "refhost/tool/sweep.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {

namespace {

// Values as the table shows them: the shortest text that reads back as the same double.
std::vector<std::string> named_values(const std::vector<std::pair<std::string, double>>& values) {
    std::vector<std::string> shown;
    shown.reserve(values.size());
    for (const auto& [name, value] : values) shown.push_back(name + " = " + shortest(value));
    return shown;
}

void print_values(const char* what, const std::vector<std::pair<std::string, double>>& values) {
    if (values.empty()) return;
    std::cerr << "  " << what << ": " << listing(named_values(values), 10) << "\n";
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
        std::cerr << "      " << listing(named_values(e.unknowns), 10) << "\n";
    }
}

// The phases of a command and how long each took.
class stopwatch {
  public:
    // The seconds since the lap before, kept as this phase's. A phase met again is one phase,
    // its seconds summed and its place the last.
    double lap(const char* phase) {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        double before = 0.0;
        for (auto at = laps_.begin(); at != laps_.end(); ++at) {
            if (std::string_view(at->first) == phase) {
                before = at->second;
                laps_.erase(at);
                break;
            }
        }
        laps_.emplace_back(phase, before + seconds);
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

// Whether a shard's CSV goes where a record can be beside it: a file, not standard output or a
// device, which merge could not read again.
bool has_record(const std::string& csv) {
    if (csv.empty() || csv == "-") return false;
    std::error_code ec;
    const auto status = std::filesystem::status(csv, ec);
    return !std::filesystem::exists(status) || std::filesystem::is_regular_file(status);
}

// A shard's record is an output too: not the network file, nor another output, nor anything
// that is not a record.
void check_record_output(const solve_arguments& options,
                         const std::array<std::string, output_formats.size()>& targets) {
    const std::string record = record_path(targets[csv_output]);
    if (options.file != "-" && same_file(record, options.file)) {
        throw input_error("the shard record " + printable(record) + " is the network file " +
                          printable(options.file) + ", which it would replace");
    }
    for (std::size_t k = 0; k < output_formats.size(); ++k) {
        if (!targets[k].empty() && targets[k] != "-" && same_file(record, targets[k])) {
            throw input_error("the shard record " + printable(record) + " is the " +
                              output_formats[k].name + " output " + printable(targets[k]) +
                              ": one would replace the other");
        }
    }
    check_record_target(targets[csv_output]);
}

// Where each output goes, by the table of formats: at most one to standard output, and none to
// the network file, the table of cases or another's file, which it would replace.
std::array<std::string, output_formats.size()> output_targets(const solve_arguments& options,
                                                              bool sweep,
                                                              const std::string& cases) {
    std::array<std::string, output_formats.size()> targets;
    const char* on_stdout = nullptr;
    for (std::size_t k = 0; k < output_formats.size(); ++k) {
        targets[k] = output_formats[k].target(options, sweep);
        if (targets[k].empty()) continue;
        if (targets[k] != "-") {
            if (options.file != "-" && same_file(targets[k], options.file)) {
                throw input_error(std::string(output_formats[k].name) + " output " +
                                  printable(targets[k]) + " is the network file " +
                                  printable(options.file) + ", which it would replace");
            }
            if (!cases.empty() && same_file(targets[k], cases)) {
                throw input_error(std::string(output_formats[k].name) + " output " +
                                  printable(targets[k]) + " is the table of cases " +
                                  printable(cases) + ", which it would replace");
            }
            for (std::size_t j = 0; j < k; ++j) {
                if (targets[j] != "-" && !targets[j].empty() && same_file(targets[j], targets[k])) {
                    throw input_error(std::string(output_formats[j].name) + " and " +
                                      output_formats[k].name + " outputs are the one file " +
                                      printable(targets[k]) + ": one would replace the other");
                }
            }
            continue;
        }
        if (on_stdout != nullptr) {
            throw input_error(std::string(on_stdout) + " and " + output_formats[k].on_stdout +
                              " would both write to standard output");
        }
        on_stdout = output_formats[k].on_stdout;
    }
    if (options.sharded && has_record(targets[csv_output])) {
        check_record_output(options, targets);
    }
    // Nor another shard's record, which would no longer vouch for the CSV beside it.
    for (std::size_t k = 0; k < output_formats.size(); ++k) {
        if (targets[k].empty() || targets[k] == "-" || !is_shard_record_file(targets[k])) continue;
        throw input_error(std::string(output_formats[k].name) + " output " + printable(targets[k]) +
                          " is a shard's record, which it would replace");
    }
    return targets;
}

// A shard's record, staged before the sweep, so that a record that cannot be written is found
// before it. A shard whose CSV goes to standard output has none, and merge takes its rows
// unchecked.
void stage_record(const solve_arguments& options, const std::string& csv,
                  std::optional<output_file>& record) {
    if (!options.sharded) return;
    if (!has_record(csv)) {
        std::cerr << "refhost solve: warning: --shard with its CSV on standard output or a device "
                     "writes no shard record; refhost merge cannot check such a shard\n";
        return;
    }
    record.emplace(record_path(csv));
}

// A sweep's CSV, written whole, put in place: with its shard's record, both or neither, or alone.
void commit_csv(csv_stream& csv, std::optional<output_file>& record, const solve_arguments& options,
                const network_spec& definition, const outcome& o) {
    if (!record) {
        csv.file().commit();
        return;
    }
    const csv_digests digests = csv.digests(o, options.keep_going);
    commit_with_record(
        csv.file(), *record,
        {sweep_identity(definition), options.shard_index + 1, options.shard_count, o.assigned,
         o.solved(), o.solved() + (options.keep_going ? o.failures.size() : 0),
         o.converged() ? "converged" : "failed", KOV_VERSION, digests.bytes, digests.rows});
}

// --cases: the file's sweep, if it has one, over these cases in place of its own. A sweep of
// time steps, ramps or lists of values has a number of points the cases would not keep.
void sweep_cases(const std::string& file, network_spec& definition) {
    if (definition.sweep && (!definition.sweep->by_point || !definition.sweep->lines.empty())) {
        throw input_error(location{definition.file, definition.sweep->line, 0},
                          "--cases " + printable(file) +
                              ": the sweep has time points, ramps or lists of values, whose points "
                              "are not the cases'; --cases sweeps a network without them, or one "
                              "with a grid");
    }
    if (!definition.sweep) definition.sweep.emplace();
    sweep_spec& sweep = *definition.sweep;
    sweep.cases = read_cases(file);
    sweep.times.clear();
    sweep.values.clear();
    sweep.places.clear();
    sweep.time_swept = false;
    lay_out_points(sweep);
}

}  // namespace

void check_shard(const solve_arguments& options, const network_spec& definition,
                 std::string_view option) {
    if (options.sharded && !definition.sweep) {
        throw input_error(location{definition.file},
                          std::string(option) + " splits a sweep, and the network has no [sweep]");
    }
    if (options.shard_count > 1 && definition.sweep->start == sweep_start::previous) {
        throw input_error(location{definition.file, definition.sweep->line, 0},
                          std::string(option) +
                              ": the sweep starts each point from the one before it "
                              "(start = \"previous\"), so its points cannot be solved apart");
    }
}

// The command line's settings over the file's, and what the command line asks that the file
// cannot give.
void apply_options(const solve_arguments& options, network_spec& definition) {
    if (options.tolerance) definition.solver.tolerance = *options.tolerance;
    if (options.max_iterations) definition.solver.max_iterations = *options.max_iterations;
    if (options.linear) {
        check_available(*options.linear, "--linear-solver klu");
        definition.solver.linear = options.linear;
    }
    if (!options.cases.empty()) sweep_cases(options.cases, definition);
    check_shard(options, definition);
    if (!options.plot_variables.empty() && options.plot.empty()) {
        throw input_error("--plot-variable " + printable(options.plot_variables.front()) +
                          ": says what --plot draws, and there is no --plot");
    }
    if (!options.plot.empty()) plot_format_of(options.plot);
    if (!options.plot.empty() && !definition.sweep) {
        throw input_error(location{definition.file},
                          "--plot draws a sweep, and the network has no [sweep]");
    }
    if (!options.plot.empty() && !on_path("gnuplot")) {
        throw input_error(
            "--plot needs gnuplot, which is not installed; install it with: "
            "apt-get install gnuplot-nox");
    }
}

// A network without a sweep solved once, its values the outcome's one point.
void solve_once(network& net, const network_spec& definition, outcome& o) {
    point_result p;
    net.solve(definition.solver, o.full_result);
    p.converged = o.full_result.converged;
    p.iterations = o.full_result.iterations;
    p.residual_norm = o.full_result.residual_norm;
    o.values = value_rows(net.variables().size());
    o.values.make_room(1);
    o.values.fill(o.values.row(0), net.variables());
    p.values = {o.values.row(0), net.variables().size()};
    o.points.push_back(std::move(p));
    if (!o.points.back().converged) {
        o.message = "the solve failed: " + o.full_result.failure;
        o.failures.push_back({0, o.full_result.failure});
    }
}

namespace {

// The folders component types are looked up in, as the network takes them.
std::vector<std::filesystem::path> plugin_path(const solve_arguments& options) {
    return {options.plugins.begin(), options.plugins.end()};
}

}  // namespace

// What the build of a network solved once has no more use for once every input is bound: the
// nodes, the ports and the fixed and start values, 60 MB at 10^6 components, which its
// parameters' setup would otherwise hold beside all the build has made by then. The
// components' ranges of them go too, so that nothing is read where they were.
void let_go_of_inputs(network_spec& d) {
    for (auto& c : d.components) c.ports = c.fixed = c.start = given_range{};
    std::vector<node_spec>().swap(d.nodes);
    std::vector<given_name>().swap(d.port_entries);
    std::vector<given_number>().swap(d.fixed_entries);
    std::vector<given_number>().swap(d.start_entries);
}

// The same, and once its components' parameters are set, every entry but the links, which a
// message about the network's structure names. At 10^6 components they are 150 MB, which the
// build's end held beside the network.
void let_go_of_entries(network_spec& d) {
    let_go_of_inputs(d);
    for (auto& c : d.components) c.parameters = given_range{};
    std::vector<given_number>().swap(d.parameter_entries);
}

// Once the structure is checked, all but the file's name and the solver's settings: the names,
// the components and the links, which the steps after it would otherwise find beside them.
void let_go_of_definition(network_spec& d) {
    network_spec kept;
    kept.file = std::move(d.file);
    kept.solver = d.solver;
    d = std::move(kept);
}

std::unique_ptr<network> build_network(const network_spec& definition,
                                       const solve_arguments& options, network_cost& cost,
                                       const build_stages& stages) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t heap_before = heap_bytes();
    auto built = std::make_unique<network>(definition, plugin_path(options), stages);
    const std::size_t heap_after = heap_bytes();
    cost = {heap_after > heap_before ? heap_after - heap_before : 0,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    return built;
}

void solve_network(network& net, const network_spec& definition, const solve_arguments& options,
                   const thread_budget& budget, const network_cost& cost, outcome& o,
                   const sweep_outputs& out) {
    o.selected = selected_variables(net.variables(), options.select);
    o.blocks = net.block_count();
    o.largest_block = net.largest_block();
    if (o.sweep) {
        run_sweep(net, definition, plugin_path(options), options, budget, cost, out, o);
    } else {
        solve_once(net, definition, o);
    }
}

namespace {

// The command from its definition on; what is freed, early or at the end, is timed as the frees.
int solve_definition(const solve_arguments& options, const thread_budget& budget,
                     std::unique_ptr<network_spec>& file, stopwatch& time) {
    apply_options(options, *file);
    network_cost cost;
    network_spec& read = *file;
    // A network solved once needs no more of its definition than its settings and its file's
    // name: the rest goes as the build reads no more of it, so that what the build makes after
    // is not on top of it.
    build_stages stages;
    if (!read.sweep) {
        stages.inputs_bound = [&read] { let_go_of_inputs(read); };
        stages.parameters_set = [&read] { let_go_of_entries(read); };
        stages.structure_checked = [&read] { let_go_of_definition(read); };
    }
    auto built = build_network(read, options, cost, stages);
    time.lap("build");
    // What is left of it goes now, so that what the solve and the writers take is not on top.
    if (!file->sweep) {
        auto kept = std::make_unique<network_spec>();
        kept->file = file->file;
        kept->solver = file->solver;
        file = std::move(kept);
        time.lap("free");
    }
    network_spec& definition = *file;
    network& net = *built;
    std::vector<std::size_t> columns;
    if (!options.plot.empty()) columns = plot_columns(net, options.plot_variables);

    outcome o(net.variables(), definition.sweep.has_value());
    const auto targets = output_targets(
        options, o.sweep,
        definition.sweep && definition.sweep->cases ? definition.sweep->cases->file : "");
    const std::string& csv = targets[csv_output];
    std::optional<output_file> record;
    stage_record(options, csv, record);
    // A sweep's CSV is written as its points are solved; the JSON and a plot are made of the
    // values its points keep.
    std::optional<csv_stream> stream;
    std::unique_ptr<progress_watcher> bar;
    sweep_outputs out;
    if (o.sweep) {
        if (!csv.empty()) out.csv = &stream.emplace(csv);
        out.rows_kept = options.json || !options.plot.empty();
        out.also_kept = columns;
        std::sort(out.also_kept.begin(), out.also_kept.end());
        out.also_kept.erase(std::unique(out.also_kept.begin(), out.also_kept.end()),
                            out.also_kept.end());
        bar = terminal_progress_bar();
        out.progress = bar.get();
    }
    solve_network(net, definition, options, budget, cost, o, out);
    if (stream) commit_csv(*stream, record, options, definition, o);
    const double solving = time.lap("solve");
    if (!o.sweep) {
        for (const auto& line : o.full_result.restarted) {
            std::cerr << "refhost solve: " << line << "\n";
        }
    }
    // A CSV that is no shard's, once in place, leaves no record beside it of the one it replaced.
    const bool csv_file = !csv.empty() && csv != "-";
    if (!options.sharded && csv_file && o.sweep) remove_stale_record(csv, "refhost solve");
    if (options.sharded) {
        std::cerr << "refhost solve: shard " << options.shard_index + 1 << "/"
                  << options.shard_count << ": " << o.solved() << " of "
                  << count(o.assigned, "point") << " solved on " << count(o.threads, "thread")
                  << " in " << std::fixed << std::setprecision(3) << solving << " s\n"
                  << std::defaultfloat;
    }
    if (!o.converged()) print_failure(o.full_result, o.message);

    const std::string network_name = std::filesystem::path(definition.file).stem().string();
    for (std::size_t k = 0; k < output_formats.size(); ++k) {
        const output_format& f = output_formats[k];
        // A sweep's CSV is its stream's, put in place already.
        if (targets[k].empty() || (o.sweep && k == csv_output)) continue;
        f.write({o, targets[k], budget, network_name, columns});
        if (k == csv_output && csv_file && o.converged()) remove_stale_record(csv, "refhost solve");
    }
    flush_stdout();
    time.lap("write");
    const int status = code_of(o.converged() ? exit_status::done : exit_status::failed);
    if (options.ends_process) {
        // Every output is in place and checked: what is left is the system's to take back.
        keep_until_exit(std::move(o));
        keep_until_exit(std::move(built));
        keep_until_exit(std::move(file));
    } else {
        std::vector<point_result>().swap(o.points);
        o.values = {};
        built.reset();
        file.reset();
    }
    time.lap("free");
    if (options.timings) std::cerr << "refhost solve: " << time.text() << "\n";
    return status;
}

}  // namespace

int solve(const solve_arguments& options) {
    stopwatch time;
    const thread_budget budget(options.jobs);
    auto definition = std::make_unique<network_spec>(read_network(options.file, budget));
    return_free_memory();
    time.lap("read");
    return solve_definition(options, budget, definition, time);
}

}  // namespace refhost::tool
