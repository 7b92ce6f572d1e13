// A sweep's shards: which one a run is (--shard K/N, or from a Slurm job array), and the
// record each writes beside its CSV ("<csv>.json") of what it is, so that merge can tell a
// whole set from one with a shard missing, failed, or of another sweep.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "refhost/network/network.h"

namespace refhost::tool {

struct shard_record {
    std::string sweep;                  // the sweep's identity: sweep_identity()
    std::size_t shard = 0, shards = 0;  // K and N
    std::size_t points = 0;             // the points it was to solve
    std::size_t solved = 0;             // those it solved
    std::size_t rows = 0;  // its CSV's: the points solved, and with --keep-going those failed
    std::string outcome;   // "converged", or "failed" where a point failed
    std::string version;   // of the refhost that wrote it
};

// The record's file, beside the CSV.
std::string record_path(const std::string& csv);

// A digest of everything a sweep's values follow from: the definition, after the command
// line's settings, but not the file's name or its lines. Two runs of the same sweep agree.
std::string sweep_identity(const network_spec& definition);

void write_shard_record(const std::string& csv, const shard_record& record);
// The record beside `csv`, or nothing where there is none; an input_error where one is there
// and is not a shard record.
std::optional<shard_record> read_shard_record(const std::string& csv);

// --shard auto: K/N from a Slurm job array's variables (SLURM_ARRAY_TASK_ID, _MIN, _STEP and
// _COUNT; arrays from 0 or 1, and with a step, alike), said on standard error; an input_error
// where they are not set or do not make a shard.
std::pair<std::size_t, std::size_t> shard_from_slurm();

}  // namespace refhost::tool
