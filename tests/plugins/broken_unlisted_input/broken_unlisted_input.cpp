// Broken on purpose: the residual depends on "B", which its pattern does not list.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

void a_plus_twice_b(const eval_record* rec, void* out) {
    const double twice = 2.0 * rec->inputs[b_in];
    const double r = rec->inputs[a_in] + twice;
    static_cast<double*>(out)[0] = r;
}

void only_a(const eval_record*, void* out) {
    static_cast<double*>(out)[0] = 1.0;
}

using plugin = frame::component<inputs, frame::no_params,
                                frame::nonlinear<a_plus_twice_b, frame::pattern<a_in>, only_a>>;
}  // namespace

KOV_PLUGIN(plugin)
