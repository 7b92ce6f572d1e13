// refhost merge: the CSV files that the shards of a sweep wrote, as the CSV of the whole sweep.
// Each shard's rows are in the order of their times, so the shards are merged as they are read,
// a row of each in memory at a time; the output is put in place only once every row has been
// read and found whole.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string_view>
#include <vector>

#include "refhost/error.h"
#include "refhost/host/message_text.h"
#include "refhost/tool/commands.h"
#include "refhost/tool/outcome.h"
#include "refhost/tool/output.h"
#include "refhost/tool/shard.h"

namespace refhost::tool {
namespace {

// The fields of a CSV line, as they are written: the commas outside quotes part them. Into
// `fields`, whose storage a reader keeps from one row to the next.
void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    // A sweep's rows hold numbers, never a quote: their commas are found a search at a time.
    if (line.find('"') == std::string_view::npos) {
        for (std::size_t from = 0;;) {
            const std::size_t comma = line.find(',', from);
            fields.push_back(line.substr(from, comma - from));
            if (comma == std::string_view::npos) return;
            from = comma + 1;
        }
    }
    bool quoted = false;
    std::size_t from = 0;
    for (std::size_t k = 0; k < line.size(); ++k) {
        if (line[k] == '"') quoted = !quoted;
        if (line[k] == ',' && !quoted) {
            fields.push_back(line.substr(from, k - from));
            from = k + 1;
        }
    }
    fields.push_back(line.substr(from));
}

// A cell's finite number, or nothing where it is not one (text, or past the range of a double).
std::optional<double> finite_number(std::string_view cell) {
    double v = 0.0;
    const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    if (cell.empty() || ec != std::errc() || end != cell.data() + cell.size() ||
        !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a cell is a finite number. The cells refhost writes (at most 17 digits, an exponent
// of at most two) are finite by their characters alone, which is a fraction of the time reading
// them takes; any other is read.
bool is_finite_number(std::string_view cell) {
    const char* p = cell.data();
    const char* const end = p + cell.size();
    if (p != end && *p == '-') ++p;
    std::size_t digits = 0;
    for (; p != end && is_digit(*p); ++p) ++digits;
    if (p != end && *p == '.') {
        for (++p; p != end && is_digit(*p); ++p) ++digits;
    }
    if (digits > 0 && digits <= 17 && p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '-' || *p == '+')) ++p;
        std::size_t exponent = 0;
        for (; p != end && is_digit(*p); ++p) ++exponent;
        if (exponent > 0 && exponent <= 2 && p == end) return true;
    } else if (digits > 0 && digits <= 17 && p == end) {
        return true;
    }
    return finite_number(cell).has_value();
}

// One shard's CSV, read a row at a time: each row whole (its final line break, its fields),
// its time a finite number later than the row's before it, its cells finite numbers, or all
// empty for a point that failed; where it has a record, every row and byte the one it describes.
class shard_reader {
  public:
    shard_reader(std::string file, const std::optional<shard_record>& record)
        : file_(std::move(file)), in_(file_, std::ios::binary), record_(record) {
        if (!in_) throw input_error(location{file_}, "cannot be read");
        if (!read_line(header_)) throw input_error(location{file_}, "empty, not a sweep's CSV");
        // A sweep's rows are known by their times, or by their points' numbers.
        if (header_.rfind("time,", 0) != 0 && header_.rfind("point,", 0) != 0) {
            throw input_error(location{file_, 1, 0},
                              "not a sweep's CSV (its header does not begin with "
                              "\"time,\" or \"point,\")");
        }
        key_ = header_.substr(0, header_.find(','));
        split_fields(header_, columns_);
    }

    const std::string& file() const { return file_; }
    const std::string& header() const { return header_; }
    std::size_t rows() const { return rows_; }
    std::size_t line() const { return line_; }
    const std::string& row() const { return row_; }
    double time() const { return time_; }

    // The next row, or false at the end.
    bool next() {
        if (!read_line(row_)) return false;
        split_fields(row_, fields_);
        const auto& fields = fields_;
        if (fields.size() != columns_.size()) {
            throw input_error(where(), count(fields.size(), "field") + " where its header has " +
                                           std::to_string(columns_.size()));
        }
        const auto t = finite_number(fields[0]);
        if (!t) {
            throw input_error(where(), "\"" + printable(fields[0]) + "\" is not a finite " + key_);
        }
        // A point's number is written as digits alone, from 1.
        if (key_ == "point" &&
            (fields[0].empty() || fields[0].front() == '0' ||
             fields[0].find_first_not_of("0123456789") != std::string_view::npos)) {
            throw input_error(where(), "\"" + printable(fields[0]) +
                                           "\" is not a point's number (a whole number from 1)");
        }
        if (rows_ > 0 && !(*t > time_)) {
            throw input_error(
                where(), key_ + " " + std::string(fields[0]) +
                             " is not after the row before it: a shard's rows are in the order "
                             "of their " +
                             key_ + "s");
        }
        time_ = *t;
        const bool failed = check_cells(fields);
        if (record_ && rows_ == record_->rows) throw not_the_recorded(where());
        ++rows_;
        failed_ += failed;
        row_points_.add_row(time_, failed);
        return true;
    }

    // At the end: as many rows as its record says, of its points, and its bytes.
    void check_all_read() const {
        if (!record_) return;
        if (rows_ != record_->rows) throw not_the_recorded(location{file_});
        if (const std::size_t failed = record_->rows - record_->solved; failed_ != failed) {
            throw input_error(location{file_}, count(failed_, "row") + " of a point that failed (" +
                                                   "its cells empty), and its record " +
                                                   record_path(file_) + " speaks of " +
                                                   std::to_string(failed));
        }
        if (row_points_.hex() != record_->row_points) {
            throw input_error(
                location{file_},
                "its rows are not of the points its record " + record_path(file_) +
                    " names: their times are not those of the sweep it is a shard of");
        }
        if (bytes_.hex() != record_->csv) {
            throw input_error(
                location{file_},
                "is not the CSV its record " + record_path(file_) +
                    " describes (its bytes differ: written again, or changed, since)");
        }
    }

  private:
    // A line with its line break; one without is a row cut short (a shard stopped while it
    // wrote, or a file cut).
    bool read_line(std::string& line) {
        if (!read_piece(line)) return false;
        // A record goes on past a line break inside quotes, as the CSV writer quotes a name
        // that holds one; a line break written as CRLF ends it as LF does.
        std::string more;
        while (std::count(line.begin(), line.end(), '"') % 2 != 0) {
            if (!read_piece(more)) {
                throw input_error(where(), "a quoted field is not closed before the end");
            }
            line.append("\n").append(more);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    // One line, counted and digested as it stands in the file.
    bool read_piece(std::string& line) {
        if (!std::getline(in_, line)) {
            if (in_.bad()) throw input_error(location{file_}, "cannot be read");
            return false;
        }
        ++line_;
        if (in_.eof()) throw input_error(where(), "the last row has no line break: cut short?");
        bytes_.add(line);
        bytes_.add("\n");
        return true;
    }

    // Whether the row is of a point that failed: every value cell empty. Otherwise each is a
    // finite number.
    bool check_cells(const std::vector<std::string_view>& fields) const {
        std::size_t empty = 0;
        for (std::size_t k = 1; k < fields.size(); ++k) empty += fields[k].empty();
        const bool failed = fields.size() > 1 && empty == fields.size() - 1;
        if (failed && record_ && record_->rows == record_->solved) {
            throw input_error(where(), "no values, and its record " + record_path(file_) +
                                           " says every point of the shard solved");
        }
        if (failed) return true;
        for (std::size_t k = 1; k < fields.size(); ++k) {
            if (is_finite_number(fields[k])) continue;
            throw input_error(
                where(), printable(columns_[k]) + ": " +
                             (fields[k].empty()
                                  ? std::string("an empty cell in a row with values")
                                  : "\"" + printable(fields[k]) + "\" is not a finite number"));
        }
        return false;
    }

    // The row's place, for a message.
    location where() const { return {file_, static_cast<int>(line_), 0}; }

    input_error not_the_recorded(location where) const {
        return input_error(std::move(where),
                           std::string(rows_ < record_->rows ? "fewer" : "more") +
                               " rows than the " + count(record_->rows, "row") +
                               " its record speaks of: the CSV is not the one the record is of "
                               "(written again?)");
    }

    std::string file_;
    std::ifstream in_;
    const std::optional<shard_record>& record_;
    std::string header_, row_, key_;
    std::vector<std::string_view> columns_;  // into header_
    std::vector<std::string_view> fields_;   // into row_
    std::size_t rows_ = 0, line_ = 0, failed_ = 0;
    double time_ = 0.0;
    byte_digest bytes_, row_points_;
};

// The set of shards as their records tell it: one sweep, one N, each shard once, every shard
// there and whole, or an input_error naming what is wrong (a warning, with --allow-partial,
// for what is missing or incomplete). Files without a record are merged unchecked, with a
// warning.
void check_the_set(const merge_arguments& options,
                   const std::vector<std::optional<shard_record>>& records) {
    const auto refuse = [&](const std::string& why) {
        if (!options.allow_partial) {
            throw input_error(why + " (--allow-partial merges what there is)");
        }
        std::cerr << "refhost merge: warning: " << why << "\n";
    };
    const shard_record* first = nullptr;
    std::size_t first_at = 0;
    std::map<std::size_t, std::size_t> by_shard;  // K to the file's position
    for (std::size_t k = 0; k < records.size(); ++k) {
        const std::string& file = options.files[k];
        if (!records[k]) {
            std::cerr << "refhost merge: warning: " << file << " has no shard record ("
                      << record_path(file) << "): merged without knowing whether it is whole\n";
            continue;
        }
        const shard_record& r = *records[k];
        if (first == nullptr) {
            first = &r;
            first_at = k;
        }
        if (r.sweep != first->sweep) {
            throw input_error(location{file}, "a shard of another sweep than " +
                                                  options.files[first_at] +
                                                  " (its record's sweep is " + r.sweep + ", not " +
                                                  first->sweep + ")");
        }
        if (r.shards != first->shards) {
            throw input_error(location{file}, "shard " + std::to_string(r.shard) + " of " +
                                                  std::to_string(r.shards) + ", and " +
                                                  options.files[first_at] + " one of " +
                                                  std::to_string(first->shards));
        }
        if (const auto [at, added] = by_shard.emplace(r.shard, k); !added) {
            const std::string& other = options.files[at->second];
            if (same_file(file, other)) {
                throw input_error(location{file}, "is given twice (also as " + other + ")");
            }
            throw input_error(location{file}, "shard " + std::to_string(r.shard) + " of " +
                                                  std::to_string(r.shards) + ", as " + other +
                                                  " is");
        }
        if (r.outcome != "converged" || r.solved != r.points) {
            refuse(file + " is incomplete: shard " + std::to_string(r.shard) + " solved " +
                   std::to_string(r.solved) + " of " + count(r.points, "point") + " (" + r.outcome +
                   ")");
        }
    }
    if (first == nullptr) return;
    std::vector<std::string> missing;
    for (std::size_t k = 1; k <= first->shards && missing.size() <= 12; ++k) {
        if (!by_shard.count(k)) missing.push_back(std::to_string(k));
    }
    if (!missing.empty()) {
        const std::size_t absent = first->shards - by_shard.size();
        refuse(count(absent, "shard") + " of " + std::to_string(first->shards) +
               (absent == 1 ? " is" : " are") + " missing: " + listing(missing, 12));
    }
}

}  // namespace

int merge(const merge_arguments& options) {
    for (const auto& shard : options.files) {
        if (is_shard_record_file(shard)) {
            throw input_error(location{shard},
                              "is a shard's record, not its CSV: give the CSV it describes");
        }
        if (options.output != "-" && same_file(options.output, shard)) {
            throw input_error("the output " + printable(options.output) + " is the shard " +
                              printable(shard) + ", which it would replace");
        }
        if (options.output != "-" && same_file(options.output, record_path(shard))) {
            throw input_error("the output " + printable(options.output) + " is the record of " +
                              printable(shard) + ", which it would replace");
        }
    }
    if (options.output != "-" && is_shard_record_file(options.output)) {
        throw input_error("the output " + printable(options.output) +
                          " is a shard's record, which it would replace");
    }
    std::vector<std::optional<shard_record>> records;
    for (const auto& file : options.files) records.push_back(read_shard_record(file));
    check_the_set(options, records);

    std::vector<std::unique_ptr<shard_reader>> shards;
    for (const auto& file : options.files) {
        const auto& record = records[shards.size()];
        shards.push_back(std::make_unique<shard_reader>(file, record));
        if (shards.back()->header() != shards.front()->header()) {
            throw input_error(location{file, 1, 0},
                              "its columns differ from those of " + options.files.front());
        }
    }
    // The shard whose row comes next at the top: the earliest time, and of equal times (an
    // error, found below) the one given first.
    const auto later = [&](std::size_t a, std::size_t b) {
        return shards[a]->time() > shards[b]->time() ||
               (shards[a]->time() == shards[b]->time() && a > b);
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> next(later);
    for (std::size_t k = 0; k < shards.size(); ++k) {
        if (shards[k]->next()) next.push(k);
    }
    output_file out(options.output);
    std::string text = shards.front()->header() + "\n";
    std::size_t previous = shards.size();  // the shard of the row written last
    double previous_time = 0.0;
    std::size_t previous_line = 0;
    while (!next.empty()) {
        const std::size_t k = next.top();
        next.pop();
        shard_reader& s = *shards[k];
        if (previous < shards.size() && s.time() == previous_time) {
            throw input_error(location{s.file(), static_cast<int>(s.line()), 0},
                              s.header().substr(0, s.header().find(',')) + " " +
                                  s.row().substr(0, s.row().find(',')) + " is also in " +
                                  shards[previous]->file() + ":" + std::to_string(previous_line) +
                                  " (a shard given twice?)");
        }
        text.append(s.row()).append("\n");
        previous = k;
        previous_time = s.time();
        previous_line = s.line();
        if (text.size() >= output_chunk) {
            out.write(text);
            text.clear();
        }
        if (s.next()) next.push(k);
    }
    for (const auto& s : shards) s->check_all_read();
    out.write(text);
    out.commit();
    // The merged CSV is no shard's: a record beside it, of the CSV it replaced, would vouch for it.
    if (options.output != "-") remove_stale_record(options.output, "refhost merge");
    flush_stdout();
    return code_of(exit_status::done);
}

}  // namespace refhost::tool
