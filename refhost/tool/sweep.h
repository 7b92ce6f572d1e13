// A sweep's points solved: in order, or on the budget's threads each with a network of its own,
// the CSV written as they are solved.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "refhost/tool/commands.h"
#include "refhost/tool/outcome.h"
#include "refhost/tool/output.h"

namespace refhost::tool {

// What building the first network took: its heap and its time.
struct network_cost {
    std::size_t bytes = 0;
    double seconds = 0.0;
};

// What ends a sweep that the caller's solve_arguments::stop_requested asked to stop.
struct sweep_stopped : std::exception {
    const char* what() const noexcept override { return "the sweep was stopped"; }
};

// What a sweep's CSV holds, as a shard's record tells it: byte_digest's of its bytes, and of
// its rows' points (byte_digest::add_row).
struct csv_digests {
    std::string bytes, rows;
};
// How a sweep's CSV, written whole, is put in place: with another output (a shard's record),
// once `o` holds every point. Where it is empty, the CSV is put in place alone.
using csv_commit = std::function<void(output_file& csv, const csv_digests& digests)>;

// Solves the sweep's points into `o`, and writes their CSV to `csv_target`, where it is not
// empty, as they are solved.
void run_sweep(network& net, const network_spec& definition,
               const std::vector<std::filesystem::path>& plugin_path, const solve_arguments& args,
               const thread_budget& budget, const std::string& csv_target, const network_cost& cost,
               outcome& o, const csv_commit& commit = {});

}  // namespace refhost::tool
