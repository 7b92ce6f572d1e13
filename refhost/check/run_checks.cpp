// refhost check's checks, run in this process on one plug-in: each check a function of the
// shared context (refhost/check/), run in the order of the list of checks.
#include "refhost/check/check.h"

#include <iterator>

#include "refhost/check/context.h"

namespace refhost {

void run_checks(const std::filesystem::path& plugin, const check_options& options,
                check_sink& sink) {
    checking::check_context c(plugin, options, sink);
    for (const auto& check : checks) {
        if (check.before != needs::file && !c.loaded) {
            sink.loading();
            c.load();
        }
        if (check.before == needs::group && c.registered == nullptr) return;
        c.current = check.id;
        sink.start(c.current);
        check.run(c);
        sink.done(c.current);
    }
}

}  // namespace refhost
