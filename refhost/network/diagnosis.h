// What explains a block that does not converge, in words: which derivative is not finite and
// which method gave it, why a matrix is singular, the block's label and report, and the
// equations furthest from solved. Private to the network's own files.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "refhost/network/network_impl.h"

namespace refhost {

// Which method gave a derivative of block b that is not finite, of what, and at which inputs.
std::string not_finite_derivative(const built_network& m, const variable_list& variables,
                                  std::size_t b);
// Why block b's matrix does not factorise, where it can be seen, as clauses each opening with
// "; ".
std::string singular_reason(const built_network& m, const variable_list& variables, std::size_t b);
// "block 4 of 7 (heater's equation 1, for heater.Gm)".
std::string block_label(const built_network& m, const variable_list& variables, std::size_t b);
// The block where a solve stopped: its equations, its unknowns and the earlier blocks' values
// its equations read, with their values there.
block_report report_block(const built_network& m, const variable_list& variables, std::size_t b);
// The block's equations furthest from solved, at most five, each with the unknowns it reads.
std::vector<equation_report> worst_equations(const built_network& m, const variable_list& variables,
                                             std::size_t b);

}  // namespace refhost
