// How deep a TOML text nests, found without parsing it.
#include <string>
#include <string_view>

#include "refhost/network/schema.h"

namespace refhost::reading {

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
            const bool triple = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
            const std::size_t quote = triple ? 3 : 1;
            i += quote;
            while (i < n) {
                if (text[i] == '\n') ++line;
                if (c == '"' && text[i] == '\\') {
                    i += 2;
                    continue;
                }
                if (text[i] == c &&
                    (!triple || (i + 2 < n && text[i + 1] == c && text[i + 2] == c)))
                    break;
                ++i;
            }
            i += quote - 1;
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
