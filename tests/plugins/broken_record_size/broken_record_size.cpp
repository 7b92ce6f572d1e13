// Broken on purpose: its setup asks for 16 bytes for its one parameter.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

void* LOR_CALL setup(param_context context) {
    // Two doubles make 16 bytes, of which only the first 8 are written here; the rest stay zero.
    auto* record = static_cast<double*>(kel_calloc(1, 2 * sizeof(double)));
    if (record == nullptr) return nullptr;
    // When the host has no "P" the lookup gives null, and record[0] keeps the zero from
    // kel_calloc.
    if (const double* value = lor_eqn_get_parameter(context, "P")) record[0] = *value;
    return record;
}

struct plugin {
    static group register_component(builder b) {
        const group g = lor_builder_add_group(b);
        // Time takes slot 0, so "A" must follow in slot 1 and "B" in slot 2 for a_in and b_in to
        // index them.
        lor_eqn_group_add_input(g, lor_builder_get_time(b));
        lor_eqn_group_add_input(g, lor_builder_get_element_variable(b, inputs.names[0], 0));
        lor_eqn_group_add_input(g, lor_builder_get_element_variable(b, inputs.names[1], 0));
        correct::attach<inputs.count>(lor_eqn_group_add_equation(g));
        lor_eqn_group_set_setup_cleanup_fcn(g, &setup, &frame::cleanup_params);
        return g;
    }
};
}  // namespace

KOV_PLUGIN(plugin)
