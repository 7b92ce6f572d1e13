// refhost: the reference host for the equation plug-ins.
#include <CLI/CLI.hpp>

#include "refhost/tool/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"refhost: load, inspect and check equation plug-ins"};
    app.require_subcommand(1);

    refhost::tool::inspect_options inspect;
    auto* inspect_cmd = app.add_subcommand("inspect", "Show what each plug-in registers");
    inspect_cmd->add_option("plugin", inspect.plugins, "Plug-in files")->required();
    inspect_cmd->add_flag("--json", inspect.json, "Print JSON for tools");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2, like every other input error of the tool.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (*inspect_cmd) return refhost::tool::inspect(inspect);
    return 2;
}
