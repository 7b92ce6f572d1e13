/*
 * Keeps a JSON record beside a shard's CSV, telling which sweep and which part of it the rows
 * belong to. One digest identifies the sweep from its definition, and another, fed piece by piece,
 * condenses bytes such as the rows' times and failures. The record is put in place together with
 * its CSV, and is checked for its kind of file, its JSON, its version, its members and its counts,
 * in that order, when it is read back. A file is replaced or removed as a record only if it has
 * the "shard_record" member. A Slurm array task's environment is also turned into a shard's number
 * here.
 */
#include "refhost/tool/shard.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "refhost/error.h"
#include "refhost/host/message_text.h"
#include "refhost/tool/output.h"

namespace refhost::tool {
namespace {

// FNV-1a over the definition's fields, each string with its length before it, each number as
// its bits: the same fields give the same digest on every machine and in every build.
class digest {
  public:
    // With the length first, "ab" then "c" gives another digest than "a" then "bc".
    void add(std::string_view s) {
        add(static_cast<std::uint64_t>(s.size()));
        for (unsigned char c : s) byte(c);
    }
    void add(std::uint64_t n) {
        // Shifts take the lowest byte first whatever order the machine stores them in.
        for (int k = 0; k < 8; ++k) byte(static_cast<unsigned char>(n >> (8 * k)));
    }
    void add(double v) { add(std::bit_cast<std::uint64_t>(v)); }
    void add(const std::optional<double>& v) {
        // The flag keeps a missing value apart from a 0.0 that was given.
        add(std::uint64_t{v.has_value()});
        if (v) add(*v);
    }
    void add(const given_entries<given_number>& list) {
        // The count marks where this list ends, so an entry moved into the next list changes the
        // digest.
        add(static_cast<std::uint64_t>(list.size()));
        for (const auto& e : list) {
            add(list.name(e));
            add(e.value);
        }
    }
    // A name's value as its text, so that the digest does not depend on the ids.
    void add(const given_entries<given_name>& list, const name_table& names) {
        add(static_cast<std::uint64_t>(list.size()));
        for (const auto& e : list) {
            add(list.name(e));
            add(names[e.value]);
        }
    }
    std::string hex() const {
        // Sixteen digits, padded with zeros, and the ending null.
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
        return text;
    }

  private:
    void byte(unsigned char c) {
        // The exclusive or comes before the multiplication, as FNV-1a has it. Another order or
        // another constant would change every digest, and records already written would match no
        // sweep.
        hash_ ^= c;
        hash_ *= 0x100000001b3ull;
    }
    std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// A whole number from the environment, or nothing where it is not set.
std::optional<std::size_t> slurm_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const std::string_view s(text);
    std::size_t n = 0;
    // from_chars skips no spaces and takes no sign for an unsigned number, and the check of `end`
    // refuses anything after the digits: "4", but not " 4", "-1" or "4x". A variable that is set
    // but empty is refused too, not taken as unset.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        throw input_error(std::string("--shard auto: ") + name + "=" + printable(s) +
                          " is not a whole number");
    }
    return n;
}

// Both are odd, so multiplying by either modulo 2^64 can be undone and merges no two values.
constexpr std::uint64_t prime_1 = 0x9e3779b185ebca87ull, prime_2 = 0xc2b2ae3d27d4eb4full;

std::uint64_t rotate(std::uint64_t v, int by) {
    // `by` must be within 1..63, since a shift by 64 is undefined.
    return (v << by) | (v >> (64 - by));
}

// Little-endian whatever the machine's order: the digest is of the bytes, not of its words.
std::uint64_t word_at(const unsigned char* p) {
    std::uint64_t w = 0;
    // Copied, as p may have any alignment.
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
        std::uint64_t swapped = 0;
        for (int k = 0; k < 8; ++k) swapped = (swapped << 8) | ((w >> (8 * k)) & 0xff);
        w = swapped;
    }
    return w;
}

// Every step can be undone, so two different words stay different, while the shifts carry the high
// bits down into the low ones.
std::uint64_t mixed(std::uint64_t h) {
    h ^= h >> 33;
    h *= prime_2;
    h ^= h >> 29;
    h *= prime_1;
    h ^= h >> 32;
    return h;
}

