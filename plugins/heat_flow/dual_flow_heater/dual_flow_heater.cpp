// A dual flow heater: two streams, A to B and C to D, with the same flow "Gm"; each takes up
// the whole heat flow "Pnp" and leaves warmer by Pnp ÷ (Gm × Cp).
#include "frame/frame.h"

namespace {

// "T" is read by no equation, but the host's element lists it, and leaving it out would move
// "Gm" to another position.
constexpr auto inputs = frame::inputs("A.T", "B.T", "C.T", "D.T", "T", "Gm");
constexpr int a_t = inputs["A.T"];
constexpr int b_t = inputs["B.T"];
constexpr int c_t = inputs["C.T"];
constexpr int d_t = inputs["D.T"];
constexpr int gm = inputs["Gm"];

// "Tini" is looked up and kept, though no equation reads it.
constexpr auto params = frame::params("Pnp", "Cp", "Tini");
constexpr int pnp = params["Pnp"];
constexpr int cp = params["Cp"];

// "B.T" − (Pnp ÷ safe_divisor(Gm × Cp) + "A.T")
void residual_1(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    const double m = x[gm] * p[cp];
    const double d = frame::safe_divisor(m);
    const double q = p[pnp] / d;
    const double s = q + x[a_t];
    const double r = x[b_t] - s;
    static_cast<double*>(out)[0] = r;
}

// "D.T" − (Pnp ÷ safe_divisor(Gm × Cp) + "C.T")
void residual_2(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    const double m = x[gm] * p[cp];
    const double d = frame::safe_divisor(m);
    const double q = p[pnp] / d;
    const double s = q + x[c_t];
    const double r = x[d_t] - s;
    static_cast<double*>(out)[0] = r;
}

// Both equations are downstream − upstream − Pnp ÷ (Gm × Cp), so in pattern order (upstream,
// downstream, "Gm") their derivatives are the same and one function serves both. The guard is
// on the square: where Gm × Cp is tiny but not zero its square underflows, and there the
// residual divides by the product while this divides by the floor.
void jacobian_values(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    double* y = static_cast<double*>(out);
    y[0] = -1.0;
    y[1] = 1.0;
    const double m = x[gm] * p[cp];
    const double m2 = m * m;
    const double d2 = frame::safe_divisor(m2);
    const double n = p[cp] * p[pnp];
    y[2] = n / d2;
}

using dual_flow_heater =
    frame::component<inputs, params,
                     frame::nonlinear<residual_1, frame::pattern<a_t, b_t, gm>, jacobian_values>,
                     frame::nonlinear<residual_2, frame::pattern<c_t, d_t, gm>, jacobian_values>>;

}  // namespace

KOV_PLUGIN(dual_flow_heater)
