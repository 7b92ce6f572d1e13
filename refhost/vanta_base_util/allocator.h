// Control of the stand-in allocator: how much a plug-in holds, and failure on request.
#pragma once

#include <cstdint>

#include "host/export.h"

#ifndef ALLOCATOR_API
#ifdef VANTA_BASE_UTIL_BUILD
#define ALLOCATOR_API KOV_DLL_EXPORT
#else
#define ALLOCATOR_API KOV_DLL_IMPORT
#endif
#endif

namespace standin {

struct allocation_counts {
    std::int64_t live = 0;       // from kel_calloc and not yet released
    std::int64_t total = 0;      // successful kel_calloc calls
    std::int64_t failed = 0;     // kel_calloc calls answered with null on request
    std::int64_t bad_frees = 0;  // kel_free of storage that kel_calloc never gave, or gave twice
};

ALLOCATOR_API allocation_counts allocations();

// The next `count` calls of kel_calloc give null; a negative count fails every call until
// fail_allocations(0). A process started with VANTA_FAIL_ALLOCATIONS=all (or =N) begins so.
ALLOCATOR_API void fail_allocations(int count);

}  // namespace standin
