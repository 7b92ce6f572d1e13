// The linear components: registration as the host expects it, a constant coefficient row of
// one entry per input, and empty index lists.
#include "tests/support.h"

namespace kov_test {
namespace {

const expected_component linear_components[] = {
    {"temperature_source", {"H.T", "Tin", "Gm"}, {{true, {}, {0.0, 1.0, -1.0, 0.0}}}, {}, {}},
};

std::vector<standin::host_call> registration_log(const refhost::plugin& p,
                                                 std::unique_ptr<refhost::registration>& reg) {
    const lor_register_fn fn = p.register_function();
    standin::start_call_log();
    reg = std::make_unique<refhost::registration>(fn);
    return standin::stop_call_log();
}

TEST(Linear, RegistersAsTheHostExpects) {
    for (const auto& c : linear_components) {
        const auto p = refhost::plugin::load(plugin_path(c.name));
        std::unique_ptr<refhost::registration> reg;
        const auto log = registration_log(p, reg);
        expect_registration(log, reg->handle(), reg->returned(), c);
        EXPECT_EQ(log.size(), 1 + 2 + 2 * c.inputs.size() + 4) << c.name;
        EXPECT_EQ(reg->registered().inputs.size(), c.inputs.size() + 1);
    }
}

TEST(Linear, TemperatureSourceMakesThirteenCallsAndNoneIntoTheAllocator) {
    const auto p = refhost::plugin::load(plugin_path("temperature_source"));
    std::unique_ptr<refhost::registration> reg;
    const auto log = registration_log(p, reg);
    EXPECT_EQ(log.size(), 13u);
    for (const auto& c : log) EXPECT_EQ(c.op.rfind("lor_", 0), 0u) << c.op;
    EXPECT_EQ(reg->registered().setup, nullptr);
}

TEST(Linear, RowAndListsAreConstantWhateverTheFirstArgument) {
    for (const auto& c : linear_components) {
        SCOPED_TRACE(c.name);
        const auto p = refhost::plugin::load(plugin_path(c.name));
        const refhost::registration reg(p.register_function());
        const lor_equation& eq = *reg.registered().equations[0];
        const std::vector<double> inputs(c.inputs.size() + 1, 123.0);
        const eval_record some{inputs.data(), nullptr, nullptr, nullptr};
        for (const eval_record* first : {static_cast<const eval_record*>(nullptr), &some}) {
            for (int call = 0; call < 2; ++call) {
                guarded<double, 12> row;
                eq.param_method(PARAM_SLOT_COEFFICIENTS)(first, row.out());
                for (std::size_t i = 0; i < c.equations[0].row.size(); ++i) {
                    EXPECT_EQ(bits(row.cell[i]), bits(c.equations[0].row[i])) << i;
                }
                EXPECT_TRUE(row.untouched_from(c.inputs.size() + 1));
                for (int slot : {SLOT_INDEX_LIST, SLOT_PATTERN}) {
                    guarded<std::int32_t, 4> list;
                    eq.method(slot)(first, list.out());
                    EXPECT_EQ(list.cell[0], INDEX_LIST_END) << "slot " << slot;
                    EXPECT_TRUE(list.untouched_from(1));
                }
            }
        }
    }
}

}  // namespace
}  // namespace kov_test
