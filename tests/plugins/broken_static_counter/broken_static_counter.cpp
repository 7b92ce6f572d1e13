// Broken on purpose: the residual counts its calls in static storage.
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("A", "B");
constexpr int a_in = inputs["A"];
constexpr int b_in = inputs["B"];

int calls = 0;
void residual(const eval_record* rec, void* out) {
    ++calls;
    const double r = rec->inputs[b_in] - rec->inputs[a_in] + calls;
    static_cast<double*>(out)[0] = r;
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
