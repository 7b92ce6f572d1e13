// Broken on purpose: the residual never returns.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

void spinning_residual(const eval_record*, void*) {
    volatile bool spin = true;
    while (spin) {
    }
}

using plugin = frame::component<
    inputs, frame::no_params,
    frame::nonlinear<spinning_residual, frame::pattern<a_in, b_in>, jacobian_values>>;
}  // namespace

KOV_PLUGIN(plugin)
