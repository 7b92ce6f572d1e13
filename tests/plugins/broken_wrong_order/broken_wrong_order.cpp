// Broken on purpose: adds its equation before its last input.
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("A", "B");
constexpr int a_in = inputs["A"];
constexpr int b_in = inputs["B"];

constexpr auto row = inputs.row({{a_in, 1.0}, {b_in, -1.0}});
using eq = frame::linear<row>;

group register_wrongly(builder b) {
    const group g = lor_builder_add_group(b);
    lor_eqn_group_add_input(g, lor_builder_get_time(b));
    lor_eqn_group_add_input(g, lor_builder_get_element_variable(b, inputs.names[0], 0));
    const equation_handle e = lor_eqn_group_add_equation(g);
    lor_eqn_group_add_input(g, lor_builder_get_element_variable(b, inputs.names[1], 0));
    eq::attach<inputs.count>(e);
    return g;
}
struct broken {
    static group register_component(builder b) { return register_wrongly(b); }
};
}  // namespace

KOV_PLUGIN(broken)
