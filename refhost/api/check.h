// The contract checks of refhost check, run in this process on one plug-in. The tool runs them
// in a child process, so that a plug-in that crashes or hangs becomes a finding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace refhost {

struct finding {
    std::string check;
    std::string reason;
};

// Stable ids, in the order the checks run.
inline const std::vector<std::string> check_ids = {
    "exports",       "registration", "index-lists", "write-bounds",
    "statelessness", "parameters",   "derivatives",
};

// Said in every report, so that a pass is not read as more than it is.
inline const std::vector<std::string> not_checked = {
    "concurrent calls from several threads",
    "what a plug-in does when it is loaded or unloaded, beyond having no initialiser sections",
    "residuals and derivatives against the component's own formulas (only against each other)",
    "the exact operation order of a formula, which only a bit-for-bit reference shows",
    "calls that bypass the host's libraries (system calls, other libraries)",
};

struct check_options {
    std::uint64_t seed = 1;
    int random_points = 16;
    // One more point, with these inputs or parameters fixed by name and the rest drawn.
    std::vector<std::pair<std::string, double>> point;
};

class check_sink {
  public:
    virtual ~check_sink() = default;
    virtual void start(const std::string& check) = 0;
    virtual void found(const finding& f) = 0;
    virtual void done(const std::string& check) = 0;
    // The input and parameter names of the plug-in, once registration has told them: what a
    // --point may name.
    virtual void names(const std::vector<std::string>& known) { (void)known; }
};

// Throws load_error when the file cannot be loaded as a plug-in.
void run_checks(const std::filesystem::path& plugin, const check_options& options,
                check_sink& sink);

}  // namespace refhost
