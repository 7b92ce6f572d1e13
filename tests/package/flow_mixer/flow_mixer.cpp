// Two streams of equal flow mixed: the outlet "X.T" is the mean of "A.T" and "B.T". A component
// of a project of its own, with a port name no component of the set has.
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("A.T", "B.T", "X.T");
constexpr int a_t = inputs["A.T"];
constexpr int b_t = inputs["B.T"];
constexpr int x_t = inputs["X.T"];

// "X.T" − 0.5 × "A.T" − 0.5 × "B.T" = 0
constexpr auto mix = inputs.row({{a_t, -0.5}, {b_t, -0.5}, {x_t, 1.0}});

using flow_mixer = frame::component<inputs, frame::no_params, frame::linear<mix>>;

}  // namespace

KOV_PLUGIN(flow_mixer)
