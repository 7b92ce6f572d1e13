/*
 * Pairs equations with unknowns, then splits the paired system into blocks that can be solved one
 * after another. The matching runs first, and its result, a column for each equation, tells the
 * block search which equation determines an unknown that another one reads. Both searches keep
 * their own stacks in place of recursion, so a long chain of equations cannot exhaust the call
 * stack.
 */
#include "refhost/network/structure.h"

#include <algorithm>

namespace refhost {

std::vector<int> match(const adjacency_list& depends, std::size_t unknowns) {
    std::vector<int> eq_of(unknowns, -1), var_of(depends.size(), -1);
    for (std::size_t e = 0; e < depends.size(); ++e) {  // greedy first
        for (int v : depends[e]) {
            if (eq_of[v] < 0) {
                eq_of[v] = static_cast<int>(e);
                var_of[e] = v;
                break;
            }
        }
    }
    // A column is seen in the current search when it holds that search's stamp, so nothing is
    // cleared between searches. Stamps start from 1, which leaves the initial 0 meaning never
    // seen.
    std::vector<std::size_t> seen(unknowns, 0);
    std::size_t stamp = 0;
    struct frame {
        int eq;
        std::size_t next;
    };
    std::vector<frame> stack;
    // path_var[k] is the column that stack[k] is trying, and stack[k + 1] is the equation now
    // holding that column.
    std::vector<int> path_var;
    for (std::size_t e0 = 0; e0 < depends.size(); ++e0) {
        if (var_of[e0] >= 0) continue;
        ++stamp;
        // Iterative augmenting path from equation e0.
        stack.assign(1, {static_cast<int>(e0), 0});
        path_var.clear();
        bool found = false;
        while (!stack.empty() && !found) {
            frame& f = stack.back();
            const auto deps = depends[static_cast<std::size_t>(f.eq)];
            if (f.next >= deps.size()) {
                stack.pop_back();
                // Drops the column that led to the equation just given up; the root equation has
                // none.
                if (!path_var.empty()) path_var.pop_back();
                continue;
            }
            const int v = deps[f.next++];
            if (seen[v] == stamp) continue;
            seen[v] = stamp;
            path_var.push_back(v);
            if (eq_of[v] < 0) {
                found = true;
            } else {
                stack.push_back({eq_of[v], 0});
            }
        }
        if (!found) continue;
        // Each equation on the path takes the column it tried, which its holder gives up for the
        // next one. With rows {0, 1} and {0}, equation 0 first takes column 0; the search from
        // equation 1 then ends with column 0 for equation 1 and column 1 for equation 0.
        for (std::size_t k = 0; k < path_var.size(); ++k) {
            const int eq = stack[k].eq, v = path_var[k];
            eq_of[v] = eq;
            var_of[eq] = v;
        }
    }
    return var_of;
}

namespace {
constexpr std::uint32_t unvisited = UINT32_MAX;
}  // namespace

// Tarjan's algorithm, with its recursion kept on a stack of its own: a chain of a million
// equations is a million calls deep. A block is complete when the search leaves its first
// equation, after every block it depends on, so blocks come out in an order they can be solved.
adjacency_list blocks_in_order(const adjacency_list& depends, const std::vector<int>& matched) {
    const std::size_t n = depends.size();
    std::vector<int> equation_of(n, -1);  // by column
    for (std::size_t e = 0; e < n; ++e) {
        if (matched[e] >= 0)
            equation_of[static_cast<std::size_t>(matched[e])] = static_cast<int>(e);
    }
    std::vector<std::uint32_t> index(n, unvisited), low(n, 0);
    std::vector<bool> on_stack(n, false);
    std::vector<int> stack;
    struct call {
        int equation;
        std::uint32_t next;  // into its row of `depends`
    };
    std::vector<call> calls;
    std::uint32_t visited = 0;
    auto visit = [&](int e) {
        const auto i = static_cast<std::size_t>(e);
        index[i] = low[i] = visited++;
        stack.push_back(e);
        on_stack[i] = true;
        calls.push_back({e, 0});
    };
    adjacency_list blocks;
    blocks.items.reserve(n);
    blocks.start.reserve(n + 1);
    for (std::size_t root = 0; root < n; ++root) {
        if (index[root] != unvisited) continue;
        visit(static_cast<int>(root));
        while (!calls.empty()) {
            const auto e = static_cast<std::size_t>(calls.back().equation);
            const auto reads = depends[e];
            if (calls.back().next < reads.size()) {
                const int f = equation_of[static_cast<std::size_t>(reads[calls.back().next++])];
                if (f < 0) continue;
                if (index[static_cast<std::size_t>(f)] == unvisited) {
                    visit(f);
                } else if (on_stack[static_cast<std::size_t>(f)]) {
                    // Only equations still on the stack count: one already taken off belongs to a
                    // finished block and cannot share this one.
                    low[e] = std::min(low[e], index[static_cast<std::size_t>(f)]);
                }
                continue;
            }
            calls.pop_back();
            if (!calls.empty()) {
                const auto caller = static_cast<std::size_t>(calls.back().equation);
                low[caller] = std::min(low[caller], low[e]);
            }
            // A lower value means e reaches an equation visited earlier that is still open, so its
            // block is completed there.
            if (low[e] != index[e]) continue;
            const auto first = blocks.items.size();
            int member;
            do {
                member = stack.back();
                stack.pop_back();
                on_stack[static_cast<std::size_t>(member)] = false;
                blocks.items.push_back(member);
            } while (static_cast<std::size_t>(member) != e);
            // Members come off the stack latest visited first; sorting gives the ascending order
            // promised for a row.
            std::sort(blocks.items.begin() + static_cast<std::ptrdiff_t>(first),
                      blocks.items.end());
            blocks.add_row();
        }
    }
    return blocks;
}

}  // namespace refhost
