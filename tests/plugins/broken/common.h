// What the plug-ins broken on purpose share: two inputs and a correct equation, "B" − "A", so
// that each of them holds only its one fault.
#pragma once

#include "frame/frame.h"

namespace broken {

constexpr auto inputs = frame::inputs("A", "B");
constexpr int a_in = inputs["A"];
constexpr int b_in = inputs["B"];

inline void residual(const eval_record* rec, void* out) {
    const double r = rec->inputs[b_in] - rec->inputs[a_in];
    static_cast<double*>(out)[0] = r;
}

inline void jacobian_values(const eval_record*, void* out) {
    static_cast<double*>(out)[0] = -1.0;
    static_cast<double*>(out)[1] = 1.0;
}

}  // namespace broken

namespace broken {

// The equation done right, for the plug-ins whose fault lies elsewhere.
using correct = frame::nonlinear<residual, frame::pattern<a_in, b_in>, jacobian_values>;

// The component done right but for its parameters' setup, `Setup`, which is to look up "P".
template <lor_setup_fn Setup>
struct with_setup {
    static group register_component(builder b) {
        const group g = lor_builder_add_group(b);
        lor_eqn_group_add_input(g, lor_builder_get_time(b));
        lor_eqn_group_add_input(g, lor_builder_get_element_variable(b, inputs.names[0], 0));
        lor_eqn_group_add_input(g, lor_builder_get_element_variable(b, inputs.names[1], 0));
        correct::attach<inputs.count>(lor_eqn_group_add_equation(g));
        lor_eqn_group_set_setup_cleanup_fcn(g, Setup, &frame::cleanup_params);
        return g;
    }
};

}  // namespace broken
