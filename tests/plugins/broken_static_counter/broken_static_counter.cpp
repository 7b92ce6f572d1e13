// Broken on purpose: the residual counts its calls in static storage.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

int calls = 0;

void counting_residual(const eval_record* rec, void* out) {
    ++calls;
    const double r = rec->inputs[b_in] - rec->inputs[a_in] + calls;
    static_cast<double*>(out)[0] = r;
}

using plugin = frame::component<
    inputs, frame::no_params,
    frame::nonlinear<counting_residual, frame::pattern<a_in, b_in>, jacobian_values>>;
}  // namespace

KOV_PLUGIN(plugin)
