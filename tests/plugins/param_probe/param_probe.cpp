// A component made only for the tests: three parameters, one of which no equation reads, and a
// residual that passes the record's members straight through so that tests can see them.
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("X");
constexpr int x_in = inputs["X"];

constexpr auto params = frame::params("alpha", "beta", "gamma");
constexpr int alpha = params["alpha"];
constexpr int beta = params["beta"];

void residual(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    const double a = p[alpha] * x[x_in];
    const double r = a + p[beta];
    static_cast<double*>(out)[0] = r;
}

void jacobian_values(const eval_record* rec, void* out) {
    static_cast<double*>(out)[0] = rec->params[alpha];
}

using param_probe =
    frame::component<inputs, params,
                     frame::nonlinear<residual, frame::pattern<x_in>, jacobian_values>>;

}  // namespace

KOV_PLUGIN(param_probe)
