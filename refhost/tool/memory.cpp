// What the allocator holds, and what the system has free: asked only where a sweep sizes its
// threads, or where --timings and the sweep's sizing weigh a network. And what a command leaves
// to the process's exit.
#ifdef __linux__
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>
#if KOV_HAVE_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include "refhost/machine/machine.h"
#include "refhost/tool/memory.h"

namespace refhost::tool {

void keep_held(std::shared_ptr<const void> held) {
    // Made once and never destroyed, so that exit runs no destructor of what it holds.
    static auto& kept = *new std::pair<std::mutex, std::vector<std::shared_ptr<const void>>>;
    const std::lock_guard<std::mutex> lock(kept.first);
    kept.second.push_back(std::move(held));
}

// Gives the system back the pages the allocator holds free, those the file's text and its
// reading took: what they leave free is not all that the network built next takes again (at
// 10^6 components the peak was 150 MB higher without it).
void return_free_memory() {
#if KOV_HAVE_JEMALLOC
    const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
#endif
}

// The bytes of heap this thread holds now: what the allocator has handed it and not taken back
// (jemalloc's counts of the thread, or the C library's of the process); zero where neither says.
std::size_t heap_bytes() {
#if KOV_HAVE_JEMALLOC
    std::uint64_t allocated = 0, deallocated = 0;
    std::size_t size = sizeof allocated;
    if (mallctl("thread.allocated", &allocated, &size, nullptr, 0) != 0 ||
        mallctl("thread.deallocated", &deallocated, &size, nullptr, 0) != 0) {
        return 0;
    }
    return static_cast<std::size_t>(allocated - deallocated);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33) && !defined(KOV_INSTRUMENTED)
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
#else
    return 0;
#endif
}

// How many more networks of `bytes` of heap each the machine holds: in half the memory this
// process may still take (what the system has free, or its control groups leave it), and within
// the address space it may have (ulimit -v), with room for building them and a thread's stack
// each. Unbounded where the system does not say.
network_room networks_that_fit(std::size_t bytes, std::size_t besides) {
    network_room room{std::numeric_limits<std::size_t>::max(), false, bytes};
#ifdef __linux__
    if (bytes == 0) return room;
    if (const auto free = memory_available()) {
        const auto left = static_cast<std::size_t>(*free > besides ? *free - besides : 0);
        room.networks = left / 2 / bytes;
    }
    rlimit space{}, stack{};
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY && statm >> pages) {
        const std::size_t used = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const bool sized = getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY;
        // Twice the network: it takes more while it is being built than once it is.
        const std::size_t each = 2 * bytes + (sized ? stack.rlim_cur : std::size_t{8} << 20);
        // And 64 MB for what starting threads takes at all (the allocator's first blocks of
        // the first of them were 35 MB of address space beside their networks).
        const std::size_t needed = used + (std::size_t{64} << 20) + besides;
        const std::size_t fit = space.rlim_cur > needed ? (space.rlim_cur - needed) / each : 0;
        if (fit < room.networks) room = {fit, true, each};
    }
#else
    (void)besides;
#endif
    return room;
}

}  // namespace refhost::tool
