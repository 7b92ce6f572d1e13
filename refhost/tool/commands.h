#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace refhost::tool {

// What each command is given on its command line.

struct inspect_arguments {
    std::vector<std::string> plugins;
    bool json = false;
};

int inspect(const inspect_arguments& options);

struct check_arguments {
    std::vector<std::string> plugins;
    bool json = false;
    bool list = false;  // print the check ids and stop
    std::uint64_t seed = 0;
    bool seed_given = false;
    int points = 16;
    double timeout = 20.0;           // seconds per plug-in
    std::vector<std::string> point;  // NAME=VALUE
};

int check(const check_arguments& options);
// The child side of check on a platform without fork: one plug-in's checks, reported on stdout.
int check_one(const check_arguments& options);

struct solve_arguments {
    std::string file;
    // The folders component types are looked up in, the first holding a type winning: those
    // of --plugins, then of KOV_PLUGIN_PATH, then the one installed beside refhost.
    std::vector<std::string> plugins;
    bool json = false;
    std::string csv;
    std::optional<double> tolerance;
    std::optional<int> max_iterations;
    std::string plot;
    std::vector<std::string> plot_variables;
};

int solve(const solve_arguments& options);

}  // namespace refhost::tool