// A record is a few hundred bytes: a file much larger is not one, and is not read whole.
constexpr std::uintmax_t largest_record = 1u << 16;
// The order of a shard's columns, as its record tells it: names in natural order.
constexpr const char* column_order = "natural";

// What a record's file holds: its text, or an input_error where the file is not one to read (a
// directory, a pipe, which would wait for a writer, or a device); nothing where there is none.
std::optional<std::string> record_text(const std::string& path) {
    namespace fs = std::filesystem;
    // status follows links, so a link to nothing counts as no file.
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (fs::is_directory(status))
        throw input_error(location{path}, "is a directory, not a shard record");
    // A status that could not be found out passes these checks and ends at the opening of the
    // file, which says that it cannot be read.
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        throw input_error(location{path},
                          "is not a regular file (a pipe or a device), not a shard record");
    }
    if (fs::is_regular_file(status) && fs::file_size(path, ec) > largest_record) {
        throw input_error(location{path}, "is too large to be a shard record");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw input_error(location{path}, "cannot be read");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) throw input_error(location{path}, "cannot be read");
    return text;
}

// The text as JSON, or nothing where it is not JSON.
std::optional<nlohmann::json> parsed(const std::string& text) {
    // The false turns the parser's exceptions off: bad text comes back as a discarded value.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Only the member's presence counts, not its value, so records of other versions are known as
// records too.
bool is_shard_record(const std::optional<nlohmann::json>& j) {
    return j && j->is_object() && j->contains("shard_record");
}

// A record's members, each of its type, or an input_error naming the file and the member.
class record_members {
  public:
    // Both are held by reference and must outlive this object.
    record_members(const std::string& path, const nlohmann::json& j) : path_(path), j_(j) {}

    const nlohmann::json& member(const char* key) const {
        // Looked for first, because [] on a const JSON object is undefined for a key it does not
        // have.
        if (!j_.contains(key))
            throw input_error(location{path_}, std::string("has no \"") + key + "\" member");
        return j_[key];
    }
    std::size_t whole(const char* key) const {
        const auto& v = member(key);
        // The parser stores a whole number without a minus sign as unsigned, so -1 and 2.0 are
        // both refused.
        if (!v.is_number_unsigned()) refuse(key, v, "a whole number");
        return v.get<std::size_t>();
    }
    std::string text(const char* key) const {
        const auto& v = member(key);
        if (!v.is_string()) refuse(key, v, "a string");
        return v.get<std::string>();
    }
    [[noreturn]] void refuse(const char* key, const nlohmann::json& v, const char* wanted) const {
        // A number is shown by its value and anything else by its type: a "shard" of "2" is
        // reported as a string, not a whole number.
        const std::string is = v.is_number() ? printable(v.dump()) : std::string(v.type_name());
        throw input_error(location{path_},
                          std::string("member \"") + key + "\" is " + is + ", not " + wanted);
    }

  private:
    const std::string& path_;
    const nlohmann::json& j_;
};

// The record's own checks: K within 1..N, counts that agree.
void check_record(const std::string& path, const shard_record& r) {
    // Shards of 0 are refused here as well, as no K is within 1..0.
    if (r.shard < 1 || r.shard > r.shards) {
        throw input_error(location{path}, "shard " + std::to_string(r.shard) + " of " +
                                              std::to_string(r.shards) + ": K is not within 1.." +
                                              std::to_string(r.shards));
    }
    // There may be more rows than solved points, but not fewer: 4 solved in 5 rows of 10 points
    // passes, 6 solved in 5 rows does not.
    if (r.solved > r.rows || r.rows > r.points) {
        throw input_error(location{path}, std::to_string(r.solved) + " points solved and " +
                                              count(r.rows, "row") + " of " +
                                              count(r.points, "point") + ": not a shard's counts");
    }
    if (r.outcome != "converged" && r.outcome != "failed") {
        throw input_error(location{path}, "member \"outcome\" is " + printable(r.outcome) +
                                              ", not \"converged\" or \"failed\"");
    }
}

}  // namespace

