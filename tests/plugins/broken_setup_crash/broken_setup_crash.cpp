// Broken on purpose: its parameters' setup traps.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

void* LOR_CALL setup(param_context) {
    __builtin_trap();
}

using plugin = with_setup<&setup>;
}  // namespace

KOV_PLUGIN(plugin)
