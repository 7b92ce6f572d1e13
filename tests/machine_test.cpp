// What a sweep's threads may take of the machine: the limits of the control groups a process is
// in, read from a made-up /proc and /sys/fs/cgroup, and the cores of its CPU affinity.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "refhost/machine/machine.h"

namespace {

namespace fs = std::filesystem;
using refhost::read_cgroup_limits;

constexpr auto v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n";

struct cgroup_case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // under the root
    std::optional<double> cores;
    std::optional<std::uint64_t> memory_left;
};

const std::vector<cgroup_case> cgroup_cases = {
    {"v2: the tightest of the group and those above it, page cache counted free",
     {{"proc/self/mountinfo", v2_mount},
      {"proc/self/cgroup", "0::/job/step\n"},
      {"sys/fs/cgroup/job/memory.max", "1000000000\n"},
      {"sys/fs/cgroup/job/memory.current", "300000000\n"},
      {"sys/fs/cgroup/job/memory.stat", "anon 200000000\ninactive_file 100000000\n"},
      {"sys/fs/cgroup/job/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/job/step/memory.max", "max\n"},
      {"sys/fs/cgroup/job/step/memory.current", "250000000\n"},
      {"sys/fs/cgroup/job/step/cpu.max", "150000 100000\n"},
      // Above the hierarchy's top: not a group at all.
      {"sys/fs/memory.max", "10\n"},
      {"sys/fs/memory.current", "0\n"}},
     1.5,
     800000000},
    {"v2: memory.high below memory.max",
     {{"proc/self/mountinfo", v2_mount},
      {"proc/self/cgroup", "0::/a\n"},
      {"sys/fs/cgroup/a/memory.max", "2000000000\n"},
      {"sys/fs/cgroup/a/memory.high", "1000000000\n"},
      {"sys/fs/cgroup/a/memory.current", "400000000\n"}},
     std::nullopt,
     600000000},
    {"v2: a group using more than its limit leaves nothing",
     {{"proc/self/mountinfo", v2_mount},
      {"proc/self/cgroup", "0::/a\n"},
      {"sys/fs/cgroup/a/memory.max", "100\n"},
      {"sys/fs/cgroup/a/memory.current", "200\n"}},
     std::nullopt,
     0},
    {"v2: no limits",
     {{"proc/self/mountinfo", v2_mount},
      {"proc/self/cgroup", "0::/a\n"},
      {"sys/fs/cgroup/a/memory.max", "max\n"},
      {"sys/fs/cgroup/a/memory.current", "400000000\n"},
      {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
     std::nullopt,
     std::nullopt},
    {"v2: a container's mount shows its own group as the top, at an escaped path",
     {{"proc/self/mountinfo",
       "30 23 0:26 /docker/abc /sys/fs/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n"},
      {"proc/self/cgroup", "0::/docker/abc\n"},
      {"sys/fs/cgroup v2/memory.max", "536870912\n"},
      {"sys/fs/cgroup v2/memory.current", "0\n"}},
     std::nullopt,
     536870912},
    {"v1: the memory and cpu hierarchies of a batch job",
     {{"proc/self/mountinfo",
       "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
       "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
       "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"},
      {"proc/self/cgroup", "4:memory:/slurm/job_7\n2:cpu,cpuacct:/slurm/job_7\n0::/\n"},
      {"sys/fs/cgroup/memory/slurm/job_7/memory.limit_in_bytes", "4294967296\n"},
      {"sys/fs/cgroup/memory/slurm/job_7/memory.usage_in_bytes", "1073741824\n"},
      {"sys/fs/cgroup/memory/slurm/job_7/memory.stat",
       "inactive_file 1\ntotal_inactive_file 536870912\n"},
      {"sys/fs/cgroup/memory/slurm/memory.limit_in_bytes", "9223372036854771712\n"},
      {"sys/fs/cgroup/memory/slurm/memory.usage_in_bytes", "5000000000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/slurm/job_7/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/slurm/job_7/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/slurm/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/slurm/cpu.cfs_period_us", "100000\n"}},
     4.0,
     3758096384},
    {"no control groups at all", {}, std::nullopt, std::nullopt},
};

TEST(Machine, ControlGroupsLimitCoresAndMemory) {
    const fs::path base = fs::temp_directory_path() / "kov_cgroups";
    fs::remove_all(base);
    for (std::size_t k = 0; k < cgroup_cases.size(); ++k) {
        const cgroup_case& c = cgroup_cases[k];
        SCOPED_TRACE(c.what);
        const fs::path root = base / std::to_string(k);
        fs::create_directories(root);
        for (const auto& [name, text] : c.files) {
            fs::create_directories((root / name).parent_path());
            std::ofstream(root / name) << text;
        }
        const auto limits = read_cgroup_limits(root);
        EXPECT_EQ(limits.cores, c.cores);
        EXPECT_EQ(limits.memory_left, c.memory_left);
    }
    fs::remove_all(base);
}

// A budget of four is the caller's thread and three more, however the steps ask for them: two
// steps at once share it, and what one gives back the other may take.
TEST(Machine, AThreadBudgetIsSharedByTheStepsAtWork) {
    const refhost::thread_budget one(1);
    EXPECT_EQ(one.take(8), 0u);
    const refhost::thread_budget four(4);
    EXPECT_TRUE(four.given());
    EXPECT_EQ(four.take(2), 2u);
    EXPECT_EQ(four.take(2), 1u);
    EXPECT_EQ(four.take(1), 0u);
    four.give_back(2);
    EXPECT_EQ(four.take(5), 2u);
    EXPECT_EQ(four.take(0), 0u);
    const refhost::thread_budget cores(0);
    EXPECT_FALSE(cores.given());
    EXPECT_EQ(cores.threads(), refhost::usable_cores());
}

#ifdef __linux__
// The cores there are would be every CPU of the machine, whatever a batch scheduler or taskset
// gave the process.
TEST(Machine, UsableCoresAreThoseOfTheAffinity) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned cores = refhost::usable_cores();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(cores, 1u);
}
#endif

}  // namespace
