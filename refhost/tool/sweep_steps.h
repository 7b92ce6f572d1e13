// The steps of a sweep that run_sweep calls: one point solved, the points in order or on several
// threads, and how many threads.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "refhost/tool/outcome.h"
#include "refhost/tool/progress.h"
#include "refhost/tool/sweep.h"

namespace refhost::tool {

// Sets a point's time and swept values, solves it and keeps its values.
class point_solver {
  public:
    point_solver(network& net, const network_spec& definition, const value_rows& rows);
    // Point k into `p`, its values into `values`, the whole result into `result`, which keeps
    // its storage from one point to the next, so that a point that converges allocates nothing.
    void solve(std::size_t k, bool from_file_start, point_result& p, double* values,
               solve_result& result);

  private:
    network& net_;
    const network_spec& definition_;
    const value_rows& rows_;
    std::vector<std::pair<network::setting, const std::vector<double>*>> targets_;
    std::vector<std::optional<std::uint64_t>> set_;  // the bits each was set to last
};

// What the steps that solve a sweep's points share.
struct sweep_run {
    const network_spec& definition;
    const std::vector<std::size_t>& indices;  // the points solved, by their number in the sweep
    bool keep_going;                          // past a point that fails
    csv_stream* csv;                          // where there is one
    progress_report& progress;
    stop_check& stop;
};

// The points in order, each from the one before it (from the file's start values after a point
// that failed, or with `from_file` every one), up to the first that fails, or with keep_going
// all of them.
void solve_in_order(network& net, const sweep_run& run, bool from_file, outcome& o);

// The threads a parallel sweep may have: at most `most`, all at once or, `as_worth`, as the
// points solved so far show there is work enough for another to make up for building its
// network (what the first took).
struct threads_wanted {
    unsigned most = 1;
    bool as_worth = false;
    double build_seconds = 0.0;
};

// Independent points on several threads, each with a network of its own (the first with
// `first`), the rows of the CSV written in order as they are solved. The result is that of one
// thread: every point before the first that fails, and that one; with keep_going, every point.
void solve_in_parallel(network& first, const std::vector<std::filesystem::path>& plugins,
                       const sweep_run& run, const thread_budget& budget,
                       const threads_wanted& wanted, outcome& o);

// The CSV's text handed over by a parallel sweep's threads and not yet written, at most, before
// they wait to take more points: counted in the memory a sweep's threads are fitted into.
inline constexpr std::size_t csv_backlog_bound = 16 * output_chunk;

// The threads a sweep of `points` is solved on: as many as --jobs asks for, or by default the
// cores it may use, but no more than memory holds networks for (of `network` bytes each, beside
// `besides`), since every thread but the first builds one of its own.
unsigned sweep_threads(const thread_budget& budget, std::size_t points, std::size_t network,
                       std::size_t besides);
// How many points a thread of a parallel sweep takes at a time.
std::size_t sweep_batch(std::size_t points, unsigned jobs);
// How many threads the points are work for, told once `done` of them are, after `seconds`.
unsigned threads_worth(std::size_t points, std::size_t done, double seconds,
                       const threads_wanted& wanted);

}  // namespace refhost::tool
