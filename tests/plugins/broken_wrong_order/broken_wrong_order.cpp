// Broken on purpose: adds its equation before its last input.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

// "A" − "B" = 0, the shared residual with its sign turned: inputs 5 and 3 give 2 here, −2 there.
constexpr auto row = inputs.row({{a_in, 1.0}, {b_in, -1.0}});

struct plugin {
    static group register_component(builder b) {
        const group g = lor_builder_add_group(b);
        lor_eqn_group_add_input(g, lor_builder_get_time(b));
        lor_eqn_group_add_input(g, lor_builder_get_element_variable(b, inputs.names[0], 0));
        // The handle is kept so that the row can be attached after "B" has joined time and "A" in
        // the group.
        const equation_handle e = lor_eqn_group_add_equation(g);
        lor_eqn_group_add_input(g, lor_builder_get_element_variable(b, inputs.names[1], 0));
        frame::linear<row>::attach<inputs.count>(e);
        return g;
    }
};
}  // namespace

KOV_PLUGIN(plugin)
