// refhost: the reference host for the equation plug-ins.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <string_view>
#ifdef _WIN32
#include <windows.h>
#endif

#include "refhost/host/message_text.h"
#include "refhost/machine/machine.h"
#include "refhost/reading/network_file.h"
#include "refhost/tool/commands.h"
#include "refhost/tool/draw.h"
#include "refhost/tool/interruption.h"
#include "refhost/tool/output.h"
#include "refhost/tool/shard.h"
#include "refhost/tool/writers.h"

#if KOV_HAVE_JEMALLOC
// jemalloc's settings, read as it starts: its blocks, and its own records of them, in
// transparent huge pages where the system gives them on request; one arena for every thread,
// since a thread's first block from an arena of its own is a fresh huge page; and no arena of
// its own for blocks of 8 MB and more, which hands their pages back the moment they are freed:
// the file's text and the parser's buffers, freed once it is read, are the pages the network is
// then built in (a third of the page faults of a whole command at 10^5 components).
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

// The folders component types are looked up in: those given, then those of KOV_PLUGIN_PATH,
// then the one beside refhost.
std::vector<std::string> search_path(std::vector<std::string> folders, const char* argv0) {
    return refhost::tool::search_path(std::move(folders), default_plugin_folder(argv0));
}

// The solver's limits, the same as a network file's [solver] is held to (CLI11's PositiveNumber
// lets NaN and infinity through).
CLI::Validator solver_limit(std::string (*problem)(double), const char* shown) {
    return CLI::Validator(
        [problem](std::string& text) -> std::string {
            double v = 0.0;
            if (!CLI::detail::lexical_cast(text, v)) return "must be a number, not " + text;
            const auto why = problem(v);
            return why.empty() ? why : why + ", not " + text;
        },
        shown);
}
// An output's file name: an empty one (an unset variable in a script) would write nothing.
const CLI::Validator output_name(
    [](std::string& text) -> std::string {
        return text.empty() ? "an empty file name, which would write nothing" : "";
    },
    "FILE");
const CLI::Validator tolerance_limits =
    solver_limit(&refhost::solver_limits::tolerance_problem, "POSITIVE");
const CLI::Validator iteration_limits =
    solver_limit(&refhost::solver_limits::iterations_problem, "1..1000000");
const CLI::Validator timeout_limits =
    solver_limit(&refhost::check_defaults::timeout_problem, "SECONDS");
// A seed as a report prints it: CLI11 alone would read -1 as 2^64-1.
const CLI::Validator seed_digits(
    [](std::string& text) -> std::string {
        std::uint64_t v = 0;
        const char* end = text.data() + text.size();
        const auto got = std::from_chars(text.data(), end, v);
        return !text.empty() && got.ec == std::errc() && got.ptr == end
                   ? ""
                   : "must be a whole number from 0 to 18446744073709551615, not " + text;
    },
    "SEED");

// What the command line asks for: each command's arguments, and which command it is.
struct command_line {
    CLI::App app{
        "refhost: solve networks of thermal-fluid components (refhost solve), and inspect and "
        "check the equation plug-ins that model them; refhost COMMAND --help says more"};
    refhost::tool::inspect_arguments inspect;
    refhost::tool::check_arguments check;
    refhost::tool::check_arguments check_one;
    refhost::tool::solve_arguments solve;
    refhost::tool::merge_arguments merge;
    refhost::tool::draw_arguments draw;
    std::string linear;  // --linear-solver, as given
    // --plugins of inspect, check and list: folders a type name is looked up in.
    std::vector<std::string> folders;
    std::string shard;  // --shard, as given
    CLI::App* inspect_cmd = nullptr;
    CLI::App* check_cmd = nullptr;
    CLI::App* check_one_cmd = nullptr;
    CLI::App* solve_cmd = nullptr;
    CLI::App* merge_cmd = nullptr;
    CLI::App* draw_cmd = nullptr;
    CLI::App* list_cmd = nullptr;
    CLI::Option* seed = nullptr;
};

// --plugins for a command that takes plug-ins by type name.
void add_plugin_folders(CLI::App* cmd, command_line& c) {
    cmd->add_option("--plugins", c.folders,
                    "A folder a type name is looked up in, before KOV_PLUGIN_PATH and the one "
                    "beside refhost; may be given more than once")
        ->allow_extra_args(false);
}

void add_inspect(command_line& c) {
    c.inspect_cmd = c.app.add_subcommand("inspect", "Show what each plug-in registers");
    c.inspect_cmd
        ->add_option("plugin", c.inspect.plugins,
                     "Plug-in files, or component type names found in the plug-in folders")
        ->required();
    add_plugin_folders(c.inspect_cmd, c);
    c.inspect_cmd->add_flag("--json", c.inspect.json, "Print JSON for tools");
    c.inspect_cmd->footer(
        "\nExamples:\n"
        "  refhost inspect controlled_flow_heater\n"
        "  refhost inspect --json build/plugins/*.so");
}

