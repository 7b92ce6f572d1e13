// A temperature sensor: the reading "Ts" follows the temperature "T".
#include "frame/frame.h"

namespace {

// "A.T" and "B.T" enter no equation but are registered, so that "T" and "Ts" keep their
// positions.
constexpr auto inputs = frame::inputs("A.T", "B.T", "T", "Ts");
constexpr int t_in = inputs["T"];
constexpr int ts = inputs["Ts"];

// "T" − "Ts" = 0
constexpr auto reading = inputs.row({{t_in, 1.0}, {ts, -1.0}});

using temperature_sensor = frame::component<inputs, frame::no_params, frame::linear<reading>>;

}  // namespace

KOV_PLUGIN(temperature_sensor)
