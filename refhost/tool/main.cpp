// refhost: the reference host for the equation plug-ins.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif

#include "refhost/tool/commands.h"

#if KOV_HAVE_JEMALLOC
// jemalloc's settings, read as it starts: its blocks, and its own records of them, in
// transparent huge pages where the system gives them on request, and one arena for every
// thread, since a thread's first block from an arena of its own is a fresh huge page.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = KOV_JEMALLOC_CONF;
}
#endif

namespace {

// The plug-in folder beside refhost: bin/../<libdir>/kov_plugins where it is installed,
// bin/../plugins in the build tree.
std::string default_plugin_folder(const char* argv0) {
    std::error_code ec;
#ifdef _WIN32
    wchar_t buf[MAX_PATH];
    std::filesystem::path self;
    if (GetModuleFileNameW(nullptr, buf, MAX_PATH) != 0) self = buf;
#else
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
    if (self.empty() || ec) self = std::filesystem::absolute(argv0, ec);
    const auto prefix = self.parent_path().parent_path();
    const auto installed = prefix / KOV_PLUGIN_SUBDIR;
    if (std::filesystem::is_directory(installed, ec)) return installed.string();
    return (prefix / "plugins").string();
}

// KOV_PLUGIN_PATH: folders separated as PATH separates them.
std::vector<std::string> plugin_path_variable() {
    std::vector<std::string> folders;
    const char* value = std::getenv("KOV_PLUGIN_PATH");
    if (value == nullptr) return folders;
#ifdef _WIN32
    const char separator = ';';
#else
    const char separator = ':';
#endif
    std::string folder;
    for (const char* c = value;; ++c) {
        if (*c == separator || *c == '\0') {
            if (!folder.empty()) folders.push_back(folder);
            folder.clear();
            if (*c == '\0') break;
        } else {
            folder += *c;
        }
    }
    return folders;
}

// CLI11's PositiveNumber lets NaN and infinity through.
const CLI::Validator finite_positive(
    [](std::string& text) -> std::string {
        double v = 0.0;
        if (!CLI::detail::lexical_cast(text, v) || !std::isfinite(v) || !(v > 0.0)) {
            return "must be a positive, finite number, not " + text;
        }
        return {};
    },
    "POSITIVE");

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"refhost: load, inspect and check equation plug-ins"};
    app.set_help_all_flag("--help-all");
    app.set_version_flag("--version", std::string("refhost ") + KOV_VERSION);
    app.require_subcommand(1);

    refhost::tool::inspect_arguments inspect;
    auto* inspect_cmd = app.add_subcommand("inspect", "Show what each plug-in registers");
    inspect_cmd->add_option("plugin", inspect.plugins, "Plug-in files")->required();
    inspect_cmd->add_flag("--json", inspect.json, "Print JSON for tools");

    refhost::tool::check_arguments check;
    auto* check_cmd = app.add_subcommand(
        "check", "Check that each plug-in keeps the host's contract; exit 1 on any finding");
    check_cmd->add_flag("--list", check.list, "List the checks and stop");
    check_cmd->add_option("plugin", check.plugins, "Plug-in files (at least one, but for --list)");
    check_cmd->add_flag("--json", check.json, "Print JSON for tools");
    auto* seed = check_cmd->add_option("--seed", check.seed, "Replay the random points of a run");
    check_cmd->add_option("--points", check.points, "Random points for the derivative check")
        ->check(CLI::Range(0, 10000));
    // One value each time it is given, so that the plug-in files after it stay files.
    check_cmd
        ->add_option("--point", check.point,
                     "Also check at this point: NAME=VALUE for inputs and parameters")
        ->allow_extra_args(false);
    check_cmd->add_option("--timeout", check.timeout, "Seconds each plug-in may take")
        ->check(CLI::PositiveNumber);

    refhost::tool::solve_arguments solve;
    auto* solve_cmd = app.add_subcommand("solve", "Solve a network of components from a file");
    solve_cmd
        ->add_option("file", solve.file,
                     "Network file (TOML, or JSON by the extension .json); - reads standard input")
        ->required();
    solve_cmd
        ->add_option("--plugins", solve.plugins,
                     "A folder of component plug-ins, searched before KOV_PLUGIN_PATH and the one "
                     "beside refhost; may be given more than once")
        ->allow_extra_args(false);
    solve_cmd->add_flag("--json", solve.json, "Print JSON for tools");
    solve_cmd->add_option("--csv", solve.csv,
                          "Write the table (or a sweep's series) to FILE; - is standard output");
    solve_cmd->add_option("--tolerance", solve.tolerance, "Scaled residual norm to reach")
        ->check(finite_positive);
    solve_cmd->add_option("--max-iterations", solve.max_iterations, "Newton iterations at most")
        ->check(CLI::Range(1, 1000000));
    solve_cmd->add_option("--plot", solve.plot, "Draw a sweep into FILE.png with gnuplot");
    solve_cmd->add_option("--plot-variable", solve.plot_variables, "A variable to draw")
        ->allow_extra_args(false);
    solve.jobs = std::max(1u, std::thread::hardware_concurrency());
    solve_cmd
        ->add_option("--jobs", solve.jobs,
                     "Threads for a sweep's points (default: the cores there are); the output is "
                     "the same for any number")
        ->check(CLI::Range(1u, 4096u));
    std::string linear;
    solve_cmd
        ->add_option("--linear-solver", linear,
                     "klu or sparselu: how the Jacobian is factorised (default: klu where the "
                     "build has it); answers agree to rounding")
        ->check(CLI::IsMember({"klu", "sparselu"}));
    solve_cmd->add_flag("--timings", solve.timings,
                        "Print how long reading, building, solving, writing and freeing took");
    std::string shard;
    solve_cmd->add_option("--shard", shard,
                          "K/N: solve every N-th point of the sweep from the K-th (1 <= K <= N); "
                          "refhost merge joins the shards' CSV files");

    refhost::tool::merge_arguments merge;
    auto* merge_cmd =
        app.add_subcommand("merge", "Join the CSV files of a sweep's shards into the sweep's CSV");
    merge_cmd->add_option("csv", merge.files, "The shards' CSV files")->required();
    merge_cmd->add_option("-o,--output", merge.output, "Write to FILE (default: standard output)");

    // Not for users: what check starts where it cannot fork.
    refhost::tool::check_arguments one;
    auto* one_cmd = app.add_subcommand("check-one", "")->group("");
    one_cmd->add_option("plugin", one.plugins)->required();
    one_cmd->add_option("--seed", one.seed);
    one_cmd->add_option("--points", one.points);
    one_cmd->add_option("--point", one.point);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2, like every other input error of the tool.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    auto run = [&]() -> int {
        if (*inspect_cmd) return refhost::tool::inspect(inspect);
        if (*merge_cmd) return refhost::tool::merge(merge);
        if (*solve_cmd) {
            if (!linear.empty()) {
                solve.linear = linear == "klu" ? refhost::linear_solver::klu
                                               : refhost::linear_solver::sparse_lu;
            }
            if (!shard.empty()) {
                unsigned long k = 0, n = 0;
                char slash = 0, extra = 0;
                if (std::sscanf(shard.c_str(), "%lu%c%lu%c", &k, &slash, &n, &extra) != 3 ||
                    slash != '/' || k < 1 || k > n) {
                    std::cerr << "refhost solve: --shard " << shard
                              << ": expected K/N with whole numbers 1 <= K <= N\n";
                    return 2;
                }
                solve.shard_index = k - 1;
                solve.shard_count = n;
            }
            for (const auto& folder : plugin_path_variable()) solve.plugins.push_back(folder);
            // The folder beside refhost comes last; where it is missing, only if there is no other.
            const auto beside = default_plugin_folder(argv[0]);
            std::error_code ec;
            if (solve.plugins.empty() || std::filesystem::is_directory(beside, ec)) {
                solve.plugins.push_back(beside);
            }
            return refhost::tool::solve(solve);
        }
        if (*one_cmd) return refhost::tool::check_one(one);
        if (*check_cmd) {
            check.seed_given = seed->count() > 0;
            return refhost::tool::check(check);
        }
        return 2;
    };
    // A network, a sweep or their results larger than the machine's memory: said, not a crash.
    try {
        return run();
    } catch (const std::bad_alloc&) {
        std::cerr << "refhost: out of memory: this machine cannot hold what the command needs "
                     "(a network that large, or all of its results)\n";
        return 4;
    }
}
