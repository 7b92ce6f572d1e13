// The host's equation engine library, as the plug-ins call it.
#pragma once

#include <stdint.h>

#include "host/export.h"

#ifndef LOR_CALL
#ifdef _WIN32
#define LOR_CALL __cdecl
#else
#define LOR_CALL
#endif
#endif

#ifndef LOR_API
#ifdef LOR_API_BUILD
#define LOR_API KOV_DLL_EXPORT
#else
#define LOR_API KOV_DLL_IMPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opaque host values: a plug-in passes them back and never looks inside, compares or tests them.
typedef struct lor_builder* builder;
typedef struct lor_group* group;
typedef struct lor_input* input_handle;
typedef struct lor_equation* equation_handle;
typedef struct lor_param_context* param_context;

struct eval_record;

// Every method takes a host record (an eval_record for the evaluating slots, anything at all,
// null included, for the others) and output storage that the host owns and sizes.
typedef void(LOR_CALL* lor_method)(const struct eval_record* record, void* out);
// Called by the host before it evaluates a group with parameters; returns the parameter record.
typedef void*(LOR_CALL* lor_setup_fn)(param_context context);
// Called by the host with that same record once it no longer needs it.
typedef void(LOR_CALL* lor_cleanup_fn)(void* record);

LOR_API group LOR_CALL lor_builder_add_group(builder b);
LOR_API input_handle LOR_CALL lor_builder_get_time(builder b);
// `flags` is always 0.
LOR_API input_handle LOR_CALL lor_builder_get_element_variable(builder b, const char* name,
                                                               int32_t flags);
// Appends the input at the next position, counting from 0 in call order.
LOR_API int32_t LOR_CALL lor_eqn_group_add_input(group g, input_handle input);
LOR_API equation_handle LOR_CALL lor_eqn_group_add_equation(group g);
// Slots 1, 3, 4, 7 and 8.
LOR_API int32_t LOR_CALL lor_eqn_set_method(equation_handle e, int32_t slot, lor_method method);
// Slot 0, the coefficient row of a linear equation.
LOR_API int32_t LOR_CALL lor_eqn_set_param_method(equation_handle e, int32_t slot,
                                                  lor_method method);
LOR_API int32_t LOR_CALL lor_eqn_group_set_setup_cleanup_fcn(group g, lor_setup_fn setup,
                                                             lor_cleanup_fn cleanup);
// The address of the named parameter's 8 bytes, readable until the plug-in has copied them,
// or null when the host has no parameter of that name.
LOR_API const double* LOR_CALL lor_eqn_get_parameter(param_context context, const char* name);

#ifdef __cplusplus
}
#endif
