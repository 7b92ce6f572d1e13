#include "host/vanta_base_util.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/unordered/unordered_flat_map.hpp>

#include "refhost/lor_api/engine.h"
#include "refhost/vanta_base_util/allocator.h"

namespace standin {
namespace {

// The blocks given out and not yet taken back, as one bit for each 8 bytes of a page that a
// block starts at: blocks given one after another start in the same few pages, whose bits stay
// in cache, where a set of their addresses would miss it at every block. No two blocks start in
// the same 8 bytes, as calloc aligns every block to at least that. In stripes by page, each
// under a lock of its own: the threads of a sweep that sets a parameter make and free a record
// at every point, and would otherwise all wait for one lock.
struct alignas(64) stripe {
    static constexpr std::uintptr_t page_bytes = 4096, granule = 8;
    using starts = std::array<std::uint64_t, page_bytes / granule / 64>;

    std::mutex mutex;                                         // of the rest
    boost::unordered_flat_map<std::uintptr_t, starts> pages;  // by page number
    std::int64_t live = 0;   // blocks given out and not yet taken back
    std::int64_t total = 0;  // blocks given out

    static std::uintptr_t page_of(std::uintptr_t a) { return a / page_bytes; }
    static std::size_t bit_of(std::uintptr_t a) { return a % page_bytes / granule; }

    void given(std::uintptr_t a) {
        auto& bits = pages[page_of(a)];
        bits[bit_of(a) / 64] |= std::uint64_t{1} << bit_of(a) % 64;
        ++live;
        ++total;
    }
    // Whether `a` is a block given out and not yet taken back; it is taken back if so.
    bool taken_back(std::uintptr_t a) {
        if (a % granule != 0) return false;
        const auto at = pages.find(page_of(a));
        if (at == pages.end()) return false;
        std::uint64_t& word = at->second[bit_of(a) / 64];
        const std::uint64_t bit = std::uint64_t{1} << bit_of(a) % 64;
        if ((word & bit) == 0) return false;
        word &= ~bit;
        --live;
        return true;
    }
};

struct allocator_state {
    static constexpr std::size_t stripes = 64;
    std::array<stripe, stripes> live;
    stripe& of(std::uintptr_t block) {
        const auto page = stripe::page_of(block);
        return live[(page ^ page >> 6) % stripes];
    }
    std::atomic<std::int64_t> failed{0}, bad_frees{0};
    std::mutex failing;  // of failures_requested
    int failures_requested = 0;
    std::atomic<bool> any_failing{false};  // failures_requested is not 0

    // VANTA_FAIL_ALLOCATIONS=all makes every kel_calloc of this process fail, =N the first N:
    // how a whole host process is tried out of storage.
    allocator_state() {
        if (const char* fail = std::getenv("VANTA_FAIL_ALLOCATIONS")) {
            if (std::strcmp(fail, "all") == 0) {
                failures_requested = -1;
            } else {
                char* end = nullptr;
                const long n = std::strtol(fail, &end, 10);
                if (end != fail && *end == '\0' && n > 0 && n < 1000000) {
                    failures_requested = static_cast<int>(n);
                }
            }
        }
        any_failing = failures_requested != 0;
    }

    // Whether this call is one asked to fail.
    bool fails() {
        if (!any_failing.load()) return false;
        std::lock_guard lock(failing);
        if (failures_requested == 0) return false;
        if (failures_requested > 0 && --failures_requested == 0) any_failing = false;
        return true;
    }
};

// Never destroyed: a host may free a block from its own static destructors, which may run after
// those of this library (the benchmark binary's kept records did, into a destroyed set).
allocator_state& state() {
    static allocator_state& s = *new allocator_state;
    return s;
}

}  // namespace

allocation_counts allocations() {
    auto& s = state();
    allocation_counts c;
    for (auto& part : s.live) {
        std::lock_guard lock(part.mutex);
        c.live += part.live;
        c.total += part.total;
    }
    c.failed = s.failed;
    c.bad_frees = s.bad_frees;
    return c;
}

void fail_allocations(int count) {
    auto& s = state();
    std::lock_guard lock(s.failing);
    s.failures_requested = count;
    s.any_failing = count != 0;
}

}  // namespace standin

extern "C" {

void* kel_calloc(size_t count, size_t size) {
    auto& s = standin::state();
    void* storage = nullptr;
    if (s.fails()) {
        ++s.failed;
    } else if ((storage = std::calloc(count, size)) != nullptr) {
        const auto a = reinterpret_cast<std::uintptr_t>(storage);
        auto& part = s.of(a);
        std::lock_guard lock(part.mutex);
        part.given(a);
    }
    if (standin::call_log_active()) {
        standin::log_call({standin::op_name(standin::host_op::kel_calloc),
                           {count, size},
                           "",
                           reinterpret_cast<std::uintptr_t>(storage),
                           standin::host_op::kel_calloc});
    }
    return storage;
}

// Storage that kel_calloc never gave out is counted and left alone, so that a faulty release
// shows up as a number instead of a corrupted heap.
void kel_free(void* storage) {
    auto& s = standin::state();
    if (standin::call_log_active()) {
        standin::log_call({standin::op_name(standin::host_op::kel_free),
                           {reinterpret_cast<std::uintptr_t>(storage)},
                           "",
                           0,
                           standin::host_op::kel_free});
    }
    if (storage == nullptr) return;
    bool given = false;
    {
        const auto a = reinterpret_cast<std::uintptr_t>(storage);
        auto& part = s.of(a);
        std::lock_guard lock(part.mutex);
        given = part.taken_back(a);
    }
    if (given) {
        std::free(storage);
    } else {
        ++s.bad_frees;
    }
}

}  // extern "C"
