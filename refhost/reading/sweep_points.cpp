// The points of a sweep over a grid or a table of cases, laid out once as the sweep's times and
// values, so that every point is found by its number alike in a run, a shard and a merge.
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "refhost/host/message_text.h"
#include "refhost/network/network.h"

namespace refhost {

namespace {

// Points a sweep may have, at most: as many as its time steps may.
constexpr std::size_t most_points = 10000000;

// One cell as it is read: its text, where it begins and whether it was quoted. The column counts
// bytes from 1, and the quoted flag decides whether blanks around the text are kept.
struct csv_field {
    std::string text;
    int column = 0;  // of its first character
    bool quoted = false;
};

// The fields of one CSV line; `line` is where it is, for a quote left open.
std::vector<csv_field> fields_of(std::string_view text, const std::string& file, int line) {
    std::vector<csv_field> fields;
    csv_field field{{}, 1, false};
    bool in_quotes = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (in_quotes) {
            if (c != '"') {
                field.text += c;
            } else if (k + 1 < text.size() && text[k + 1] == '"') {
                // Inside quotes a doubled quote stands for one: "a""b" reads as a"b. The extra
                // step of k passes over the second quote, which would otherwise close the field.
                field.text += '"';
                ++k;
            } else {
                in_quotes = false;
            }
        } else if (c == '"' && field.text.find_first_not_of(" \t") == std::string::npos) {
            // A quote opens a quoted field only when nothing but blanks came before it, and those
            // blanks are dropped. After other text a quote is an ordinary character, so 5" stays
            // as written.
            in_quotes = field.quoted = true;
            field.text.clear();
        } else if (c == ',') {
            fields.push_back(std::move(field));
            // k counts from 0 and columns from 1, so the character after the comma is at k + 2.
            // The whole field is set afresh because the old one was just moved from.
            field = {{}, static_cast<int>(k) + 2, false};
        } else {
            field.text += c;
        }
    }
    // A quoted line break is CSV, but no name or number holds one.
    if (in_quotes) {
        throw input_error({file, line, field.column},
                          "a quoted field is not closed on its line (no name or number holds a "
                          "line break)");
    }
    // The last field has no comma after it, so it is added here. A trailing comma therefore gives
    // an empty last field, and an empty line gives one empty field, not none.
    fields.push_back(std::move(field));
    // Unquoted fields lose the blanks around them, and the column moves on to the first character
    // kept: in "a,  b" the second field starts at column 3 and ends up at 5. Quoted fields keep
    // their blanks.
    for (auto& f : fields) {
        if (f.quoted) continue;
        const auto first = f.text.find_first_not_of(" \t");
        f.column += first == std::string::npos ? 0 : static_cast<int>(first);
        f.text = first == std::string::npos
                     ? std::string()
                     : f.text.substr(first, f.text.find_last_not_of(" \t") - first + 1);
    }
    return fields;
}

double cell_value(const csv_field& f, const std::string& file, int line) {
    double x = 0.0;
    const char* end = f.text.data() + f.text.size();
    // from_chars ignores the locale and skips no blanks, so a decimal point is read alike on every
    // machine. It stops at the first character it cannot use, hence the test of at against end,
    // which refuses "1.5x". It also accepts "inf" and "nan", which the isfinite test turns away.
    const auto [at, ec] = std::from_chars(f.text.data(), end, x);
    if (f.text.empty() || ec != std::errc() || at != end || !std::isfinite(x)) {
        throw input_error({file, line, f.column},
                          "\"" + printable(f.text) + "\" is not a finite number");
    }
    return x;
}

}  // namespace

case_table read_cases(const std::filesystem::path& path) {
    case_table t;
    t.file = path.string();
    std::error_code ec;
    // Opening a directory as a stream succeeds on some platforms, so it is told apart first. With
    // ec the call does not throw: a missing path gives false and is reported by the failed open
    // below.
    if (std::filesystem::is_directory(path, ec)) {
        throw input_error(location{t.file}, "is a directory, not a table of cases");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw input_error(location{t.file}, "the table of cases cannot be read");
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    // Each line is a view into text with its number in the file, so text must stay alive and
    // unchanged until the last row is read.
    std::vector<std::pair<std::string_view, int>> lines;
    // A spreadsheet's "CSV UTF-8" begins with a byte-order mark, which is no part of a name.
    const std::size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    for (std::size_t from = start, line = 1; from < text.size(); ++line) {
        auto to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        std::string_view l(text.data() + from, to - from);
        // The file is opened in binary, so the carriage return of a Windows line ending is still
        // there and would otherwise become part of the last field.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.emplace_back(l, static_cast<int>(line));
        from = to + 1;
    }
    // Only blank lines at the end are dropped. One between rows stays and is refused later, for
    // its cell count or, in a table of one column, for its empty cell.
    while (!lines.empty() && lines.back().first.find_first_not_of(" \t") == std::string::npos) {
        lines.pop_back();
    }
    if (lines.empty()) throw input_error({t.file, 1, 0}, "the table of cases is empty");
    for (auto& f : fields_of(lines[0].first, t.file, 1)) {
        if (f.text.empty())
            throw input_error({t.file, 1, f.column}, "a name of the header is empty");
        // Names are compared after fields_of has trimmed them, so "a, a" counts as a repeat.
        // Unique names matter because lay_out_points keys its columns by name.
        for (std::size_t k = 0; k < t.names.size(); ++k) {
            if (t.names[k] == f.text) {
                throw input_error({t.file, 1, f.column},
                                  "\"" + printable(f.text) + "\" is in the header twice");
            }
        }
        t.names.push_back(f.text);
        t.places.push_back({t.file, 1, f.column});
    }
    if (lines.size() == 1) {
        throw input_error({t.file, 2, 0}, "the table of cases has a header and no rows");
    }
    if (lines.size() - 1 > most_points) {
        // lines[0] is the header, so rows 1 to most_points are allowed and this index is the first
        // row too many.
        throw input_error({t.file, lines[most_points + 1].second, 0},
                          "the table of cases has more than 10^7 rows");
    }
    t.cells.reserve((lines.size() - 1) * t.names.size());
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const int line = lines[k].second;
        const auto fields = fields_of(lines[k].first, t.file, line);
        if (fields.size() != t.names.size()) {
            throw input_error({t.file, line, 0}, "a row of " + count(fields.size(), "cell") +
                                                     " where the header has " +
                                                     std::to_string(t.names.size()));
        }
        // Cells are stored row after row. With the count check above, the cell of row r and column
        // c is at r * names.size() + c, which lay_out_points relies on.
        for (const auto& f : fields) t.cells.push_back(cell_value(f, t.file, line));
    }
    return t;
}

