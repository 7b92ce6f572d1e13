// What a plug-in registers, read back through the stand-in engine: inputs, equations with the
// function at each slot, their index lists and coefficient rows, and the parameter names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "refhost/api/host.h"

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

// The role of the function at a slot: "residual", "jacobian_values", "jacobian_pattern",
// "coefficients", "empty_index_list" or "flag_true".
const char* slot_role(bool param, std::int32_t slot, bool linear);

// Reads an index list from a method; false when no terminator comes within max_index_list.
bool read_index_list(lor_method method, std::vector<std::int32_t>& list);

component_description describe(const plugin& p);

}  // namespace refhost
