// The heater network asked many questions: re-solved after a parameter is set, swept over a
// parameter against the same sweep over a fixed variable, and built with its types loaded
// against built loading them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench/bench.h"
#include "refhost/network/loaded_types.h"
#include "refhost/network/network.h"

namespace kov_bench {
namespace {

using key = refhost::given_key;

// A pump, an inlet source and a heater, as examples/heater.toml has them.
refhost::network_spec heater() {
    refhost::network_spec s;
    s.file = "heater";
    const auto pump = s.add_component("pump", "mass_flow_source");
    s.assign(pump, key::ports, "A", "inlet");
    s.assign(pump, key::ports, "B", "outlet");
    s.assign(pump, key::fixed, "S", 2.0);
    const auto source = s.add_component("source", "temperature_source");
    s.assign(source, key::ports, "H", "inlet");
    s.assign(source, key::fixed, "Tin", 293.15);
    s.assign(source, key::links, "Gm", "pump.Gm");
    const auto h = s.add_component("heater", "controlled_flow_heater");
    s.assign(h, key::ports, "A", "inlet");
    s.assign(h, key::ports, "B", "outlet");
    s.assign(h, key::parameters, "Pnp", 100000.0);
    s.assign(h, key::parameters, "Cp", 4186.0);
    s.assign(h, key::parameters, "Tini", 293.15);
    s.assign(h, key::fixed, "S", 0.5);
    s.assign(h, key::links, "Gm", "pump.Gm");
    return s;
}

// The heater's power set, then the network solved from its start values: a Python loop's
// question of one network, a sweep's point.
void set_parameter_solve(benchmark::State& state) {
    refhost::network net(heater(), KOV_PLUGIN_DIR);
    std::string why;
    const auto pnp = *net.find_parameter("heater.Pnp", why);
    refhost::solver_settings settings;
    refhost::solve_result result;
    double p = 5e4;
    for (auto _ : state) {
        net.restart();
        net.set_parameter(pnp, p);
        p = p < 1e5 ? p + 1.0 : 5e4;
        net.solve(settings, result);
        benchmark::DoNotOptimize(result.converged);
    }
}

// A sweep's points on one thread, each setting `name` and solving from the start values, as
// refhost solve's points do: over "heater.Pnp" (a record made again each point) or "heater.S".
void sweep_of(benchmark::State& state, const char* name) {
    refhost::network net(heater(), KOV_PLUGIN_DIR);
    std::string why;
    const auto setting = *net.find_setting(name, why);
    const bool power = setting.parameter;
    refhost::solver_settings settings;
    refhost::solve_result result;
    constexpr int points = 100000;
    for (auto _ : state) {
        for (int k = 0; k < points; ++k) {
            const double x = static_cast<double>(k) / (points - 1);
            // Restarted first, as refhost's points are: a restart puts the fixed values back.
            net.restart();
            net.set(setting, power ? 5e4 + 5e4 * x : x);
            net.solve(settings, result);
        }
        benchmark::DoNotOptimize(result.converged);
    }
}

// A heater network built and solved once, as kov.solve does it: with its types loaded by the
// networks before it, or with them let go first, so that each build loads its plug-ins (what
// every build did before the types were kept).
void build_and_solve(benchmark::State& state) {
    const bool loading = state.range(0) != 0;
    const auto definition = heater();
    refhost::solver_settings settings;
    for (auto _ : state) {
        if (loading) refhost::loaded_types::release();
        refhost::network net(definition, KOV_PLUGIN_DIR);
        benchmark::DoNotOptimize(net.solve(settings).converged);
    }
}

}  // namespace

void register_heater_benchmarks() {
    benchmark::RegisterBenchmark("heater/set_parameter_solve", set_parameter_solve)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("heater/sweep_100000/heater.Pnp", [](benchmark::State& s) {
        sweep_of(s, "heater.Pnp");
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("heater/sweep_100000/heater.S", [](benchmark::State& s) {
        sweep_of(s, "heater.S");
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("heater/build_and_solve", build_and_solve)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMicrosecond);
}

void print_heater_table(const measured& m, FILE* out) {
    const auto at = [&](const char* name) { return m.ns.count(name) ? m.ns.at(name) : 0.0; };
    if (at("heater/set_parameter_solve") > 0) {
        std::fprintf(out, "\nThe heater re-solved after set_parameter: %.2f µs (goal: 5 or less)\n",
                     at("heater/set_parameter_solve") / 1e3);
    }
    const double pnp = at("heater/sweep_100000/heater.Pnp"), s = at("heater/sweep_100000/heater.S");
    if (pnp > 0 && s > 0) {
        std::fprintf(out,
                     "A 100000-point sweep of the heater on one thread: over heater.Pnp %.1f ms, "
                     "over heater.S %.1f ms: %.2fx (goal: 1.5 or less)\n",
                     pnp / 1e6, s / 1e6, pnp / s);
    }
    const double kept = at("heater/build_and_solve/0"), loading = at("heater/build_and_solve/1");
    if (kept > 0 && loading > 0) {
        std::fprintf(out,
                     "The heater built and solved: %.1f µs with its types loaded, %.1f µs "
                     "loading them\n",
                     kept / 1e3, loading / 1e3);
    }
}

}  // namespace kov_bench
