// Registration of all nine, call by call, against the stand-in host's log; and the parameter
// lookups of the five with parameters.
#include "tests/components.h"

namespace kov_test {
namespace {

// Loads each plug-in, registers it between start_call_log and stop_call_log, and compares the
// recorded host calls with the component's expected description. The helper here hands the
// registration back through reg, so its handle and returned value can still be checked once the
// log is closed. The last test records a setup call in the same way, then reads the parameter
// record it returns.
std::vector<standin::host_call> registration_log(const refhost::plugin& p,
                                                 std::unique_ptr<refhost::registration>& reg) {
    // Fetched before the log starts, so that only calls made while registering are recorded.
    const lor_register_fn fn = p.register_function();
    standin::start_call_log();
    reg = std::make_unique<refhost::registration>(fn);
    return standin::stop_call_log();
}

// An equation costs 4 calls if linear and 6 if not; parameters add one call however many there
// are. One input and two linear equations without parameters give 3 + 2 + 8 = 13.
std::size_t call_count(const expected_component& c) {
    std::size_t n = 1 + 2 + 2 * c.inputs.size();
    for (const auto& eq : c.equations) n += 1 + (eq.linear ? 3 : 5);
    return n + (c.params.empty() ? 0 : 1);
}

TEST(Registration, EveryDeliverableRegistersAsTheHostExpects) {
    for (const auto& c : deliverables()) {
        const auto p = refhost::plugin::load(plugin_path(c.name));
        std::unique_ptr<refhost::registration> reg;
        const auto log = registration_log(p, reg);
        expect_registration(log, reg->handle(), reg->returned(), c);
        EXPECT_EQ(log.size(), call_count(c)) << c.name;
    }
}

// Literal totals, so this check does not lean on the formula in call_count.
TEST(Registration, CallCountsOfTheLinearComponents) {
    const std::pair<const char*, std::size_t> counts[] = {{"temperature_source", 13},
                                                          {"mass_flow_source", 17},
                                                          {"temperature_sensor", 15},
                                                          {"temperature_sum", 15}};
    for (const auto& [name, count] : counts) {
        const auto p = refhost::plugin::load(plugin_path(name));
        std::unique_ptr<refhost::registration> reg;
        const auto log = registration_log(p, reg);
        EXPECT_EQ(log.size(), count) << name;
        // The prefix must be at position 0, so a kel_calloc during registration would fail here.
        for (const auto& call : log) EXPECT_EQ(call.op.rfind("lor_", 0), 0u) << call.op;
    }
}

TEST(Registration, ASecondRegistrationIsCompleteAndNew) {
    for (const auto& c : deliverables()) {
        const auto p = refhost::plugin::load(plugin_path(c.name));
        // Stays in scope while the second is made, so both returned values are compared with both
        // registrations alive.
        const refhost::registration first(p.register_function());
        std::unique_ptr<refhost::registration> second;
        const auto log = registration_log(p, second);
        expect_registration(log, second->handle(), second->returned(), c);
        EXPECT_NE(first.returned(), second->returned());
    }
}

TEST(Parameters, LookedUpInRecordOrderIncludingThoseNoEquationReads) {
    for (const auto& c : deliverables()) {
        if (c.params.empty()) continue;
        SCOPED_TRACE(c.name);
        const auto p = refhost::plugin::load(plugin_path(c.name));
        const refhost::registration reg(p.register_function());
        refhost::parameters values;
        values.set("Unknown", 1.0);
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            // Values go in back to front: three parameters get 12, 11, 10 in record order, so
            // following the order of setting would show.
            values.set(c.params[c.params.size() - 1 - i], 10.0 + static_cast<double>(i));
        }
        standin::start_call_log();
        void* record = reg.registered().setup(values.handle());
        const auto log = standin::stop_call_log();
        // Stops the test before log is indexed past its end; a lookup of "Unknown" would also
        // break this count.
        ASSERT_EQ(log.size(), 1 + c.params.size());
        EXPECT_EQ(log[0].op, "kel_calloc");
        EXPECT_EQ(log[0].args, (std::vector<std::uintptr_t>{1, 8 * c.params.size()}));
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            EXPECT_EQ(log[1 + i].op, "lor_eqn_get_parameter");
            EXPECT_EQ(log[1 + i].name, c.params[i]);
            const double want = 10.0 + static_cast<double>(c.params.size() - 1 - i);
            EXPECT_EQ(static_cast<const double*>(record)[i], want) << c.params[i];
        }
        reg.registered().cleanup(record);
    }
}

}  // namespace
}  // namespace kov_test
