#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "refhost/check/check.h"
#include "refhost/network/network.h"

namespace refhost::tool {

// The folders component types are looked up in, the first holding a type winning: those
// given, then those of KOV_PLUGIN_PATH, then `beside` (the program's own; where it is missing,
// only if there is no other).
std::vector<std::string> search_path(std::vector<std::string> folders, const std::string& beside);
// A plug-in named by its type becomes the file of that name in the first folder that holds one.
// A name that is a file, or that is no type's name, stays as it is (and is said to be no file).
void find_types(std::vector<std::string>& plugins, const std::vector<std::string>& folders);

// What each command is given on its command line.

struct inspect_arguments {
    std::vector<std::string> plugins;
    bool json = false;
};

int inspect(const inspect_arguments& options);
// What one plug-in registers, as refhost inspect --json says it (one member of its list); a
// load_error where the file is no plug-in.
std::string inspect_json(const std::string& plugin);

// refhost list: the component types of each plug-in folder, with their ports, parameters and
// own variables.
int list(const std::vector<std::string>& folders);

struct check_arguments {
    std::vector<std::string> plugins;
    bool json = false;
    bool list = false;  // print the check ids and stop
    std::uint64_t seed = 0;
    bool seed_given = false;
    int points = check_defaults::random_points;
    double timeout = check_defaults::timeout;  // seconds per plug-in
    std::vector<std::string> point;            // NAME=VALUE
};

int check(const check_arguments& options);
// The same checks, and the report refhost check --json prints, with the status it exits with.
struct check_json_report {
    std::string json;
    int status = 0;
};
check_json_report check_json(const check_arguments& options);
// The child side of check on a platform without fork: one plug-in's checks, reported on stdout.
int check_one(const check_arguments& options);

struct solve_arguments {
    std::string file;
    // The folders component types are looked up in, the first holding a type winning: those
    // of --plugins, then of KOV_PLUGIN_PATH, then the one installed beside refhost.
    std::vector<std::string> plugins;
    bool json = false;
    std::string csv;
    std::string cases;  // --cases: a table of cases to sweep, in place of the file's
    std::optional<double> tolerance;
    std::optional<int> max_iterations;
    std::string plot;
    std::vector<std::string> plot_variables;
    std::vector<std::string> select;  // --select: the variables the outputs show, by pattern
    // --jobs: the threads the command may start, for reading a large JSON file, for writing a
    // large table and for a sweep's points; 0 where not given: the cores this process may use
    // (and, for a sweep, no more than memory holds networks for).
    unsigned jobs = 0;
    // --shard K/N: this run solves the points K-1, K-1+N, K-1+2N, ... of a sweep, and writes
    // a record of what it is beside its CSV file.
    bool sharded = false;
    std::size_t shard_index = 0;
    std::size_t shard_count = 1;
    bool timings = false;  // where the time went, on standard error
    // --keep-going: a sweep solves its other points after one fails (and exits 1).
    bool keep_going = false;
    std::optional<linear_solver> linear;
    // Asked every few milliseconds while a sweep runs, on the thread that called: true stops
    // it (sweep_stopped). The tool has none; the Python module asks the interpreter.
    std::function<bool()> stop_requested;
    // The process ends with the command: what it holds at the end, once its outputs are in
    // place, is left to the system to take back whole. The Python module, which goes on, frees it.
    bool ends_process = false;
};

int solve(const solve_arguments& options);

struct merge_arguments {
    std::vector<std::string> files;
    std::string output = "-";
    bool allow_partial = false;  // merge a set with shards missing or incomplete, and say so
};

// The CSV files of a sweep's shards as one: the same header, rows in the order of their times,
// and, where the shards wrote their records, every shard of one sweep, each whole.
int merge(const merge_arguments& options);

}  // namespace refhost::tool
