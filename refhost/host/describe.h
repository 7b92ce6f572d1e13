// What a plug-in registers, read back through the stand-in engine: inputs, equations with the
// function at each slot, their index lists and coefficient rows, and the parameter names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "refhost/host/host.h"

namespace refhost {

struct slot_use {
    bool param = false;
    std::int32_t slot = 0;
    lor_method method = nullptr;
    int function = 0;  // numbers the distinct functions of a plug-in in order of first use
};

struct equation_description {
    bool linear = false;
    std::vector<slot_use> slots;        // in attachment order
    std::vector<std::int32_t> pattern;  // slot 7, terminator excluded
    std::vector<double> row;            // linear: the coefficient row
};

struct component_description {
    std::string name;
    std::vector<std::string> inputs;  // by position; time is "time"
    std::vector<equation_description> equations;
    std::vector<std::string> params;  // the names setup_params looks up, in order
    bool has_setup = false;
};

// The longest index list read back; a list longer than this is reported as unterminated.
inline constexpr std::size_t max_index_list = 256;

// What an equation of each kind attaches, in the order the frame attaches it: every slot it
// sets and the role of the function there. describe, inspect and check read this one table.
struct slot_role_entry {
    bool param;  // a parameter-method slot
    std::int32_t slot;
    const char* role;
};
inline constexpr slot_role_entry nonlinear_slots[] = {
    {false, SLOT_INDEX_LIST, "empty_index_list"},
    {false, SLOT_RESIDUAL, "residual"},
    {false, SLOT_FLAG, "flag_true"},
    {false, SLOT_PATTERN, "jacobian_pattern"},
    {false, SLOT_VALUES, "jacobian_values"},
};
inline constexpr slot_role_entry linear_slots[] = {
    {true, PARAM_SLOT_COEFFICIENTS, "coefficients"},
    {false, SLOT_INDEX_LIST, "empty_index_list"},
    {false, SLOT_PATTERN, "empty_index_list"},
};
inline std::span<const slot_role_entry> slots_of(bool linear) {
    if (linear) return linear_slots;
    return nonlinear_slots;
}

// The role of the function at a slot of an equation of that kind ("residual", ...), or
// "unknown slot" for a slot its kind does not set.
const char* slot_role(bool param, std::int32_t slot, bool linear);

// Reads an index list from a method; false when no terminator comes within max_index_list.
bool read_index_list(lor_method method, std::vector<std::int32_t>& list);

component_description describe(const plugin& p);

}  // namespace refhost
