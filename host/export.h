// How a library of this tree marks what it exports, and how its users import it: written once
// here. Each library's own macro (LOR_API, KEL_API, KOV_EXPORT, ...) is defined from these and
// may be defined before the header is included, for a host with conventions of its own.
#pragma once

#ifndef KOV_DLL_EXPORT
#ifdef _WIN32
#define KOV_DLL_EXPORT __declspec(dllexport)
#else
#define KOV_DLL_EXPORT __attribute__((visibility("default")))
#endif
#endif

#ifndef KOV_DLL_IMPORT
#ifdef _WIN32
#define KOV_DLL_IMPORT __declspec(dllimport)
#else
#define KOV_DLL_IMPORT __attribute__((visibility("default")))
#endif
#endif
