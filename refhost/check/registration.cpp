// registration: the calling order, the group returned, every slot of each equation's kind set
// once and no other, and the same component on a second registration. Learns the inputs and
// the parameter names that the checks after it use.
#include "refhost/check/context.h"

namespace refhost::checking {
namespace {

// Reads the log as a fixed sequence with one cursor, i: group, time, time as input, pairs of
// variable and input, equations each with their attachments, then at most one setup and cleanup
// call. A call out of place ends the walk through wrong(), since the calls after it could no
// longer be matched to a step; wrong arguments to a variable fetch are reported and the walk goes
// on.
void follow_calling_order(check_context& c, const std::vector<standin::host_call>& log,
                          std::uintptr_t b) {
    const std::uintptr_t g = reinterpret_cast<std::uintptr_t>(c.registered);
    std::size_t i = 0;
    using op = standin::host_op;
    // False past the end of the log, so each test of the form !at(...) || log[i]... reads log[i]
    // only when that call exists.
    auto at = [&](op kind) { return i < log.size() && log[i].kind == kind; };
    auto wrong = [&](const std::string& expected) {
        const std::string got = i < log.size() ? standin::describe(log[i]) : "nothing more";
        c.fail("call " + std::to_string(i + 1) + " is " + got + "; expected " + expected);
    };
    if (!at(op::builder_add_group) || log[i].args[0] != b) {
        return wrong("lor_builder_add_group with the builder");
    }
    ++i;
    if (!at(op::builder_get_time)) return wrong("lor_builder_get_time, for input 0");
    // The handle is kept because the next call must pass this very value, together with the group.
    const std::uintptr_t time = log[i++].result;
    if (!at(op::eqn_group_add_input) || log[i].args != std::vector{g, time}) {
        return wrong("lor_eqn_group_add_input of time");
    }
    ++i;
    // Each fetch must be followed directly by adding its own result. Two fetches in a row stop the
    // walk at the second one.
    while (at(op::builder_get_element_variable)) {
        const auto& get = log[i++];
        if (get.args[0] != b || get.args[2] != 0) {
            c.fail("fetches \"" + get.name + "\" with other arguments than the builder and 0");
        }
        if (!at(op::eqn_group_add_input) || log[i].args != std::vector{g, get.result}) {
            return wrong("lor_eqn_group_add_input of \"" + get.name + "\", at once");
        }
        ++i;
    }
    // Handle of the equation added last; an attachment must name it. With equations A and B, a
    // method set on A after B was added ends the walk.
    std::uintptr_t equation = 0;
    std::size_t equations = 0;
    while (at(op::eqn_group_add_equation) || at(op::eqn_set_method) ||
           at(op::eqn_set_param_method)) {
        if (at(op::eqn_group_add_equation)) {
            equation = log[i++].result;
            ++equations;
            continue;
        }
        if (log[i].args[0] != equation) {
            return wrong("attachments to equation " + std::to_string(equations) +
                         " only, before the next equation is added");
        }
        ++i;
    }
    if (at(op::eqn_group_set_setup_cleanup_fcn)) ++i;
    // Tested before the general end-of-log check so that a late input gets its own message, also
    // when it follows the setup and cleanup call.
    if (equations > 0 && (at(op::builder_get_element_variable) || at(op::eqn_group_add_input))) {
        return wrong(
            "no further input once the first equation is added; all inputs come "
            "first");
    }
    if (i != log.size()) {
        return wrong(equations == 0 ? "all inputs, then the equations"
                                    : "nothing after the equations but setup and cleanup");
    }
}

// Compares each equation's attachments with the slots of its kind in both directions: first those
// attached but not allowed, then those required but not attached.
void check_slots(check_context& c) {
    for (std::size_t e = 0; e < c.registered->equations.size(); ++e) {
        const lor_equation& eq = *c.registered->equations[e];
        const std::string which = "equation " + std::to_string(e + 1);
        const bool linear = eq.is_linear();
        std::set<std::int32_t> method_slots, param_slots;
        for (const auto& s : slots_of(linear))
            (s.param ? param_slots : method_slots).insert(s.slot);
        // Keyed by parameter flag and slot, because the same number can be used as a method slot
        // and as a parameter slot.
        std::map<std::pair<bool, std::int32_t>, int> seen;
        for (const auto& a : eq.attachments) {
            const auto& allowed = a.param ? param_slots : method_slots;
            const std::string slot =
                (a.param ? "parameter slot " : "slot ") + std::to_string(a.slot);
            if (!allowed.count(a.slot)) {
                c.fail(which + " (" + (linear ? "linear" : "nonlinear") + ") sets " + slot +
                       ", which its kind does not use");
            }
            if (a.method == nullptr) c.fail(which + " attaches no function at " + slot);
            // Equality with 2 reports a repeated slot once, however often it is set. A null
            // function still counts as seen, so it is not reported as unset too.
            if (++seen[{a.param, a.slot}] == 2) c.fail(which + " sets " + slot + " twice");
        }
        for (std::int32_t s : method_slots) {
            if (!seen.count({false, s}))
                c.fail(which + " leaves slot " + std::to_string(s) + " unset");
        }
        for (std::int32_t s : param_slots) {
            if (!seen.count({true, s})) {
                c.fail(which + " leaves parameter slot " + std::to_string(s) + " unset");
            }
        }
    }
}

// Puts into one string what two registrations must share: input names, each equation's attachments
// in order, and the setup and cleanup functions. Function addresses can be compared because both
// registrations run the same loaded plug-in; the objects' own addresses stay out, as they differ
// between two live registrations. Inputs a and b and one equation without attachments begin as
// "a;b;|".
std::string signature(const registration& r) {
    std::string s;
    for (const lor_input* in : r.engine().groups.front()->inputs) {
        s += (in ? in->name : "(null)") + ";";
    }
    for (const auto& e : r.engine().groups.front()->equations) {
        for (const auto& a : e->attachments) {
            s += std::to_string(a.param) + ":" + std::to_string(a.slot) + ":" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(a.method)) + ",";
        }
        s += "|";
    }
    const lor_group& g = *r.engine().groups.front();
    return s + std::to_string(reinterpret_cast<std::uintptr_t>(g.setup)) + "/" +
           std::to_string(reinterpret_cast<std::uintptr_t>(g.cleanup));
}

// The names setup looks up, from a setup with a context that knows none.
void learn_parameters(check_context& c) {
    if (c.registered->setup == nullptr) return;
    standin::start_call_log();
    void* record = c.registered->setup(c.no_values.handle());
    c.setup_log = standin::stop_call_log();
    c.params = parameter_lookups(c.setup_log);
    c.record_doubles = 0;
    if (!c.setup_log.empty() && c.setup_log[0].kind == standin::host_op::kel_calloc &&
        c.setup_log[0].args.size() == 2) {
        // Size of the requested record in doubles: a request for 1 x 24 bytes gives 3.
        c.record_doubles = c.setup_log[0].args[0] * c.setup_log[0].args[1] / sizeof(double);
    }
    // Sized by the names looked up and filled with zeros, so there is a cell for each name even
    // without a record. The copy below must stay within this size and must come before cleanup
    // releases the record.
    c.empty_record.assign(c.params.size(), 0.0);
    if (record != nullptr) {
        std::memcpy(c.empty_record.data(), record, sizeof(double) * c.readable_members());
        if (c.registered->cleanup) c.registered->cleanup(record);
    }
    c.empty_setup_gave_record = record != nullptr;
}

}  // namespace

