// A controlled flow heater: gives the heat flow S × Pnp to the stream from A to B.
#include "frame/frame.h"

namespace {

// "S" is an input of the network, read on every call and used without a limit. "T" is read
// by no equation but is registered, so that "Gm" keeps its position.
constexpr auto inputs = frame::inputs("S", "A.T", "B.T", "T", "Gm");
constexpr int s_in = inputs["S"];
constexpr int a_t = inputs["A.T"];
constexpr int b_t = inputs["B.T"];
constexpr int gm = inputs["Gm"];

// "Tini" is looked up and kept, though no equation reads it.
constexpr auto params = frame::params("Pnp", "Cp", "Tini");
constexpr int pnp = params["Pnp"];
constexpr int cp = params["Cp"];

// "B.T" − ((S × Pnp) ÷ safe_divisor(Gm × Cp) + "A.T")
void residual(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    const double m = x[gm] * p[cp];
    const double d = frame::safe_divisor(m);
    const double sp = x[s_in] * p[pnp];
    const double q = sp / d;
    const double s = q + x[a_t];
    const double r = x[b_t] - s;
    static_cast<double*>(out)[0] = r;
}

// The cooler's derivatives with the signs of the heat term turned round: "S" negated,
// "Gm" not.
void jacobian_values(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    double* y = static_cast<double*>(out);
    const double m = x[gm] * p[cp];
    const double m2 = m * m;
    const double d2 = frame::safe_divisor(m2);
    const double a = m * p[pnp];
    y[0] = -(a / d2);
    y[1] = -1.0;
    y[2] = 1.0;
    const double b = x[s_in] * p[pnp];
    const double c = b * p[cp];
    y[3] = c / d2;
}

using controlled_flow_heater = frame::component<
    inputs, params,
    frame::nonlinear<residual, frame::pattern<s_in, a_t, b_t, gm>, jacobian_values>>;

}  // namespace

KOV_PLUGIN(controlled_flow_heater)
