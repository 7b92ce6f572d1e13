// Broken on purpose: its index list is in descending order (the values follow it).
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

void values_b_then_a(const eval_record*, void* out) {
    static_cast<double*>(out)[0] = 1.0;
    static_cast<double*>(out)[1] = -1.0;
}

struct backwards {
    static constexpr int last = b_in;
    static void jacobian_pattern(const eval_record*, void* out) {
        auto* list = static_cast<std::int32_t*>(out);
        list[0] = b_in;
        list[1] = a_in;
        list[2] = INDEX_LIST_END;
    }
};

using plugin = frame::component<inputs, frame::no_params,
                                frame::nonlinear<residual, backwards, values_b_then_a>>;
}  // namespace

KOV_PLUGIN(plugin)