// Later steps use what earlier ones leave in the context: the group must be known before its calls
// are followed, and the parameter names before the setup findings are judged.
void check_registration(check_context& c) {
    if (c.register_fn == nullptr) {
        c.fail("no registration function to call");
        return;
    }
    standin::start_call_log();
    c.reg = std::make_unique<registration>(c.register_fn);
    const auto log = standin::stop_call_log();
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(c.reg->handle());

    const auto& groups = c.reg->engine().groups;
    if (groups.empty()) {
        c.fail("registers no group");
        return;
    }
    // Points into the engine held by c.reg, so it is valid only as long as that registration is
    // kept.
    c.registered = groups.front().get();
    if (groups.size() > 1) c.fail("adds " + std::to_string(groups.size()) + " groups, not one");
    if (c.reg->returned() != c.registered) {
        c.fail("returns a handle that is not the group it added");
    }
    for (const lor_input* in : c.registered->inputs)
        c.input_names.push_back(in ? in->name : "(null)");
    follow_calling_order(c, log, b);
    check_slots(c);
    learn_parameters(c);
    {
        // Input 0 is time and is left out; an empty input list must not be stepped past.
        std::vector<std::string> known(c.input_names.begin() + (c.input_names.empty() ? 0 : 1),
                                       c.input_names.end());
        known.insert(known.end(), c.params.begin(), c.params.end());
        c.sink.names(known);
    }
    // Without a record an empty lookup list proves nothing, since setup may have stopped before
    // its lookups.
    if (c.registered->setup != nullptr && c.params.empty() && c.empty_setup_gave_record) {
        c.fail("attaches setup and cleanup functions although setup looks up no parameter");
    }
    if ((c.registered->setup == nullptr) != (c.registered->cleanup == nullptr)) {
        c.fail("attaches a setup function without a cleanup function, or the reverse");
    }
    if (c.registered->setup_cleanup_calls > 1) c.fail("attaches setup and cleanup more than once");

    // Made while the first is still alive and outside the call log, so c.reg and the saved log
    // keep describing the first.
    const registration second(c.register_fn);
    if (signature(second) != signature(*c.reg)) {
        c.fail("a second registration describes the component differently from the first");
    }
}

}  // namespace refhost::checking
