// A sweep's shards: which one a run is (--shard K/N, or from a Slurm job array), and the
// record each writes beside its CSV ("<csv>.json") of what it is, so that merge can tell a
// whole set from one with a shard missing, failed, or of another sweep, and a CSV from one
// written again or changed since its record was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "refhost/network/definition.h"
#include "refhost/tool/output.h"

namespace refhost::tool {

// A digest of bytes fed in pieces of any size: the same bytes give the same digest on every
// machine, however they are cut. Four lanes of words keep it to a small part of the time the
// bytes take to write; it tells a file changed or replaced, and is no defence against one made
// to match.
class byte_digest {
  public:
    void add(std::string_view bytes);
    // A row of a sweep's CSV as a record tells it: its point's time, and whether the point
    // failed (its cells empty).
    void add_row(double time, bool failed);
    std::string hex() const;

  private:
    void block(const unsigned char* bytes);
    std::array<std::uint64_t, 4> lanes_{0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull,
                                        0x94d049bb133111ebull, 0x2545f4914f6cdd1dull};
    std::array<unsigned char, 32> tail_{};
    std::size_t tail_size_ = 0;
    std::uint64_t length_ = 0;
};

struct shard_record {
    std::string sweep;                  // the sweep's identity: sweep_identity()
    std::size_t shard = 0, shards = 0;  // K and N
    std::size_t points = 0;             // the points it was to solve
    std::size_t solved = 0;             // those it solved
    std::size_t rows = 0;  // its CSV's: the points solved, and with --keep-going those failed
    std::string outcome;   // "converged", or "failed" where a point failed
    std::string version;   // of the refhost that wrote it
    std::string csv;       // byte_digest of its CSV, header and all
    // byte_digest::add_row of each of its CSV's rows: the points of the sweep that are its
    // rows, and which of them failed.
    std::string row_points;
};

// The record's file, beside the CSV.
std::string record_path(const std::string& csv);

// A digest of everything a sweep's values follow from: the definition, after the command
// line's settings, but not the file's name or its lines. Two runs of the same sweep agree.
std::string sweep_identity(const network_spec& definition);

// Before anything is solved: an input_error where the record beside `csv` could not be
// written without harm (a directory, a pipe or a device is there, or a file that is not a
// shard record).
void check_record_target(const std::string& csv);
// The record, staged into `record` (opened on record_path()), and the CSV put in place with it.
void commit_with_record(output_file& csv, output_file& record, const shard_record& r);
// The record beside `csv`, or nothing where there is none; an input_error naming the file and
// the member where one is there and is not a whole shard record of this refhost.
std::optional<shard_record> read_shard_record(const std::string& csv);
// After a CSV that is no shard's is put in place: the shard record beside it, which would
// vouch for rows that are not its shard's, removed. Nothing else is: a file that is not a
// record, or a link, is left as it is.
// `who` begins what it says.
void remove_stale_record(const std::string& csv, const char* who);
// Whether `path` is a file that holds a shard record, which no other output may replace: the
// CSV beside it would lose what vouches for it.
bool is_shard_record_file(const std::string& path);

// --shard auto: K/N from a Slurm job array's variables (SLURM_ARRAY_TASK_ID, _MIN, _MAX and
// _COUNT, and _STEP where it is set; arrays from 0 or 1, and with a step, alike), said on
// standard error; an input_error naming the variable where one is not set, or where they do
// not make a shard.
std::pair<std::size_t, std::size_t> shard_from_slurm();

}  // namespace refhost::tool
