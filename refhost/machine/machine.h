// What this process may use of the machine: the cores it may run on and the memory it may still
// take, as the system, its CPU affinity and the control groups it runs in (those of containers
// and batch schedulers: Docker, Kubernetes, Slurm, systemd) limit them.
#pragma once

#include <algorithm>
#include <atomic>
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

// The threads a command may have at work at once, one budget for all of its steps: --jobs N, or
// by default the cores this process may use, looked up only when a step first wants a thread,
// so that a command that never does reads none of the system's limits. A step that works on its
// own thread too takes the threads it starts beside it from the budget and gives them back when
// they end, so that two steps at once share it; a sweep, whose own thread only writes what its
// threads solve, has the whole budget for them.
class thread_budget {
  public:
    // 0: the cores this process may use.
    explicit thread_budget(unsigned jobs = 1) : jobs_(jobs), given_(jobs != 0) {}
    thread_budget(const thread_budget&) = delete;
    thread_budget& operator=(const thread_budget&) = delete;

    unsigned threads() const {
        if (jobs_ == 0) jobs_ = usable_cores();
        return jobs_;
    }
    // Whether --jobs set it.
    bool given() const { return given_; }

    // Up to `wanted` threads to start beside the caller's own, as many as the budget has left.
    unsigned take(std::size_t wanted) const {
        if (wanted == 0) return 0;
        const unsigned most = threads() - 1;
        unsigned started = started_.load();
        for (;;) {
            const unsigned granted = static_cast<unsigned>(
                std::min<std::size_t>(wanted, most - std::min(most, started)));
            if (granted == 0 || started_.compare_exchange_weak(started, started + granted)) {
                return granted;
            }
        }
    }
    // Threads taken that have ended, or were not started after all.
    void give_back(unsigned n) const { started_.fetch_sub(n); }

  private:
    mutable unsigned jobs_;
    bool given_;
    mutable std::atomic<unsigned> started_{0};
};

}  // namespace refhost
