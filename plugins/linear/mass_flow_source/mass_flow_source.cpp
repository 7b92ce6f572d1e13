// A mass flow source: holds the flow "Gm" at the value of "S".
#include "frame/frame.h"

namespace {

// "A.T", "B.T" and "T" enter no equation but are registered: the host sizes every row by the
// inputs a component lists, and leaving one out would move "Gm" and "S".
constexpr auto inputs = frame::inputs("A.T", "B.T", "T", "Gm", "S");
constexpr int gm = inputs["Gm"];
constexpr int s_in = inputs["S"];

// "Gm" − "S" = 0
constexpr auto source = inputs.row({{gm, 1.0}, {s_in, -1.0}});

using mass_flow_source = frame::component<inputs, frame::no_params, frame::linear<source>>;

}  // namespace

KOV_PLUGIN(mass_flow_source)
