// Broken on purpose: the residual depends on "B", which its pattern does not list.
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("A", "B");
constexpr int a_in = inputs["A"];
constexpr int b_in = inputs["B"];

void residual(const eval_record* rec, void* out) {
    const double twice = 2.0 * rec->inputs[b_in];
    const double r = rec->inputs[a_in] + twice;
    static_cast<double*>(out)[0] = r;
}
void jacobian_values(const eval_record*, void* out) {
    static_cast<double*>(out)[0] = 1.0;
}
using broken = frame::component<inputs, frame::no_params,
                                frame::nonlinear<residual, frame::pattern<a_in>, jacobian_values>>;
}  // namespace

KOV_PLUGIN(broken)
