// refhost check's checks, run in this process on one plug-in: each check a function of the
// shared context (refhost/check/), run in the order of the list of checks.
#include "refhost/check/check.h"

#include <iterator>

#include "refhost/check/context.h"

namespace refhost {

void run_checks(const std::filesystem::path& plugin, const check_options& options,
                check_sink& sink) {
    // The function of each check of the list, in its order.
    constexpr void (*functions[])(checking::check_context&) = {
        &checking::check_exports,      &checking::check_registration,  &checking::check_index_lists,
        &checking::check_write_bounds, &checking::check_statelessness, &checking::check_parameters,
        &checking::check_derivatives,
    };
    static_assert(std::size(functions) == std::size(checks), "one function a check");
    checking::check_context c(plugin, options, sink);
    for (std::size_t k = 0; k < std::size(checks); ++k) {
        // Nothing registered: nothing beyond registration to check.
        if (k >= 2 && c.registered == nullptr) return;
        c.current = checks[k].id;
        sink.start(c.current);
        functions[k](c);
        sink.done(c.current);
    }
}

}  // namespace refhost
