// The stand-in for the host's equation engine: real builders, groups and equations behind the
// handles that lor_api gives plug-ins, and a log of every call a plug-in makes into the host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/records.h"
#include "host/lor_api.h"

#ifndef STANDIN_API
#ifdef LOR_API_BUILD
#define STANDIN_API KOV_DLL_EXPORT
#else
#define STANDIN_API KOV_DLL_IMPORT
#endif
#endif

struct lor_input {
    bool is_time = false;
    std::string name;
};

struct lor_equation {
    struct attachment {
        bool param = false;  // attached with lor_eqn_set_param_method
        std::int32_t slot = 0;
        lor_method method = nullptr;
    };
    std::vector<attachment> attachments;  // in call order

    // The method last attached at that slot, or null.
    STANDIN_API lor_method method(std::int32_t slot) const;
    STANDIN_API lor_method param_method(std::int32_t slot) const;
    bool is_linear() const { return param_method(PARAM_SLOT_COEFFICIENTS) != nullptr; }
};

struct lor_group {
    std::vector<lor_input*> inputs;  // by position
    std::vector<std::unique_ptr<lor_equation>> equations;
    lor_setup_fn setup = nullptr;
    lor_cleanup_fn cleanup = nullptr;
    int setup_cleanup_calls = 0;
};

struct lor_builder {
    lor_input time{true, "time"};
    std::map<std::string, std::unique_ptr<lor_input>, std::less<>> variables;
    std::vector<std::unique_ptr<lor_group>> groups;

    // The same name always gives the same handle.
    STANDIN_API lor_input* variable(const char* name);
    STANDIN_API bool owns(const lor_group* g) const;
};

struct lor_param_context {
    // Looked up by exact name; the first of a name wins.
    std::vector<std::pair<std::string, double>> values;
};

namespace standin {

// The host's operations that the call log records: what code that reads the log compares.
enum class host_op : std::uint8_t {
    builder_add_group,
    builder_get_time,
    builder_get_element_variable,
    eqn_group_add_input,
    eqn_group_add_equation,
    eqn_set_method,
    eqn_set_param_method,
    eqn_group_set_setup_cleanup_fcn,
    eqn_get_parameter,
    kel_calloc,
    kel_free,
};
// The operation's name as the host's headers declare it: "lor_eqn_get_parameter".
STANDIN_API const char* op_name(host_op op);

struct host_call {
    std::string op;                    // op_name(kind), for messages
    std::vector<std::uintptr_t> args;  // every argument as a pointer-width value
    std::string name;                  // the characters of a name argument, where there is one
    std::uintptr_t result = 0;
    host_op kind = host_op::builder_add_group;  // added after op, name and result: code that
                                                // compares op's text reads the same as before
};

// Each thread records the calls made on it, from start_call_log until stop_call_log.
STANDIN_API void start_call_log();
STANDIN_API std::vector<host_call> stop_call_log();
STANDIN_API bool call_log_active();
STANDIN_API void log_call(host_call call);

STANDIN_API std::string describe(const host_call& call);

}  // namespace standin
