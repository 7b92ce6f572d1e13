#include "host/vanta_base_util.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "refhost/lor_api/engine.h"
#include "refhost/vanta_base_util/allocator.h"
#include "refhost/vanta_base_util/pointer_set.h"

namespace standin {
namespace {

struct allocator_state {
    std::mutex mutex;
    pointer_set live;  // given out and not yet taken back
    allocation_counts counts;
    int failures_requested = 0;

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
    }
};

allocator_state& state() {
    static allocator_state s;
    return s;
}

}  // namespace

allocation_counts allocations() {
    std::lock_guard lock(state().mutex);
    allocation_counts c = state().counts;
    c.live = static_cast<std::int64_t>(state().live.size());
    return c;
}

void fail_allocations(int count) {
    std::lock_guard lock(state().mutex);
    state().failures_requested = count;
}

}  // namespace standin

extern "C" {

void* kel_calloc(size_t count, size_t size) {
    auto& s = standin::state();
    void* storage = nullptr;
    {
        std::lock_guard lock(s.mutex);
        if (s.failures_requested != 0) {
            if (s.failures_requested > 0) --s.failures_requested;
            ++s.counts.failed;
        } else if ((storage = std::calloc(count, size)) != nullptr) {
            s.live.insert(storage);
            ++s.counts.total;
        }
    }
    if (standin::call_log_active()) {
        standin::log_call(
            {"kel_calloc", {count, size}, "", reinterpret_cast<std::uintptr_t>(storage)});
    }
    return storage;
}

// Storage that kel_calloc never gave out is counted and left alone, so that a faulty release
// shows up as a number instead of a corrupted heap.
void kel_free(void* storage) {
    auto& s = standin::state();
    if (standin::call_log_active()) {
        standin::log_call({"kel_free", {reinterpret_cast<std::uintptr_t>(storage)}, "", 0});
    }
    if (storage == nullptr) return;
    std::lock_guard lock(s.mutex);
    if (s.live.erase(storage) == 1) {
        std::free(storage);
    } else {
        ++s.counts.bad_frees;
    }
}

}  // extern "C"
