// method_calls PLUGIN_DIR K: calls every method of every plug-in K times, as the host calls
// them. Under callgrind each method's calls are counted apart (one statistics dump each), and
// an empty method's calls give the cost of the loop and the call itself.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "refhost/host/describe.h"
#include "refhost/host/host.h"
#include "refhost/host/plugin_files.h"

namespace {

// The empty asm statement counts as a side effect, so the compiler cannot drop the calls even
// though the body does nothing.
__attribute__((noinline)) void empty_method(const eval_record*, void*) {
    asm volatile("");
}

// Zeroes callgrind's counters, makes k calls, then dumps the counts under the label, so plug-in
// loading and earlier measurements stay out of this dump.
void measure(const std::string& label, lor_method m, const std::vector<double>& inputs,
             const double* params, long k) {
    // Room for 64 results, so a method measured here must write no more than that.
    double out[64];
    // A volatile pointer is read again on each pass, which keeps the compiler from turning the
    // indirect call into a direct or inlined one.
    lor_method volatile method = m;
    CALLGRIND_ZERO_STATS;
    for (long i = 0; i < k; ++i) refhost::call(method, inputs.data(), params, out);
    CALLGRIND_DUMP_STATS_AT(label.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: method_calls PLUGIN_DIR K\n");
        return 2;
    }
    const std::string dir = argv[1];
    const long k = std::strtol(argv[2], nullptr, 10);
    measure("empty", &empty_method, std::vector<double>(8, 300.0), nullptr, k);
    const auto files = refhost::plugins_in(dir);
    if (files.empty()) {
        std::fprintf(stderr, "method_calls: no plug-in in %s\n", dir.c_str());
        return 2;
    }
    for (const auto& file : files) {
        const std::string name = file.stem().string();
        const auto p = refhost::plugin::load(file);
        const refhost::registration reg(p.register_function());
        const lor_group& g = reg.registered();
        refhost::parameters values;
        for (const char* n : {"Pnp", "Cp", "Tini", "Q"}) values.set(n, 4186.0);
        const refhost::param_record record(g, values);
        const std::vector<double> inputs(g.inputs.size(), 300.0);
        // Equations can attach the same method, so it is measured only where it first appears.
        std::map<lor_method, bool> seen;
        for (std::size_t e = 0; e < g.equations.size(); ++e) {
            for (const auto& a : g.equations[e]->attachments) {
                if (!seen.emplace(a.method, true).second) continue;
                const std::string r =
                    refhost::slot_role(a.param, a.slot, g.equations[e]->is_linear());
                // These two roles are labelled without an equation number; any other gets one
                // counted from 1, so e = 0 gives " eq1".
                const bool shared = r == "empty_index_list" || r == "flag_true";
                measure(std::string(name) + " " + r + (shared ? "" : " eq" + std::to_string(e + 1)),
                        a.method, inputs, record.values(), k);
            }
        }
        // Setup is optional. Each record goes to cleanup in the same pass, so k records never pile
        // up.
        if (g.setup) {
            CALLGRIND_ZERO_STATS;
            for (long i = 0; i < k; ++i) g.cleanup(g.setup(values.handle()));
            const std::string label = std::string(name) + " setup+cleanup (with the host)";
            CALLGRIND_DUMP_STATS_AT(label.c_str());
        }
    }
    return 0;
}
