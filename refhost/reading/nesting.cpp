// How deep a TOML text nests, found without parsing it.
#include <string>
#include <string_view>

#include "refhost/reading/schema.h"

namespace refhost::reading {

namespace {

// The position of the last character of the string that opens at `open`, by TOML's rules:
// basic ("...", with escapes) and literal ('...', none) strings end at their line's end at the
// latest; multi-line ones ("""...""", '\'\'\'...\'\'\'') at a run of three or more of their
// quotes, the run's last three closing it (so """x"""" holds x"). Lines passed are counted.
std::size_t string_end(std::string_view text, std::size_t open, int& line) {
    const char q = text[open];
    const std::size_t n = text.size();
    const bool multi = open + 2 < n && text[open + 1] == q && text[open + 2] == q;
    std::size_t i = open + (multi ? 3 : 1);
    for (; i < n; ++i) {
        const char c = text[i];
        if (c == '\n') {
            if (!multi) return i - 1;  // not closed: the parser says so; the scan goes on
            ++line;
        } else if (c == '\\' && q == '"') {
            if (i + 1 < n && text[i + 1] == '\n') ++line;
            ++i;
        } else if (c == q) {
            if (!multi) return i;
            std::size_t run = 1;
            while (i + run < n && text[i + run] == q) ++run;
            if (run >= 3) return i + run - 1;
            i += run - 1;
        }
    }
    return n - 1;
}

}  // namespace

// How deep the keys, inline tables and lists of the text go, found without parsing it: a
// header's dotted key, a key's dots, and each { or [ of a value add a level. Strings and
// comments are passed over. The first statement deeper than max_nesting is refused.
void check_nesting(std::string_view text, const std::string& file) {
    int line = 1;
    int table = 0;       // levels of the current [header]
    int segments = 1;    // of the key being read
    bool in_key = true;  // reading a key (or a header), not a value
    bool in_header = false;
    int value_depth = 0;                     // the level a value being read stands at
    std::vector<std::pair<char, int>> open;  // each { or [ with the level inside it
    auto refuse = [&](int depth) {
        if (depth <= max_nesting) return;
        throw input_error(
            location{file, line, 0},
            "nested more than " + std::to_string(max_nesting) +
                " levels deep (dotted keys, tables or lists); a network file needs at "
                "most four");
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            if (open.empty()) {
                in_key = true;
                in_header = false;
                segments = 1;
            }
            continue;
        }
        if (c == '#') {
            while (i + 1 < n && text[i + 1] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            i = string_end(text, i, line);
            continue;
        }
        const int here = open.empty() ? table : open.back().second;
        if (in_header) {
            if (c == '.') refuse(++segments);
            if (c == ']') {
                table = segments;
                in_header = false;
                in_key = false;
                while (i + 1 < n && text[i + 1] == ']') ++i;
            }
        } else if (in_key) {
            if (c == '[' && open.empty()) {
                in_header = true;
                segments = 1;
                while (i + 1 < n && text[i + 1] == '[') ++i;
            } else if (c == '.') {
                refuse(here + ++segments);
            } else if (c == '=') {
                value_depth = here + segments;
                in_key = false;
                segments = 1;
            } else if (c == '}' && !open.empty()) {
                open.pop_back();
                in_key = false;
            }
        } else if (c == '{' || c == '[') {
            refuse(value_depth + 1);
            open.emplace_back(c, value_depth + 1);
            value_depth += 1;
            in_key = c == '{';
        } else if ((c == '}' || c == ']') && !open.empty()) {
            open.pop_back();
            value_depth = open.empty() ? table : open.back().second;
        } else if (c == ',' && !open.empty()) {
            value_depth = open.back().second;
            in_key = open.back().first == '{';
        }
    }
}

}  // namespace refhost::reading
