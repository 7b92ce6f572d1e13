// Chains of N components through the host-side API: evaluating every residual and derivative,
// the whole solve, the memory each component takes, and a solve from a
// network file, parse and solve timed apart.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "bench/bench.h"
#include "bench/chain.h"
#include "refhost/network/network.h"
#include "refhost/reading/network_file.h"

namespace kov_bench {
namespace {

struct built {
    std::unique_ptr<refhost::network> net;
    double bytes_per_component = 0;
};

// One network per size, built once and kept for every benchmark of that size.
built& network_of(std::size_t n) {
    static std::map<std::size_t, built> cache;
    auto& b = cache[n];
    if (!b.net) {
        const auto definition = chain(n);
        // The heap the network holds once built and solved, counted at malloc: resident
        // memory would count what the allocator kept of the networks freed before it.
        const auto before = heap_in_use();
        b.net = std::make_unique<refhost::network>(definition, KOV_PLUGIN_DIR);
        refhost::solver_settings s;
        b.net->solve(s);  // the first solve sizes the factorisation
        b.bytes_per_component =
            static_cast<double>(heap_in_use() - before) / static_cast<double>(n + 2);
        b.net->restart();
    }
    return b;
}

void evaluate_all(benchmark::State& state) {
    auto& b = network_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) b.net->evaluate();
    state.counters["equations"] = static_cast<double>(b.net->equation_count());
    state.counters["bytes_per_component"] = b.bytes_per_component;
}

// The whole solve from the start values, block by block, and the allocations in a solve after
// the first (none are the goal: a sweep's points allocate nothing).
void whole_solve(benchmark::State& state) {
    auto& b = network_of(static_cast<std::size_t>(state.range(0)));
    refhost::solver_settings settings;
    refhost::solve_result result;
    for (auto _ : state) {
        b.net->restart();
        b.net->solve(settings, result);
    }
    b.net->restart();
    const std::uint64_t before = allocations();
    b.net->solve(settings, result);
    state.counters["allocations"] = static_cast<double>(allocations() - before);
    state.counters["iterations"] = result.iterations;
}

// Building a network from its definition, and freeing it: the time and the peak of heap a
// component, at sizes from 10^3 to 10^6 (the same cost a component at every size is the goal).
void build_network(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    static std::map<std::size_t, refhost::network_spec> definitions;
    if (!definitions.count(n)) definitions[n] = chain(n);
    const auto& definition = definitions[n];
    double peak = 0, freeing = 0;
    for (auto _ : state) {
        const auto before = restart_heap_peak();
        auto net = std::make_unique<refhost::network>(definition, KOV_PLUGIN_DIR);
        state.PauseTiming();
        peak = static_cast<double>(heap_peak() - before);
        const auto start = std::chrono::steady_clock::now();
        net.reset();
        freeing = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                      .count();
        state.ResumeTiming();
    }
    state.counters["peak_bytes_per_component"] = peak / static_cast<double>(n + 2);
    state.counters["free_ns_per_component"] = freeing / static_cast<double>(n + 2);
}

std::string chain_file() {
    static const std::string path = [] {
        const std::string p = "/tmp/kov_bench_chain_100000.json";
        write_chain(100000, p);
        return p;
    }();
    return path;
}

void file_parse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(refhost::read_network(chain_file()));
}

void file_solve(benchmark::State& state) {
    const auto definition = refhost::read_network(chain_file());
    for (auto _ : state) {
        refhost::network net(definition, KOV_PLUGIN_DIR);
        refhost::solver_settings settings;
        benchmark::DoNotOptimize(net.solve(settings));
    }
}

}  // namespace

void register_network_benchmarks() {
    for (const char* name : {"network/evaluate", "network/solve"}) {
        auto* b = benchmark::RegisterBenchmark(
            name, std::string(name) == "network/evaluate" ? evaluate_all : whole_solve);
        for (long n : {100L, 1000L, 10000L, 100000L, 1000000L}) b->Arg(n);
        b->Unit(benchmark::kMicrosecond);
    }
    auto* build = benchmark::RegisterBenchmark("network/build", build_network);
    for (long n : {1000L, 10000L, 100000L, 1000000L}) build->Arg(n);
    build->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("file/parse_100000", file_parse)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("file/solve_100000", file_solve)->Unit(benchmark::kMillisecond);
}

void print_network_table(const measured& m, FILE* out) {
    std::fprintf(out,
                 "\n| N | ns per equation evaluated | solve µs | iterations | "
                 "bytes per component | allocations in a solve after the first |\n"
                 "|---|---|---|---|---|---|\n");
    std::vector<std::pair<double, double>> points;  // log N, log solve time
    FILE* dat = std::fopen(KOV_BENCH_OUTPUT_DIR "/solve.dat", "w");
    for (long n : {100L, 1000L, 10000L, 100000L, 1000000L}) {
        const std::string arg = std::string("/").append(std::to_string(n));
        const std::string ev = "network/evaluate" + arg, so = "network/solve" + arg;
        if (!m.ns.count(ev) || !m.ns.count(so)) continue;
        const double eqs = m.counters.at(ev).at("equations");
        std::fprintf(out, "| %ld | %.2f | %.1f | %.0f | %.0f | %.0f |\n", n, m.ns.at(ev) / eqs,
                     m.ns.at(so) / 1e3, m.counters.at(so).at("iterations"),
                     m.counters.at(ev).at("bytes_per_component"),
                     m.counters.at(so).at("allocations"));
        if (dat) std::fprintf(dat, "%ld %.6g\n", n, m.ns.at(so) / 1e3);
        if (n >= 1000) points.emplace_back(std::log10(double(n)), std::log10(m.ns.at(so)));
    }
    if (dat) std::fclose(dat);
    if (points.size() >= 2) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (auto [x, y] : points) {
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double k = static_cast<double>(points.size());
        std::fprintf(out, "\nLog-log slope of solve time from 10^3 up: %.3f (target 1.1 or less)\n",
                     (k * sxy - sx * sy) / (k * sxx - sx * sx));
    }
    std::fprintf(out,
                 "\n| N | build µs a component | peak heap bytes a component | free µs a component "
                 "|\n|---|---|---|---|\n");
    std::vector<std::pair<double, double>> build_points;
    for (long n : {1000L, 10000L, 100000L, 1000000L}) {
        const std::string b = "network/build/" + std::to_string(n);
        if (!m.ns.count(b)) continue;
        const double per = m.ns.at(b) / 1e3 / static_cast<double>(n + 2);
        std::fprintf(out, "| %ld | %.3f | %.0f | %.3f |\n", n, per,
                     m.counters.at(b).at("peak_bytes_per_component"),
                     m.counters.at(b).at("free_ns_per_component") / 1e3);
        build_points.emplace_back(std::log10(double(n)), std::log10(m.ns.at(b)));
    }
    if (build_points.size() >= 2) {
        const auto [x0, y0] = build_points.front();
        const auto [x1, y1] = build_points.back();
        std::fprintf(
            out, "\nLog-log slope of build time from 10^3 to 10^6: %.3f (target 1.02 or less)\n",
            (y1 - y0) / (x1 - x0));
    }
    if (m.ns.count("file/parse_100000") && m.ns.count("file/solve_100000")) {
        std::fprintf(out,
                     "\nA 100000-component chain file: parse %.0f ms, build and solve %.0f ms\n",
                     m.ns.at("file/parse_100000") / 1e6, m.ns.at("file/solve_100000") / 1e6);
    }
}

}  // namespace kov_bench
