// A temperature sum: "B.T" is the sum of "A.T" and "C.T".
#include "frame/frame.h"

namespace {

// "T" enters no equation but is registered; the row still ends with its 0.0.
constexpr auto inputs = frame::inputs("A.T", "B.T", "C.T", "T");
constexpr int a_t = inputs["A.T"];
constexpr int b_t = inputs["B.T"];
constexpr int c_t = inputs["C.T"];

// "B.T" − "A.T" − "C.T" = 0
constexpr auto sum = inputs.row({{a_t, -1.0}, {b_t, 1.0}, {c_t, -1.0}});

using temperature_sum = frame::component<inputs, frame::no_params, frame::linear<sum>>;

}  // namespace

KOV_PLUGIN(temperature_sum)
