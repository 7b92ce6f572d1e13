// The host's allocator library, as the plug-ins call it.
#pragma once

#include <stddef.h>

#include "host/export.h"

#ifndef KEL_CALL
#ifdef _WIN32
#define KEL_CALL __cdecl
#else
#define KEL_CALL
#endif
#endif

#ifndef KEL_API
#ifdef VANTA_BASE_UTIL_BUILD
#define KEL_API KOV_DLL_EXPORT
#else
#define KEL_API KOV_DLL_IMPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// count × size bytes, every byte zero, valid until kel_free; null when there is no storage.
KEL_API void* KEL_CALL kel_calloc(size_t count, size_t size);
KEL_API void KEL_CALL kel_free(void* storage);

#ifdef __cplusplus
}
#endif
