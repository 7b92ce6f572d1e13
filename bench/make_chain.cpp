// make_chain N FILE: writes a chain of N heaters and coolers as a network file, JSON where FILE
// ends in ".json" and TOML otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/chain.h"

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long long n = argc == 3 ? std::strtoull(argv[1], &end, 10) : 0;
    if (argc != 3 || end == argv[1] || *end != '\0' || n == 0 || n > 10000000) {
        std::fprintf(stderr, "usage: make_chain N FILE (N from 1 to 10^7)\n");
        return 2;
    }
    if (!kov_bench::write_chain(static_cast<std::size_t>(n), argv[2])) {
        std::fprintf(stderr, "make_chain: %s cannot be written\n", argv[2]);
        return 1;
    }
    return 0;
}
