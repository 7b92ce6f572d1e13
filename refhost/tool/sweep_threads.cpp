// How many threads a sweep is solved on, and how many points each takes at a time.
#include <algorithm>
#include <iostream>
#include <string>

#include "refhost/host/message_text.h"
#include "refhost/tool/memory.h"
#include "refhost/tool/sweep_steps.h"

namespace refhost::tool {

// Every thread but the first builds a network of its own (of `network` bytes, what the first one
// took). The output is the same on any number of threads.
unsigned sweep_threads(const thread_budget& budget, std::size_t points, std::size_t network,
                       std::size_t besides) {
    if (points < 2) return 1;
    const auto jobs = static_cast<unsigned>(std::min<std::size_t>(budget.threads(), points));
    if (budget.given() || jobs == 1) return jobs;
    const network_room room = networks_that_fit(network, besides);
    if (room.networks >= jobs - 1) return jobs;
    const auto fit = static_cast<unsigned>(room.networks + 1);
    const std::string more =
        room.networks == 0 ? "no more" : std::to_string(room.networks) + " more";
    std::cerr << "refhost solve: warning: a network takes " << byte_size(network)
              << (room.by_address_space
                      ? ", and a thread with its stack " + byte_size(room.each) +
                            " of address space; what ulimit -v leaves holds " + more
                      : "; half the memory free holds " + more)
              << ": the sweep has at most " << count(fit, "thread") << ", not " << jobs
              << " (--jobs sets how many)\n";
    return fit;
}

// Sixteen, or fewer where there are few points for each thread, so that the threads seldom
// meet at the counter. A sweep of thirty points of a large network on fourteen threads, sixteen
// at a time, was two batches, and so solved on two threads.
std::size_t sweep_batch(std::size_t points, unsigned jobs) {
    return std::clamp<std::size_t>(points / (std::size_t{8} * jobs), 1, 16);
}

// A thread's share of the points left, at the pace so far, is to be at least twice what building
// its network takes (several networks built at once take longer than one). A sweep of a few
// points of a large network is solved on a thread or two, not on every core, each building a
// network it has no points left for; a long sweep of a small one, on every core.
unsigned threads_worth(std::size_t points, std::size_t done, double seconds,
                       const threads_wanted& wanted) {
    const double left = static_cast<double>(points - done) * seconds / static_cast<double>(done);
    const double threads = left / (2.0 * std::max(wanted.build_seconds, 1e-6));
    return static_cast<unsigned>(std::clamp(threads, 1.0, static_cast<double>(wanted.most)));
}

}  // namespace refhost::tool
