/*
 * Holds what each of the nine plug-ins is expected to register, as a table written by hand and
 * independent of the plug-ins' own code. Two small helpers build its equations, one for each kind,
 * and a lookup by name searches the same table.
 */
#include "tests/components.h"

namespace kov_test {

namespace {
// The pattern holds input indices in rising order, counted from 1: {1, 2, 6} on dual_flow_heater
// means A.T, B.T and Gm.
expected_equation nonlinear(std::vector<std::int32_t> pattern) {
    return {false, pattern, {}};
}
// A row has one coefficient more than there are inputs, because index 0 is time: three inputs take
// four numbers.
expected_equation linear(std::vector<double> row) {
    return {true, {}, row};
}
}  // namespace

const std::vector<expected_component>& deliverables() {
    // Built on the first call and kept until exit, so references into it stay valid between tests.
    static const std::vector<expected_component> all = {
        {"dual_flow_heater",
         {"A.T", "B.T", "C.T", "D.T", "T", "Gm"},
         {nonlinear({1, 2, 6}), nonlinear({3, 4, 6})},
         {"Pnp", "Cp", "Tini"},
         {0, 1}},
        {"controlled_flow_cooler",
         {"S", "A.T", "B.T", "T", "Gm"},
         {nonlinear({1, 2, 3, 5})},
         {"Pnp", "Cp"},
         {}},
        {"controlled_flow_heater",
         {"S", "A.T", "B.T", "T", "Gm"},
         {nonlinear({1, 2, 3, 5})},
         {"Pnp", "Cp", "Tini"},
         {}},
        {"flow_heat_load",
         {"A.T", "B.T", "T", "Gm", "Tout"},
         {nonlinear({4}), linear({0.0, 0.0, 0.0, 1.0, 0.0, -1.0})},
         {"Cp", "Q"},
         {}},
        {"flow_power_sensor", {"M.T", "Gm", "Peau"}, {nonlinear({1, 2, 3})}, {"Cp", "Tini"}, {}},
        {"temperature_source", {"H.T", "Tin", "Gm"}, {linear({0.0, 1.0, -1.0, 0.0})}, {}, {}},
        {"mass_flow_source",
         {"A.T", "B.T", "T", "Gm", "S"},
         {linear({0.0, 0.0, 0.0, 0.0, 1.0, -1.0})},
         {},
         {}},
        {"temperature_sensor",
         {"A.T", "B.T", "T", "Ts"},
         {linear({0.0, 0.0, 0.0, 1.0, -1.0})},
         {},
         {}},
        {"temperature_sum",
         {"A.T", "B.T", "C.T", "T"},
         {linear({0.0, -1.0, 1.0, -1.0, 0.0})},
         {},
         {}},
    };
    return all;
}

const expected_component& deliverable(const std::string& name) {
    for (const auto& c : deliverables()) {
        if (c.name == name) return c;
    }
    // A misspelt name throws, as a reference has no empty value to return.
    throw std::invalid_argument("no deliverable " + name);
}

}  // namespace kov_test
