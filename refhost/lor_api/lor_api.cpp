/*
 * Implements the equation engine's C calls on plain heap objects and records them, so that what a
 * plug-in built can be looked at afterwards. The extern "C" functions change a builder, group or
 * equation, then pass their result through logged, which returns it unchanged and, while the
 * calling thread's log is active, appends the call. start_call_log has to run before the calls of
 * interest, and stop_call_log hands them over, both on the thread that makes them. A builder owns
 * its inputs and groups and a group its equations, so the handles end with the builder.
 */
#include "refhost/lor_api/engine.h"

#include <cstdio>
#include <utility>

namespace standin {
namespace {

struct call_log {
    bool active = false;
    std::vector<host_call> calls;
};

// Constructed on a thread's first use, so a thread that has not called start_call_log finds an
// inactive log.
call_log& this_threads_log() {
    thread_local call_log log;
    return log;
}

template <class F>
std::uintptr_t word(F* f) {
    return reinterpret_cast<std::uintptr_t>(f);
}

// Sign-extended to pointer width: -1, the position given for a null group, is logged with all bits
// set.
std::uintptr_t word(std::int32_t v) {
    return static_cast<std::uintptr_t>(v);
}

// Runs after the operation took effect, so the record can hold its result. The name's characters
// are copied, and a null name becomes empty text; its pointer is still among the arguments.
template <class R, class... A>
R logged(host_op op, const char* name, R result, A... args) {
    if (this_threads_log().active) {
        log_call({op_name(op), {word(args)...}, name ? name : "", word(result), op});
    }
    return result;
}

}  // namespace

const char* op_name(host_op op) {
    switch (op) {
        case host_op::builder_add_group:
            return "lor_builder_add_group";
        case host_op::builder_get_time:
            return "lor_builder_get_time";
        case host_op::builder_get_element_variable:
            return "lor_builder_get_element_variable";
        case host_op::eqn_group_add_input:
            return "lor_eqn_group_add_input";
        case host_op::eqn_group_add_equation:
            return "lor_eqn_group_add_equation";
        case host_op::eqn_set_method:
            return "lor_eqn_set_method";
        case host_op::eqn_set_param_method:
            return "lor_eqn_set_param_method";
        case host_op::eqn_group_set_setup_cleanup_fcn:
            return "lor_eqn_group_set_setup_cleanup_fcn";
        case host_op::eqn_get_parameter:
            return "lor_eqn_get_parameter";
        case host_op::kel_calloc:
            return "kel_calloc";
        case host_op::kel_free:
            return "kel_free";
    }
    return "?";
}

void start_call_log() {
    this_threads_log().active = true;
    this_threads_log().calls.clear();
}

// Leaves an empty list behind, so a second stop without a start returns no calls.
std::vector<host_call> stop_call_log() {
    this_threads_log().active = false;
    return std::exchange(this_threads_log().calls, {});
}

bool call_log_active() {
    return this_threads_log().active;
}

// Appends without looking at the active flag; logged makes that check.
void log_call(host_call call) {
    this_threads_log().calls.push_back(std::move(call));
}

std::string describe(const host_call& call) {
    std::string s = call.op + "(";
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        char buf[32];
        // The # flag writes 0x before nonzero values only: arguments 16 and 0 read as "0x10, 0".
        std::snprintf(buf, sizeof buf, "%s%#zx", i ? ", " : "", static_cast<size_t>(call.args[i]));
        s += buf;
    }
    if (!call.name.empty()) s += " \"" + call.name + "\"";
    return s + ")";
}

}  // namespace standin

lor_method lor_equation::method(std::int32_t slot) const {
    lor_method found = nullptr;
    // Runs to the end instead of stopping at a match, so a later attachment replaces an earlier
    // one: A, then B at the same slot gives B.
    for (const attachment& a : attachments) {
        if (!a.param && a.slot == slot) found = a.method;
    }
    return found;
}

lor_method lor_equation::param_method(std::int32_t slot) const {
    lor_method found = nullptr;
    for (const attachment& a : attachments) {
        if (a.param && a.slot == slot) found = a.method;
    }
    return found;
}

