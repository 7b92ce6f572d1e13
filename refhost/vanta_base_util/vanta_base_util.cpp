#include "host/vanta_base_util.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "refhost/lor_api/engine.h"
#include "refhost/vanta_base_util/allocator.h"
#include "refhost/vanta_base_util/pointer_set.h"

namespace standin {
namespace {

// The blocks given out and not yet taken back, in shards by address, each with a lock of its
// own: the setups of many components on several threads seldom wait for one another.
struct alignas(64) shard {
    std::mutex mutex;
    pointer_set live;
    std::int64_t total = 0;  // blocks given out
};

struct allocator_state {
    std::array<shard, 256> shards;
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

    shard& of(void* storage) {
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(storage));
        return shards[((bits >> 4) * 0x9e3779b97f4a7c15u) >> 56];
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

allocator_state& state() {
    static allocator_state s;
    return s;
}

}  // namespace

allocation_counts allocations() {
    auto& s = state();
    allocation_counts c;
    for (auto& sh : s.shards) {
        std::lock_guard lock(sh.mutex);
        c.live += static_cast<std::int64_t>(sh.live.size());
        c.total += sh.total;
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
        auto& sh = s.of(storage);
        std::lock_guard lock(sh.mutex);
        sh.live.insert(storage);
        ++sh.total;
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
        auto& sh = s.of(storage);
        std::lock_guard lock(sh.mutex);
        given = sh.live.erase(storage);
    }
    if (given) {
        std::free(storage);
    } else {
        ++s.bad_frees;
    }
}

}  // extern "C"
