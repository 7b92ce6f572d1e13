// Every method of all nine plug-ins called from 16 threads at once, each with its own output
// storage, gives the same bits as a single-threaded run.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "tests/components.h"

namespace kov_test {
namespace {

// Members are destroyed in reverse order, so the record goes before the values and registration it
// was built from, and the plug-in goes last.
struct prepared {
    std::unique_ptr<refhost::plugin> plugin;
    std::unique_ptr<refhost::registration> reg;
    std::unique_ptr<refhost::parameters> values;
    std::unique_ptr<refhost::param_record> record;
    std::vector<std::vector<double>> points;
};

using output = std::array<unsigned char, 128>;

// Every output of every method at every point, in one list.
std::vector<output> run_all(const std::vector<prepared>& all) {
    std::vector<output> outs;
    // The nesting fixes the order of the list, so two runs can be compared position by position.
    for (const auto& p : all) {
        for (const auto& x : p.points) {
            for (const auto& eq : p.reg->registered().equations) {
                for (const auto& a : eq->attachments) {
                    output out;
                    // The whole buffer is compared later, so bytes a method leaves alone need a
                    // known value too.
                    out.fill(0xA5);
                    refhost::call(a.method, x.data(), p.record ? p.record->values() : nullptr,
                                  out.data());
                    outs.push_back(out);
                }
            }
        }
    }
    return outs;
}

TEST(Threads, SixteenThreadsGiveTheBitsOfOne) {
    std::vector<prepared> all;
    const double specials[] = {0.0,
                               -0.0,
                               1e-170,
                               std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(),
                               2.0,
                               -2.0,
                               300.0};
    for (const auto& c : deliverables()) {
        prepared p;
        p.plugin = std::make_unique<refhost::plugin>(refhost::plugin::load(plugin_path(c.name)));
        p.reg = std::make_unique<refhost::registration>(p.plugin->register_function());
        p.values = std::make_unique<refhost::parameters>();
        // Set before the record below, which is built from these values; without a setup the
        // record stays null and methods get a null pointer.
        for (const char* n : {"Pnp", "Cp", "Tini", "Q"}) p.values->set(n, 4.0);
        if (p.reg->registered().setup) {
            p.record = std::make_unique<refhost::param_record>(p.reg->registered(), *p.values);
        }
        for (std::size_t k = 0; k < std::size(specials); ++k) {
            std::vector<double> x(c.inputs.size() + 1);
            for (std::size_t i = 0; i < x.size(); ++i) {
                // Rotating by k puts each special value in each element once over the eight
                // points: for k = 6 the elements start -2.0, 300.0, 0.0.
                x[i] = specials[(k + i) % std::size(specials)];
            }
            p.points.push_back(x);
        }
        all.push_back(std::move(p));
    }
    // Taken before any thread starts. Outputs compare as bytes, so a NaN matches the same NaN,
    // while 0.0 and -0.0 differ.
    const std::vector<output> reference = run_all(all);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // The threads share the plug-ins, records and points by reference; each run_all call fills
        // its own list.
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                // Counts differing rounds, not differing outputs, so at most 16 × 50 = 800.
                if (run_all(all) != reference) ++mismatches;
            }
        });
    }
    // Joining comes before the count is read and before the locals the threads refer to are
    // destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kov_test
