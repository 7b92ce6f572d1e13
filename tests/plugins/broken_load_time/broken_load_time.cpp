// Broken on purpose: code of its own runs when it is loaded and unloaded, as a constructor, a
// C++ global's dynamic initialiser and a destructor.
#include <cstdlib>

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
    // A crash of the loader's call, for the checker to say when it came.
    if (std::getenv("KOV_TEST_CRASH_ON_LOAD") != nullptr) __builtin_trap();
    loads = loads + first_load;
}
__attribute__((destructor)) void on_unload() {
    loads = loads - 1;
}

using plugin = frame::component<inputs, frame::no_params, correct>;
}  // namespace

KOV_PLUGIN(plugin)
