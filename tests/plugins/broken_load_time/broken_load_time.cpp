// Broken on purpose: code of its own runs when it is loaded and unloaded, as a constructor, a
// C++ global's dynamic initialiser and a destructor.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

volatile int loads = 0;

int read_at_load() {
    const int seen = loads;
    return seen + 1;
}
// Not a constant: its value is computed when the plug-in is loaded.
const int first_load = read_at_load();

__attribute__((constructor)) void on_load() {
    loads = loads + first_load;
}
__attribute__((destructor)) void on_unload() {
    loads = loads - 1;
}

using plugin = frame::component<inputs, frame::no_params, correct>;
}  // namespace

KOV_PLUGIN(plugin)
