// A flow heat load: a heat load "Q" on the flow "Gm", with the outlet temperature "Tout" tied
// to "T".
#include "frame/frame.h"

namespace {

// "A.T" and "B.T" enter no equation but are registered: they fix the positions of the rest.
constexpr auto inputs = frame::inputs("A.T", "B.T", "T", "Gm", "Tout");
constexpr int t_in = inputs["T"];
constexpr int gm = inputs["Gm"];
constexpr int tout = inputs["Tout"];

constexpr auto params = frame::params("Cp", "Q");
constexpr int cp = params["Cp"];
constexpr int q_in = params["Q"];

// "T" − (Q ÷ safe_divisor(Gm × Cp) + "T"), with the same "T" on both sides. Hosts' models are
// built on this shape: it is kept as it is, sum first and difference second, and not reduced
// to −Q ÷ d, so "T" acts only through rounding and an infinite or NaN "T" gives NaN.
void residual(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    const double m = x[gm] * p[cp];
    const double d = frame::safe_divisor(m);
    const double q = p[q_in] / d;
    const double s = q + x[t_in];
    const double r = x[t_in] - s;
    static_cast<double*>(out)[0] = r;
}

// The two occurrences of "T" cancel, so "Gm" alone is listed. The guard is on the square.
void jacobian_values(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    const double m = x[gm] * p[cp];
    const double m2 = m * m;
    const double d2 = frame::safe_divisor(m2);
    const double n = p[q_in] * p[cp];
    static_cast<double*>(out)[0] = n / d2;
}

// "T" − "Tout" = 0
constexpr auto outlet = inputs.row({{t_in, 1.0}, {tout, -1.0}});

using flow_heat_load =
    frame::component<inputs, params,
                     frame::nonlinear<residual, frame::pattern<gm>, jacobian_values>,
                     frame::linear<outlet>>;

}  // namespace

KOV_PLUGIN(flow_heat_load)
