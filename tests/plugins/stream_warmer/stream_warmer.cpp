// A component made only for the tests: a heater whose flow is named "W", so that a test can
// show that the solve finds a flow by what the equation does with it, not by its name.
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("A.T", "B.T", "W");
constexpr int a_t = inputs["A.T"];
constexpr int b_t = inputs["B.T"];
constexpr int w = inputs["W"];

constexpr auto params = frame::params("P", "Cp");
constexpr int power = params["P"];
constexpr int cp = params["Cp"];

// "B.T" − (P ÷ safe_divisor(W × Cp) + "A.T")
void residual(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    const double m = x[w] * p[cp];
    const double d = frame::safe_divisor(m);
    const double q = p[power] / d;
    const double s = q + x[a_t];
    const double r = x[b_t] - s;
    static_cast<double*>(out)[0] = r;
}

void jacobian_values(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    double* y = static_cast<double*>(out);
    const double m = x[w] * p[cp];
    const double d2 = frame::safe_divisor(m * m);
    y[0] = -1.0;
    y[1] = 1.0;
    y[2] = (p[power] * p[cp]) / d2;
}

using stream_warmer =
    frame::component<inputs, params,
                     frame::nonlinear<residual, frame::pattern<a_t, b_t, w>, jacobian_values>>;

}  // namespace

KOV_PLUGIN(stream_warmer)
