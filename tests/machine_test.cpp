// What a sweep's threads may take of the machine: the limits of the control groups a process is
// in, read from a made-up /proc and /sys/fs/cgroup, and the cores of its CPU affinity.
#include <gtest/gtest.h>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "refhost/machine/machine.h"
#include "refhost/machine/parallel_for.h"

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

using role = refhost::parallel_for::caller;

// What a parallel_for did: how often each item was done, by how many threads, and how many
// threads it started.
struct loop_run {
    std::vector<int> times_done;
    std::set<std::thread::id> threads;
    std::set<unsigned> workers;
    unsigned started = 0;
    std::size_t looks = 0;
};

// `items` items, `added` more handed in one at a time as a reader finds them (a thread started
// for each), on a budget of `jobs`, the caller working or watching.
loop_run run_loop(std::size_t items, std::size_t added, unsigned jobs, role caller) {
    const refhost::thread_budget budget(jobs);
    loop_run r;
    r.times_done.assign(items + added, 0);
    std::mutex m;
    {
        refhost::parallel_for work(
            budget,
            [&](std::size_t k, unsigned worker) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                const std::lock_guard<std::mutex> hold(m);
                ++r.times_done[k];
                r.threads.insert(std::this_thread::get_id());
                r.workers.insert(worker);
            },
            items, caller);
        for (std::size_t k = 0; k < added; ++k) {
            work.add();
            work.start();
        }
        while (work.start()) {
        }
        if (caller == role::works) {
            work.finish();
        } else {
            work.watch(std::chrono::milliseconds(1), [&] { ++r.looks; });
        }
        r.started = work.threads();
    }
    // Every thread it took is the budget's again.
    EXPECT_EQ(budget.take(jobs), jobs - 1);
    return r;
}

// Every item is done once, on no more threads than the budget has: the caller's among them
// where it works, in its place where it only watches.
TEST(Machine, AParallelForDoesEveryItemOnceWithinItsBudget) {
    struct loop_case {
        const char* what;
        std::size_t items, added;
        unsigned jobs;
        role caller;
        unsigned started;  // threads started
    };
    const loop_case cases[] = {
        {"no items", 0, 0, 4, role::works, 3},
        {"one thread: the caller alone", 300, 0, 1, role::works, 0},
        {"the caller and three more", 300, 0, 4, role::works, 3},
        {"a watching caller lends its place", 300, 0, 4, role::watches, 4},
        {"items handed in as they are found", 0, 200, 4, role::works, 3},
        {"some known, more found", 50, 100, 3, role::works, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const loop_run r = run_loop(c.items, c.added, c.jobs, c.caller);
        EXPECT_EQ(r.started, c.started);
        EXPECT_EQ(std::count(r.times_done.begin(), r.times_done.end(), 1),
                  static_cast<std::ptrdiff_t>(c.items + c.added));
        const unsigned most = c.started + (c.caller == role::works ? 1 : 0);
        EXPECT_LE(r.threads.size(), std::max(most, 1u));
        EXPECT_LE(r.workers.size(), r.threads.size());
        for (unsigned w : r.workers) {
            EXPECT_LE(w, c.started);
        }
        if (c.caller == role::watches) {
            EXPECT_EQ(r.workers.count(0), 0u);
        }
    }
}

// The error thrown is the earliest item's, as one thread doing them in order would meet it,
// though a later one threw first; and no item after it is begun once it has thrown.
TEST(Machine, AParallelForThrowsTheEarliestItemsError) {
    const refhost::thread_budget budget(4);
    std::atomic<std::size_t> done{0};
    refhost::parallel_for work(
        budget,
        [&](std::size_t k, unsigned) {
            if (k == 70) throw std::runtime_error("70");
            if (k == 30) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw std::runtime_error("30");
            }
            ++done;
        },
        100);
    while (work.start()) {
    }
    try {
        work.finish();
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "30");
    }
    EXPECT_TRUE(work.failed());

    const refhost::thread_budget one(1);
    std::vector<std::size_t> begun;
    refhost::parallel_for alone(
        one,
        [&](std::size_t k, unsigned) {
            begun.push_back(k);
            if (k == 3) throw std::runtime_error("3");
        },
        10);
    EXPECT_THROW(alone.finish(), std::runtime_error);
    EXPECT_EQ(begun, (std::vector<std::size_t>{0, 1, 2, 3}));
}

#ifdef __linux__
// In a child whose address space holds `stacks` threads' stacks of a gigabyte each: the threads
// a parallel_for of 64 items on a budget of 8 starts, or 100 where an item is not done once.
[[noreturn]] void run_with_room_for(int stacks, role caller) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{1} << 30);
    pthread_setattr_default_np(&attr);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                        (static_cast<rlim_t>(2 * stacks + 1) << 29);
    const rlimit limit{room, room};
    setrlimit(RLIMIT_AS, &limit);
    const refhost::thread_budget budget(8);
    std::vector<std::atomic<int>> times(64);
    std::size_t looks = 0;
    refhost::parallel_for work(
        budget, [&](std::size_t k, unsigned) { ++times[k]; }, 64, caller);
    while (work.start()) {
    }
    if (caller == role::works) {
        work.finish();
    } else {
        work.watch(std::chrono::milliseconds(1), [&] { ++looks; });
    }
    for (const auto& t : times) {
        if (t != 1) std::_Exit(100);
    }
    // A caller that does the items alone looks after each.
    if (work.threads() == 0 && caller == role::watches && looks != 64) std::_Exit(101);
    if (work.refused().empty()) std::_Exit(102);
    std::_Exit(static_cast<int>(work.threads()));
}

// Where the system will not start the threads the budget has room for, those it starts do the
// work, and where it starts none, the caller does, watching or not.
TEST(Machine, AParallelForDoesItsWorkOnTheThreadsTheSystemStarts) {
    EXPECT_EXIT(run_with_room_for(2, role::works), testing::ExitedWithCode(2), "");
    EXPECT_EXIT(run_with_room_for(2, role::watches), testing::ExitedWithCode(2), "");
    EXPECT_EXIT(run_with_room_for(0, role::watches), testing::ExitedWithCode(0), "");
}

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
