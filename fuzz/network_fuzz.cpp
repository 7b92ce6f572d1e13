// Arbitrary bytes as a network file: parsed, and where they parse, assembled and solved with
// the built plug-ins. Bad input may be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "refhost/error.h"
#include "refhost/host/host.h"
#include "refhost/host/plugin_files.h"
#include "refhost/network/network.h"
#include "refhost/reading/network_file.h"

namespace {

// Held for the whole run: libFuzzer keeps reading an instrumented plug-in's coverage counters,
// which must not be unmapped when a network that loaded it goes away.
void keep_plugins_loaded() {
    static const std::vector<refhost::plugin> kept = [] {
        std::vector<refhost::plugin> all;
        for (const auto& entry : std::filesystem::directory_iterator(KOV_PLUGIN_DIR)) {
            if (entry.path().extension() == refhost::plugin_suffix)
                all.push_back(refhost::plugin::load(entry.path()));
        }
        return all;
    }();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    keep_plugins_loaded();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        // Both forms of network file: a text that starts with '{' is read as JSON.
        const bool json = !text.empty() && text.front() == '{';
        refhost::network_spec definition =
            refhost::parse_network(text, json ? "fuzz.json" : "fuzz.toml");
        if (definition.components.size() > 64) return 0;  // keep each input quick
        definition.solver.max_iterations = 5;
        refhost::network net(definition, KOV_PLUGIN_DIR);
        net.solve(definition.solver);
    } catch (const refhost::error&) {
    }
    return 0;
}
