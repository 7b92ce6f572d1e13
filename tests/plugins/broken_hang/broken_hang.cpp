// Broken on purpose: the residual never returns.
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("A", "B");
constexpr int a_in = inputs["A"];
constexpr int b_in = inputs["B"];

void residual(const eval_record*, void*) {
    volatile bool spin = true;
    while (spin) {
    }
}
void jacobian_values(const eval_record*, void* out) {
    static_cast<double*>(out)[0] = -1.0;
    static_cast<double*>(out)[1] = 1.0;
}
using broken =
    frame::component<inputs, frame::no_params,
                     frame::nonlinear<residual, frame::pattern<a_in, b_in>, jacobian_values>>;
}  // namespace

KOV_PLUGIN(broken)
