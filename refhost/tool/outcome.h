// What a solve or a sweep found, as every writer is handed it: the variables, one row of values a
// point, and the failure where there is one.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "refhost/machine/parallel_for.h"
#include "refhost/network/network.h"
#include "refhost/tool/output.h"

namespace refhost::tool {

inline const char* status_name(variable_status s) {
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

// What one solve found, of a network or of one point of a sweep: what its JSON says of it. The
// whole result (a failure's report) is the outcome's.
struct point_result {
    double time = 0.0;
    std::size_t index = 0;  // its number in the whole sweep, from 0
    bool converged = false;
    int iterations = 0;
    double residual_norm = 0.0;
    std::span<const double> values;  // a row of the outcome's value_rows
};

// The values each point keeps, one row a point: of every variable, or of those the outputs read
// once the points are solved (a sweep with a few columns selected keeps those few). The rows are
// made before the points are solved and not initialised: the threads that solve the points are
// the first to touch their rows.
class value_rows {
  public:
    value_rows() = default;
    // Of every one of `variables`.
    explicit value_rows(std::size_t variables) : width_(variables) {}
    // Of `columns` alone: variables in ascending order, of `variables` in all.
    value_rows(std::vector<std::size_t> columns, std::size_t variables) : width_(columns.size()) {
        if (columns.size() == variables) return;
        columns_ = std::move(columns);
        place_.assign(variables, none);
        for (std::size_t j = 0; j < columns_.size(); ++j) place_[columns_[j]] = j;
    }

    // Room for the rows of `points` points. Without it, a point's values are a row of the
    // solver's own, gone with the next point.
    void make_room(std::size_t points) {
        const std::size_t bytes = std::max<std::size_t>(1, points * width_) * sizeof(double);
        rows_.reset(static_cast<double*>(std::malloc(bytes)));
        if (!rows_) throw std::bad_alloc();
    }
    bool has_room() const { return rows_ != nullptr; }
    double* row(std::size_t k) { return rows_.get() + k * width_; }
    // The values of a row.
    std::size_t width() const { return width_; }
    // Where variable i stands in a row; it must be one the rows hold.
    std::size_t place(std::size_t i) const { return place_.empty() ? i : place_[i]; }
    // A row of the network's values as they are now.
    void fill(double* row, const variable_list& variables) const {
        if (columns_.empty()) {
            for (std::size_t i = 0; i < width_; ++i) row[i] = variables[i].value;
        } else {
            for (std::size_t j = 0; j < width_; ++j) row[j] = variables[columns_[j]].value;
        }
    }
    // The rows' block, which the caller then frees with std::free.
    double* release() { return rows_.release(); }

  private:
    static constexpr std::size_t none = std::size_t(-1);
    static void free_block(double* block) { std::free(block); }

    std::size_t width_ = 0;
    std::vector<std::size_t> columns_;  // empty: every variable
    std::vector<std::size_t> place_;    // by variable; empty where the rows hold every one
    std::unique_ptr<double[], void (*)(double*)> rows_{nullptr, free_block};
};

// A point that failed: its place among the outcome's points, and why.
struct point_failure {
    std::size_t point = 0;
    std::string why;
};

struct outcome {
    outcome(const variable_list& of, bool is_sweep) : variables(of), sweep(is_sweep) {}

    const variable_list& variables;
    // The variables the outputs show (--select), in order; every one where it is empty.
    std::vector<std::size_t> selected;
    std::size_t shown() const { return selected.empty() ? variables.size() : selected.size(); }
    std::size_t shown_variable(std::size_t k) const { return selected.empty() ? k : selected[k]; }
    bool sweep = false;
    // A sweep over a grid or cases: its rows are known by their points' numbers, not by time.
    bool by_point = false;
    // What a sweep sets that is no variable of the network (its parameters, and time where the
    // points set it), shown beside the variables, so that a row says what it answers: each
    // name with its value at every point of the whole sweep.
    std::vector<std::pair<std::string, const std::vector<double>*>> settings;
    std::vector<point_result> points;
    value_rows values;
    // A point's value of variable i, which its row holds.
    double value(const point_result& p, std::size_t i) const { return p.values[values.place(i)]; }
    std::string message;  // why it failed; empty when every point converged
    // The whole result, with its report where it failed: of a network's solve, or of a sweep's
    // first point that failed.
    solve_result full_result;
    // Every point that failed, in order: the last point, or with --keep-going any of them.
    std::vector<point_failure> failures;
    // The blocks the network's equations fall into, and the equations of the largest.
    std::size_t blocks = 0, largest_block = 0;
    // A sweep's: the points it was to solve (a shard's share), and the threads that solved them.
    std::size_t assigned = 0;
    unsigned threads = 1;

    bool converged() const { return message.empty(); }
    // How many points converged.
    std::size_t solved() const { return points.size() - failures.size(); }
    // Why point k failed, where it did.
    const std::string* failure_of(std::size_t k) const {
        for (const auto& f : failures) {
            if (f.point == k) return &f.why;
        }
        return nullptr;
    }
};

inline bool determined(const variable& v) {
    return v.status != variable_status::undetermined;
}

// Output made as it goes is written a megabyte or more at a time: not a system call a row, and
// never held whole.
inline constexpr std::size_t output_chunk = std::size_t{1} << 20;

// Parts 0 to n - 1 of a text, make(k, text) making part k in `text` (which may hold an earlier
// part), on up to `budget` threads, each handed to use() in order once it is made. What is held
// is a window of parts, two a thread, each string made again once used: never the whole text.
using part_maker = std::function<void(std::size_t k, std::string& text)>;
void make_in_order(const thread_budget& budget, std::size_t n, const part_maker& make,
                   const std::function<void(const std::string&)>& use);

// Rows 0 to n - 1 written to `out`, row(i, text) appending row i to text, a run of rows a part
// (the whole text was 140 MB for a table of 3 * 10^6 variables, every page of it new). The text
// is the same on any number of threads.
void write_rows(output_file& out, std::size_t n, std::size_t row_bytes, const thread_budget& budget,
                const part_maker& row);

}  // namespace refhost::tool
