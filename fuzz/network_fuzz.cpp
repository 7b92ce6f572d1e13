// Arbitrary bytes as a network file: parsed, and where they parse, assembled and solved with
// the built plug-ins. Bad input may be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "refhost/api/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        refhost::network_spec spec = refhost::parse_network(text, "fuzz.toml");
        if (spec.components.size() > 64) return 0;  // keep each input quick
        spec.solver.max_iterations = 5;
        std::vector<std::string> warnings;
        refhost::network net(spec, KOV_PLUGIN_DIR, warnings);
        net.solve(spec.solver);
    } catch (const refhost::input_error&) {
    } catch (const refhost::load_error&) {
    }
    return 0;
}