// Each lane takes its own 8 bytes, so `bytes` must hold 8 for every lane, which is also the size
// tail_ needs.
void byte_digest::block(const unsigned char* bytes) {
    for (std::size_t k = 0; k < lanes_.size(); ++k) {
        lanes_[k] = rotate(lanes_[k] + word_at(bytes + 8 * k) * prime_2, 31) * prime_1;
    }
}

// The digest depends on the bytes in their order and not on how calls divide them: what does not
// fill a block waits in tail_ for the next call.
void byte_digest::add(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    length_ += n;
    if (tail_size_ > 0) {
        const std::size_t taken = std::min(n, tail_.size() - tail_size_);
        std::copy(p, p + taken, tail_.data() + tail_size_);
        tail_size_ += taken;
        p += taken;
        n -= taken;
        // The block is still not full, and the bytes taken are already kept.
        if (tail_size_ < tail_.size()) return;
        block(tail_.data());
        tail_size_ = 0;
    }
    for (; n >= tail_.size(); p += tail_.size(), n -= tail_.size()) block(p);
    // The tail is empty here, either from the start or because it was just digested, so the rest
    // goes to its beginning.
    std::copy(p, p + n, tail_.data());
    tail_size_ = n;
}

// Nine bytes a row, the time's bits with the lowest byte first and then the flag, so a failed row
// differs from a solved one at the same time.
void byte_digest::add_row(double time, bool failed) {
    unsigned char row[9];
    const auto bits = std::bit_cast<std::uint64_t>(time);
    for (int k = 0; k < 8; ++k) row[k] = static_cast<unsigned char>(bits >> (8 * k));
    row[8] = failed ? 1 : 0;
    add({reinterpret_cast<const char*>(row), sizeof row});
}

// Changes no state, so more bytes may be added after it is asked. The length goes in first, and
// the lanes follow in their order.
std::string byte_digest::hex() const {
    std::uint64_t h = length_ * prime_1;
    for (std::size_t k = 0; k < lanes_.size(); ++k) h = rotate(h ^ mixed(lanes_[k]), 27) * prime_1;
    std::size_t k = 0;
    // What is left in the tail goes in as whole words and then byte by byte: 13 bytes are one word
    // and five single bytes.
    for (; k + 8 <= tail_size_; k += 8) h = rotate(h ^ mixed(word_at(&tail_[k])), 27) * prime_1;
    for (; k < tail_size_; ++k) h = rotate(h ^ (tail_[k] * prime_2), 11) * prime_1;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(mixed(h)));
    return text;
}

// Added to the whole name, not put in place of its extension: a.csv has a.csv.json.
std::string record_path(const std::string& csv) {
    return csv + ".json";
}

// The order of the calls is part of the digest, as is the order of nodes and components in the
// definition. A field added, left out or moved here gives every sweep another identity, and shards
// solved before would no longer match those solved after.
std::string sweep_identity(const network_spec& d) {
    digest h;
    h.add(static_cast<std::uint64_t>(d.nodes.size()));
    for (const auto& n : d.nodes) {
        h.add(d.name(n.name));
        h.add(n.start);
        h.add(n.fixed);
    }
    h.add(static_cast<std::uint64_t>(d.components.size()));
    for (const auto& c : d.components) {
        h.add(d.name_of(c));
        h.add(d.type_of(c));
        h.add(d.ports(c), d.names);
        h.add(d.parameters(c));
        h.add(d.fixed(c));
        h.add(d.links(c), d.names);
        h.add(d.start(c));
    }
    h.add(d.solver.tolerance);
    h.add(static_cast<std::uint64_t>(d.solver.max_iterations));
    // Zero stands for no choice, and the choices are moved up by one so that none of them can
    // equal it.
    h.add(static_cast<std::uint64_t>(d.solver.linear ? 1 + static_cast<int>(*d.solver.linear) : 0));
    if (d.sweep) {
        h.add(static_cast<std::uint64_t>(d.sweep->start == sweep_start::file));
        h.add(static_cast<std::uint64_t>(d.sweep->times.size()));
        for (double t : d.sweep->times) h.add(t);
        // A sweep by point is another sweep than one of the same times: its rows differ.
        if (d.sweep->by_point) h.add(std::string("by point"));
        for (const auto& [name, values] : d.sweep->values) {
            h.add(name);
            for (double v : values) h.add(v);
        }
    }
    return h.hex();
}