void add_check(command_line& c) {
    auto& a = c.check;
    auto* cmd = c.check_cmd = c.app.add_subcommand(
        "check", "Check that each plug-in keeps the host's contract; exit 1 on any finding");
    cmd->add_flag("--list", a.list, "List the checks and stop");
    cmd->add_option("plugin", a.plugins,
                    "Plug-in files, or component type names found in the plug-in folders (at "
                    "least one, but for --list)");
    add_plugin_folders(cmd, c);
    cmd->add_flag("--json", a.json, "Print JSON for tools");
    c.seed =
        cmd->add_option("--seed", a.seed, "Replay the random points of a run")->check(seed_digits);
    cmd->add_option("--points", a.points, "Random points for the derivative check")
        ->check(CLI::Range(0, 10000))
        ->capture_default_str();
    // One value each time it is given, so that the plug-in files after it stay files.
    cmd->add_option("--point", a.point,
                    "Also check at this point: NAME=VALUE for inputs and parameters")
        ->allow_extra_args(false);
    cmd->add_option("--timeout", a.timeout, "Seconds each plug-in may take")
        ->check(timeout_limits)
        ->capture_default_str();
    cmd->footer(
        "\nExamples:\n"
        "  refhost check build/plugins/*.so\n"
        "  refhost check --list\n"
        "  refhost check --seed 20261222 --point S=0 build/plugins/controlled_flow_heater.so");

    // Not for users: what check starts where it cannot fork.
    auto& one = c.check_one;
    c.check_one_cmd = c.app.add_subcommand("check-one", "")->group("");
    c.check_one_cmd->add_option("plugin", one.plugins)->required();
    c.check_one_cmd->add_option("--seed", one.seed);
    c.check_one_cmd->add_option("--points", one.points);
    c.check_one_cmd->add_option("--point", one.point);
}

void add_solve(command_line& c) {
    auto& a = c.solve;
    auto* cmd = c.solve_cmd =
        c.app.add_subcommand("solve", "Solve a network of components from a file");
    cmd->add_option("file", a.file,
                    "Network file (TOML, or JSON by the extension .json); - reads standard input")
        ->required();
    cmd->add_option("--plugins", a.plugins,
                    "A folder of component plug-ins, searched before KOV_PLUGIN_PATH and the one "
                    "beside refhost; may be given more than once")
        ->allow_extra_args(false);
    cmd->add_flag("--json", a.json, "Print JSON for tools");
    cmd->add_option("--csv", a.csv,
                    "Write the table (or a sweep's series) to FILE; - is standard output")
        ->check(output_name);
    cmd->add_option("--cases", a.cases,
                    "Sweep the cases of a CSV FILE: a header of names (time, fixed variables, "
                    "component.parameter), one row a point");
    const refhost::solver_settings defaults;
    cmd->add_option("--tolerance", a.tolerance,
                    "Scaled residual norm to reach (default: the file's [solver], else this)")
        ->check(tolerance_limits)
        ->default_str(refhost::shortest(defaults.tolerance));
    cmd->add_option("--max-iterations", a.max_iterations,
                    "Newton iterations at most, a block (default: the file's [solver], else this)")
        ->check(iteration_limits)
        ->default_str(std::to_string(defaults.max_iterations));
    cmd->add_option("--plot", a.plot,
                    "Draw a sweep with gnuplot into FILE: PNG, SVG or PDF by its extension (.png, "
                    ".svg, .pdf; PNG without one)")
        ->check(output_name);
    cmd->add_option("--select", a.select,
                    "Show only the variables whose names match, in the table, CSV and JSON: * "
                    "stands for any characters, ? for one; repeatable (default: every variable)")
        ->allow_extra_args(false);
    cmd->add_option("--plot-variable", a.plot_variables,
                    "A variable to draw, repeatable (default: the first six that have values)")
        ->allow_extra_args(false);
    cmd->add_option("--jobs", a.jobs,
                    "Threads the command may start, for a sweep's points and for reading and "
                    "writing large files (default: the cores this process may use; for a sweep, "
                    "no more than memory holds networks for and the points are work for); the "
                    "output is the same for any number")
        ->check(CLI::Range(1u, 4096u));
    cmd->add_option("--linear-solver", c.linear,
                    "klu or sparselu: how the Jacobian is factorised (default: klu where the "
                    "build has it); answers agree to rounding")
        ->check(CLI::IsMember({"klu", "sparselu"}));
    cmd->add_flag("--keep-going", a.keep_going,
                  "Solve a sweep's other points after one fails: each failed point is marked in "
                  "the JSON, an empty row (its time alone) in the CSV; exit 1");
    cmd->add_flag("--timings", a.timings,
                  "Print how long reading, building, solving, writing and freeing took");
    cmd->add_option("--shard", c.shard,
                    "K/N: solve every N-th point of the sweep from the K-th (1 <= K <= N), and "
                    "write beside the CSV FILE a record FILE.json of the shard; auto: K and N "
                    "from a Slurm job array's task; refhost merge joins the shards' CSV files");
    cmd->footer(
        "\nThe network file's keys: docs/network-files.md; outputs and exit statuses: "
        "docs/output.md.\n"
        "Examples:\n"
        "  refhost solve examples/heater_chain.toml\n"
        "  refhost solve --json examples/dual_heater.toml\n"
        "  refhost solve --csv sweep.csv --plot sweep.png examples/heater_sweep.toml");
}

