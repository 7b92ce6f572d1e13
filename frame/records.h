// The records that cross the boundary between a plug-in and its host.
#pragma once

#include <stdint.h>

#include "host/lor_api.h"

// The plug-in's one export, kovFunction.
#ifndef KOV_EXPORT
#define KOV_EXPORT KOV_DLL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef group(LOR_CALL* lor_register_fn)(builder b);

// Owned by the host. A plug-in reads no member and writes only the third; what the others
// hold, and how many further members follow, is the host's affair.
typedef struct entry_record {
    void* host_0;
    void* host_1;
    lor_register_fn register_component;
} entry_record;

typedef void(LOR_CALL* kov_entry_fn)(entry_record* record);

// Owned by the host and only read by the plug-in.
typedef struct eval_record {
    const double* inputs;  // one value per registered input, in registration order; 0 is time
    const void* host_1;
    const void* host_2;
    const double* params;  // the record setup_params returned
} eval_record;

// Input positions in ascending order, ended by this terminator.
enum { INDEX_LIST_END = -1 };

// The method slots of an equation. Slot 1 is the empty index list of every equation and slot 4
// the byte 1 of every nonlinear one; what the host makes of those two is its own affair.
enum {
    SLOT_INDEX_LIST = 1,
    SLOT_RESIDUAL = 3,
    SLOT_FLAG = 4,
    SLOT_PATTERN = 7,  // the index list of the derivatives; empty for a linear equation
    SLOT_VALUES = 8,
};
// The one parameter-method slot: the coefficient row of a linear equation.
enum { PARAM_SLOT_COEFFICIENTS = 0 };

#ifdef __cplusplus
}
#endif
