// Names and counts as messages show them: a name from a file is cut to a readable length and
// shown printable, a count agrees with its noun, and a name that is not known comes with the
// nearest one that is, or with the list of what there is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace refhost {

// What a message shows of a name it quotes: at most 64 characters, control and non-ASCII bytes
// escaped, "..." where it was cut.
std::string printable(std::string_view name);
// The same, cut at `shown` characters: a path, whose fault may be anywhere along it, is shown
// to the length a system's path can have.
std::string printable(std::string_view name, std::size_t shown);

// The shortest text that reads back as the same double.
std::string shortest(double v);
// The same, appended to `out`.
void append_shortest(std::string& out, double v);

// `s` appended to `out` as a CSV field: quoted, its quotes doubled, where it holds a comma, a
// quote or a line break. A network's own names never do; a plug-in's variable names may.
void append_csv_field(std::string& out, std::string_view s);

// "1 equation", "2 equations".
std::string count(std::size_t n, std::string_view noun, std::string_view plural = {});
// A size in the unit that shows it: "512 bytes", "12.5 KiB", "8.0 MiB", "3.2 GiB".
std::string byte_size(std::uint64_t bytes);

// For a name that is not among `known`: ` (did you mean "X"?)` where one is close (by edit
// distance, or equal but for case), else `; there are: a, b, c` (at most a dozen), or nothing
// where `known` is empty.
std::string suggestion(std::string_view name, const std::vector<std::string>& known);
// The first half of that alone: ` (did you mean "X"?)`, or nothing.
std::string did_you_mean(std::string_view name, const std::vector<std::string>& known);

// "a, b and c", each printable, at most `most` of them and "and N more".
std::string listing(const std::vector<std::string>& names, std::size_t most = 12);

}  // namespace refhost
