/*
 * Turns names, numbers and sizes into message text. Names quoted in listings and suggestions pass
 * through printable, so control bytes from a file do not reach the message raw. suggestion first
 * tries did_you_mean, which ranks the known names by edit distance, and falls back to listing
 * them.
 */
#include "refhost/host/message_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace refhost {
namespace {

constexpr std::size_t shown_length = 64;

char lower(char c) {
    // tolower is undefined for a negative char, hence the cast.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Optimal string alignment distance, case folded, given up once it exceeds `limit`.
std::size_t distance(std::string_view a, std::string_view b, std::size_t limit) {
    // The distance is at least the difference in length; limit + 1 stands for "too far".
    if (a.size() > b.size() + limit || b.size() > a.size() + limit) return limit + 1;
    // Rows i - 2, i - 1 and i of the table; the oldest is needed only for swapped neighbours.
    std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        std::size_t best = row[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = lower(a[i - 1]) == lower(b[j - 1]);
            row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
            // Two swapped neighbours cost one edit: "ab" to "ba" is before[0] + 1 = 1, not two
            // substitutions.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1])) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
            best = std::min(best, row[j]);
        }
        // No later row can come back under the limit. Even a swap, which skips a row, costs no
        // less than some entry of the row it skips.
        if (best > limit) return limit + 1;
        // Rotates the three buffers, so the row just finished is in prev, also for the return
        // after the loop.
        before.swap(prev);
        prev.swap(row);
    }
    return prev[b.size()];
}

}  // namespace

std::string printable(std::string_view name) {
    return printable(name, shown_length);
}

std::string printable(std::string_view name, std::size_t shown) {
    std::string out;
    // Counts bytes of the name, not of the output: a newline becomes the four characters \x0a, so
    // the result can be longer than `shown`.
    for (unsigned char c : name.substr(0, shown)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return name.size() > shown ? out + "..." : out;
}

std::string shortest(double v) {
    std::string out;
    append_shortest(out, v);
    return out;
}

void append_shortest(std::string& out, double v) {
    char buf[64];
    // Without a precision to_chars gives the shortest text that round-trips, well within 64
    // characters; it writes no terminator, hence the append by range.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string count(std::size_t n, std::string_view noun, std::string_view plural) {
    std::string out = std::to_string(n) + " ";
    if (n == 1) return out.append(noun);
    return plural.empty() ? out.append(noun).append("s") : out.append(plural);
}

std::string byte_size(std::uint64_t bytes) {
    if (bytes < 1024) return count(static_cast<std::size_t>(bytes), "byte");
    constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // By the value as it is shown: 1023.7 KiB is 1.0 MiB, not 1024 KiB.
    while (v >= 1023.5 && unit + 1 < std::size(units)) {
        v /= 1024;
        ++unit;
    }
    char text[32];
    // From 9.95 on, one decimal would round to 10.0, so the decimal is dropped.
    std::snprintf(text, sizeof text, v < 9.95 ? "%.1f %s" : "%.0f %s", v, units[unit]);
    return text;
}

void append_csv_field(std::string& out, std::string_view s) {
    if (s.find_first_of(",\"\n\r") == std::string_view::npos) {
        out.append(s);
        return;
    }
    out += '"';
    for (char c : s) out.append(c == '"' ? 2 : 1, c);
    out += '"';
}

std::string listing(const std::vector<std::string>& names, std::size_t most) {
    std::string out;
    const std::size_t shown = std::min(names.size(), most);
    for (std::size_t i = 0; i < shown; ++i) {
        // "and" joins the last name only if none are left out: "a, b and c", but "a, b, c and 2
        // more".
        if (i > 0) out += (i + 1 == shown && shown == names.size()) ? " and " : ", ";
        out += printable(names[i]);
    }
    if (shown < names.size()) out += " and " + std::to_string(names.size() - shown) + " more";
    return out;
}

std::string did_you_mean(std::string_view name, const std::vector<std::string>& known) {
    // Close means a slip of the keyboard: one edit in a short name, a third of a longer one;
    // in a name of one or two characters, only a difference of case.
    const std::size_t limit = name.size() <= 2 ? 0 : std::max<std::size_t>(1, name.size() / 3);
    const std::string* best = nullptr;
    std::size_t best_distance = limit + 1;
    for (const auto& k : known) {
        // The limit shrinks to the best distance so far, which ends hopeless comparisons early; on
        // a tie the earlier name stays.
        const std::size_t d = distance(name, k, std::min(limit, best_distance));
        if (d < best_distance) {
            best_distance = d;
            best = &k;
        }
    }
    if (best != nullptr) return " (did you mean \"" + printable(*best) + "\"?)";
    return {};
}

std::string suggestion(std::string_view name, const std::vector<std::string>& known) {
    if (known.empty()) return {};
    std::string close = did_you_mean(name, known);
    if (!close.empty()) return close;
    return "; there " + std::string(known.size() == 1 ? "is " : "are ") + listing(known);
}

}  // namespace refhost
