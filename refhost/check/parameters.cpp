// parameters: setup allocates 8 bytes a parameter, looks each name up once and only its own;
// absent reads +0.0; cleanup frees; no storage gives no record and no lookup.
#include "refhost/check/context.h"
#include "refhost/host/message_text.h"

namespace refhost::checking {

namespace {

// Nothing but setup may reach the host: not registration's other calls, not a method.
void only_setup_reaches_the_host(check_context& c) {
    {
        draws d(c.options.seed + 3);
        const point p = c.draw_point(d, false);
        parameters values;
        const auto record = c.record_for(p, values);
        if (!c.record_missing(record)) {
            standin::start_call_log();
            evaluate_all(c, p.x, c.values_of(record), nullptr);
            const auto calls = standin::stop_call_log();
            if (!calls.empty()) c.fail("a method calls " + calls.front().op + " in the host");
        }
    }
}

// One kel_calloc of 8 bytes a parameter, then each name looked up once, and nothing else;
// an absent parameter reads +0.0.
void setup_allocates_and_looks_up(check_context& c) {
    std::set<std::string> unique(c.params.begin(), c.params.end());
    if (unique.size() != c.params.size()) c.fail("setup looks a parameter name up twice");
    if (c.setup_log.empty() || c.setup_log[0].kind != standin::host_op::kel_calloc) {
        c.fail("setup does not begin with kel_calloc");
    } else if (c.setup_log[0].args != std::vector<std::uintptr_t>{1, 8 * c.params.size()}) {
        c.fail("setup asks kel_calloc for " + std::to_string(c.setup_log[0].args[0]) + " x " +
               std::to_string(c.setup_log[0].args[1]) + " bytes; its " +
               count(c.params.size(), "parameter") + (c.params.size() == 1 ? " needs" : " need") +
               " 1 x " + std::to_string(8 * c.params.size()));
    }
    for (std::size_t i = 1; i < c.setup_log.size(); ++i) {
        if (c.setup_log[i].kind != standin::host_op::eqn_get_parameter) {
            c.fail("setup calls " + c.setup_log[i].op + " besides kel_calloc and lookups");
        }
    }
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        if (bits_of(c.empty_record[i]) != 0) {
            c.fail("absent parameter \"" + c.params[i] + "\" reads " + num(c.empty_record[i]) +
                   ", not +0.0");
        }
    }
}

// Every looked-up name with a value of its own, and one name that is never looked up.
parameters distinct_values(const check_context& c) {
    parameters values;
    values.set("refhost.unknown", 1.0);
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        values.set(c.params[i], 1000.25 + static_cast<double>(i));
    }
    return values;
}

// Each member holds its own name's value, in lookup order, bit for bit, and cleanup frees it.
void members_hold_their_values(check_context& c, parameters& values) {
    standin::start_call_log();
    {
        const param_record record(*c.registered, values);
        if (record.values() == nullptr) {
            c.fail("setup gives no record although storage is available");
        } else {
            for (std::size_t i = 0; i < c.readable_members(); ++i) {
                if (record.values()[i] != 1000.25 + static_cast<double>(i)) {
                    c.fail("member " + std::to_string(i + 1) + " does not hold \"" + c.params[i] +
                           "\", the name looked up " + std::to_string(i + 1) +
                           (i == 0   ? "st"
                            : i == 1 ? "nd"
                            : i == 2 ? "rd"
                                     : "th"));
                }
            }
        }
    }
    const auto log = standin::stop_call_log();
    const auto names = parameter_lookups(log);
    if (std::find(names.begin(), names.end(), "refhost.unknown") != names.end()) {
        c.fail("setup looks up a name it does not use");
    }
    if (log.empty() || log.back().kind != standin::host_op::kel_free) {
        c.fail("cleanup does not release the record through kel_free");
    }
}

// Setup and cleanup cycles leave nothing behind.
void cycles_leave_nothing(check_context& c, parameters& values) {
    const auto before = standin::allocations();
    for (int i = 0; i < 64; ++i) {
        const param_record r(*c.registered, values);
    }
    const auto after = standin::allocations();
    if (after.live != before.live) {
        c.fail(std::to_string(after.live - before.live) +
               " allocations live after 64 setup and cleanup cycles");
    }
    if (after.bad_frees != before.bad_frees) {
        c.fail("cleanup releases storage that kel_calloc did not give");
    }
}

// No storage: no record and no lookup.
void no_storage_no_record(check_context& c, parameters& values) {
    standin::fail_allocations(1);
    standin::start_call_log();
    void* record = c.registered->setup(values.handle());
    const auto failing = standin::stop_call_log();
    standin::fail_allocations(0);
    if (record != nullptr) {
        c.fail("setup returns a record although kel_calloc gave no storage");
        if (c.registered->cleanup) c.registered->cleanup(record);
    }
    if (!parameter_lookups(failing).empty()) {
        c.fail("setup looks parameters up although kel_calloc gave no storage");
    }
}

}  // namespace

void check_parameters(check_context& c) {
    only_setup_reaches_the_host(c);
    if (c.registered->setup == nullptr) return;
    if (!c.empty_setup_gave_record) return;  // said above: nothing further can be checked

    setup_allocates_and_looks_up(c);
    parameters values = distinct_values(c);
    members_hold_their_values(c, values);
    cycles_leave_nothing(c, values);
    no_storage_no_record(c, values);
}

}  // namespace refhost::checking
