// The host's allocator library, as the plug-ins call it.
#pragma once

#include <stddef.h>

#ifdef _WIN32
#define KEL_CALL __cdecl
#ifdef VANTA_BASE_UTIL_BUILD
#define KEL_API __declspec(dllexport)
#else
#define KEL_API __declspec(dllimport)
#endif
#else
#define KEL_CALL
#define KEL_API __attribute__((visibility("default")))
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
