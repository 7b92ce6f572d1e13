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

// downstream − (Pnp ÷ safe_divisor(Gm × Cp) + upstream), for the stream from A to B and for the
// one from C to D; each instance is its equation's own residual.
template <int upstream, int downstream>
void residual(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    const double m = x[gm] * p[cp];
    const double d = frame::safe_divisor(m);
    const double q = p[pnp] / d;
    const double s = q + x[upstream];
    const double r = x[downstream] - s;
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

using dual_flow_heater = frame::component<
    inputs, params,
    frame::nonlinear<residual<a_t, b_t>, frame::pattern<a_t, b_t, gm>, jacobian_values>,
    frame::nonlinear<residual<c_t, d_t>, frame::pattern<c_t, d_t, gm>, jacobian_values>>;

}  // namespace

KOV_PLUGIN(dual_flow_heater)