void add_draw(command_line& c) {
    auto& a = c.draw;
    auto* cmd = c.draw_cmd = c.app.add_subcommand(
        "draw", "Draw a network: its nodes, components, links and blocks, with the solved values");
    cmd->add_option("file", a.solve.file,
                    "Network file (TOML, or JSON by the extension .json); - reads standard input")
        ->required();
    cmd->add_option("-o,--output", a.output,
                    "Write the picture to FILE: SVG, PNG or PDF by its extension (.svg, .png, "
                    ".pdf); - writes SVG to standard output")
        ->required()
        ->check(output_name);
    cmd->add_option("--plugins", a.solve.plugins,
                    "A folder of component plug-ins, searched before KOV_PLUGIN_PATH and the one "
                    "beside refhost; may be given more than once")
        ->allow_extra_args(false);
    cmd->add_flag("--no-solve", a.no_solve,
                  "Draw the structure alone: the blocks the equations fall into, no values");
    cmd->add_option("--select", a.select,
                    "Draw only the components whose names match, with the nodes and components "
                    "next to them: * stands for any characters, ? for one; repeatable (default: "
                    "every component; more than 2000 are drawn only a part at a time)")
        ->allow_extra_args(false);
    const refhost::solver_settings defaults;
    cmd->add_option("--tolerance", a.solve.tolerance,
                    "Scaled residual norm to reach (default: the file's [solver], else this)")
        ->check(tolerance_limits)
        ->default_str(refhost::shortest(defaults.tolerance));
    cmd->add_option("--max-iterations", a.solve.max_iterations,
                    "Newton iterations at most, a block (default: the file's [solver], else this)")
        ->check(iteration_limits)
        ->default_str(std::to_string(defaults.max_iterations));
    cmd->footer(
        "\nA network with a [sweep] is drawn solved at its file's values. Exit 1 where the "
        "solve fails (the failed block is drawn in red), 2 for bad input (a structurally "
        "singular system is drawn, what is at fault in red): docs/drawing.md.\n"
        "Examples:\n"
        "  refhost draw examples/heater_chain.toml -o heater_chain.svg\n"
        "  refhost draw --no-solve --select 'heater*' examples/heater_chain.toml -o part.png");
}

void add_list(command_line& c) {
    c.list_cmd = c.app.add_subcommand(
        "list", "List the component types in each plug-in folder, with their ports and parameters");
    add_plugin_folders(c.list_cmd, c);
    c.list_cmd->footer("\nExamples:\n  refhost list\n  refhost list --plugins my_plugins");
}

void add_merge(command_line& c) {
    c.merge_cmd = c.app.add_subcommand(
        "merge", "Join the CSV files of a sweep's shards into the sweep's CSV");
    c.merge_cmd->add_option("csv", c.merge.files, "The shards' CSV files")->required();
    c.merge_cmd->add_flag("--allow-partial", c.merge.allow_partial,
                          "Merge shards that are missing or incomplete too, and say which");
    c.merge_cmd
        ->add_option("-o,--output", c.merge.output, "Write to FILE (default: standard output)")
        ->check(output_name);
    c.merge_cmd->footer(
        "\nExamples:\n"
        "  refhost merge -o sweep.csv shard-*.csv\n"
        "  refhost merge --allow-partial -o some.csv shard-1.csv shard-2.csv");
}

// --shard K/N: two whole numbers of digits alone, 1 <= K <= N. A sign or a number past the
// range is refused: read as another number, it would solve another shard without a word.
bool read_shard(std::string_view text, std::size_t& k, std::size_t& n) {
    auto whole = [](std::string_view digits, std::size_t& out) {
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return ec == std::errc{} && end == digits.data() + digits.size();
    };
    const auto slash = text.find('/');
    return slash != std::string_view::npos && whole(text.substr(0, slash), k) &&
           whole(text.substr(slash + 1), n) && k >= 1 && k <= n;
}

