#pragma once

#include <cstdio>

#include <cstdint>
#include <map>
#include <string>

#include "frame/records.h"

namespace kov_bench {

void empty_method(const eval_record*, void*);
void register_method_benchmarks();
void register_network_benchmarks();
void register_heater_benchmarks();

// Heap allocations made so far by this process.
std::uint64_t allocations();
// Bytes of heap held now; the most held since the peak was last restarted (which gives what is
// held now).
std::int64_t heap_in_use();
std::int64_t restart_heap_peak();
std::int64_t heap_peak();

// What the runs measured, by benchmark name: median real time in nanoseconds, and counters.
struct measured {
    std::map<std::string, double> ns;
    std::map<std::string, std::map<std::string, double>> counters;
};

void print_method_table(const measured& m, FILE* out);
// Also writes iteration.dat (N, µs a Newton iteration) into the benchmarks' build folder.
void print_network_table(const measured& m, FILE* out);
void print_heater_table(const measured& m, FILE* out);

}  // namespace kov_bench
