// Broken on purpose: a second export besides kovFunction.
#include "tests/plugins/broken/common.h"

namespace {
using plugin = frame::component<broken::inputs, frame::no_params, broken::correct>;
}  // namespace

KOV_PLUGIN(plugin)
extern "C" KOV_EXPORT int extra_symbol() {
    return 1;
}
