// exports: kovFunction is the only dynamic export; it writes only the third member of the entry
// record, hands over a function and calls nothing in the host.
#include "refhost/check/context.h"

namespace refhost::checking {

void check_exports(check_context& c) {
    for (const auto& e : c.binary.exports) {
        if (e != "kovFunction") c.fail("exports \"" + e + "\" besides kovFunction");
    }
    std::uintptr_t record[8];
    for (std::size_t i = 0; i < 8; ++i) record[i] = 0xC0FFEE00u + i;
    const auto before = standin::allocations();
    standin::start_call_log();
    c.loaded->entry()(reinterpret_cast<entry_record*>(record));
    const auto calls = standin::stop_call_log();
    for (std::size_t i = 0; i < 8; ++i) {
        if (i != 2 && record[i] != 0xC0FFEE00u + i) {
            c.fail("kovFunction writes member " + std::to_string(i + 1) +
                   " of the entry record; it may write only the third");
        }
    }
    if (record[2] == 0xC0FFEE02u || record[2] == 0) {
        c.fail("kovFunction hands over no registration function in the third member");
    } else {
        c.register_fn = reinterpret_cast<lor_register_fn>(record[2]);
    }
    if (!calls.empty()) c.fail("kovFunction calls " + calls[0].op + " in the host");
    if (standin::allocations().total != before.total) c.fail("kovFunction allocates");
}

}  // namespace refhost::checking
