// The contract checks of refhost check, run in this process on one plug-in. The tool runs them
// in a child process, so that a plug-in that crashes or hangs becomes a finding.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace refhost {

namespace checking {
struct check_context;
// One function a check, each in a file of its own.
void check_load_time(check_context& c);
void check_exports(check_context& c);
void check_registration(check_context& c);
void check_index_lists(check_context& c);
void check_write_bounds(check_context& c);
void check_statelessness(check_context& c);
void check_parameters(check_context& c);
void check_derivatives(check_context& c);
}  // namespace checking

struct finding {
    std::string check;
    std::string reason;
};

// What a check needs before it runs: the plug-in's file alone, the plug-in loaded, or the group
// registration gave (nothing to check where it gave none).
enum class needs { file, plugin, group };

// Every check: its stable id, what it checks, the function that checks it, and what it needs; in
// the order the checks run. `refhost check --list`, the report and the table in docs/checking.md
// (tested against it) come from this list.
struct check_description {
    const char* id;
    const char* what;
    void (*run)(checking::check_context&);
    needs before;
};
inline constexpr check_description checks[] = {
    {"load-time",
     "read from the file before it is loaded: no code of the plug-in's own in the lists the "
     "loader runs (.init_array, .fini_array, .preinit_array, .ctors, .dtors, DT_INIT, DT_FINI, "
     "IFUNC resolvers; a PE entry point or TLS callback), beyond the start files' own",
     &checking::check_load_time, needs::file},
    {"exports", "kovFunction is the only export; it writes only the entry record's third member",
     &checking::check_exports, needs::plugin},
    {"registration",
     "the calling order, the group returned, every slot of each equation's kind "
     "set once, and the same component on a second registration",
     &checking::check_registration, needs::plugin},
    {"index-lists",
     "ended by -1, ascending, never time, within the inputs; as many derivative "
     "values as pattern entries",
     &checking::check_index_lists, needs::group},
    {"write-bounds",
     "each method writes what its slot says and nothing past it, never the "
     "inputs or the parameter record",
     &checking::check_write_bounds, needs::group},
    {"statelessness",
     "repeated and interleaved calls give the same bits; methods that must not "
     "read their record do not",
     &checking::check_statelessness, needs::group},
    {"parameters",
     "setup allocates 8 bytes a parameter and looks each name up once; absent is "
     "+0.0; cleanup frees it; no storage gives no record",
     &checking::check_parameters, needs::group},
    {"derivatives",
     "analytic derivatives against central finite differences at seeded points "
     "and at --point; no input the pattern does not list",
     &checking::check_derivatives, needs::group},
};
// Findings of the child process that runs the checks, not of a check of the list.
inline constexpr check_description harness_findings[] = {
    {"crash",
     "the plug-in crashed (with the signal or exception) during the check named, or while it "
     "was being loaded",
     nullptr, needs::file},
    {"timeout",
     "the plug-in did not return within --timeout during the check named, or while it was "
     "being loaded",
     nullptr, needs::file},
};

// The ids of `checks`, in order.
inline const std::vector<std::string> check_ids = [] {
    std::vector<std::string> ids;
    for (const auto& c : checks) ids.emplace_back(c.id);
    return ids;
}();

// Said in every report, so that a pass is not read as more than it is.
inline const std::vector<std::string> not_checked = {
    "concurrent calls from several threads",
    "code that a GCC or Clang link's start files add (_init, frame_dummy and their like), known "
    "as theirs by its name, or in a stripped file by its count",
    "code in a plug-in's .init or .fini section beyond the start files' _init and _fini",
    "the constructor lists of a PE file stripped of its symbols (run only from an entry point, "
    "which is checked)",
    "what the libraries a plug-in needs run when they are loaded",
    "residuals and derivatives against the component's own formulas (only against each other)",
    "the exact operation order of a formula, which only a bit-for-bit reference shows",
    "calls that bypass the host's libraries (system calls, other libraries)",
};

// What refhost check does unless told otherwise.
struct check_defaults {
    static constexpr int random_points = 16;
    static constexpr double timeout = 20.0;  // seconds a plug-in
    // A day: a plug-in slower than that is as good as hung, and the platforms' waits count
    // milliseconds in 32 bits.
    static constexpr double longest_timeout = 86400.0;
    // What is wrong with a --timeout, or nothing.
    static std::string timeout_problem(double seconds) {
        return std::isfinite(seconds) && seconds > 0 && seconds <= longest_timeout
                   ? std::string()
                   : "must be a number of seconds above 0 and at most 86400";
    }
    // What is wrong with a --point's value, or nothing: the checks compare finite values.
    static std::string point_problem(double value) {
        return std::isfinite(value) ? std::string() : "must be a finite number";
    }
};

struct check_options {
    std::uint64_t seed = 1;
    int random_points = check_defaults::random_points;
    // One more point, with these inputs or parameters fixed by name and the rest drawn.
    std::vector<std::pair<std::string, double>> point;
};

class check_sink {
  public:
    virtual ~check_sink() = default;
    virtual void start(const std::string& check) = 0;
    virtual void found(const finding& f) = 0;
    virtual void done(const std::string& check) = 0;
    // The plug-in is about to be loaded, after the checks of its file: a crash or a hang before
    // the next check starts is its own code run by the loader.
    virtual void loading() {}
    // The input and parameter names of the plug-in, once registration has told them: what a
    // --point may name.
    virtual void names(const std::vector<std::string>& known) { (void)known; }
};

// Throws load_error when the file cannot be loaded as a plug-in.
void run_checks(const std::filesystem::path& plugin, const check_options& options,
                check_sink& sink);

}  // namespace refhost
