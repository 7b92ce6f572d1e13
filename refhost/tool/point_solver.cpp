// A sweep's point solved, and its points solved in order, each from the one before it.
#include <bit>
#include <string>

#include "refhost/tool/sweep_steps.h"
#include "refhost/tool/writers.h"

namespace refhost::tool {

// Each swept setting is looked up by name once, here, so that a point is set by index alone. The
// targets point at the definition's own lists of values, so the definition must outlive the
// solver; set_ has one entry for each target, at the same index.
point_solver::point_solver(network& net, const network_spec& definition, const value_rows& rows)
    : net_(net), definition_(definition), rows_(rows) {
    for (const auto& [name, values] : definition.sweep->values) {
        std::string why;
        const auto setting = net.find_setting(name, why);
        if (!setting) throw input_error(why);
        targets_.emplace_back(*setting, &values);
        set_.emplace_back();
    }
}

void point_solver::solve(std::size_t k, bool from_file_start, point_result& p, double* values,
                         solve_result& result) {
    // Without the restart the solve goes on from the state the point before left in the network.
    if (from_file_start) net_.restart();
    const double time = definition_.sweep->times[k];
    net_.set_time(time);
    for (std::size_t t = 0; t < targets_.size(); ++t) {
        const auto& [setting, swept] = targets_[t];
        const double x = (*swept)[k];
        // A parameter's record is made again only where its value changes: a grid's slower
        // keys, and a table's columns that stay the same, keep theirs from point to point.
        if (setting.parameter && set_[t] == std::bit_cast<std::uint64_t>(x)) continue;
        net_.set(setting, x);
        // Compared as bits, 0.0 and -0.0 are two values, and a NaN equals one of the same bits.
        set_[t] = std::bit_cast<std::uint64_t>(x);
    }
    net_.solve(definition_.solver, result);
    p.time = time;
    p.index = k;
    p.converged = result.converged;
    p.iterations = result.iterations;
    p.residual_norm = result.residual_norm;
    // Filled for a failed point too. p.values only refers to the caller's row and is good until
    // that row is written again.
    rows_.fill(values, net_.variables());
    p.values = {values, rows_.width()};
}

void solve_in_order(network& net, const sweep_run& run, bool from_file, outcome& o) {
    point_solver solver(net, run.definition, o.values);
    const auto& indices = run.indices;
    o.points.reserve(indices.size());
    const bool kept = o.values.has_room();
    std::vector<double> row(kept ? 0 : o.values.width());
    std::string rows;
    solve_result result;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        point_result& p = o.points.emplace_back();
        // Failures hold positions in `indices`, not the sweep's own numbers: after a failure at
        // position 3, position 4 starts again from the file's values.
        const bool after_failure = !o.failures.empty() && o.failures.back().point + 1 == k;
        solver.solve(indices[k], from_file || after_failure, p, kept ? o.values.row(k) : row.data(),
                     result);
        run.progress(k + 1);
        run.stop();
        if (run.csv != nullptr && p.converged) run.csv->append_row(rows, p, o);
        if (run.csv != nullptr && !p.converged && run.keep_going) {
            run.csv->append_failed_row(rows, p, o);
        }
        if (!kept) p.values = {};  // their row is the next point's
        if (!p.converged) {
            // Only the first failure keeps its whole result; later ones add their position and
            // reason.
            if (o.failures.empty()) o.full_result = result;
            o.failures.push_back({k, result.failure});
            if (!run.keep_going) break;
        }
        if (rows.size() >= output_chunk) {
            run.csv->write(rows);
            rows.clear();
        }
    }
    // Reached after a break as well, so the rows gathered before a failure are still written.
    if (run.csv != nullptr && !rows.empty()) run.csv->write(rows);
}

}  // namespace refhost::tool
