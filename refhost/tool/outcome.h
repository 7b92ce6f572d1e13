// What a solve or a sweep found, as every writer is handed it: the variables, one row of values a
// point, and the failure where there is one.
#pragma once

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "refhost/machine/machine.h"
#include "refhost/network/network.h"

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

// What a solve or a sweep found: one point a solve, the last one the failure where there is one.
// A point is what its JSON says of it; the whole result of one that failed is the outcome's.
struct sweep_point {
    double time = 0.0;
    std::size_t index = 0;  // its number in the whole sweep, from 0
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
    std::vector<sweep_point> points;
    value_rows values;
    std::string message;  // why it failed; empty when every point converged
    solve_result failed;  // the whole result of the first point that failed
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

// The parts written to `target` ("-": standard output), whole or not at all.
void write_output(const std::string& target, const text_parts& parts);

}  // namespace refhost::tool
