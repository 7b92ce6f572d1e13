// Broken on purpose: its residual writes a second double past its one.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

void overlong_residual(const eval_record* rec, void* out) {
    const double r = rec->inputs[b_in] - rec->inputs[a_in];
    static_cast<double*>(out)[0] = r;
    static_cast<double*>(out)[1] = r;
}

using plugin = frame::component<
    inputs, frame::no_params,
    frame::nonlinear<overlong_residual, frame::pattern<a_in, b_in>, jacobian_values>>;
}  // namespace

KOV_PLUGIN(plugin)
