// A flow power sensor: "Peau" is the power Cp × Gm × "M.T" carried by the stream.
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("M.T", "Gm", "Peau");
constexpr int m_t = inputs["M.T"];
constexpr int gm = inputs["Gm"];
constexpr int peau = inputs["Peau"];

// "Tini" is looked up and kept, though no equation reads it.
constexpr auto params = frame::params("Cp", "Tini");
constexpr int cp = params["Cp"];

// "Peau" − (Cp × Gm) × "M.T": "Cp" times "Gm" first.
void residual(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    const double a = p[cp] * x[gm];
    const double b = a * x[m_t];
    const double r = x[peau] - b;
    static_cast<double*>(out)[0] = r;
}

// Negation flips the sign bit, so a zero product gives the zero of the other sign.
void jacobian_values(const eval_record* rec, void* out) {
    const double* x = rec->inputs;
    const double* p = rec->params;
    double* y = static_cast<double*>(out);
    y[0] = -(p[cp] * x[gm]);
    y[1] = -(x[m_t] * p[cp]);
    y[2] = 1.0;
}

using flow_power_sensor =
    frame::component<inputs, params,
                     frame::nonlinear<residual, frame::pattern<m_t, gm, peau>, jacobian_values>>;

}  // namespace

KOV_PLUGIN(flow_power_sensor)
