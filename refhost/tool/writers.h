// One writer for each output of refhost solve, each handed the same outcome.
#pragma once

#include <string>
#include <vector>

#include "refhost/tool/outcome.h"

namespace refhost::tool {

// --json: the one object, a point a member of its points for a sweep.
void write_json(const outcome& o);

// --csv: a network's CSV is one row a variable; a sweep's one row a solved point, with a column
// for each variable that has a value.
std::vector<std::size_t> csv_columns(const outcome& o);
std::string sweep_csv_head(const outcome& o, const std::vector<std::size_t>& columns);
void append_csv_row(std::string& out, const sweep_point& p,
                    const std::vector<std::size_t>& columns);
text_parts network_csv(const outcome& o, const thread_budget& budget);

// The table on standard output, of a network that converged.
text_parts table_text(const outcome& o, const sweep_point& p, const thread_budget& budget);

// --plot: the sweep drawn by gnuplot, a panel a variable of `columns`.
void plot(const outcome& o, const std::string& network_name, const std::string& png,
          const std::vector<std::size_t>& columns);
// The variables --plot-variable names, or by default the first six that have values.
std::vector<std::size_t> plot_columns(const network& net, const std::vector<std::string>& chosen);

}  // namespace refhost::tool
