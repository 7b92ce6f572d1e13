// Broken on purpose: its setup looks its one parameter up twice.
#include "tests/plugins/broken/common.h"

namespace {
using namespace broken;

void* LOR_CALL setup(param_context context) {
    auto* record = static_cast<double*>(kel_calloc(1, sizeof(double)));
    if (record == nullptr) return nullptr;
    if (const double* value = lor_eqn_get_parameter(context, "P")) record[0] = *value;
    if (const double* value = lor_eqn_get_parameter(context, "P")) record[0] = *value;
    return record;
}

using plugin = with_setup<&setup>;
}  // namespace

KOV_PLUGIN(plugin)
