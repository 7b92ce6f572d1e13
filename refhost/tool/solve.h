// The steps of refhost solve between reading a definition and writing what was found, which
// the tool and the Python module take alike.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "refhost/tool/commands.h"
#include "refhost/tool/outcome.h"
#include "refhost/tool/sweep.h"

namespace refhost::tool {

// The command line's settings over the file's, and what they ask that the file cannot give
// (an input_error).
void apply_options(const solve_arguments& options, network_spec& definition);
// Whether the definition's sweep can be split as options.shard_count says: an input_error where
// it has none, or where its points start each from the one before. `option` names the setting.
void check_shard(const solve_arguments& options, const network_spec& definition,
                 std::string_view option = "--shard");

// What the build of a network solved once, with no sweep, has no more use for once its
// components' parameters are set, let go of: the nodes and every entry but the links, and the
// components' ranges of them.
void let_go_of_entries(network_spec& d);
// What it has no more use for once every input is bound: the nodes, and the ports', fixed and
// start values' entries.
void let_go_of_inputs(network_spec& d);
// What it has no more use for once its structure is checked: all but its file's name and
// solver's settings.
void let_go_of_definition(network_spec& d);

// The network of the definition, with the heap and the time building it took; `stages` as the
// network takes them.
std::unique_ptr<network> build_network(const network_spec& definition,
                                       const solve_arguments& options, network_cost& cost,
                                       const build_stages& stages = {});

// The network solved into `o`: once, or over its sweep, into `out`. The outputs show the
// variables of options.select.
void solve_network(network& net, const network_spec& definition, const solve_arguments& options,
                   const thread_budget& budget, const network_cost& cost, outcome& o,
                   const sweep_outputs& out = {});

}  // namespace refhost::tool
