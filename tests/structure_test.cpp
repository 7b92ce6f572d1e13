// The order a network's equations are solved in: blocks of equations that determine their
// unknowns together, each after the blocks whose unknowns it reads.
#include <gtest/gtest.h>

#include <vector>

#include "refhost/network/structure.h"

namespace kov_test {
namespace {

// Equation e reads the columns of depends[e] and determines column e.
refhost::adjacency_list graph(const std::vector<std::vector<int>>& depends) {
    refhost::adjacency_list r;
    for (const auto& row : depends) {
        r.items.insert(r.items.end(), row.begin(), row.end());
        r.add_row();
    }
    return r;
}

std::vector<int> identity(std::size_t n) {
    std::vector<int> matched(n);
    for (std::size_t e = 0; e < n; ++e) matched[e] = static_cast<int>(e);
    return matched;
}

std::vector<std::vector<int>> blocks_of(const refhost::adjacency_list& depends) {
    const refhost::adjacency_list blocks =
        refhost::blocks_in_order(depends, identity(depends.size()));
    std::vector<std::vector<int>> out;
    for (std::size_t b = 0; b < blocks.size(); ++b)
        out.emplace_back(blocks[b].begin(), blocks[b].end());
    return out;
}

TEST(Structure, BlocksComeInAnOrderTheyCanBeSolvedIn) {
    struct row {
        const char* what;
        std::vector<std::vector<int>> depends;
        std::vector<std::vector<int>> blocks;
    } rows[] = {
        {"a chain", {{0}, {0, 1}, {1, 2}}, {{0}, {1}, {2}}},
        {"a chain listed backwards", {{0, 1}, {1, 2}, {2}}, {{2}, {1}, {0}}},
        {"a loop", {{0, 2}, {0, 1}, {1, 2}}, {{0, 1, 2}}},
        {"two loops apart", {{0, 1}, {0, 1}, {2, 3}, {2, 3}}, {{0, 1}, {2, 3}}},
        {"a loop fed by a chain", {{0, 1, 2}, {1, 3}, {0, 2}, {3}}, {{3}, {1}, {0, 2}}},
        {"one loop feeding another", {{0, 1, 2}, {0, 1}, {2, 3}, {2, 3}}, {{2, 3}, {0, 1}}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(blocks_of(graph(r.depends)), r.blocks) << r.what;
    }
}

// A chain as long as a large network's is walked without recursion, and every block reads only
// its own unknowns and those of the blocks before it.
TEST(Structure, ALongChainIsABlockAnEquation) {
    const std::size_t n = 300000;
    std::vector<std::vector<int>> depends(n);
    for (std::size_t e = 0; e < n; ++e) {
        depends[e] = {static_cast<int>(e)};
        if (e > 0) depends[e].push_back(static_cast<int>(e - 1));
    }
    const auto blocks = blocks_of(graph(depends));
    ASSERT_EQ(blocks.size(), n);
    for (std::size_t b = 0; b < n; ++b) ASSERT_EQ(blocks[b], std::vector<int>{static_cast<int>(b)});
}

}  // namespace
}  // namespace kov_test
