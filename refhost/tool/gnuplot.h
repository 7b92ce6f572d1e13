// gnuplot run as a program of its own, never through a shell.
#pragma once

#include <string>

namespace refhost::tool {

// Whether `program` is on the PATH.
bool on_path(const std::string& program);
// Runs gnuplot on `text` as its script; false, with what it said, where it fails.
bool run_gnuplot(const std::string& text, std::string& said);

}  // namespace refhost::tool
