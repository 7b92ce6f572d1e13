// Broken on purpose: the residual traps.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

void trapping_residual(const eval_record*, void*) {
    __builtin_trap();
}

using plugin = frame::component<
    inputs, frame::no_params,
    frame::nonlinear<trapping_residual, frame::pattern<a_in, b_in>, jacobian_values>>;
}  // namespace

KOV_PLUGIN(plugin)
