// A sweep's points solved: in order, or on the budget's threads each with a network of its own,
// the CSV written as they are solved.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "refhost/tool/commands.h"
#include "refhost/tool/outcome.h"
#include "refhost/tool/progress.h"

namespace refhost::tool {

class csv_stream;

// What building the first network took: its heap and its time.
struct network_cost {
    std::size_t bytes = 0;
    double seconds = 0.0;
};

// What a sweep is handed besides its network: where its points go as they are solved, what
// is kept of them for afterwards, and who is told how far it is.
struct sweep_outputs {
    csv_stream* csv = nullptr;  // the CSV, a row a point, written as they are solved
    // Whether the outcome keeps every point's values for what is made once the sweep is done (the
    // JSON, a plot, Python's arrays). A row holds the variables shown that have values, and
    // `also_kept`: those alone, so that a sweep of a few columns selected keeps few values.
    bool rows_kept = false;
    std::vector<std::size_t> also_kept;  // variables, ascending (a plot's)
    progress_watcher* progress = nullptr;
};

// Solves the sweep's points into `o`, whose selection is made, and into `out`.
void run_sweep(network& net, const network_spec& definition,
               const std::vector<std::filesystem::path>& plugin_path, const solve_arguments& args,
               const thread_budget& budget, const network_cost& cost, const sweep_outputs& out,
               outcome& o);

}  // namespace refhost::tool
