// Broken on purpose: the derivative with respect to "B" has the wrong sign.
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("A", "B");
constexpr int a_in = inputs["A"];
constexpr int b_in = inputs["B"];

void residual(const eval_record* rec, void* out) {
    const double r = rec->inputs[a_in] * rec->inputs[b_in];
    static_cast<double*>(out)[0] = r;
}
void jacobian_values(const eval_record* rec, void* out) {
    static_cast<double*>(out)[0] = rec->inputs[b_in];
    static_cast<double*>(out)[1] = -rec->inputs[a_in];
}
using broken =
    frame::component<inputs, frame::no_params,
                     frame::nonlinear<residual, frame::pattern<a_in, b_in>, jacobian_values>>;
}  // namespace

KOV_PLUGIN(broken)
