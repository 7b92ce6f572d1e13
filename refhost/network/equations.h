// The construction's steps from components bound to their variables to what a solve walks, in
// the order they run. Private to the network's own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "refhost/network/network_impl.h"
#include "refhost/network/structure.h"

namespace refhost {

// A component's type, registered once for every component of it: its number in m.types. `c`
// is the first component of the type, named where the plug-in is at fault.
std::uint32_t type_of(const network_spec& definition,
                      const std::vector<std::filesystem::path>& plugin_path, built_network& m,
                      const component_spec& c);

// Parameters: set up by name as a host does, every component's names checked first.
void set_up_parameters(const network_spec& definition, built_network& m);
// Equations, one an equation of each component's type; by equation, the variables it reads.
adjacency_list list_equations(built_network& m);
// Unknowns: what is not fixed and some equation depends on; the rest is undetermined. By
// variable, its column or -1: what the construction's later steps look columns up in.
std::vector<int> choose_unknowns(const adjacency_list& depends_on, built_network& m,
                                 variable_list& variables);

// Which unknown each equation determines.
struct matching {
    adjacency_list columns;    // by equation: the unknowns' columns it reads
    std::vector<int> matched;  // by equation: the column of the unknown it determines
};
// Square and structurally regular, or an input_error saying what is in excess or missing.
matching check_structure(const network_spec& definition, const adjacency_list& depends_on,
                         const std::vector<int>& column_of, built_network& m,
                         const variable_list& variables);
// The blocks in the order they are solved, each equation beside the unknown it determines.
void order_blocks(matching found, built_network& m);
// The Jacobian's structure, of each block's equations by its own unknowns, once; each
// evaluation only refills its values.
void lay_out_jacobian(const std::vector<int>& column_of, built_network& m);
// Where each block finds its derivatives in the Jacobian.
void plan_blocks(built_network& m);
// Where each equation's inputs come from and its parameters are.
void plan_evaluation(built_network& m, std::size_t variables);
// Which unknowns some equation divides by, from probes of their residuals.
void find_flows(const std::vector<int>& column_of, built_network& m);

}  // namespace refhost