// refhost solve, with what its options say turned into its arguments.
int solve(command_line& c, const char* argv0) {
    auto& a = c.solve;
    if (!c.linear.empty()) {
        a.linear =
            c.linear == "klu" ? refhost::linear_solver::klu : refhost::linear_solver::sparse_lu;
    }
    if (c.shard == "auto") {
        const auto [k, n] = refhost::tool::shard_from_slurm();
        a.sharded = true;
        a.shard_index = k - 1;
        a.shard_count = n;
    } else if (!c.shard.empty()) {
        std::size_t k = 0, n = 0;
        if (!read_shard(c.shard, k, n)) {
            throw refhost::input_error("--shard " + c.shard +
                                       ": expected K/N with whole numbers 1 <= K <= N");
        }
        a.sharded = true;
        a.shard_index = k - 1;
        a.shard_count = n;
    }
    a.plugins = search_path(a.plugins, argv0);
    a.ends_process = true;
    return refhost::tool::solve(a);
}

// refhost draw, in a build that has Graphviz.
int draw(command_line& c, const char* argv0) {
#if KOV_HAVE_GRAPHVIZ
    c.draw.solve.plugins = search_path(c.draw.solve.plugins, argv0);
    c.draw.solve.ends_process = true;
    return refhost::tool::draw(c.draw);
#else
    (void)c;
    (void)argv0;
    throw refhost::input_error(
        "this build of refhost has no Graphviz to draw with (build it with libgraphviz-dev)");
#endif
}

// What a command's messages begin with.
std::string command_name(const command_line& c) {
    if (*c.solve_cmd) return "refhost solve";
    if (*c.draw_cmd) return "refhost draw";
    if (*c.merge_cmd) return "refhost merge";
    if (*c.check_cmd) return "refhost check";
    return "refhost";
}

int run(command_line& c, const char* argv0) {
    if (*c.list_cmd) return refhost::tool::list(search_path(c.folders, argv0));
    if (*c.inspect_cmd) {
        refhost::tool::find_types(c.inspect.plugins, search_path(c.folders, argv0));
        return refhost::tool::inspect(c.inspect);
    }
    if (*c.merge_cmd) return refhost::tool::merge(c.merge);
    if (*c.solve_cmd) return solve(c, argv0);
    if (*c.draw_cmd) return draw(c, argv0);
    if (*c.check_one_cmd) return refhost::tool::check_one(c.check_one);
    if (*c.check_cmd) {
        refhost::tool::find_types(c.check.plugins, search_path(c.folders, argv0));
        c.check.seed_given = c.seed->count() > 0;
        return refhost::tool::check(c.check);
    }
    return refhost::code_of(refhost::exit_status::bad_input);
}

}  // namespace

int main(int argc, char** argv) {
    command_line c;
    c.app.set_help_all_flag("--help-all", "Print every command's options at once and exit");
    c.app.set_version_flag("--version", std::string("refhost ") + KOV_VERSION);
    c.app.require_subcommand(1);
    add_inspect(c);
    add_check(c);
    add_solve(c);
    add_merge(c);
    add_draw(c);
    add_list(c);
    try {
        c.app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2, like every other input error of the tool.
        const int code = c.app.exit(e);
        return code == 0 ? 0 : 2;
    }
    // Every error of a command is said here, once, and ends it with its status. A network, a
    // sweep or their results larger than the machine's memory is said too, not a crash; any
    // other exception is a fault of refhost's own.
    const std::string who = command_name(c);
    refhost::tool::stop_cleanly_on_signals(who.c_str());
    refhost::tool::name_plugin_crashes();
    // A file cut short while it is read in place is named by the crash handler just set.
    refhost::map_network_files(true);
    try {
        const int status = run(c, argv[0]);
        // Whatever the command printed arrived, or the command failed: a full disk or a closed
        // pipe is said, whichever command wrote to it.
        refhost::tool::flush_stdout();
        return status;
    } catch (const refhost::error& e) {
        std::cerr << who << ": " << e.what() << "\n";
        if (*c.solve_cmd && c.solve.json && e.status() == refhost::exit_status::bad_input) {
            try {
                refhost::tool::write_input_error_json(e);
            } catch (const refhost::error& output) {
                std::cerr << who << ": " << output.what() << "\n";
                return refhost::code_of(output.status());
            }
        }
        return refhost::code_of(e.status());
    } catch (const std::bad_alloc&) {
        std::cerr << who
                  << ": out of memory: this machine cannot hold what the command needs "
                     "(a network that large, or all of its results)\n";
        return refhost::code_of(refhost::exit_status::out_of_memory);
    } catch (const std::exception& e) {
        std::cerr
            << who << ": internal error: " << e.what()
            << " (a fault of refhost's own: please report it with the command that gave it)\n";
        return refhost::code_of(refhost::exit_status::internal);
    }
}
