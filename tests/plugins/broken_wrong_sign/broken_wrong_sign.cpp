// Broken on purpose: the derivative of "A" × "B" with respect to "B" has the wrong sign.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

void product(const eval_record* rec, void* out) {
    const double r = rec->inputs[a_in] * rec->inputs[b_in];
    static_cast<double*>(out)[0] = r;
}

void wrong_sign(const eval_record* rec, void* out) {
    static_cast<double*>(out)[0] = rec->inputs[b_in];
    static_cast<double*>(out)[1] = -rec->inputs[a_in];
}

using plugin = frame::component<inputs, frame::no_params,
                                frame::nonlinear<product, frame::pattern<a_in, b_in>, wrong_sign>>;
}  // namespace

KOV_PLUGIN(plugin)
