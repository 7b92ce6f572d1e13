// refhost: the reference host for the equation plug-ins.
#include <CLI/CLI.hpp>

#include "refhost/tool/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"refhost: load, inspect and check equation plug-ins"};
    app.set_help_all_flag("--help-all");
    app.require_subcommand(1);

    refhost::tool::inspect_options inspect;
    auto* inspect_cmd = app.add_subcommand("inspect", "Show what each plug-in registers");
    inspect_cmd->add_option("plugin", inspect.plugins, "Plug-in files")->required();
    inspect_cmd->add_flag("--json", inspect.json, "Print JSON for tools");

    refhost::tool::check_options check;
    auto* check_cmd = app.add_subcommand(
        "check", "Check that each plug-in keeps the host's contract; exit 1 on any finding");
    check_cmd->add_option("plugin", check.plugins, "Plug-in files")->required();
    check_cmd->add_flag("--json", check.json, "Print JSON for tools");
    auto* seed = check_cmd->add_option("--seed", check.seed, "Replay the random points of a run");
    check_cmd->add_option("--points", check.points, "Random points for the derivative check")
        ->check(CLI::Range(0, 10000));
    check_cmd->add_option("--point", check.point,
                          "Also check at this point: NAME=VALUE for inputs and parameters");
    check_cmd->add_option("--timeout", check.timeout, "Seconds each plug-in may take")
        ->check(CLI::PositiveNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2, like every other input error of the tool.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (*inspect_cmd) return refhost::tool::inspect(inspect);
    if (*check_cmd) {
        check.seed_given = seed->count() > 0;
        return refhost::tool::check(check);
    }
    return 2;
}
