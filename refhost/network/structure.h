// The structure of a network's equations: which unknown each equation determines, and the order
// in which they can be solved, block by block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace refhost {

// Lists of what depends on what, one row an item, in one array.
struct adjacency_list {
    std::vector<std::uint32_t> start{0};
    std::vector<int> items;

    void add_row() { start.push_back(static_cast<std::uint32_t>(items.size())); }
    std::size_t size() const { return start.size() - 1; }
    std::span<const int> operator[](std::size_t r) const {
        return {items.data() + start[r], items.data() + start[r + 1]};
    }
};

// A maximum matching of equations to the unknowns they depend on (`depends`: the unknowns' columns
// by equation): each equation's column, or -1 where none is matched.
std::vector<int> match(const adjacency_list& depends, std::size_t unknowns);

// The blocks of a square system whose matching is complete, in an order they can be solved in:
// row k holds block k's equations, in ascending order, and each block depends only on its own
// unknowns and those of the blocks before it. A block is a strongly connected component of
// "equation e reads the unknown that equation f determines": a chain of equations is a block an
// equation, a loop one block.
adjacency_list blocks_in_order(const adjacency_list& depends, const std::vector<int>& matched);

}  // namespace refhost
