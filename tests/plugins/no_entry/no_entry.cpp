// A shared library that is not a plug-in: it exports something, but no kovFunction.
#include "frame/records.h"

extern "C" KOV_EXPORT int not_an_entry() {
    return 0;
}