lor_input* lor_builder::variable(const char* name) {
    // A new key starts with a null pointer, which the next line fills. The name must not be null
    // here; lor_builder_get_element_variable checks it first.
    auto [it, added] = variables.try_emplace(name);
    if (added) it->second = std::make_unique<lor_input>(lor_input{false, name});
    return it->second.get();
}

// Compares addresses without following g, so a handle of another builder may be passed.
bool lor_builder::owns(const lor_group* g) const {
    for (const auto& own : groups) {
        if (own.get() == g) return true;
    }
    return false;
}

// A null handle is a fault of the caller, not of the engine: the call is logged and ignored
// rather than followed into a crash, so a checker can report it.
extern "C" {

group lor_builder_add_group(builder b) {
    group g = nullptr;
    if (b != nullptr) {
        b->groups.push_back(std::make_unique<lor_group>());
        // The vector holds pointers to the groups, so this handle stays good when later groups
        // make it grow.
        g = b->groups.back().get();
    }
    return standin::logged(standin::host_op::builder_add_group, nullptr, g, b);
}

input_handle lor_builder_get_time(builder b) {
    return standin::logged(standin::host_op::builder_get_time, nullptr, b ? &b->time : nullptr, b);
}

input_handle lor_builder_get_element_variable(builder b, const char* name, int32_t flags) {
    input_handle h = (b != nullptr && name != nullptr) ? b->variable(name) : nullptr;
    return standin::logged(standin::host_op::builder_get_element_variable, name, h, b, name, flags);
}

int32_t lor_eqn_group_add_input(group g, input_handle input) {
    int32_t position = -1;
    if (g != nullptr) {
        // The size before the push is the new index: 0 for the first input, 1 for the second. A
        // null input takes a position too.
        position = static_cast<int32_t>(g->inputs.size());
        g->inputs.push_back(input);
    }
    return standin::logged(standin::host_op::eqn_group_add_input, nullptr, position, g, input);
}

equation_handle lor_eqn_group_add_equation(group g) {
    equation_handle e = nullptr;
    if (g != nullptr) {
        g->equations.push_back(std::make_unique<lor_equation>());
        e = g->equations.back().get();
    }
    return standin::logged(standin::host_op::eqn_group_add_equation, nullptr, e, g);
}

int32_t lor_eqn_set_method(equation_handle e, int32_t slot, lor_method method) {
    if (e != nullptr) e->attachments.push_back({false, slot, method});
    return standin::logged(standin::host_op::eqn_set_method, nullptr, int32_t{0}, e, slot, method);
}

int32_t lor_eqn_set_param_method(equation_handle e, int32_t slot, lor_method method) {
    // The flag keeps both kinds apart in one list: slot 0 here does not replace slot 0 of
    // lor_eqn_set_method.
    if (e != nullptr) e->attachments.push_back({true, slot, method});
    return standin::logged(standin::host_op::eqn_set_param_method, nullptr, int32_t{0}, e, slot,
                           method);
}

int32_t lor_eqn_group_set_setup_cleanup_fcn(group g, lor_setup_fn setup, lor_cleanup_fn cleanup) {
    if (g != nullptr) {
        g->setup = setup;
        g->cleanup = cleanup;
        // Tells repeated calls apart from a single one, which the two overwritten fields cannot.
        ++g->setup_cleanup_calls;
    }
    return standin::logged(standin::host_op::eqn_group_set_setup_cleanup_fcn, nullptr, int32_t{0},
                           g, setup, cleanup);
}

const double* lor_eqn_get_parameter(param_context context, const char* name) {
    const double* value = nullptr;
    if (context != nullptr && name != nullptr) {
        // Bound by reference because the address of v is returned. It points into the context's
        // vector, so it holds only until that vector changes.
        for (const auto& [n, v] : context->values) {
            if (n == name) {
                value = &v;
                break;
            }
        }
    }
    return standin::logged(standin::host_op::eqn_get_parameter, name, value, context, name);
}

}  // extern "C"
