// A sweep's points solved, in order or on several threads, into the outcome and the CSV.
#include <algorithm>
#include <iterator>
#include <string>

#include "refhost/host/message_text.h"
#include "refhost/tool/sweep.h"
#include "refhost/tool/sweep_steps.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {
namespace {

// The points a run solves, in order: all of them, or every N-th from the K-th of --shard K/N.
std::vector<std::size_t> points_to_solve(const sweep_spec& sweep, const solve_arguments& args) {
    std::vector<std::size_t> indices;
    const std::size_t n = sweep.times.size();
    // The step is taken only where it stays within the points: N may be as large as a count
    // can be, and k + N would wrap around.
    for (std::size_t k = args.shard_index; k < n; k += args.shard_count) {
        indices.push_back(k);
        if (n - k <= args.shard_count) break;
    }
    return indices;
}

// The settings a sweep's rows show beside the variables: the parameters it sets, and the time of
// a sweep by point that sets it.
void describe_settings(const network& net, const sweep_spec& sweep, outcome& o) {
    o.by_point = sweep.by_point;
    o.settings.clear();
    if (sweep.by_point && sweep.time_swept) o.settings.emplace_back("time", &sweep.times);
    for (const auto& [name, values] : sweep.values) {
        std::string why;
        const auto s = net.find_setting(name, why);
        if (s && s->parameter) o.settings.emplace_back(name, &values);
    }
}

// The values each point keeps: those of the variables shown that have values (the CSV's
// columns), and those `out` asks for besides; rows for every point where they are wanted once
// the sweep is done.
value_rows kept_values(const sweep_outputs& out, std::size_t points, const outcome& o) {
    const auto shown = csv_columns(o);
    std::vector<std::size_t> columns;
    std::set_union(shown.begin(), shown.end(), out.also_kept.begin(), out.also_kept.end(),
                   std::back_inserter(columns));
    value_rows rows(std::move(columns), o.variables.size());
    if (out.rows_kept) rows.make_room(points);
    return rows;
}

// What point k of a sweep by point sets, for a message: "heater.Pnp = 50000, pump.S = 2".
std::string point_settings(const sweep_spec& sweep, std::size_t k) {
    std::string text = sweep.time_swept ? "time = " + shortest(sweep.times[k]) : "";
    for (const auto& [name, values] : sweep.values) {
        if (!text.empty()) text += ", ";
        text += printable(name) + " = " + shortest(values[k]);
    }
    return text;
}

// Why a sweep failed: where its first failure was, and what was kept.
std::string failure_message(const sweep_spec& sweep, const std::vector<std::size_t>& indices,
                            bool keep_going, const outcome& o) {
    const std::size_t k = indices[o.failures.front().point];
    const std::string at =
        sweep.by_point ? "at point " + std::to_string(k + 1) + " of " +
                             std::to_string(sweep.times.size()) + " (" + point_settings(sweep, k)
                       : "at time " + shortest(sweep.times[k]) + " (point " +
                             std::to_string(k + 1) + " of " + std::to_string(sweep.times.size());
    if (keep_going) {
        return count(o.failures.size(), "point") + " of " + std::to_string(o.points.size()) +
               " failed, the first " + at + "): " + o.full_result.failure;
    }
    const std::size_t before = o.points.size() - 1;
    return "the solve failed " + at + "; the " + count(before, "point") +
           (before == 1 ? " before it is" : " before it are") + " kept): " + o.full_result.failure;
}

}  // namespace

void run_sweep(network& net, const network_spec& definition,
               const std::vector<std::filesystem::path>& plugin_path, const solve_arguments& args,
               const thread_budget& budget, const network_cost& cost, const sweep_outputs& out,
               outcome& o) {
    const sweep_spec& sweep = *definition.sweep;
    const auto indices = points_to_solve(sweep, args);
    progress_report progress(out.progress, indices.size());
    stop_check stop(args.stop_requested);
    const bool from_file = sweep.start == sweep_start::file;
    // Beside the networks, memory holds a CSV's backlog.
    const std::size_t besides = out.csv != nullptr ? csv_backlog_bound : 0;
    const unsigned jobs =
        from_file ? sweep_threads(budget, indices.size(), cost.bytes, besides) : 1;
    o.assigned = indices.size();
    describe_settings(net, sweep, o);
    o.values = kept_values(out, indices.size(), o);
    if (out.csv != nullptr) out.csv->begin(o);
    const sweep_run run{definition, indices, args.keep_going, out.csv, progress, stop};
    if (jobs > 1) {
        // Threads as asked for; by default, as many as the points are work for.
        solve_in_parallel(net, plugin_path, run, budget, {jobs, !budget.given(), cost.seconds}, o);
    } else {
        solve_in_order(net, run, from_file, o);
    }
    if (!o.failures.empty()) o.message = failure_message(sweep, indices, args.keep_going, o);
}

}  // namespace refhost::tool