void check_record_target(const std::string& csv) {
    const std::string path = record_path(csv);
    // No file, or an earlier record, may be replaced. record_text itself throws for a directory, a
    // pipe or a file too large.
    if (const auto text = record_text(path); text && !is_shard_record(parsed(*text))) {
        throw input_error(location{path},
                          "is there and is not a shard record, and --shard would replace "
                          "it with the record of " +
                              csv + " (move it, or give another --csv)");
    }
}

void commit_with_record(output_file& csv, output_file& record, const shard_record& r) {
    // read_shard_record accepts this version and column order alone, so a change to what the
    // members mean needs a new number in both places. The ordered type writes the members in the
    // order given here.
    const nlohmann::ordered_json j = {
        {"shard_record", 3},    {"columns", column_order},
        {"sweep", r.sweep},     {"shard", r.shard},
        {"shards", r.shards},   {"points", r.points},
        {"solved", r.solved},   {"rows", r.rows},
        {"outcome", r.outcome}, {"refhost", r.version},
        {"csv", r.csv},         {"row_points", r.row_points},
    };
    record.write(j.dump() + "\n");
    // The record first: a stop between the two leaves the old CSV beside a record that is
    // not its own, which merge refuses.
    commit_together({&record, &csv});
}

// Gives nothing only where no record is there; a file that is there but cannot be used throws, so
// the caller can tell an unchecked CSV from a bad record.
std::optional<shard_record> read_shard_record(const std::string& csv) {
    const std::string path = record_path(csv);
    const auto text = record_text(path);
    if (!text) return std::nullopt;
    const auto j = parsed(*text);
    if (!j) throw input_error(location{path}, "is not JSON, and so not a shard record");
    if (!is_shard_record(j)) {
        throw input_error(location{path},
                          "is not a shard record (remove it to merge " + csv + " unchecked)");
    }
    const record_members m(path, *j);
    // Read before the other members, as the version decides which of them to expect.
    const std::size_t version = m.whole("shard_record");
    // Before version 3, a sweep's columns were in the order of the names' bytes (n10 before
    // n2): rows of that order would be put under the wrong columns.
    if (version == 2 || (version == 3 && m.text("columns") != column_order)) {
        // Unlike the next message, this one does not offer to remove the record: merged unchecked,
        // the values would land under the wrong columns.
        throw input_error(location{path},
                          "the shard's CSV has its columns in another order than this refhost "
                          "writes (n10 before n2): solve the shard again to merge " +
                              csv);
    }
    if (version != 3) {
        throw input_error(location{path},
                          std::string("a shard record of ") +
                              (version < 3 ? "an older" : "a newer") +
                              " refhost, which this one cannot check: solve the shard again, or "
                              "remove the record to merge " +
                              csv + " unchecked");
    }
    shard_record r;
    r.sweep = m.text("sweep");
    r.shard = m.whole("shard");
    r.shards = m.whole("shards");
    r.points = m.whole("points");
    r.solved = m.whole("solved");
    r.rows = m.whole("rows");
    r.outcome = m.text("outcome");
    r.version = m.text("refhost");
    r.csv = m.text("csv");
    r.row_points = m.text("row_points");
    // Only the numbers and the outcome are checked here. The sweep's digest, the CSV's and the row
    // points' text are returned as they were read.
    check_record(path, r);
    return r;
}

bool is_shard_record_file(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Looked at before anything is opened, so a pipe is never waited for. A size that cannot be
    // read comes back as the largest number there is, and so gives false too.
    if (!fs::is_regular_file(status) || fs::file_size(path, ec) > largest_record) return false;
    try {
        const auto text = record_text(path);
        return text && is_shard_record(parsed(*text));
    } catch (const input_error&) {
        return false;
    }
}