// The cases slowest, then the grid's keys in the order they are written: point k is case
// k / g (g the grid's points) at the grid's point k % g, whose first key is its slowest digit.
void lay_out_points(sweep_spec& sweep) {
    // Without a grid or cases the sweep is left as it was, and by_point is not set here.
    if (sweep.grid.empty() && !sweep.cases) return;
    std::size_t grid_points = 1;
    for (std::size_t a = 0; a < sweep.grid.size(); ++a) {
        const auto& axis = sweep.grid[a];
        for (std::size_t b = 0; b < a; ++b) {
            if (sweep.grid[b].name == axis.name) {
                throw input_error(axis.where, printable(axis.name) + " is in the grid twice");
            }
        }
        const auto n = axis.values.size();
        // The limit is tested by division before multiplying, so the product cannot overflow and
        // the message below can give the exact count.
        if (grid_points > (std::size_t{1} << 63) / n) {
            throw input_error(sweep.grid.front().where, "sweep grid has more than 2^63 points");
        }
        grid_points *= n;
    }
    // Without a table there is one case, so the arithmetic below serves a grid alone, cases alone
    // or both.
    const std::size_t cases = sweep.cases ? sweep.cases->rows() : 1;
    const location& where =
        sweep.grid.empty() ? sweep.cases->places.front() : sweep.grid.front().where;
    if (grid_points > most_points) {
        throw input_error(where, "sweep grid has " + std::to_string(grid_points) +
                                     " points, more than the 10^7 a sweep may have");
    }
    if (grid_points * cases > most_points) {
        throw input_error(where, "sweep has " + std::to_string(grid_points * cases) + " points (" +
                                     count(cases, "case") + " at each of " +
                                     count(grid_points, "point") +
                                     " of the grid), more than the 10^7 a sweep may have");
    }
    const std::size_t n = grid_points * cases;
    sweep.by_point = true;
    // Every point has a time, 0 unless a column or an axis named "time" overwrites it below. That
    // name fills times and not an entry of values.
    sweep.times.assign(n, 0.0);
    if (sweep.cases) {
        const case_table& t = *sweep.cases;
        for (std::size_t c = 0; c < t.names.size(); ++c) {
            const std::string& name = t.names[c];
            for (const auto& axis : sweep.grid) {
                if (axis.name == name) {
                    throw input_error(t.places[c], printable(name) +
                                                       " is swept twice: in the grid (" +
                                                       axis.where.text() + ") and in the cases");
                }
            }
            std::vector<double>* column = &sweep.times;
            if (name == "time") {
                sweep.time_swept = true;
            } else {
                column = &sweep.values[name];
                column->resize(n);
            }
            // With 3 grid points and a table of 2 columns, point 4 is in case 4 / 3 = 1, so column
            // 0 takes cell 1 * 2 + 0 = 2. Each case thus repeats for a whole run of the grid.
            for (std::size_t k = 0; k < n; ++k) {
                (*column)[k] = t.cells[(k / grid_points) * t.names.size() + c];
            }
            sweep.places[name] = t.places[c];
        }
    }
    // The stride is how many points in a row share one value of an axis. For axes of 2 and 3
    // values it goes from 6 to 3, then 1: point 4 takes value 4 / 3 % 2 = 1 of the first and 4 % 3
    // = 1 of the second. The remainder also starts the grid again for each case, so point 10 takes
    // the same values.
    std::size_t stride = grid_points;
    for (const auto& axis : sweep.grid) {
        stride /= axis.values.size();
        const bool time = axis.name == "time";
        sweep.time_swept = sweep.time_swept || time;
        auto& column = time ? sweep.times : sweep.values[axis.name];
        column.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            column[k] = axis.values[(k / stride) % axis.values.size()];
        }
        sweep.places[axis.name] = axis.where;
    }
}

}  // namespace refhost
