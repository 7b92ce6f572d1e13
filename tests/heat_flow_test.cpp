// The heat-flow components, bit for bit: residuals and derivative values for the cases that
// matter, each written into a guard-filled buffer, and unchanged by what no method reads.
#include <cmath>
#include <limits>
#include <map>

#include "tests/components.h"

namespace kov_test {
namespace {

// Loads each heat plug-in through the host library, calls its methods directly and compares what
// they write with a table of expected numbers. The table drives all three tests. For two of them
// `evaluate` registers a plug-in, builds its parameter record and input vector, and returns the
// residuals and derivatives of the nonlinear equations: one test holds these against the table,
// the other against a second run with the unread values spoiled. The last test calls the flag and
// index-list methods with a null first argument. Each call of `evaluate` loads and registers the
// plug-in anew, so cases share no state.
constexpr double inf = std::numeric_limits<double>::infinity();
// Used both as an input and as a wanted result. NaN compares unequal even to itself, so a wanted
// NaN needs its own branch in same_value.
const double nan = std::numeric_limits<double>::quiet_NaN();

// `residuals` and `values` run in parallel and skip linear equations: flow_heat_load has a second,
// linear equation, yet one entry in each list.
struct heat_case {
    const char* what;
    std::map<std::string, double> in;      // element variables by name; the rest are 0.0
    // A name left out here is never set on the host's parameters. The cases with one absent expect
    // what a zero would give: without Pnp, dual_flow_heater has 35 - (0 / 10 + 20) = 15.
    std::map<std::string, double> params;  // the parameters the host supplies
    // Two worked examples: flow_heat_load computes T - (Q / (Gm Cp) + T), so 300 - (8 / 8 + 300) =
    // -1; flow_power_sensor computes Peau - (Cp Gm) M.T, so 2400 - 8 × 300 = 0.
    std::vector<double> residuals;         // one per nonlinear equation
    // Where a value is only "about" a round number, it is written as the sum it is.
    std::vector<std::vector<double>> values;  // per nonlinear equation, in pattern order
};

struct heat_component {
    const char* name;
    // Names listed here are overwritten with NaN by the second test, so an input that a nonlinear
    // equation reads must not be added. Tout of flow_heat_load may stand here because it belongs
    // to the linear equation, which `evaluate` skips.
    std::vector<std::string> unread_inputs;  // besides time
    std::vector<std::string> unread_params;
    std::vector<heat_case> cases;
};

// A NaN is any NaN: its payload is the processor's, not part of the contract.
::testing::AssertionResult same_value(double got, double want) {
    // Comparing bits rather than using == tells 0.0 from -0.0, which the table relies on: with Gm
    // = -0.0 only the sign of the cooler's first derivative differs from the case with Gm = 0.0.
    if (std::isnan(want) ? std::isnan(got) : bits(got) == bits(want)) {
        return ::testing::AssertionSuccess();
    }
    // A double prints with six significant digits by default, so two values one bit apart look the
    // same; the bit patterns show the difference. std::hex affects integers only and stays in
    // force for the second pattern.
    return ::testing::AssertionFailure() << "got " << got << " (" << std::hex << bits(got)
                                         << "), want " << want << " (" << bits(want) << ")";
}

// For dual_flow_heater the temperature rise is Pnp / (Gm Cp) = 100 / (2 × 5) = 10, giving 35 - (10
// + 20) = 5 and 55 - (10 + 40) = 5. The derivative by Gm is (Cp Pnp) / (Gm Cp)² = 500 / 100 = 5.
const std::map<std::string, double> heater{
    {"A.T", 20.0}, {"B.T", 35.0}, {"C.T", 40.0}, {"D.T", 55.0}, {"Gm", 2.0}};
const std::map<std::string, double> pnp_cp{{"Pnp", 100.0}, {"Cp", 5.0}};
// Here S Pnp / (Gm Cp) = 50 / 10 = 5. The cooler subtracts it, 35 - (20 - 5) = 20, and the heater
// adds it, 35 - (5 + 20) = 10. Derivatives stand in the order S, A.T, B.T, Gm: for the cooler (10
// × 100) / 10² = 10, then -1, 1 and -(50 × 5) / 10² = -2.5.
const std::map<std::string, double> stream{{"S", 0.5}, {"A.T", 20.0}, {"B.T", 35.0}, {"Gm", 2.0}};

// Water and air at flows and heat flows that no product or quotient of them rounds away: there a
// product taken in another order changes the last bit. Each expected value is its formula's
// steps in order, one rounded operation a step.
const double third = 1e5 / 3.0;
// About 1548.82, the product Gm Cp. In the heater's water case third / water is about 21.522, so
// 41.52 - (21.522 + 20) nearly cancels to -0.0018, and a last-bit change in an earlier step stands
// out in what remains.
const double water = 0.37 * 4186.0;
const double air = 0.61 * 1005.0;

// M is deduced from `base` alone, because the type of `changes` depends on M; that is what lets
// callers write plain nested braces such as {{"Gm", 0.0}}.
template <class M>
M with(M base, std::initializer_list<typename M::value_type> changes) {
    // An existing key is overwritten and a new one added. `base` is a copy, so the shared heater,
    // stream and pnp_cp maps stay as they are for the other cases.
    for (const auto& [k, v] : changes) base[k] = v;
    return base;
}

// Gives a copy lacking the key, not one holding 0.0 for it. A misspelt key would erase nothing and
// leave the case testing the full map.
template <class M>
M without(M base, const std::string& key) {
    base.erase(key);
    return base;
}

// In the four components that divide, a product Gm Cp of zero, of either sign, is replaced by
// 1e-16, and its square is guarded separately. So zero flow gives dual_flow_heater 100 / 1e-16 =
// 1e18 and a derivative of 500 / 1e-16 = 5e18. With Gm = 1e-170 and Cp = 1 the product is not zero
// and divides as it is, while its square underflows to 0 and takes the floor. The table must stay
// below the maps and constants it copies, since objects in one file are initialized in order of
// definition.
const std::vector<heat_component> components = {
    {"dual_flow_heater",
     {"T"},
     {"Tini"},
     {
         {"the worked example", heater, pnp_cp, {5.0, 5.0}, {{-1.0, 1.0, 5.0}, {-1.0, 1.0, 5.0}}},
         {"a negative flow",
          with(heater, {{"Gm", -2.0}}),
          pnp_cp,
          {25.0, 25.0},
          {{-1.0, 1.0, 5.0}, {-1.0, 1.0, 5.0}}},
         {"zero flow: both guards fire",
          with(heater, {{"Gm", 0.0}}),
          pnp_cp,
          {-1e18, -1e18},
          {{-1.0, 1.0, 5e18}, {-1.0, 1.0, 5e18}}},
         {"negative zero flow is guarded like zero",
          with(heater, {{"Gm", -0.0}}),
          pnp_cp,
          {-1e18, -1e18},
          {{-1.0, 1.0, 5e18}, {-1.0, 1.0, 5e18}}},
         {"Cp absent",
          heater,
          without(pnp_cp, "Cp"),
          {-1e18, -1e18},
          {{-1.0, 1.0, 0.0}, {-1.0, 1.0, 0.0}}},
         {"Pnp absent",
          heater,
          without(pnp_cp, "Pnp"),
          {15.0, 15.0},
          {{-1.0, 1.0, 0.0}, {-1.0, 1.0, 0.0}}},
         // The square underflows: the derivative divides by the floor, the residual by 1e-170.
         {"the square underflows",
          with(heater, {{"Gm", 1e-170}}),
          {{"Pnp", 100.0}, {"Cp", 1.0}},
          {-(100.0 / 1e-170), -(100.0 / 1e-170)},
          {{-1.0, 1.0, 1e18}, {-1.0, 1.0, 1e18}}},
         {"infinite flow",
          with(heater, {{"Gm", inf}}),
          pnp_cp,
          {15.0, 15.0},
          {{-1.0, 1.0, 0.0}, {-1.0, 1.0, 0.0}}},
         {"only the square overflows",
          with(heater, {{"Gm", 1e154}}),
          pnp_cp,
          {15.0, 15.0},
          {{-1.0, 1.0, 0.0}, {-1.0, 1.0, 0.0}}},
         {"NaN flow",
          with(heater, {{"Gm", nan}}),
          pnp_cp,
          {nan, nan},
          {{-1.0, 1.0, nan}, {-1.0, 1.0, nan}}},
         {"water, inexact",
          {{"A.T", 20.0}, {"B.T", 41.52}, {"C.T", 5.0}, {"D.T", 26.52}, {"Gm", 0.37}},
          {{"Pnp", third}, {"Cp", 4186.0}},
          {41.52 - (third / water + 20.0), 26.52 - (third / water + 5.0)},
          {{-1.0, 1.0, (4186.0 * third) / (water * water)},
           {-1.0, 1.0, (4186.0 * third) / (water * water)}}},
         {"air, inexact",
          {{"A.T", 293.15}, {"B.T", 347.52}, {"C.T", 20.0}, {"D.T", 74.37}, {"Gm", 0.61}},
          {{"Pnp", third}, {"Cp", 1005.0}},
          {347.52 - (third / air + 293.15), 74.37 - (third / air + 20.0)},
          {{-1.0, 1.0, (1005.0 * third) / (air * air)},
           {-1.0, 1.0, (1005.0 * third) / (air * air)}}},
     }},
    {"controlled_flow_cooler",
     {"T"},
     {},
     {
         {"the worked example", stream, pnp_cp, {20.0}, {{10.0, -1.0, 1.0, -2.5}}},
         {"no signal", with(stream, {{"S", 0.0}}), pnp_cp, {15.0}, {{10.0, -1.0, 1.0, -0.0}}},
         {"a negative signal has no limit",
          with(stream, {{"S", -0.5}}),
          pnp_cp,
          {10.0},
          {{10.0, -1.0, 1.0, 2.5}}},
         {"a negative flow",
          with(stream, {{"Gm", -2.0}}),
          pnp_cp,
          {10.0},
          {{-10.0, -1.0, 1.0, -2.5}}},
         {"zero flow: both guards fire",
          with(stream, {{"Gm", 0.0}}),
          pnp_cp,
          {35.0 - (20.0 - 5e17)},
          {{0.0, -1.0, 1.0, -2.5e18}}},
         {"negative zero flow: only the sign of the S entry changes",
          with(stream, {{"Gm", -0.0}}),
          pnp_cp,
          {35.0 - (20.0 - 5e17)},
          {{-0.0, -1.0, 1.0, -2.5e18}}},
         {"Cp absent",
          stream,
          without(pnp_cp, "Cp"),
          {35.0 - (20.0 - 5e17)},
          {{0.0, -1.0, 1.0, -0.0}}},
         {"Pnp absent", stream, without(pnp_cp, "Pnp"), {15.0}, {{0.0, -1.0, 1.0, -0.0}}},
         {"the square underflows",
          with(stream, {{"Gm", 1e-170}}),
          {{"Pnp", 100.0}, {"Cp", 1.0}},
          {50.0 / 1e-170},
          {{(1e-170 * 100.0) / 1e-16, -1.0, 1.0, -5e17}}},
         {"infinite flow", with(stream, {{"Gm", inf}}), pnp_cp, {15.0}, {{nan, -1.0, 1.0, -0.0}}},
         {"NaN flow", with(stream, {{"Gm", nan}}), pnp_cp, {nan}, {{nan, -1.0, 1.0, nan}}},
         {"NaN signal", with(stream, {{"S", nan}}), pnp_cp, {nan}, {{10.0, -1.0, 1.0, nan}}},
         {"water, inexact",
          {{"S", 0.7}, {"A.T", 5.0}, {"B.T", 1.61}, {"Gm", 0.61}},
          {{"Pnp", 12345.6}, {"Cp", 4180.0}},
          {1.61 - (5.0 - (0.7 * 12345.6) / (0.61 * 4180.0))},
          {{((0.61 * 4180.0) * 12345.6) / ((0.61 * 4180.0) * (0.61 * 4180.0)), -1.0, 1.0,
            -(((0.7 * 12345.6) * 4180.0) / ((0.61 * 4180.0) * (0.61 * 4180.0)))}}},
         {"water, a small flow, inexact",
          {{"S", 0.7}, {"A.T", 20.0}, {"B.T", 4.12}, {"Gm", 0.13}},
          {{"Pnp", 12345.6}, {"Cp", 4186.0}},
          {4.12 - (20.0 - (0.7 * 12345.6) / (0.13 * 4186.0))},
          {{((0.13 * 4186.0) * 12345.6) / ((0.13 * 4186.0) * (0.13 * 4186.0)), -1.0, 1.0,
            -(((0.7 * 12345.6) * 4186.0) / ((0.13 * 4186.0) * (0.13 * 4186.0)))}}},
         {"air, inexact",
          {{"S", 0.55}, {"A.T", 293.15}, {"B.T", 243.85}, {"Gm", 0.37}},
          {{"Pnp", third}, {"Cp", 1005.0}},
          {243.85 - (293.15 - (0.55 * third) / (0.37 * 1005.0))},
          {{((0.37 * 1005.0) * third) / ((0.37 * 1005.0) * (0.37 * 1005.0)), -1.0, 1.0,
            -(((0.55 * third) * 1005.0) / ((0.37 * 1005.0) * (0.37 * 1005.0)))}}},
     }},
    {"controlled_flow_heater",
     {"T"},
     {"Tini"},
     {
         {"the worked example", stream, pnp_cp, {10.0}, {{-10.0, -1.0, 1.0, 2.5}}},
         {"no signal", with(stream, {{"S", 0.0}}), pnp_cp, {15.0}, {{-10.0, -1.0, 1.0, 0.0}}},
         {"a negative signal has no limit",
          with(stream, {{"S", -0.5}}),
          pnp_cp,
          {20.0},
          {{-10.0, -1.0, 1.0, -2.5}}},
         {"a negative flow",
          with(stream, {{"Gm", -2.0}}),
          pnp_cp,
          {20.0},
          {{10.0, -1.0, 1.0, 2.5}}},
         {"zero flow: both guards fire",
          with(stream, {{"Gm", 0.0}}),
          pnp_cp,
          {35.0 - (5e17 + 20.0)},
          {{-0.0, -1.0, 1.0, 2.5e18}}},
         {"negative zero flow: only the sign of the S entry changes",
          with(stream, {{"Gm", -0.0}}),
          pnp_cp,
          {35.0 - (5e17 + 20.0)},
          {{0.0, -1.0, 1.0, 2.5e18}}},
         {"Cp absent",
          stream,
          without(pnp_cp, "Cp"),
          {35.0 - (5e17 + 20.0)},
          {{-0.0, -1.0, 1.0, 0.0}}},
         {"Pnp absent", stream, without(pnp_cp, "Pnp"), {15.0}, {{-0.0, -1.0, 1.0, 0.0}}},
         {"the square underflows",
          with(stream, {{"Gm", 1e-170}}),
          {{"Pnp", 100.0}, {"Cp", 1.0}},
          {-(50.0 / 1e-170)},
          {{-((1e-170 * 100.0) / 1e-16), -1.0, 1.0, 5e17}}},
         {"infinite flow", with(stream, {{"Gm", inf}}), pnp_cp, {15.0}, {{nan, -1.0, 1.0, 0.0}}},
         {"NaN flow", with(stream, {{"Gm", nan}}), pnp_cp, {nan}, {{nan, -1.0, 1.0, nan}}},
         {"NaN signal", with(stream, {{"S", nan}}), pnp_cp, {nan}, {{-10.0, -1.0, 1.0, nan}}},
         {"water, inexact",
          {{"S", 0.85}, {"A.T", 5.0}, {"B.T", 9.12}, {"Gm", 0.61}},
          {{"Pnp", 12345.6}, {"Cp", 4180.0}},
          {9.12 - ((0.85 * 12345.6) / (0.61 * 4180.0) + 5.0)},
          {{-(((0.61 * 4180.0) * 12345.6) / ((0.61 * 4180.0) * (0.61 * 4180.0))), -1.0, 1.0,
            ((0.85 * 12345.6) * 4180.0) / ((0.61 * 4180.0) * (0.61 * 4180.0))}}},
         {"water, another flow, inexact",
          {{"S", 0.7}, {"A.T", 5.0}, {"B.T", 10.58}, {"Gm", 0.37}},
          {{"Pnp", 12345.6}, {"Cp", 4186.0}},
          {10.58 - ((0.7 * 12345.6) / water + 5.0)},
          {{-((water * 12345.6) / (water * water)), -1.0, 1.0,
            ((0.7 * 12345.6) * 4186.0) / (water * water)}}},
         {"air, inexact",
          {{"S", 0.55}, {"A.T", 293.15}, {"B.T", 342.45}, {"Gm", 0.37}},
          {{"Pnp", third}, {"Cp", 1005.0}, {"Tini", 293.15}},
          {342.45 - ((0.55 * third) / (0.37 * 1005.0) + 293.15)},
          {{-(((0.37 * 1005.0) * third) / ((0.37 * 1005.0) * (0.37 * 1005.0))), -1.0, 1.0,
            ((0.55 * third) * 1005.0) / ((0.37 * 1005.0) * (0.37 * 1005.0))}}},
     }},
    {"flow_heat_load",
     {"A.T", "B.T", "Tout"},
     {},
     {
         {"the worked example",
          {{"T", 300.0}, {"Gm", 2.0}},
          {{"Cp", 4.0}, {"Q", 8.0}},
          {-1.0},
          {{0.5}}},
         // "T" acts only through rounding: here the sum absorbs the quotient.
         {"the sum rounds to T",
          {{"T", 1e20}, {"Gm", 2.0}},
          {{"Cp", 4.0}, {"Q", 8.0}},
          {0.0},
          {{0.5}}},
         {"not the same as -(Q / (Gm Cp))",
          {{"T", 1.0}, {"Gm", 1.0}},
          {{"Cp", 3.0}, {"Q", 0.1}},
          {-0.03333333333333344},
          {{(0.1 * 3.0) / 9.0}}},
         {"zero flow: both guards fire",
          {{"T", 300.0}, {"Gm", 0.0}},
          {{"Cp", 4.0}, {"Q", 8.0}},
          {-8e16},
          {{3.2e17}}},
         {"negative zero flow is guarded like zero",
          {{"T", 300.0}, {"Gm", -0.0}},
          {{"Cp", 4.0}, {"Q", 8.0}},
          {-8e16},
          {{3.2e17}}},
         {"Cp absent", {{"T", 300.0}, {"Gm", 2.0}}, {{"Q", 8.0}}, {-8e16}, {{0.0}}},
         {"Q absent", {{"T", 300.0}, {"Gm", 2.0}}, {{"Cp", 4.0}}, {0.0}, {{0.0}}},
         {"NaN flow", {{"T", 300.0}, {"Gm", nan}}, {{"Cp", 4.0}, {"Q", 8.0}}, {nan}, {{nan}}},
         {"NaN Cp", {{"T", 300.0}, {"Gm", 2.0}}, {{"Cp", nan}, {"Q", 8.0}}, {nan}, {{nan}}},
         {"infinite T", {{"T", inf}, {"Gm", 2.0}}, {{"Cp", 4.0}, {"Q", 8.0}}, {nan}, {{0.5}}},
         {"NaN T", {{"T", nan}, {"Gm", 2.0}}, {{"Cp", 4.0}, {"Q", 8.0}}, {nan}, {{0.5}}},
         {"the square underflows",
          {{"T", 300.0}, {"Gm", 1e-170}},
          {{"Cp", 1.0}, {"Q", 8.0}},
          {-(8.0 / 1e-170)},
          {{8e16}}},
         {"infinite flow", {{"T", 300.0}, {"Gm", inf}}, {{"Cp", 4.0}, {"Q", 8.0}}, {0.0}, {{0.0}}},
         {"only the square overflows, numerator infinite",
          {{"T", 300.0}, {"Gm", 1e154}},
          {{"Cp", 4.0}, {"Q", 1e308}},
          {-(1e308 / 4e154)},
          {{nan}}},
         {"air, inexact",
          {{"T", 20.0}, {"Gm", 0.61}},
          {{"Cp", 1005.0}, {"Q", third}},
          {20.0 - (third / air + 20.0)},
          {{(third * 1005.0) / (air * air)}}},
         {"air, a small flow, inexact",
          {{"T", 293.15}, {"Gm", 0.05}},
          {{"Cp", 1005.0}, {"Q", third}},
          {293.15 - (third / (0.05 * 1005.0) + 293.15)},
          {{(third * 1005.0) / ((0.05 * 1005.0) * (0.05 * 1005.0))}}},
     }},
    {"flow_power_sensor",
     {},
     {"Tini"},
     {
         {"the worked example",
          {{"M.T", 300.0}, {"Gm", 2.0}, {"Peau", 2400.0}},
          {{"Cp", 4.0}},
          {0.0},
          {{-8.0, -1200.0, 1.0}}},
         // Negation flips the sign bit of a zero product.
         {"Cp absent",
          {{"M.T", 300.0}, {"Gm", 2.0}, {"Peau", 0.0}},
          {},
          {0.0},
          {{-0.0, -0.0, 1.0}}},
         {"Cp absent reads Peau",
          {{"M.T", 300.0}, {"Gm", 2.0}, {"Peau", 7.0}},
          {},
          {7.0},
          {{-0.0, -0.0, 1.0}}},
         {"zero flow",
          {{"M.T", 300.0}, {"Gm", 0.0}, {"Peau", 2400.0}},
          {{"Cp", 4.0}},
          {2400.0},
          {{-0.0, -1200.0, 1.0}}},
         {"negative zero flow",
          {{"M.T", 300.0}, {"Gm", -0.0}, {"Peau", 2400.0}},
          {{"Cp", 4.0}},
          {2400.0},
          {{0.0, -1200.0, 1.0}}},
         {"zero Cp times infinite flow",
          {{"M.T", 300.0}, {"Gm", inf}, {"Peau", 1.0}},
          {{"Cp", 0.0}},
          {nan},
          {{nan, -0.0, 1.0}}},
         {"zero Cp times infinite temperature",
          {{"M.T", inf}, {"Gm", 2.0}, {"Peau", 1.0}},
          {{"Cp", 0.0}},
          {nan},
          {{-0.0, nan, 1.0}}},
         {"NaN Peau",
          {{"M.T", 300.0}, {"Gm", 2.0}, {"Peau", nan}},
          {{"Cp", 4.0}},
          {nan},
          {{-8.0, -1200.0, 1.0}}},
         {"water, inexact",
          {{"M.T", 293.15}, {"Gm", 0.37}, {"Peau", 454036.6}},
          {{"Cp", 4186.0}},
          {454036.6 - (4186.0 * 0.37) * 293.15},
          {{-(4186.0 * 0.37), -(293.15 * 4186.0), 1.0}}},
     }},
};

// Index e counts nonlinear equations only, so it matches a heat_case's lists and not necessarily
// the equation's place in the registration.
struct evaluated {
    std::vector<double> residuals;
    std::vector<std::vector<double>> values;
};

// The fixture keeps no data; it only lends `evaluate` to the tests. The checks in there are EXPECT
// and not ASSERT, because an ASSERT can only be used in a function returning void.
class HeatFlow : public ::testing::Test {
  protected:
    // Every output of every nonlinear equation, each from a guard-filled buffer that the method
    // may fill only as far as its slot says.
    evaluated evaluate(const std::string& name, const std::map<std::string, double>& in,
                       const std::map<std::string, double>& params, double time) {
        // This supplies the input names and the size of each pattern. Its equations are indexed
        // together with the registered ones below, so both must list them in the same order.
        const expected_component& c = deliverable(name);
        // Locals are destroyed in reverse order, so the record goes before the registration it was
        // built from, and that before the plug-in whose function was registered. Keep the
        // declarations in this order.
        const auto p = refhost::plugin::load(plugin_path(name));
        const refhost::registration reg(p.register_function());
        refhost::parameters values;
        for (const auto& [k, v] : params) values.set(k, v);
        const refhost::param_record record(reg.registered(), values);
        // Must hold even with no parameter set, as in the flow_power_sensor cases where Cp is
        // absent.
        EXPECT_NE(record.values(), nullptr);

        // Element 0 is time and input i sits at i + 1, hence the extra element here and the 1 + in
        // the index below. Inputs the case does not name stay 0.0.
        std::vector<double> x(c.inputs.size() + 1, 0.0);
        x[0] = time;
        for (const auto& [k, v] : in) {
            const auto at = std::find(c.inputs.begin(), c.inputs.end(), k);
            EXPECT_NE(at, c.inputs.end()) << k;
            x[1 + static_cast<std::size_t>(at - c.inputs.begin())] = v;
        }
        // Kept to show afterwards that the methods did not write to their input, which they
        // receive as a bare pointer.
        const std::vector<double> x_before = x;

        evaluated out;
        for (std::size_t e = 0; e < c.equations.size(); ++e) {
            if (c.equations[e].linear) continue;
            const lor_equation& eq = *reg.registered().equations[e];
            // A residual is one double, so the cells from index 1 on must still hold the guard.
            guarded<double, 4> r;
            refhost::call(eq.method(SLOT_RESIDUAL), x.data(), record.values(), r.out());
            EXPECT_TRUE(r.untouched_from(1)) << "residual of equation " << e + 1;
            out.residuals.push_back(r.cell[0]);

            const std::size_t n = c.equations[e].pattern.size();
            // The longest pattern in the table has four entries, so eight cells leave at least
            // four behind it to catch a method that writes too far.
            guarded<double, 8> v;
            refhost::call(eq.method(SLOT_VALUES), x.data(), record.values(), v.out());
            EXPECT_TRUE(v.untouched_from(n)) << "jacobian_values of equation " << e + 1;
            // Only the first n cells are results; the guard cells must not reach the comparison of
            // sizes in the test.
            out.values.emplace_back(v.cell.begin(), v.cell.begin() + static_cast<long>(n));
        }
        // Bits again, because x may hold NaN, and == would then report a change where there was
        // none.
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(bits(x[i]), bits(x_before[i])) << "input " << i << " was written";
        }
        return out;
    }
};

// A failed EXPECT moves on to the next number, but a wrong count ends the whole test, since the
// indexing after it would run past a list. The trace names the component and case of each failure.
TEST_F(HeatFlow, ResidualsAndDerivativesBitForBit) {
    for (const auto& comp : components) {
        for (const auto& k : comp.cases) {
            SCOPED_TRACE(std::string(comp.name) + ": " + k.what);
            const evaluated got = evaluate(comp.name, k.in, k.params, 0.0);
            ASSERT_EQ(got.residuals.size(), k.residuals.size());
            for (std::size_t e = 0; e < k.residuals.size(); ++e) {
                EXPECT_TRUE(same_value(got.residuals[e], k.residuals[e])) << "residual " << e + 1;
                ASSERT_EQ(got.values[e].size(), k.values[e].size());
                for (std::size_t i = 0; i < k.values[e].size(); ++i) {
                    EXPECT_TRUE(same_value(got.values[e][i], k.values[e][i]))
                        << "equation " << e + 1 << " derivative " << i;
                }
            }
        }
    }
}

// Runs each case twice, once as written and once with time and the unread inputs at NaN and the
// unread parameters at -inf. A method that used one of them in its arithmetic would normally carry
// it into a result.
TEST_F(HeatFlow, WhatNoMethodReadsChangesNothing) {
    for (const auto& comp : components) {
        for (const auto& k : comp.cases) {
            SCOPED_TRACE(std::string(comp.name) + ": " + k.what);
            // Copies, so that the first run still gets the case's own values.
            auto in = k.in;
            auto params = k.params;
            for (const auto& name : comp.unread_inputs) in[name] = nan;
            for (const auto& name : comp.unread_params) params[name] = -inf;
            const evaluated plain = evaluate(comp.name, k.in, k.params, 0.0);
            const evaluated noisy = evaluate(comp.name, in, params, nan);
            for (std::size_t e = 0; e < plain.residuals.size(); ++e) {
                // Unlike same_value, this also asks for the same NaN bits: both runs take the same
                // steps on the same operands, so where the case itself yields NaN the two must
                // agree exactly.
                EXPECT_EQ(bits(noisy.residuals[e]), bits(plain.residuals[e]));
                for (std::size_t i = 0; i < plain.values[e].size(); ++i) {
                    EXPECT_EQ(bits(noisy.values[e][i]), bits(plain.values[e][i]));
                }
            }
        }
    }
}

TEST_F(HeatFlow, FlagAndEmptyListWriteOneElementEach) {
    for (const auto& comp : components) {
        SCOPED_TRACE(comp.name);
        const auto p = refhost::plugin::load(plugin_path(comp.name));
        const refhost::registration reg(p.register_function());
        for (const auto& eq : reg.registered().equations) {
            guarded<std::int32_t, 4> list;
            // With a null first argument, the call works only if the method fills the list without
            // reading inputs or parameters.
            eq->method(SLOT_INDEX_LIST)(nullptr, list.out());
            // The end mark in the first cell means an empty list, so one element is all the method
            // may write.
            EXPECT_EQ(list.cell[0], INDEX_LIST_END);
            EXPECT_TRUE(list.untouched_from(1));
            // The flag is checked for nonlinear equations only; flow_heat_load's linear one stops
            // here after its list.
            if (eq->is_linear()) continue;
            // The flag is a single byte, so a method that stored a wider integer would overwrite
            // guard cells and fail the check below.
            guarded<unsigned char, 8> flag;
            eq->method(SLOT_FLAG)(nullptr, flag.out());
            EXPECT_EQ(flag.cell[0], 1);
            EXPECT_TRUE(flag.untouched_from(1));
        }
    }
}

}  // namespace
}  // namespace kov_test