void remove_stale_record(const std::string& csv, const char* who) {
    namespace fs = std::filesystem;
    const std::string path = record_path(csv);
    std::error_code ec;
    // symlink_status does not follow a link, so a link under the record's name is left alone, as
    // is what it points to.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
    try {
        const auto text = record_text(path);
        // A user's own JSON file that happens to have this name is kept.
        if (!text || !is_shard_record(parsed(*text))) return;
    } catch (const input_error&) {
        return;
    }
    // remove gives false without an error where the file has gone in the meantime, and then
    // nothing is said.
    if (fs::remove(path, ec)) {
        std::cerr << who << ": removed " << path << ", the shard record of the CSV this "
                  << "replaced\n";
    } else if (ec) {
        std::cerr << who << ": warning: " << path << ", the shard record of the CSV this "
                  << "replaced, cannot be removed (" << ec.message()
                  << "); merge refuses the CSV beside it\n";
    }
}

std::pair<std::size_t, std::size_t> shard_from_slurm() {
    const auto id = slurm_number("SLURM_ARRAY_TASK_ID");
    const auto count = slurm_number("SLURM_ARRAY_TASK_COUNT");
    // With both missing this is no array task at all; with only one missing, `needed` names it
    // below.
    if (!id && !count) {
        throw input_error(
            "--shard auto: SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT are not set: run it as "
            "a task of a Slurm job array (sbatch --array), or give --shard K/N");
    }
    // A Slurm array sets every one of them: where one is missing, guessing it (an array from 0,
    // say) would solve another shard than the task's and leave one unsolved.
    const auto needed = [](const char* name, const std::optional<std::size_t>& n) {
        if (!n) {
            throw input_error(std::string("--shard auto: ") + name +
                              " is not set, and a task of a Slurm job array has it: give "
                              "--shard K/N");
        }
        return *n;
    };
    const std::size_t task = needed("SLURM_ARRAY_TASK_ID", id);
    const std::size_t tasks = needed("SLURM_ARRAY_TASK_COUNT", count);
    const std::size_t min = needed("SLURM_ARRAY_TASK_MIN", slurm_number("SLURM_ARRAY_TASK_MIN"));
    const std::size_t max = needed("SLURM_ARRAY_TASK_MAX", slurm_number("SLURM_ARRAY_TASK_MAX"));
    const auto given_step = slurm_number("SLURM_ARRAY_TASK_STEP");
    // Zero where max is below min, as the unsigned difference would wrap; the range check then
    // refuses such an array.
    const std::size_t span = max >= min ? max - min : 0;
    // A step that is not given is worked out from the count: 4 tasks from 1 to 7 have a span of 6
    // and a step of 6 / 3 = 2. One task alone gets 1, which avoids dividing by zero.
    const std::size_t step = given_step ? *given_step : tasks > 1 ? span / (tasks - 1) : 1;
    // The tasks are min, min + step, ... max, or the array is a list with gaps, whose tasks
    // are not K of N.
    const bool range =
        tasks > 0 && max >= min && step > 0 && span % step == 0 && span / step == tasks - 1;
    // Tasks 1, 3, 5, 7 pass, as 6 / 2 = 3 is one less than 4. A list 1, 2, 7 with step 1 does not:
    // 6 / 1 is 6, not 2.
    if (!range) {
        throw input_error("--shard auto: an array of " + std::to_string(tasks) + " tasks from " +
                          std::to_string(min) + " to " + std::to_string(max) +
                          (given_step ? " in steps of " + std::to_string(step) : "") +
                          " is not an evenly spaced range (an array given as a list?): give "
                          "--shard K/N");
    }
    // The comparison with min comes first, so that the subtraction cannot wrap.
    if (task < min || task > max || (task - min) % step != 0) {
        throw input_error("--shard auto: task " + std::to_string(task) + " is not one of " +
                          std::to_string(tasks) + " tasks from " + std::to_string(min) +
                          " in steps of " + std::to_string(step));
    }
    // Shards count from 1: task 5 of 1, 3, 5, 7 is (5 - 1) / 2 + 1 = 3, shard 3/4.
    const std::size_t k = (task - min) / step + 1;
    std::cerr << "refhost solve: --shard auto: shard " << k << "/" << tasks
              << " (SLURM_ARRAY_TASK_ID=" << task << ", _MIN=" << min << ", _MAX=" << max
              << ", _STEP=" << step << ", _COUNT=" << tasks << ")\n";
    return {k, tasks};
}

}  // namespace refhost::tool
