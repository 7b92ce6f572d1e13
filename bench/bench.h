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

// Heap allocations made so far by this process.
std::uint64_t allocations();

// What the runs measured, by benchmark name: median real time in nanoseconds, and counters.
struct measured {
    std::map<std::string, double> ns;
    std::map<std::string, std::map<std::string, double>> counters;
};

void print_method_table(const measured& m, FILE* out);
// Also writes iteration.dat (N, µs a Newton iteration) into the benchmarks' build folder.
void print_network_table(const measured& m, FILE* out);

}  // namespace kov_bench
