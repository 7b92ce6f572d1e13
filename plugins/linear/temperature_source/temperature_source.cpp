// A temperature source: holds the node temperature "H.T" at the value of "Tin".
#include "frame/frame.h"

namespace {

// "Gm" enters no equation but is registered all the same: the host sizes every coefficient
// row by the inputs a component lists.
constexpr auto inputs = frame::inputs("H.T", "Tin", "Gm");
constexpr int h_t = inputs["H.T"];
constexpr int tin = inputs["Tin"];

// "H.T" − "Tin" = 0
constexpr auto source = inputs.row({{h_t, 1.0}, {tin, -1.0}});

using temperature_source = frame::component<inputs, frame::no_params, frame::linear<source>>;

}  // namespace

KOV_PLUGIN(temperature_source)
