// refhost merge: the CSV files that the shards of a sweep wrote, as the CSV of the whole sweep.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>

#include "refhost/host/words.h"
#include "refhost/network/network.h"
#include "refhost/tool/commands.h"
#include "refhost/tool/output.h"

namespace refhost::tool {
namespace {

struct row {
    double time;
    std::string text;
    std::string file;
    std::size_t line;
};

// A row's time: its first field, as refhost wrote it.
double time_of(const std::string& text, const std::string& where) {
    const auto comma = text.find(',');
    const std::string field = text.substr(0, comma);
    double t = 0.0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), t);
    if (ec != std::errc() || end != field.data() + field.size()) {
        throw input_error(where + ": \"" + printable(field) + "\" is not a time");
    }
    return t;
}

// The fields of a CSV line: its commas outside quotes, and one.
std::size_t fields_of(const std::string& line) {
    std::size_t fields = 1;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) ++fields;
    }
    return fields;
}

}  // namespace

int merge(const merge_arguments& options) {
    for (const auto& shard : options.files) {
        if (options.output != "-" && same_file(options.output, shard)) {
            throw input_error("the output " + printable(options.output) + " is the shard " +
                              printable(shard) + ", which it would replace");
        }
    }
    std::string header;
    std::vector<row> rows;
    for (const auto& file : options.files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw input_error(file + ": cannot be read");
        std::string line;
        if (!std::getline(in, line)) throw input_error(file + ": empty, not a sweep's CSV");
        if (line.rfind("time,", 0) != 0) {
            throw input_error(file +
                              ":1: not a sweep's CSV (its header does not begin with "
                              "\"time,\")");
        }
        if (header.empty()) header = line;
        if (line != header) {
            throw input_error(file + ":1: its columns differ from those of " +
                              options.files.front());
        }
        // A row cut short, or run into another, would be merged as it stands.
        const std::size_t columns = fields_of(header);
        for (std::size_t n = 2; std::getline(in, line); ++n) {
            const std::string where = file + ":" + std::to_string(n);
            if (const std::size_t fields = fields_of(line); fields != columns) {
                throw input_error(where + ": " + count(fields, "field") + " where its header has " +
                                  std::to_string(columns));
            }
            rows.push_back({time_of(line, where), line, file, n});
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const row& a, const row& b) { return a.time < b.time; });
    std::string out = header + "\n";
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (k > 0 && rows[k].time == rows[k - 1].time) {
            throw input_error(rows[k].file + ":" + std::to_string(rows[k].line) + ": time " +
                              rows[k].text.substr(0, rows[k].text.find(',')) + " is also in " +
                              rows[k - 1].file + ":" + std::to_string(rows[k - 1].line) +
                              " (a shard given twice?)");
        }
        out += rows[k].text + "\n";
    }
    write_output(options.output, out);
    flush_stdout();
    return code_of(exit_status::done);
}

}  // namespace refhost::tool
