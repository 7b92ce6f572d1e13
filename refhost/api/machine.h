// What this process may use of the machine: the cores it may run on and the memory it may still
// take, as the system, its CPU affinity and the control groups it runs in (those of containers
// and batch schedulers: Docker, Kubernetes, Slurm, systemd) limit them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace refhost {

// Limits of the control groups (cgroup v2, or v1's cpu and memory hierarchies) that this
// process is in, the tightest of its own group and every group above it; unset where none
// limits it.
struct cgroup_limits {
    std::optional<double> cores;  // a CPU quota, in cores (1.5: half of a second core too)
    // The memory limit less what the groups use, the page cache they could drop counted free.
    std::optional<std::uint64_t> memory_left;
};

// Read from `root`'s proc/self/cgroup and proc/self/mountinfo and the group folders these name,
// under `root` too: "/" but in tests. Files that are missing or unreadable limit nothing.
cgroup_limits read_cgroup_limits(const std::filesystem::path& root = "/");

// The cores this process may run on at once: those its CPU affinity allows, within its control
// groups' quota (rounded up); at least one.
unsigned usable_cores();

// The memory this process may still take: what the system has free (MemAvailable), or less
// where its control groups leave less; unset where the system does not say.
std::optional<std::uint64_t> memory_available();

// Calls f(k) for every k < n: on a thread each, this one taking k = 0 and any k whose thread
// the system refuses. f must not throw.
template <class F>
void run_each(std::size_t n, F& f) {
    if (n == 0) return;
    std::vector<std::thread> threads;
    threads.reserve(n);
    std::vector<std::size_t> here;
    here.reserve(n);
    here.push_back(0);
    for (std::size_t k = 1; k < n; ++k) {
        try {
            threads.emplace_back([&f, k] { f(k); });
        } catch (const std::system_error&) {
            here.push_back(k);
        }
    }
    for (std::size_t k : here) f(k);
    for (auto& t : threads) t.join();
}

// Calls f(k, begin, end) for each of `shares` shares of [0, n) in turn, as even as can be, each
// on a thread of its own as run_each does. f must not throw.
template <class F>
void run_shares(std::size_t n, std::size_t shares, F& f) {
    auto share = [&f, n, shares](std::size_t k) { f(k, n * k / shares, n * (k + 1) / shares); };
    run_each(shares, share);
}

}  // namespace refhost
