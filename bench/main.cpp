// The benchmark suite: Google Benchmark's own report, in the format its flags ask for, then the
// tables the targets are judged by, built from the medians of the same run (on standard error
// where the report is not the console's, so that standard output stays the report alone).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench/bench.h"

namespace {

std::atomic<std::uint64_t> allocation_count{0};

// Passes everything to the reporter that Google Benchmark's flags choose, and keeps the figures.
class collector : public benchmark::BenchmarkReporter {
  public:
    kov_bench::measured results;

    collector() : shown_(benchmark::CreateDefaultDisplayReporter()) {}
    bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
    void Finalize() override { shown_->Finalize(); }

    void ReportRuns(const std::vector<Run>& runs) override {
        shown_->ReportRuns(runs);
        for (const Run& r : runs) {
            const bool median = r.aggregate_name == "median";
            if (!median && !r.aggregate_name.empty()) continue;
            const std::string name = r.run_name.str();
            if (!median && results.ns.count(name)) continue;
            results.ns[name] =
                r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            for (const auto& [k, c] : r.counters) results.counters[name][k] = c.value;
        }
    }

  private:
    std::unique_ptr<benchmark::BenchmarkReporter> shown_;
};

}  // namespace

std::uint64_t kov_bench::allocations() {
    return allocation_count.load();
}

namespace {
std::atomic<std::int64_t> heap_bytes{0}, heap_high{0};

void count_bytes(std::int64_t change) {
    const std::int64_t now = heap_bytes.fetch_add(change, std::memory_order_relaxed) + change;
    std::int64_t high = heap_high.load(std::memory_order_relaxed);
    while (now > high && !heap_high.compare_exchange_weak(high, now)) {
    }
}
}  // namespace

std::int64_t kov_bench::heap_in_use() {
    return heap_bytes.load();
}
std::int64_t kov_bench::restart_heap_peak() {
    heap_high.store(heap_bytes.load());
    return heap_bytes.load();
}
std::int64_t kov_bench::heap_peak() {
    return heap_high.load();
}

// Every heap allocation of the process reaches malloc, operator new and Eigen's alike; this
// binary's malloc stands in front of the C library's and counts them.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);

// Bytes are counted as the C library hands them out (malloc_usable_size), so that the peak of
// a phase is what it really held.
static void* counted(void* p) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (p != nullptr) count_bytes(static_cast<std::int64_t>(malloc_usable_size(p)));
    return p;
}
void* malloc(std::size_t size) {
    return counted(__libc_malloc(size));
}
void* calloc(std::size_t count, std::size_t size) {
    return counted(__libc_calloc(count, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return counted(__libc_memalign(alignment, size));
}
void* realloc(void* p, std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    const auto before = p != nullptr ? static_cast<std::int64_t>(malloc_usable_size(p)) : 0;
    void* q = __libc_realloc(p, size);
    if (q != nullptr) count_bytes(static_cast<std::int64_t>(malloc_usable_size(q)) - before);
    return q;
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    *out = aligned_alloc(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
void free(void* p) {
    if (p != nullptr) count_bytes(-static_cast<std::int64_t>(malloc_usable_size(p)));
    __libc_free(p);
}
}

int main(int argc, char** argv) {
    bool console = true;
    for (int i = 1; i < argc; ++i) {
        constexpr const char* flag = "--benchmark_format=";
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) {
            console = std::strcmp(argv[i] + std::strlen(flag), "console") == 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    kov_bench::register_method_benchmarks();
    kov_bench::register_network_benchmarks();
    kov_bench::register_heater_benchmarks();
    collector report;
    benchmark::RunSpecifiedBenchmarks(&report);
    FILE* tables = console ? stdout : stderr;
    kov_bench::print_method_table(report.results, tables);
    kov_bench::print_network_table(report.results, tables);
    kov_bench::print_heater_table(report.results, tables);
    benchmark::Shutdown();
    return 0;
}
