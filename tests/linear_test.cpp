// The linear components: a constant coefficient row of one entry per input, whatever the
// first argument, and empty index lists.
#include <map>

#include "tests/components.h"

namespace kov_test {
namespace {

// Checks the coefficient rows of linear equations in two ways: entry by entry against the expected
// description, and by multiplying a row with chosen inputs to see that it states the intended
// equation. Both tests load the plug-in and fetch the row through the registered method. Entry 0
// belongs to time and entry i + 1 to input i.
TEST(Linear, RowAndListsAreConstantWhateverTheFirstArgument) {
    for (const auto& c : deliverables()) {
        // Keeps the components with no parameters and a single equation. flow_heat_load is passed
        // over here, but the next test covers its linear row.
        if (!c.params.empty() || c.equations.size() != 1) continue;
        SCOPED_TRACE(c.name);
        const auto p = refhost::plugin::load(plugin_path(c.name));
        const refhost::registration reg(p.register_function());
        const lor_equation& eq = *reg.registered().equations[0];
        const std::vector<double> inputs(c.inputs.size() + 1, 123.0);
        const eval_record some{inputs.data(), nullptr, nullptr, nullptr};
        // The cast gives both list elements one type; a bare nullptr beside a pointer could not be
        // deduced. Each argument is used twice, so a row that changed between calls would show.
        for (const eval_record* first : {static_cast<const eval_record*>(nullptr), &some}) {
            for (int call = 0; call < 2; ++call) {
                guarded<double, 12> row;
                eq.param_method(PARAM_SLOT_COEFFICIENTS)(first, row.out());
                for (std::size_t i = 0; i < c.equations[0].row.size(); ++i) {
                    EXPECT_EQ(bits(row.cell[i]), bits(c.equations[0].row[i])) << i;
                }
                // The row has one entry per input plus one for time; anything after that must be
                // untouched.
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

// The row as the host uses it, residual = Σ coefficient[i] × x[i]: each sign the right way round,
// and inputs the equation does not name (set here to a large value) left out.
TEST(Linear, RowsStateTheirEquations) {
    struct row {
        const char* component;
        std::size_t equation;
        std::map<std::string, double> in;
        double residual;
    } rows[] = {
        {"temperature_source", 0, {{"H.T", 3.0}, {"Tin", 1.0}}, 2.0},
        {"mass_flow_source", 0, {{"Gm", 3.0}, {"S", 2.0}}, 1.0},
        {"temperature_sensor", 0, {{"T", 5.0}, {"Ts", 3.0}}, 2.0},
        {"temperature_sum", 0, {{"A.T", 300.0}, {"B.T", 320.0}, {"C.T", 20.0}}, 0.0},
        {"temperature_sum", 0, {{"A.T", 20.0}, {"B.T", 320.0}, {"C.T", 300.0}}, 0.0},
        {"temperature_sum", 0, {{"A.T", 300.0}, {"B.T", 330.0}, {"C.T", 20.0}}, 10.0},
        {"flow_heat_load", 1, {{"T", 4.0}, {"Tout", 1.0}}, 3.0},
    };
    for (const auto& r : rows) {
        const expected_component& c = deliverable(r.component);
        const auto p = refhost::plugin::load(plugin_path(r.component));
        const refhost::registration reg(p.register_function());
        // An unnamed input with a coefficient of 1 by mistake would move the residual by 1e6, far
        // from any expected value.
        std::vector<double> x(c.inputs.size() + 1, 1e6);
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            if (r.in.count(c.inputs[i])) x[i + 1] = r.in.at(c.inputs[i]);
        }
        std::vector<double> row(x.size());
        reg.registered().equations[r.equation]->param_method(PARAM_SLOT_COEFFICIENTS)(nullptr,
                                                                                      row.data());
        double residual = 0.0;
        // Exact comparison works because whole numbers of this size add without rounding. For
        // temperature_sum, 330 - 300 - 20 = 10.
        for (std::size_t i = 0; i < x.size(); ++i) residual += row[i] * x[i];
        EXPECT_EQ(residual, r.residual) << r.component;
    }
}

}  // namespace
}  // namespace kov_test
