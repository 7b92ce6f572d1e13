// What a solve gives back: whether it converged, how, and where it stopped when it did not.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace refhost {

// An equation with a large residual where a solve stopped, with the unknowns it depends on and
// their values there.
struct equation_report {
    std::string name;
    double scaled_residual = 0.0;
    std::vector<std::pair<std::string, double>> unknowns;
};

// The block where a solve stopped.
struct block_report {
    std::size_t number = 0;  // from 1, in the order the blocks are solved
    std::vector<std::string> equations;
    std::vector<std::pair<std::string, double>> unknowns;  // its own, where it stopped
    // The unknowns of earlier blocks that its equations read, as those blocks solved them.
    std::vector<std::pair<std::string, double>> used;
};

struct solve_result {
    bool converged = false;
    int iterations = 0;             // the most that one block took
    double residual_norm = 0.0;     // the largest scaled residual norm of the blocks solved
    std::size_t blocks = 0;         // the blocks the network's equations fall into
    std::size_t largest_block = 0;  // the equations of the largest
    // The scaled residual norm before each step of the block where the solve stopped.
    std::vector<double> history;
    std::string failure;  // why it did not converge, naming the block
    // That block's equations with the largest scaled residuals, largest first.
    std::vector<equation_report> worst;
    block_report failed_block;  // where it did not converge
    // Blocks started again from nominal values, their own start singular, each with why.
    std::vector<std::string> restarted;
    // Blocks that converged only by a recovery after Newton's method failed, each with which.
    std::vector<std::string> recoveries;
};

}  // namespace refhost
