// What refhost solve writes: JSON a tool can rely on, no value for what has none, the points of
// a failed sweep kept, and no output lost or mixed without an error.
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "refhost/check/check.h"
#include "refhost/host/host.h"
#include "refhost/host/message_text.h"
#include "refhost/machine/machine.h"
#include "refhost/network/network.h"
#include "refhost/reading/network_file.h"
#include "refhost/tool/output.h"
#include "refhost/tool/shard.h"
#include "refhost/tool/writers.h"
#include "tests/support.h"

namespace kov_test {
namespace {

using json = nlohmann::json;

const std::filesystem::path examples = std::filesystem::path(KOV_SOURCE_DIR) / "examples";

std::filesystem::path temp(const std::string& name) {
    const auto dir = scratch() / "solve_output";
    std::filesystem::create_directories(dir);
    return dir / name;
}

std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = temp(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The table of exit statuses in docs/output.md is the one the tool ends with, row for row.
TEST(SolveOutput, TheDocumentedExitStatusesAreTheTools) {
    std::vector<std::pair<int, std::string>> table;
    std::istringstream readme(read(std::filesystem::path(KOV_SOURCE_DIR) / "docs" / "output.md"));
    bool in_table = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("| Exit status | Meaning |", 0) == 0) {
            in_table = true;
        } else if (in_table && line.rfind("| ", 0) == 0) {
            const auto bar = line.find(" | ", 2);
            table.emplace_back(std::stoi(line.substr(2, bar - 2)),
                               line.substr(bar + 3, line.size() - bar - 5));
        } else if (in_table && line.rfind("|---", 0) != 0) {
            break;
        }
    }
    std::vector<std::pair<int, std::string>> tool;
    for (const auto& [status, meaning] : refhost::exit_meanings) {
        tool.emplace_back(refhost::code_of(status), meaning);
    }
    EXPECT_EQ(table, tool);
}

// Two sources summed; source_a's temperature swept so that the third point overflows.
const std::string overflowing_sweep = R"(
[components.source_a]
type = "temperature_source"
ports = { H = "a" }
fixed = { Tin = 1.0, Gm = 0.0 }
[components.source_c]
type = "temperature_source"
ports = { H = "c" }
fixed = { Tin = 1e308, Gm = 0.0 }
[components.sum]
type = "temperature_sum"
ports = { A = "a", B = "b", C = "c" }
[sweep]
time = [0.0, 1.0, 2.0]
[sweep.values]
"source_a.Tin" = [1.0, 2.0, 1e308]
)";

// A pump, a source and `heaters` heaters from node to node, then `tail`.
std::string heater_chain(int heaters, const std::string& tail) {
    std::string chain =
        "[components.pump]\ntype = \"mass_flow_source\"\nfixed = { S = 2.0 }\n"
        "start = { Gm = 2.0 }\n[components.source]\ntype = \"temperature_source\"\n"
        "ports = { H = \"n0\" }\nfixed = { Tin = 293.15 }\nlinks = { Gm = \"pump.Gm\" }\n";
    for (int k = 0; k < heaters; ++k) {
        const std::string c = std::to_string(k);
        chain += "[components.c" + c + "]\ntype = \"controlled_flow_heater\"\nports = { A = \"n" +
                 c + "\", B = \"n" + std::to_string(k + 1) +
                 "\" }\nparameters = { Pnp = 1.0, Cp = 4186.0, Tini = 293.15 }\n"
                 "fixed = { S = 0.5 }\nlinks = { Gm = \"pump.Gm\" }\n";
    }
    return chain + tail;
}

// inspect and check take a type name as solve finds it, and list says what types there are.
TEST(SolveOutput, TypesAreFoundByTheirNames) {
    const std::string file = quoted(std::filesystem::path(KOV_PLUGIN_DIR) /
                                    (std::string("controlled_flow_heater") + KOV_PLUGIN_SUFFIX));
    // The same report but for the file's name on its first line, which may be spelt otherwise
    // (a drive letter on Windows).
    const auto body = [](const std::string& out) { return out.substr(out.find('\n')); };
    const run_result by_name = refhost_output("inspect controlled_flow_heater");
    ASSERT_EQ(by_name.status, 0) << by_name.out;
    EXPECT_EQ(body(by_name.out), body(refhost_output("inspect " + file).out));
    EXPECT_NE(by_name.out.find("controlled_flow_heater ("), std::string::npos) << by_name.out;
    const run_result checked = refhost("check temperature_source");
    EXPECT_EQ(checked.status, 0) << checked.out;
    const run_result listed = refhost("list");
    EXPECT_EQ(listed.status, 0) << listed.out;
    // As many as are built: a component added in the tree is one more.
    EXPECT_NE(listed.out.find(std::to_string(built_plugins().size()) + " component types"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("  controlled_flow_heater\n    ports A, B; parameters Pnp, Cp, "
                              "Tini; own variables S, T, Gm"),
              std::string::npos)
        << listed.out;
    for (const char* command : {"inspect", "check"}) {
        const run_result typo = refhost(std::string(command) + " controlled_flow_heatr");
        EXPECT_EQ(typo.status, 2) << typo.out;
        EXPECT_NE(typo.out.find("(did you mean \"controlled_flow_heater\"?)"), std::string::npos)
            << typo.out;
    }
}

// Every command's help ends with examples, and shows the defaults the tool uses.
TEST(SolveOutput, HelpShowsTheDefaultsAndExamples) {
    const refhost::solver_settings solver;
    const std::pair<const char*, std::vector<std::string>> rows[] = {
        {"--help", {"refhost solve", "inspect", "check", "solve", "merge", "list"}},
        {"solve --help",
         {"=" + refhost::shortest(solver.tolerance), "=" + std::to_string(solver.max_iterations),
          "Examples:"}},
        {"check --help",
         {"=" + std::to_string(refhost::check_defaults::random_points),
          "=" + refhost::shortest(refhost::check_defaults::timeout), "Examples:"}},
        {"inspect --help", {"Examples:"}},
        {"merge --help", {"Examples:"}},
    };
    for (const auto& [args, says] : rows) {
        const run_result r = refhost(args);
        EXPECT_EQ(r.status, 0) << args;
        for (const auto& text : says) {
            EXPECT_NE(r.out.find(text), std::string::npos) << args << ": " << text << "\n" << r.out;
        }
    }
}

// Bad input with --json prints the object too, for a tool that reads standard output alone:
// the message and where the error is, null where that is not known.
TEST(SolveOutput, JsonSaysBadInputToo) {
    const auto bad = write("json_bad.toml", "[components.h]\ntype = \"x\"\ntyp = 1\n");
    const auto singular =
        write("json_singular.toml",
              "[components.s1]\ntype = \"temperature_source\"\nports = { H = \"a\" }\n"
              "fixed = { Tin = 1.0 }\n[components.s2]\ntype = \"temperature_source\"\n"
              "ports = { H = \"a\" }\nfixed = { Tin = 2.0 }\n");
    const auto missing = temp("json_missing.toml");
    std::filesystem::remove(missing);
    struct row {
        std::filesystem::path file;
        std::string message;
        int line, column;
    } rows[] = {
        {bad, "component h: unknown key \"typ\" (did you mean \"type\"?)", 3, 7},
        {missing, "no such file", 0, 0},
        {singular,
         "the system is not square: 2 equations for 1 unknown; equations in excess: s2 "
         "(temperature_source) equation 1; s2 (temperature_source) equation 1 is one equation too "
         "many for what it holds: free one of s1.Tin (fixed) and s2.Tin (fixed)",
         0, 0},
    };
    for (const auto& r : rows) {
        const run_result got = refhost_output("solve --json " + quoted(r.file));
        EXPECT_EQ(got.status, 2) << got.out;
        const auto j = json::parse(got.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << got.out;
        EXPECT_EQ(j["outcome"], "input_error");
        EXPECT_EQ(j["message"], r.message);
        EXPECT_EQ(j["file"], r.file.string());
        EXPECT_EQ(j["line"], r.line ? json(r.line) : json(nullptr)) << got.out;
        EXPECT_EQ(j["column"], r.column ? json(r.column) : json(nullptr)) << got.out;
        EXPECT_TRUE(j["key"].is_null());
    }
}

TEST(SolveOutput, JsonIsAStableReport) {
    const run_result r = refhost_output("solve --json " + quoted(examples / "heater_chain.toml"));
    ASSERT_EQ(r.status, 0) << r.out;
    const json j = json::parse(r.out);
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out).begin().key(), "schema");
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["outcome"], "converged");
    EXPECT_FALSE(j.contains("message"));
    EXPECT_EQ(j["variables"]["outlet.T"], 299.1222885809842);
    EXPECT_TRUE(j["variables"]["heater.T"].is_null());
    EXPECT_EQ(j["status"]["heater.T"], "undetermined");
    EXPECT_TRUE(j["iterations"].is_number_integer());
    EXPECT_TRUE(j["residual_norm"].is_number());

    EXPECT_EQ(j["blocks"]["count"], 5);  // pump, source, heater, meter, probe: one each
    EXPECT_EQ(j["blocks"]["largest"], 1);

    // A failed solve still reports on standard output, with why and where it stopped: the
    // block, its unknowns, the earlier blocks' values it read and its residuals by iteration.
    const auto implicit = write("implicit_flow.toml", implicit_flow("1.5"));

    const run_result f = refhost_output("solve --json --max-iterations 1 " + quoted(implicit));
    EXPECT_EQ(f.status, 1);
    const json failed = json::parse(f.out);
    EXPECT_EQ(failed["outcome"], "failed");
    EXPECT_NE(failed["message"].get<std::string>().find(
                  "block 2 of 2 (heater's equation 1, for heater.Gm) did not converge: no "
                  "convergence in 1 iteration"),
              std::string::npos)
        << failed["message"];
    EXPECT_TRUE(failed["variables"]["heater.Gm"].is_number());
    ASSERT_FALSE(failed["worst_equations"].empty());
    EXPECT_TRUE(failed["worst_equations"][0]["unknowns"].contains("heater.Gm"));
    const json& block = failed["failed_block"];
    EXPECT_EQ(block["number"], 2);
    EXPECT_EQ(block["equations"], json::array({"heater (controlled_flow_heater) equation 1"}));
    EXPECT_EQ(block["unknowns"]["heater.Gm"], failed["variables"]["heater.Gm"]);
    EXPECT_EQ(block["used"], json::object({{"inlet.T", 293.15}}));
    EXPECT_EQ(block["residual_history"].size(), 2u);

    // Each point of a sweep has the fields of a solve.
    const run_result s = refhost_output("solve --json " + quoted(examples / "heater_sweep.toml"));
    ASSERT_EQ(s.status, 0);
    const json sweep = json::parse(s.out);
    EXPECT_EQ(sweep["schema"], 1);
    EXPECT_EQ(sweep["outcome"], "converged");
    EXPECT_EQ(sweep["status"]["heater.T"], "undetermined");
    ASSERT_EQ(sweep["points"].size(), 11u);
    for (const auto& p : sweep["points"]) {
        EXPECT_EQ(p["outcome"], "converged");
        for (const char* field : {"time", "iterations", "residual_norm", "variables"}) {
            EXPECT_TRUE(p.contains(field)) << field;
        }
        EXPECT_TRUE(p["variables"]["heater.T"].is_null());
    }
}

// The outputs of a network of thousands of variables are made a part at a time, the CSV and the
// table on several threads: each holds every variable once, in the network's order, with the
// same value and status.
TEST(SolveOutput, ALargeNetworkIsWrittenWhole) {
    const auto file = write("three_thousand_heaters.toml", heater_chain(3000, ""));
    const auto csv = temp("three_thousand_heaters.csv");
    const run_result r = refhost_output("solve --json --csv " + quoted(csv) + " " + quoted(file));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto j = nlohmann::ordered_json::parse(r.out);
    const auto rows = lines(read(csv));
    ASSERT_EQ(rows.size(), j["variables"].size() + 1);
    EXPECT_EQ(j["status"].size(), j["variables"].size());
    const run_result shown = refhost_output("solve " + quoted(file));
    ASSERT_EQ(shown.status, 0);
    const auto table = lines(shown.out);
    ASSERT_GE(table.size(), rows.size());
    auto variable = j["variables"].begin();
    for (std::size_t k = 1; k < rows.size(); ++k, ++variable) {
        const auto first = rows[k].find(','), last = rows[k].rfind(',');
        const std::string name = rows[k].substr(0, first);
        const std::string value = rows[k].substr(first + 1, last - first - 1);
        const std::string status = rows[k].substr(last + 1);
        ASSERT_EQ(variable.key(), name) << k;
        EXPECT_EQ(j["status"][name], status) << name;
        std::istringstream cells(table[k]);
        std::string shown_name, shown_value, shown_status;
        cells >> shown_name >> shown_value >> shown_status;
        ASSERT_EQ(shown_name, name) << k;
        EXPECT_EQ(shown_status, status) << name;
        if (value.empty()) {
            EXPECT_TRUE(variable.value().is_null()) << name;
            EXPECT_EQ(shown_value, "\u2013") << name;
        } else {
            EXPECT_EQ(bits(variable.value().get<double>()), bits(std::stod(value))) << name;
            EXPECT_EQ(shown_value, value) << name;
        }
    }
}

// A table, CSV or JSON of more rows than one window of parts is written a window at a time: the
// same bytes on any number of threads, each variable once, whatever falls on a window's edge.
TEST(SolveOutput, ALargeNetworkIsTheSameOnAnyNumberOfThreads) {
    const auto file = write("many_heaters.toml", heater_chain(8500, ""));
    const auto csv = temp("many_heaters.csv");
    struct written {
        std::string table, csv, json;
    };
    const auto solve_on = [&](const char* jobs) {
        const std::string on = std::string("solve --jobs ") + jobs + " ";
        const run_result table = refhost_output(on + quoted(file));
        const run_result object =
            refhost_output(on + "--json --csv " + quoted(csv) + " " + quoted(file));
        EXPECT_EQ(table.status, 0) << jobs;
        EXPECT_EQ(object.status, 0) << jobs;
        return written{table.out, read(csv), object.out};
    };
    const written one = solve_on("1");
    const auto rows = lines(one.csv);
    // Four runs of rows at least: two windows on one thread.
    ASSERT_GT(rows.size(), 3u * 8192 + 1);
    EXPECT_EQ(nlohmann::ordered_json::parse(one.json)["variables"].size(), rows.size() - 1);
    std::set<std::string> names;
    for (std::size_t k = 1; k < rows.size(); ++k)
        names.insert(rows[k].substr(0, rows[k].find(',')));
    EXPECT_EQ(names.size(), rows.size() - 1);
    EXPECT_EQ(lines(one.table).size(), rows.size() + 3);
    for (const char* jobs : {"3"}) {
        const written many = solve_on(jobs);
        EXPECT_EQ(many.table, one.table) << "--jobs " << jobs;
        EXPECT_EQ(many.csv, one.csv) << "--jobs " << jobs;
        EXPECT_EQ(many.json, one.json) << "--jobs " << jobs;
    }
}

// A plug-in's variable names are its own, so a CSV field is quoted where a reader would split it.
TEST(SolveOutput, CsvFieldsAreQuotedWhereTheyMustBe) {
    const std::pair<const char*, const char*> cases[] = {
        {"heater.Gm", "heater.Gm"},       {"a,b", "\"a,b\""},   {"say \"x\"", "\"say \"\"x\"\"\""},
        {"two\nlines", "\"two\nlines\""}, {"a\rb", "\"a\rb\""}, {"", ""},
    };
    for (const auto& [name, field] : cases) {
        std::string out = "<";
        refhost::append_csv_field(out, name);
        EXPECT_EQ(out, std::string("<") + field) << name;
    }
}

TEST(SolveOutput, AnUndeterminedVariableHasNoValue) {
    const auto csv = temp("chain.csv");
    const run_result table =
        refhost("solve --csv " + quoted(csv) + " " + quoted(examples / "heater_chain.toml"));
    ASSERT_EQ(table.status, 0) << table.out;
    const auto rows = lines(read(csv));
    EXPECT_NE(std::find(rows.begin(), rows.end(), "heater.T,,undetermined"), rows.end());
    EXPECT_NE(std::find(rows.begin(), rows.end(), "pump.Gm,2,solved"), rows.end());
    const run_result shown = refhost("solve " + quoted(examples / "heater_chain.toml"));
    for (const auto& line : lines(shown.out)) {
        if (line.rfind("heater.T ", 0) == 0) {
            EXPECT_NE(line.find("\u2013"), std::string::npos) << line;
        }
    }
    // And the table says what that means, last, where a newcomer reads it.
    EXPECT_NE(lines(shown.out).back().find("undetermined: a variable no equation reads"),
              std::string::npos)
        << shown.out;
    const run_result sweep = refhost_output("solve " + quoted(examples / "heater_sweep.toml"));
    const auto header = lines(sweep.out).at(0);
    EXPECT_EQ(header.rfind("time,", 0), 0u);
    EXPECT_NE(header.find("outlet.T"), std::string::npos);
    EXPECT_EQ(header.find("heater.T"), std::string::npos) << header;
}

// * stands for any characters, none included; ? for one; everything else for itself.
TEST(SolveOutput, SelectPatterns) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"*", "", true},
        {"*", "pump.Gm", true},
        {"pump.Gm", "pump.Gm", true},
        {"pump.Gm", "pump.G", false},
        {"pump.G", "pump.Gm", false},
        {"pump.?m", "pump.Gm", true},
        {"?", "", false},
        {"*.T", "n10.T", true},
        {"*.T", "n10.Ts", false},
        {"n*0.T", "n10.T", true},
        {"n*0.T", "n1.T", false},
        {"*a*a*", "banana", true},
        {"*a*b", "aaaa", false},
        {"**", "x", true},
        {"a*", "b", false},
    };
    for (const auto& [pattern, name, matches] : cases) {
        EXPECT_EQ(refhost::tool::glob_matches(pattern, name), matches) << pattern << " " << name;
    }
}

// --select shows the variables its patterns match, in the network's order, in every output.
TEST(SolveOutput, SelectShowsOnlyTheVariablesThatMatch) {
    const std::string chain = quoted(examples / "heater_chain.toml");
    const std::string pick =
        " --select " + quoted("pump.?m") + " --select " + quoted("*let.T") + " --select heater.T ";
    const run_result table = refhost_output("solve" + pick + chain);
    ASSERT_EQ(table.status, 0) << table.out;
    const auto rows = lines(table.out);
    ASSERT_GE(rows.size(), 5u) << table.out;
    EXPECT_EQ(rows[1].substr(0, 9), "inlet.T  ");
    EXPECT_EQ(rows[2].substr(0, 9), "outlet.T ");
    EXPECT_EQ(rows[3].substr(0, 9), "heater.T ");
    EXPECT_EQ(rows[4].substr(0, 9), "pump.Gm  ");
    EXPECT_EQ(rows[5], "");
    EXPECT_EQ(refhost_output("solve --csv -" + pick + chain).out,
              "name,value,status\ninlet.T,293.15,solved\noutlet.T,299.1222885809842,solved\n"
              "heater.T,,undetermined\npump.Gm,2,solved\n");
    const std::string text = refhost_output("solve --json" + pick + chain).out;
    EXPECT_NE(text.find(R"("variables":{"inlet.T":293.15,"outlet.T":299.1222885809842,)"
                        R"("heater.T":null,"pump.Gm":2.0})"),
              std::string::npos)
        << text;
    EXPECT_EQ(json::parse(text)["status"].size(), 4u);
    // A sweep's columns are those of the selection that have values.
    const run_result sweep =
        refhost_output("solve" + pick + quoted(examples / "heater_sweep.toml"));
    EXPECT_EQ(lines(sweep.out).at(0), "time,inlet.T,outlet.T,pump.Gm");
    // A pattern that matches nothing is an input error, with the nearest name.
    const run_result none = refhost("solve --select outlet.t " + chain);
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.out.find("--select outlet.t: matches no variable (did you mean \"outlet.T\"?)"),
              std::string::npos)
        << none.out;
}

// Names are shown in natural order, digits compared as numbers: n2 before n10, in TOML and JSON
// alike, and a node that only a port names (n11) among those [nodes] gives.
TEST(SolveOutput, NamesAreInNaturalOrder) {
    const std::string heater =
        "\"controlled_flow_heater\"\nparameters = { Pnp = 1000.0, Cp = 4186.0, Tini = 293.15 }\n"
        "fixed = { S = 0.5 }\nlinks = { Gm = \"pump.Gm\" }\n";
    const std::string toml =
        "[nodes.n10]\nstart = 300.0\n[nodes.n2]\nstart = 300.0\n"
        "[components.pump]\ntype = \"mass_flow_source\"\nfixed = { S = 2.0 }\n"
        "[components.src]\ntype = \"temperature_source\"\nports = { H = \"n1\" }\n"
        "fixed = { Tin = 293.15 }\nlinks = { Gm = \"pump.Gm\" }\n"
        "[components.c10]\nports = { A = \"n2\", B = \"n10\" }\ntype = " +
        heater + "[components.c2]\nports = { A = \"n10\", B = \"n11\" }\ntype = " + heater +
        "[components.c1]\nports = { A = \"n1\", B = \"n2\" }\ntype = " + heater;
    const std::string as_json =
        R"({"nodes": {"n10": {"start": 300.0}, "n2": {"start": 300.0}}, "components": {)"
        R"("pump": {"type": "mass_flow_source", "fixed": {"S": 2.0}},)"
        R"("src": {"type": "temperature_source", "ports": {"H": "n1"}, "fixed": {"Tin": 293.15},)"
        R"( "links": {"Gm": "pump.Gm"}},)"
        R"("c10": {"type": "controlled_flow_cooler", "ports": {"A": "n2", "B": "n10"},)"
        R"( "parameters": {"Pnp": 1000.0, "Cp": 4186.0}, "fixed": {"S": 0.5},)"
        R"( "links": {"Gm": "pump.Gm"}},)"
        R"("c2": {"type": "controlled_flow_cooler", "ports": {"A": "n10", "B": "n11"},)"
        R"( "parameters": {"Pnp": 1000.0, "Cp": 4186.0}, "fixed": {"S": 0.5},)"
        R"( "links": {"Gm": "pump.Gm"}},)"
        R"("c1": {"type": "controlled_flow_cooler", "ports": {"A": "n1", "B": "n2"},)"
        R"( "parameters": {"Pnp": 1000.0, "Cp": 4186.0}, "fixed": {"S": 0.5},)"
        R"( "links": {"Gm": "pump.Gm"}}}})";
    const std::pair<std::string, std::string> files[] = {{"natural.toml", toml},
                                                         {"natural.json", as_json}};
    for (const auto& [name, text] : files) {
        if (name.ends_with(".json") && !refhost::reads_json()) continue;
        const run_result r = refhost_output("solve --csv - " + quoted(write(name, text)));
        ASSERT_EQ(r.status, 0) << name << "\n" << r.out;
        std::string names;
        for (const auto& row : lines(r.out)) names += row.substr(0, row.find(',')) + " ";
        EXPECT_EQ(names,
                  "name n1.T n2.T n10.T n11.T c1.S c1.T c2.S c2.T c10.S c10.T pump.A.T pump.B.T "
                  "pump.T pump.Gm pump.S src.Tin ")
            << name;
    }
}

// A sweep keeps of each point, as it is solved, only the columns its outputs show: those
// selected (and a plot's), each as the whole sweep has it, on one thread or several, its failed
// points with --keep-going among them.
TEST(SolveOutput, ASweepKeepsTheSelectedColumnsAsTheWholeHasThem) {
    const std::string failing = quoted(write("overflow_sweep.toml", overflowing_sweep));
    const auto csv = temp("selected.csv");
    for (const char* jobs : {"1", "4"}) {
        const std::string run = std::string("solve --keep-going --jobs ") + jobs;
        const json whole = json::parse(refhost_output(run + " --json " + failing).out);
        const std::string pick = " --select b.T --select source_a.Tin ";
        const json picked =
            json::parse(refhost_output(run + " --json --csv " + quoted(csv) + pick + failing).out);
        ASSERT_EQ(picked["points"].size(), 3u) << jobs;
        for (std::size_t k = 0; k < 3; ++k) {
            json expected = whole["points"][k];
            expected["variables"] = {{"b.T", expected["variables"]["b.T"]},
                                     {"source_a.Tin", expected["variables"]["source_a.Tin"]}};
            EXPECT_EQ(picked["points"][k], expected) << "--jobs " << jobs << ", point " << k;
        }
        EXPECT_EQ(read(csv), refhost_output(run + " --csv -" + pick + failing).out) << jobs;
    }
    // A plot's columns are kept beside the selected ones: the same picture as without them.
    const std::string sweep = quoted(examples / "heater_sweep.toml");
    if (refhost("solve --plot /dev/null/x.png " + sweep).out.find("not installed") !=
        std::string::npos) {
        return;
    }
    const auto alone = temp("plot_alone.svg"), beside = temp("plot_beside.svg");
    ASSERT_EQ(refhost_output("solve --json --select pump.Gm --plot " + quoted(beside) +
                             " --plot-variable outlet.T --plot-variable inlet.T " + sweep)
                  .status,
              0);
    ASSERT_EQ(refhost_output("solve --csv /dev/null --plot " + quoted(alone) +
                             " --plot-variable outlet.T --plot-variable inlet.T " + sweep)
                  .status,
              0);
    EXPECT_EQ(read(beside), read(alone));
}

TEST(SolveOutput, AFailedSweepKeepsThePointsItSolved) {
    const auto file = write("overflow_sweep.toml", overflowing_sweep);
    const auto csv = temp("overflow_sweep.csv");
    const run_result r = refhost("solve --csv " + quoted(csv) + " " + quoted(file));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the solve failed at time 2 (point 3 of 3"), std::string::npos) << r.out;
    const auto rows = lines(read(csv));
    ASSERT_EQ(rows.size(), 3u) << read(csv);
    EXPECT_EQ(rows[1].rfind("0,", 0), 0u);
    EXPECT_EQ(rows[2].rfind("1,", 0), 0u);

    const run_result j = refhost_output("solve --json " + quoted(file));
    EXPECT_EQ(j.status, 1);
    const json report = json::parse(j.out);
    EXPECT_EQ(report["outcome"], "failed");
    ASSERT_EQ(report["points"].size(), 3u);
    EXPECT_EQ(report["points"][1]["outcome"], "converged");
    EXPECT_EQ(report["points"][1]["variables"]["b.T"], 1e308);
    EXPECT_EQ(report["points"][2]["outcome"], "failed");
    EXPECT_TRUE(report["points"][2].contains("message"));
}

#ifndef _WIN32
TEST(SolveOutput, AWriteThatFailsIsAnError) {
    const std::string chain = quoted(examples / "heater_chain.toml");
    const std::string sweep = quoted(examples / "heater_sweep.toml");
    const std::string plugin = quoted(std::filesystem::path(KOV_PLUGIN_DIR) /
                                      (std::string("controlled_flow_cooler") + KOV_PLUGIN_SUFFIX));
    // Megabytes of CSV, written in parts while the points are solved.
    std::string many_points = read(examples / "heater_sweep.toml");
    many_points.replace(many_points.find("points = 11 }"), 13, "points = 20000 }");
    const std::string long_sweep = quoted(write("twenty_thousand_points.toml", many_points));
    // With its reason: the system's own, not that of a call made after the write failed.
    const std::string no_space = "No space left on device";
    struct row {
        const char* what;
        std::string args;
        std::string output;  // where standard output goes
        std::string reason;
    } rows[] = {
        {"csv", "solve --csv /dev/full " + chain, "/dev/null", no_space},
        {"json", "solve --json " + chain, "/dev/full", no_space},
        {"table", "solve " + chain, "/dev/full", no_space},
        {"sweep to standard output", "solve --jobs 1 " + sweep, "/dev/full", no_space},
        {"sweep on threads to standard output", "solve --jobs 4 " + long_sweep, "/dev/full",
         no_space},
        {"csv to standard output", "solve --csv - " + chain, "/dev/full", no_space},
        {"csv into a missing folder", "solve --csv /no/such/folder/out.csv " + chain, "/dev/null",
         "No such file or directory"},
        {"inspect", "inspect " + plugin, "/dev/full", no_space},
        {"inspect --json", "inspect --json " + plugin, "/dev/full", no_space},
        {"check", "check " + plugin, "/dev/full", no_space},
        {"check --list", "check --list", "/dev/full", no_space},
    };
    for (const auto& r : rows) {
        const run_result got = refhost_output_to(r.args, r.output);
        EXPECT_EQ(got.status, 3) << r.what << "\n" << got.out;
        EXPECT_NE(got.out.find("cannot be written ("), std::string::npos) << r.what << "\n"
                                                                          << got.out;
        EXPECT_NE(got.out.find(r.reason), std::string::npos) << r.what << "\n" << got.out;
    }
    const run_result plot = refhost_output_to("solve --plot /dev/full " + sweep, "/dev/null");
    if (plot.out.find("not installed") == std::string::npos) {
        EXPECT_NE(plot.status, 0) << plot.out;
        EXPECT_NE(plot.out.find("/dev/full: cannot be written"), std::string::npos) << plot.out;
    }
}

#ifndef _WIN32
// refhost started as a shell starts it, its signals at their defaults (SIGPIPE ignored where
// `pipe_ignored`), its standard output into `out` and its standard error into `said`.
pid_t start_refhost(const std::vector<std::string>& args, int out,
                    const std::filesystem::path& said, bool pipe_ignored = false) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (out >= 0) posix_spawn_file_actions_adddup2(&files, out, 1);
    posix_spawn_file_actions_addopen(&files, 2, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGSEGV, SIGILL}) sigaddset(&defaults, s);
    if (pipe_ignored) sigdelset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{const_cast<char*>(KOV_REFHOST)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // An ignored signal is what the child inherits; a default one is set by the attributes.
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, KOV_REFHOST, &files, &attributes, argv.data(), environ);
    std::signal(SIGPIPE, before);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(started, 0);
    return started == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    if (pid > 0) {
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    return status;
}

bool holds_staging(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".part") return true;
    }
    return false;
}

// Ctrl-C, a scheduler's cancel or a closed terminal in the middle of a long sweep: the staging
// file goes, standard error says how far it got, and the status is 128 + the signal. A fatal
// signal that another process sends blames no plug-in, whichever a thread was running.
TEST(SolveOutput, ASignalLeavesNoStagingFile) {
    std::string sweep = read(examples / "heater_sweep.toml");
    sweep.replace(sweep.find("points = 11 }"), 13, "points = 10000000 }");
    const auto file = write("stopped_sweep.toml", sweep);
    const auto folder = temp("stopped");
    std::filesystem::create_directories(folder);
    const auto csv = folder / "out.csv", said = temp("stopped.txt");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGSEGV}) {
        const pid_t pid =
            start_refhost({"solve", "--jobs", "1", "--csv", csv.string(), file.string()}, -1, said);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!holds_staging(folder) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(holds_staging(folder)) << "no staging file within a minute";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(pid, signal);
        const int status = wait_for(pid);
        EXPECT_FALSE(holds_staging(folder)) << "signal " << signal;
        EXPECT_FALSE(std::filesystem::exists(csv));
        const std::string text = read(said);
        if (signal == SIGSEGV) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
            EXPECT_NE(text.find("refhost solve: SIGSEGV from another process; no output was put "
                                "in place"),
                      std::string::npos)
                << text;
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        EXPECT_NE(text.find("refhost solve: stopped by SIG"), std::string::npos) << text;
        EXPECT_NE(text.find(" of 10000000 points solved; no output was put in place"),
                  std::string::npos)
            << text;
    }
}

// A stop after one output is in place and while the next is written says which is whole: the
// CSV is put in place, then the JSON waits on a pipe nobody reads.
TEST(SolveOutput, AStopNamesTheOutputsAlreadyInPlace) {
    std::string sweep = read(examples / "heater_sweep.toml");
    sweep.replace(sweep.find("points = 11 }"), 13, "points = 20000 }");
    const auto file = write("placed_sweep.toml", sweep);
    const auto folder = temp("placed");
    std::filesystem::create_directories(folder);
    const auto csv = folder / "out.csv", said = temp("placed.txt");
    std::filesystem::remove(csv);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = start_refhost(
        {"solve", "--jobs", "1", "--json", "--csv", csv.string(), file.string()}, fds[1], said);
    ::close(fds[1]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(csv) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGTERM);
    const int status = wait_for(pid);
    ::close(fds[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_TRUE(std::filesystem::exists(csv));
    EXPECT_FALSE(holds_staging(folder));
    const std::string text = read(said);
    EXPECT_NE(text.find("refhost solve: stopped by SIGTERM"), std::string::npos) << text;
    EXPECT_NE(text.find("; only " + csv.string() + " was put in place\n"), std::string::npos)
        << text;
}

// A closed pipe on standard output (refhost ... | head) ends any command as the platform's own
// tools end: killed by SIGPIPE, without a word. Started with SIGPIPE ignored, as such a tool
// it says the error instead.
TEST(SolveOutput, AClosedPipeEndsTheCommandQuietly) {
    const auto folder = temp("closed_pipe");
    std::filesystem::create_directories(folder);
    const std::string sweep = (examples / "heater_sweep.toml").string(),
                      csv = (folder / "out.csv").string(), shard = (folder / "shard.csv").string(),
                      plugin = plugin_path("controlled_flow_heater").string();
    ASSERT_EQ(refhost("solve --shard 1/1 --csv " + quoted(std::filesystem::path(shard)) + " " +
                      quoted(std::filesystem::path(sweep)))
                  .status,
              0);
    struct row {
        const char* what;
        std::vector<std::string> args;
        bool pipe_ignored = false;
    };
    // More than a buffer holds: standard output fails long before the last write.
    std::vector<std::string> many{"inspect"};
    many.insert(many.end(), 16, plugin);
    const std::vector<row> rows = {
        {"solve's table", {"solve", sweep}},
        {"solve's sweep as CSV", {"solve", "--csv", "-", sweep}},
        {"solve's JSON after its CSV file", {"solve", "--json", "--csv", csv, sweep}},
        {"merge", {"merge", shard}},
        {"inspect", {"inspect", plugin}},
        {"inspect, failing a write before its last", many},
        {"list", {"list"}},
        {"check", {"check", plugin}},
        {"SIGPIPE ignored", {"solve", "--csv", "-", sweep}, true},
    };
    const auto said = temp("closed_pipe.txt");
    for (const auto& r : rows) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[0]);
        const int status = wait_for(start_refhost(r.args, fds[1], said, r.pipe_ignored));
        ::close(fds[1]);
        const std::string text = read(said);
        if (r.pipe_ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << r.what;
            EXPECT_NE(text.find("standard output: cannot be written (Broken pipe)"),
                      std::string::npos)
                << r.what << "\n"
                << text;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << r.what;
            EXPECT_EQ(text, "") << r.what;
        }
        EXPECT_FALSE(holds_staging(folder)) << r.what;
    }
}

// A plug-in that crashes in a method is named, with the method, and the process ends by the
// signal, its staging files gone: in a solve, on a sweep's thread (each has its own record),
// and while the network is built.
TEST(SolveOutput, APluginsCrashNamesTheComponentAndMethod) {
    const auto component = [](const std::string& type, const std::string& parameters) {
        return "[components.bad]\ntype = \"" + type +
               "\"\nfixed = { A = 1.0 }\nstart = { B = 0.0 }\n" + parameters;
    };
    const std::string network = component("broken_crash", "");
    const std::string sweep = network +
                              "[sweep]\ntime = { from = 0.0, to = 1.0, points = 1000 }\n"
                              "[sweep.ramp]\n\"bad.A\" = { from = 0.0, to = 1.0 }\n";
    const auto folder = temp("crash");
    std::filesystem::create_directories(folder);
    const auto csv = folder / "out.csv", said = temp("crash.txt");
    const std::string plugins = test_plugin_path("broken_crash").parent_path().string();
    struct row {
        const char* what;
        std::string network;
        std::vector<std::string> options;
        std::string running;
    };
    const std::vector<row> rows = {
        {"a solve", network, {}, "residual of component bad (type broken_crash)"},
        {"a sweep on four threads",
         sweep,
         {"--jobs", "4", "--csv", csv.string()},
         "residual of component bad (type broken_crash)"},
        {"a build",
         component("broken_setup_crash", "parameters = { P = 1.0 }\n"),
         {},
         "setup_params of component bad (type broken_setup_crash)"},
        // Its constructor, which the fixture's variable makes trap.
        {"a plug-in's loading",
         component("broken_load_time", ""),
         {},
         "its load-time code of the plug-in " +
             (std::filesystem::path(plugins) / ("broken_load_time" KOV_PLUGIN_SUFFIX)).string()},
    };
    for (const auto& r : rows) {
        const bool loading = r.running.rfind("its load-time", 0) == 0;
        if (loading) ::setenv("KOV_TEST_CRASH_ON_LOAD", "1", 1);
        const auto file = write("crash.toml", r.network);
        std::vector<std::string> args{"solve", "--plugins", plugins};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.push_back(file.string());
        const int status = wait_for(start_refhost(args, -1, said));
        if (loading) ::unsetenv("KOV_TEST_CRASH_ON_LOAD");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGILL) << r.what;
        const std::string text = read(said);
        EXPECT_NE(text.find(std::string("refhost solve: SIGILL in ") + r.running +
                            ": a fault of that plug-in; no output was put in place"),
                  std::string::npos)
            << r.what << "\n"
            << text;
        EXPECT_FALSE(holds_staging(folder)) << r.what;
        EXPECT_FALSE(std::filesystem::exists(csv)) << r.what;
    }
}
#endif

#if !defined(_WIN32) && !defined(KOV_INSTRUMENTED)
// More than the memory there is is said and has a status of its own, not a crash. A sweep of
// ten million points under a limit of 300 MB of address space (a sanitizer's runtime needs far
// more than that to start, so not there).
TEST(SolveOutput, OutOfMemoryIsSaid) {
    std::string sweep = read(examples / "heater_sweep.toml");
    sweep.replace(sweep.find("points = 11 }"), 13, "points = 10000000 }");
    const auto file = write("ten_million_points.toml", sweep);
    const run_result r =
        refhost("solve --jobs 1 --csv /dev/null " + quoted(file), "ulimit -v 300000;");
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("refhost solve: out of memory"), std::string::npos) << r.out;
}

#ifndef _WIN32
// On a terminal a long sweep draws its progress: nothing before the first point, an estimate
// only once it has settled, and the end once.
TEST(SolveOutput, TheProgressBarEndsOnce) {
    if (std::system("command -v script > /dev/null") != 0) GTEST_SKIP() << "no script(1)";
    std::string sweep = read(examples / "heater_sweep.toml");
    sweep.replace(sweep.find("points = 11 }"), 13, "points = 300000 }");
    const auto file = write("progress.toml", sweep), typescript = temp("progress.typescript");
    for (const char* jobs : {"1", "4"}) {
        const std::string command = std::string(KOV_REFHOST) + " solve --jobs " + jobs +
                                    " --csv /dev/null " + file.string();
        ASSERT_EQ(std::system(("script -q -e -c " + quoted(std::filesystem::path(command)) + " " +
                               quoted(typescript) + " > /dev/null")
                                  .c_str()),
                  0);
        std::string drawn = read(typescript);
        std::replace(drawn.begin(), drawn.end(), '\r', '\n');
        std::size_t ends = 0;
        for (const auto& line : lines(drawn)) {
            if (line.find("points/s") == std::string::npos) continue;
            EXPECT_EQ(line.find(" 0/300000"), std::string::npos) << line;
            if (line.find("100%") != std::string::npos) ++ends;
        }
        EXPECT_EQ(ends, 1u) << "--jobs " << jobs << "\n" << drawn;
    }
}
#endif

// Where the threads solve faster than the CSV is written, they wait for it: three million
// points (330 MB of CSV) on four threads fit in the 400 MB of address space that one thread
// fits in, where the rows the threads were ahead by once filled gigabytes.
TEST(SolveOutput, ASweepsCsvBacklogIsBounded) {
    std::string sweep = read(examples / "heater_sweep.toml");
    sweep.replace(sweep.find("points = 11 }"), 13, "points = 3000000 }");
    const auto file = write("three_million_points.toml", sweep);
    const auto one = temp("backlog_one.csv"), four = temp("backlog_four.csv");
    const std::string limit = "ulimit -v 400000;";
    const run_result single =
        refhost("solve --jobs 1 --csv " + quoted(one) + " " + quoted(file), limit);
    ASSERT_EQ(single.status, 0) << single.out;
    const run_result threads =
        refhost("solve --jobs 4 --csv " + quoted(four) + " " + quoted(file), limit);
    ASSERT_EQ(threads.status, 0) << threads.out;
    EXPECT_EQ(std::filesystem::file_size(four), std::filesystem::file_size(one));
    std::filesystem::remove(one);
    std::filesystem::remove(four);
}

// Threads the system will not start: the sweep is solved on those it did start, with the same
// CSV, and says so. Stacks of 64 MB under 1 GB of address space run out after a few threads,
// with memory still left for the rest; stacks of 2 GB leave room for none, and the thread that
// runs the sweep solves its points itself.
TEST(SolveOutput, ASweepGoesOnWithTheThreadsThatStart) {
    std::string sweep = read(examples / "heater_sweep.toml");
    sweep.replace(sweep.find("points = 11 }"), 13, "points = 2000 }");
    const auto file = write("two_thousand_points.toml", sweep);
    const auto one = temp("one_thread.csv"), some = temp("some_threads.csv");
    ASSERT_EQ(refhost("solve --jobs 1 --csv " + quoted(one) + " " + quoted(file)).status, 0);
    const std::pair<const char*, const char*> limits[] = {
        {"ulimit -s 65536; ulimit -v 1000000;", "threads and no more"},
        {"ulimit -s 2000000; ulimit -v 1000000;",
         "started no thread (Resource temporarily unavailable); the sweep is solved on the one "
         "that runs it"},
    };
    for (const auto& [limit, said] : limits) {
        const run_result r =
            refhost("solve --jobs 64 --csv " + quoted(some) + " " + quoted(file), limit);
        ASSERT_EQ(r.status, 0) << limit << "\n" << r.out;
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
        EXPECT_EQ(read(some), read(one)) << limit;
    }
}

// Under a limit that leaves room for no thread beside the first, the warning gives the small
// network's size in a unit that shows it, and why no more fit.
TEST(SolveOutput, ASmallAddressSpaceIsSaidInSizesThatShow) {
    if (refhost::usable_cores() < 2) GTEST_SKIP() << "one core: no threads to size";
    const run_result r = refhost("solve --csv /dev/null " + quoted(examples / "heater_sweep.toml"),
                                 "ulimit -v 60000;");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" KiB, and a thread with its stack "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" of address space; what ulimit -v leaves holds no more: the sweep has at "
                         "most 1 thread"),
              std::string::npos)
        << r.out;
}
#endif

TEST(SolveOutput, SizesAreSaidInTheUnitThatShowsThem) {
    const std::pair<std::uint64_t, const char*> rows[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {10188, "9.9 KiB"},
        {10189, "10 KiB"},
        {1048063, "1023 KiB"},
        {1048064, "1.0 MiB"},
        {8u << 20, "8.0 MiB"},
        {std::uint64_t{3} << 40, "3.0 TiB"},
        {~std::uint64_t{0}, "16 EiB"},
    };
    for (const auto& [bytes, says] : rows) EXPECT_EQ(refhost::byte_size(bytes), says) << bytes;
}

#if !defined(_WIN32) && !defined(KOV_INSTRUMENTED)
// Each thread of a sweep builds a network of its own. Fifteen networks of 40,000 components do
// not fit in 400 MB of address space: asked for, that is out of memory; by default the sweep
// runs on the threads that fit (where there are cores enough to be more than that, it says so),
// its 64 points being work for more.
TEST(SolveOutput, ByDefaultASweepHasTheThreadsMemoryHolds) {
    const std::string chain =
        heater_chain(40000, "[sweep]\ntime = { from = 0.0, to = 1.0, points = 64 }\n");
    const auto file = write("forty_thousand_heaters.toml", chain);
    const std::string limit = "ulimit -v 400000;";
    const auto one = temp("chain_one.csv"), fitted = temp("chain_fitted.csv");
    const run_result single =
        refhost("solve --jobs 1 --csv " + quoted(one) + " " + quoted(file), limit);
    ASSERT_EQ(single.status, 0) << single.out;
    EXPECT_EQ(refhost("solve --jobs 15 --csv /dev/null " + quoted(file), limit).status, 4);
    const run_result r = refhost("solve --csv " + quoted(fitted) + " " + quoted(file), limit);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read(fitted), read(one));
    if (refhost::usable_cores() >= 15) {
        EXPECT_NE(r.out.find(" more: the sweep has at most "), std::string::npos) << r.out;
    }
}
#endif

// An output that would replace the network file or another output, or that names no file, is
// refused before anything is written; the network file is left as it was.
TEST(SolveOutput, OutputsThatWouldDestroyAFileAreRefused) {
    const auto network = write("self.toml", read(examples / "heater_sweep.toml"));
    const std::string net = quoted(network);
    write("self", read(examples / "heater_sweep.toml"));  // no extension: TOML, and a PNG plot
    const auto cases = write("self_cases.csv", read(examples / "heater_cases.csv"));
    const std::string by_cases =
        quoted(write("self_cases.toml",
                     read(examples / "heater.toml") + "[sweep]\ncases = \"self_cases.csv\"\n"));
    const std::string none = quoted(std::filesystem::path());
    std::vector<std::pair<std::string, const char*>> rows = {
        {"solve --csv " + net + " " + net, "is the network file"},
        {"solve --csv " + quoted(temp(".") / "self.toml") + " " + net, "is the network file"},
        {"solve --plot " + quoted(temp("self")) + " " + quoted(temp("self")),
         "is the network file"},
        {"solve --csv " + quoted(temp("a.png")) + " --plot " + quoted(temp("a.png")) + " " + net,
         "CSV and plot outputs are the one file"},
        {"solve --json --csv - " + net, "--csv - and --json would both write to standard output"},
        {"solve --csv " + none + " " + net, "--csv: an empty file name"},
        {"solve --plot " + none + " " + net, "--plot: an empty file name"},
        {"merge -o " + none + " " + net, "--output: an empty file name"},
        {"merge -o " + net + " " + net, "is the shard"},
        {"solve --cases " + quoted(cases) + " --csv " + quoted(cases) + " " +
             quoted(examples / "heater.toml"),
         "is the table of cases"},
        {"solve --csv " + quoted(cases) + " " + by_cases, "is the table of cases"},
    };
#ifndef _WIN32
    std::filesystem::remove(temp("to_self.toml"));
    std::filesystem::create_symlink(network, temp("to_self.toml"));
    rows.push_back(
        {"solve --csv " + quoted(temp("to_self.toml")) + " " + net, "is the network file"});
#endif
    for (const auto& [args, says] : rows) {
        const run_result r = refhost(args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
        EXPECT_NE(r.out.find(says), std::string::npos) << args << "\n" << r.out;
    }
    EXPECT_EQ(read(network), read(examples / "heater_sweep.toml"));
    EXPECT_EQ(read(cases), read(examples / "heater_cases.csv"));
}

#ifndef _WIN32
// Outputs that go together are put in place together: where the last cannot be written (a
// device with no room, its text copied in at the end), the first is not put in place either.
TEST(SolveOutput, OutputsCommittedTogetherAreBothOrNeither) {
    const auto first = temp("together.csv");
    std::filesystem::remove(first);
    refhost::tool::output_file csv(first.string());
    csv.write("time,a\n0,1\n");
    refhost::tool::output_file full("/dev/full", true);
    std::ofstream(full.staging_path()) << "{}\n";
    EXPECT_THROW(refhost::tool::commit_together({&csv, &full}), refhost::tool::output_error);
    EXPECT_FALSE(std::filesystem::exists(first));
}
#endif

#ifndef _WIN32
// A file written again keeps its permissions, and a link is written through to its file.
TEST(SolveOutput, AReplacedFileKeepsItsModeAndItsLinks) {
    const std::string net = quoted(examples / "heater_chain.toml");
    const auto kept = temp("private.csv");
    ASSERT_EQ(refhost("solve --csv " + quoted(kept) + " " + net).status, 0);
    namespace fs = std::filesystem;
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(refhost("solve --csv " + quoted(kept) + " " + net).status, 0);
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const auto target = temp("linked_target.csv"), link = temp("link.csv");
    fs::remove(link);
    { std::ofstream(target) << "old\n"; }
    fs::create_symlink(target, link);
    ASSERT_EQ(refhost("solve --csv " + quoted(link) + " " + net).status, 0);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(read(target), read(kept));
}
#endif

// Each run writes under a name of its own and renames it into place: whoever is last, the
// file is one run's output, whole.
TEST(SolveOutput, RunsWritingOneFileLeaveOneWholeOutput) {
    const std::string one = quoted(examples / "cooler.toml");
    const std::string other = quoted(examples / "heater_chain.toml");
    ASSERT_EQ(refhost("solve --csv " + quoted(temp("one.csv")) + " " + one).status, 0);
    ASSERT_EQ(refhost("solve --csv " + quoted(temp("other.csv")) + " " + other).status, 0);
    const std::string want_one = read(temp("one.csv")), want_other = read(temp("other.csv"));
    const auto target = temp("contended.csv");
    for (int pair = 0; pair < 40; ++pair) {
        std::thread a([&] { refhost("solve --csv " + quoted(target) + " " + one); });
        std::thread b([&] { refhost("solve --csv " + quoted(target) + " " + other); });
        a.join();
        b.join();
        const std::string got = read(target);
        ASSERT_TRUE(got == want_one || got == want_other) << "pair " << pair << ":\n" << got;
    }
    // Other tests write into this folder at the same time: only this target's parts count.
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.rfind(".contended.csv.", 0) == 0 && entry.path().extension() == ".part")
            << "left behind: " << entry.path();
    }
}
#endif

// A continuation starts each point from the one before: the same point again is solved at once
// from there, where from the file's start values it takes the first point's iterations again.
TEST(SolveOutput, AContinuationStartsEachPointWhereTheLastEnded) {
    const std::string network = implicit_flow("1.5") + "[sweep]\ntime = [0.0, 1.0, 2.0]\n";
    auto iterations = [&](const char* start) {
        const auto file = write("continued_" + std::string(start) + ".toml",
                                network + "start = \"" + start + "\"\n");
        const json j = json::parse(refhost_output("solve --json " + quoted(file)).out);
        std::vector<int> each;
        for (const auto& p : j["points"]) each.push_back(p["iterations"]);
        return each;
    };
    const auto from_file = iterations("file");
    const auto continued = iterations("previous");
    ASSERT_EQ(from_file.size(), 3u);
    EXPECT_EQ(from_file, std::vector<int>(3, from_file[0]));
    ASSERT_EQ(continued.size(), 3u);
    EXPECT_EQ(continued[0], from_file[0]);
    EXPECT_LT(continued[1], from_file[0]);
    EXPECT_LT(continued[2], from_file[0]);
}

// However many threads, and whichever way its points start, a sweep writes the same bytes; a
// failing one keeps the same points.
TEST(SolveOutput, ASweepIsTheSameOnAnyNumberOfThreads) {
    const std::string sweep = read(examples / "heater_sweep.toml");
    const auto file = write("sweep.toml", sweep);
    std::string with_start = sweep;
    with_start.replace(with_start.find("[sweep]\n"), 8, "[sweep]\nstart = \"previous\"\n");
    const auto previous = write("previous.toml", with_start);
    const auto failing = write("failing.toml", overflowing_sweep);
    // Many batches of points, failing at two points far apart: the first failure decides,
    // whichever thread meets which first.
    std::string long_sweep = overflowing_sweep.substr(0, overflowing_sweep.find("[sweep]"));
    long_sweep += "[sweep]\ntime = { from = 0.0, to = 999.0, points = 1000 }\n[sweep.values]\n";
    long_sweep += "\"source_a.Tin\" = [";
    for (int k = 0; k < 1000; ++k) {
        long_sweep += (k ? ", " : "") + std::string(k == 700 || k == 900 ? "1e308" : "1.5");
    }
    long_sweep += "]\n";
    const auto long_failing = write("long_failing.toml", long_sweep);
    for (const auto& f : {file, failing, long_failing}) {
        for (const char* format : {"--json", "--csv -"}) {
            const run_result one =
                refhost_output(std::string("solve --jobs 1 ") + format + " " + quoted(f));
            const run_result many =
                refhost_output(std::string("solve --jobs 7 ") + format + " " + quoted(f));
            EXPECT_EQ(one.status, many.status) << f;
            EXPECT_EQ(one.out, many.out) << f << " " << format;
        }
        // The CSV to a file and the JSON at once.
        const auto csv_one = temp("one.csv"), csv_many = temp("many.csv");
        const run_result one =
            refhost_output("solve --jobs 1 --json --csv " + quoted(csv_one) + " " + quoted(f));
        const run_result many =
            refhost_output("solve --jobs 7 --json --csv " + quoted(csv_many) + " " + quoted(f));
        EXPECT_EQ(one.out, many.out) << f;
        EXPECT_EQ(read(csv_one), read(csv_many)) << f;
    }
    EXPECT_EQ(lines(read(temp("many.csv"))).size(), 701u);
    // Continuation from the point before gives the same values here, in order.
    const auto a = json::parse(refhost_output("solve --json " + quoted(file)).out);
    const auto b = json::parse(refhost_output("solve --json --jobs 7 " + quoted(previous)).out);
    ASSERT_EQ(a["points"].size(), b["points"].size());
    for (std::size_t k = 0; k < a["points"].size(); ++k) {
        EXPECT_EQ(a["points"][k]["variables"]["outlet.T"], b["points"][k]["variables"]["outlet.T"])
            << "point " << k;
    }
    const run_result wrong =
        refhost("solve " + quoted(write("bad_start.toml", [&] {
                    std::string t = sweep;
                    t.replace(t.find("[sweep]\n"), 8, "[sweep]\nstart = \"last\"\n");
                    return t;
                }())));
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.out.find("sweep start is \"last\""), std::string::npos) << wrong.out;
}

// Shards solve every N-th point from the K-th; merged, they are the whole sweep's CSV.
TEST(SolveOutput, ShardsMergedAreTheWholeSweep) {
    const std::string sweep = quoted(examples / "heater_sweep.toml");
    const auto whole = temp("whole.csv");
    ASSERT_EQ(refhost("solve --csv " + quoted(whole) + " " + sweep).status, 0);
    std::string shards;
    for (int k = 1; k <= 3; ++k) {
        const auto part = temp("shard" + std::to_string(k) + ".csv");
        ASSERT_EQ(
            refhost("solve --shard " + std::to_string(k) + "/3 --csv " + quoted(part) + " " + sweep)
                .status,
            0);
        EXPECT_EQ(lines(read(part)).size(), k == 3 ? 4u : 5u) << "shard " << k;  // 11 = 4+4+3
        shards += " " + quoted(part);
    }
    const auto merged = temp("merged.csv");
    const run_result m = refhost("merge -o " + quoted(merged) + shards);
    ASSERT_EQ(m.status, 0) << m.out;
    EXPECT_EQ(read(merged), read(whole));
    // Shards are read as the CSV writer may write them: lines ended by CRLF, a name quoted that
    // holds a line break.
    write("crlf1.csv", "time,\"a\nb\",x\r\n0,1,2\r\n1,3,4\r\n");
    write("crlf2.csv", "time,\"a\nb\",x\r\n2,5,6\r\n");
    const run_result crlf = refhost("merge -o " + quoted(merged) + " " + quoted(temp("crlf1.csv")) +
                                    " " + quoted(temp("crlf2.csv")));
    ASSERT_EQ(crlf.status, 0) << crlf.out;
    EXPECT_EQ(read(merged), "time,\"a\nb\",x\n0,1,2\n1,3,4\n2,5,6\n");

    // Each shard's record says what it is.
    const auto record = json::parse(read(temp("shard2.csv.json")));
    EXPECT_EQ(record["shard"], 2);
    EXPECT_EQ(record["shards"], 3);
    EXPECT_EQ(record["points"], 4);
    EXPECT_EQ(record["solved"], 4);
    EXPECT_EQ(record["outcome"], "converged");
    // A CSV that is no shard's, written over a shard's, takes its record away; a file there that
    // is not a record is left.
    ASSERT_EQ(refhost("solve --csv " + quoted(temp("shard2.csv")) + " " + sweep).status, 0);
    EXPECT_FALSE(std::filesystem::exists(temp("shard2.csv.json")));
    write("mine.csv.json", "{\"mine\": 1}\n");
    ASSERT_EQ(refhost("solve --csv " + quoted(temp("mine.csv")) + " " + sweep).status, 0);
    EXPECT_EQ(read(temp("mine.csv.json")), "{\"mine\": 1}\n");
#ifndef _WIN32
    std::filesystem::remove(temp("linked.csv.json"));
    std::filesystem::create_symlink(temp("shard1.csv.json"), temp("linked.csv.json"));
    ASSERT_EQ(refhost("solve --csv " + quoted(temp("linked.csv")) + " " + sweep).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(temp("linked.csv.json")));
    EXPECT_TRUE(std::filesystem::exists(temp("shard1.csv.json")));
#endif
    // A sign or a count past the range of whole numbers is refused, not read as another shard.
    for (const char* bad : {"0/3", "4/3", "1/0", "2", "a/b", "1/-3", "-1/3", "+1/3", "1/3x",
                            "1/99999999999999999999"}) {
        const run_result r = refhost(std::string("solve --shard ") + bad + " " + sweep);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.out.find("expected K/N"), std::string::npos) << bad << "\n" << r.out;
    }
    // Shards past the points, up to the largest count there is, solve what is theirs alone.
    const std::string most = std::to_string(std::numeric_limits<std::size_t>::max());
    const std::pair<std::string, std::size_t> edges[] = {
        {"11/11", 1}, {"11/12", 1}, {"12/12", 0}, {"3/" + most, 1}, {most + "/" + most, 0}};
    for (const auto& [shard, rows] : edges) {
        const run_result r = refhost_output("solve --shard " + shard + " --csv - " + sweep);
        ASSERT_EQ(r.status, 0) << shard;
        ASSERT_EQ(lines(r.out).size(), rows + 1) << shard << "\n" << r.out;
        if (shard == "3/" + most) {
            EXPECT_EQ(lines(r.out)[1].substr(0, 2), "2,") << r.out;
        }
    }
    const run_result plain = refhost("solve --shard 1/2 " + quoted(examples / "heater_chain.toml"));
    EXPECT_EQ(plain.status, 2);
    EXPECT_NE(plain.out.find("--shard splits a sweep"), std::string::npos) << plain.out;
}

// --keep-going solves every point of a sweep though some fail: a failed point is marked in the
// JSON and is a row of its time alone in the CSV, the same on one thread and on several, and
// the command exits 1. A shard that kept going says so in its record, and merge takes it only
// with --allow-partial.
TEST(SolveOutput, KeepGoingSolvesThePointsAfterAFailure) {
    // The flow through a heater between two fixed temperatures is S × Pnp ÷ (Cp × ΔT): with
    // S = 0 the equation has no derivative to solve for it. Every third point fails.
    std::string times, signals;
    for (int k = 0; k < 300; ++k) {
        times += (k ? ", " : "") + std::to_string(k);
        signals += (k ? ", " : "") + std::string(k % 3 == 1 ? "0.0" : "0.5");
    }
    const auto file =
        write("keep_going.toml",
              "[nodes.a]\nfixed = 293.15\n[nodes.b]\nfixed = 301.5\n[components.heater]\n"
              "type = \"controlled_flow_heater\"\nports = { A = \"a\", B = \"b\" }\n"
              "parameters = { Pnp = 1e5, Cp = 4186.0, Tini = 293.15 }\nstart = { Gm = 1.0 }\n"
              "fixed = { S = 0.5 }\n[sweep]\ntime = [" +
                  times + "]\nvalues = { \"heater.S\" = [" + signals + "] }\n");
    const auto one = temp("kept_one.csv"), many = temp("kept_many.csv");
    const run_result first =
        refhost("solve --jobs 1 --keep-going --csv " + quoted(one) + " " + quoted(file));
    EXPECT_EQ(first.status, 1) << first.out;
    EXPECT_NE(first.out.find("100 points of 300 failed, the first at time 1 (point 2 of 300)"),
              std::string::npos)
        << first.out;
    ASSERT_EQ(
        refhost("solve --jobs 4 --keep-going --csv " + quoted(many) + " " + quoted(file)).status,
        1);
    EXPECT_EQ(read(many), read(one));
    const auto rows = lines(read(one));
    ASSERT_EQ(rows.size(), 301u);
    EXPECT_EQ(rows[2], "1,,,,");
    EXPECT_NE(rows[3].find("2,293.15,301.5,0.5,"), std::string::npos) << rows[3];

    const auto j =
        json::parse(refhost_output("solve --jobs 4 --keep-going --json " + quoted(file)).out);
    ASSERT_EQ(j["points"].size(), 300u);
    EXPECT_EQ(j["outcome"], "failed");
    EXPECT_EQ(j["points"][1]["outcome"], "failed");
    EXPECT_NE(j["points"][4]["message"].get<std::string>().find("singular"), std::string::npos);
    EXPECT_TRUE(j["points"][1].contains("failed_block"));
    EXPECT_FALSE(j["points"][4].contains("failed_block"));  // the first failure's alone
    EXPECT_EQ(j["points"][5]["outcome"], "converged");
    // Without it, the sweep ends at the first failure.
    const auto stopped = json::parse(refhost_output("solve --json " + quoted(file)).out);
    EXPECT_EQ(stopped["points"].size(), 2u);

    const auto shard = temp("kept_shard.csv");
    refhost("solve --keep-going --shard 1/1 --csv " + quoted(shard) + " " + quoted(file));
    const auto record = json::parse(read(temp("kept_shard.csv.json")));
    EXPECT_EQ(record["solved"], 200);
    EXPECT_EQ(record["rows"], 300);
    EXPECT_EQ(record["outcome"], "failed");
    EXPECT_EQ(refhost("merge -o " + quoted(temp("kept_merged.csv")) + " " + quoted(shard)).status,
              2);
    const run_result partial = refhost("merge --allow-partial -o " +
                                       quoted(temp("kept_merged.csv")) + " " + quoted(shard));
    EXPECT_EQ(partial.status, 0) << partial.out;
    EXPECT_EQ(read(temp("kept_merged.csv")), read(one));
    // A shard that stopped at its first failure has the points before it as its rows.
    const auto stopped_shard = temp("stopped_shard.csv");
    EXPECT_EQ(
        refhost("solve --shard 1/2 --csv " + quoted(stopped_shard) + " " + quoted(file)).status, 1);
    const run_result alone =
        refhost("merge --allow-partial -o " + quoted(temp("stopped_merged.csv")) + " " +
                quoted(stopped_shard));
    EXPECT_EQ(alone.status, 0) << alone.out;
    EXPECT_EQ(read(temp("stopped_merged.csv")), read(stopped_shard));
}

// What a shard's record and a merge refuse, each row a tampering (a set that is not one whole
// sweep, a record or a CSV changed, an output that would replace a file), what the refusal
// says and its exit status; the file it would have written is left as it was. --allow-partial
// merges what there is and says what is missing.
TEST(SolveOutput, ShardRecordsAndMergeRefuseWhatIsNotWhole) {
    const auto network = write("records.toml", read(examples / "heater_sweep.toml"));
    const std::string sweep = quoted(network);
    const auto shard = [&](const std::string& name, const std::string& k,
                           const std::string& more = "") {
        const auto file = temp(name);
        const run_result r =
            refhost("solve --shard " + k + " " + more + " --csv " + quoted(file) + " " + sweep);
        EXPECT_EQ(r.status, 0) << r.out;
        return " " + quoted(file);
    };
    const std::string one = shard("set1.csv", "1/3"), two = shard("set2.csv", "2/3"),
                      three = shard("set3.csv", "3/3");
    // Another sweep: the same points and columns, to another tolerance.
    const std::string other = shard("other2.csv", "2/3", "--tolerance 1e-9");
    const std::string of_four = shard("four2.csv", "2/4");
    // Shard 2 copied, with its record, and its CSV's rows or its record changed.
    const auto set2_rows = lines(read(temp("set2.csv")));
    const auto copied = [&](const std::string& name, std::vector<std::string> rows,
                            const std::function<void(json&)>& edit = {}) {
        std::string text;
        for (const auto& row : rows) text += row + "\n";
        write(name, text);
        auto record = json::parse(read(temp("set2.csv.json")));
        if (edit) edit(record);
        write(name + ".json", record.dump());
        return " " + quoted(temp(name));
    };
    const auto with_row = [&](std::size_t k, const std::string& row) {
        auto rows = set2_rows;
        rows.at(k) = row;
        return rows;
    };
    const auto with_record = [&](const std::string& name, const std::string& record) {
        write(name, read(temp("set2.csv")));
        write(name + ".json", record);
        // Appended, not " " + quoted(...): GCC 12 at -O3 warns of an overlap in that.
        return std::string(" ").append(quoted(temp(name)));
    };
    const std::string last_cell = set2_rows[2].substr(0, set2_rows[2].rfind(',') + 1);
    // A shard that failed part-way, as its record says; one cut short; one whose CSV is not the
    // one its record is of.
    const std::string failed =
        copied("failed2.csv", {set2_rows[0], set2_rows[1], set2_rows[2]}, [](json& r) {
            r["outcome"] = "failed";
            r["solved"] = 2;
            r["rows"] = 2;
        });
    const std::string cut = shard("cut2.csv", "2/3");
    {
        const std::string text = read(temp("cut2.csv"));
        write("cut2.csv", text.substr(0, text.size() - 2));
    }
    const std::string rewritten = copied("rewritten2.csv", {set2_rows[0], set2_rows[1]});
    // Shard 2 solved again from another network, to standard output, beside its old record.
    const auto doubled = write("doubled.toml", [&] {
        std::string t = read(network);
        t.replace(t.find("Pnp = 100000.0"), 14, "Pnp = 200000.0");
        return t;
    }());
    copied("stale2.csv", set2_rows);
    ASSERT_EQ(refhost_output_to("solve --shard 2/3 --csv - " + quoted(doubled),
                                quoted(temp("stale2.csv")))
                  .status,
              0);
    const auto with_last_time = [&](const std::string& name, const std::string& time) {
        const auto rows = lines(read(temp("set1.csv")));
        const std::string last = rows.back();
        return " " + quoted(write(
                         name, read(temp("set1.csv")) + time + last.substr(last.find(',')) + "\n"));
    };
    const std::string bad_time = with_last_time("bad_time.csv", "inf");
    const std::string no_number = with_last_time("no_number.csv", "x1");
    const std::string backwards = " " + quoted(write("backwards.csv", [&] {
                                      const auto rows = lines(read(temp("set1.csv")));
                                      return rows[0] + "\n" + rows[2] + "\n" + rows[1] + "\n";
                                  }()));
    const std::string repeated = " " + quoted(write("repeated.csv", [&] {
                                     const auto rows = lines(read(temp("set1.csv")));
                                     return rows[0] + "\n" + rows[1] + "\n" + rows[1] + "\n";
                                 }()));
    // Shards without records (an older refhost's), and one of them twice.
    std::string bare;
    for (int k = 1; k <= 3; ++k) {
        const std::string name = "set" + std::to_string(k) + ".csv";
        bare += " " + quoted(write("bare_" + name, read(temp(name))));
    }
    const std::string bare_one_again =
        " " + quoted(write("bare_set1_again.csv", read(temp("set1.csv"))));

    write("copy_set1.csv.json", read(temp("set1.csv.json")));
    const std::string copy_of_one = " " + quoted(write("copy_set1.csv", read(temp("set1.csv"))));

    const auto merged = temp("refused.csv");
    const auto merge = [&](const std::string& files) {
        return "merge -o " + quoted(merged) + files;
    };
    const auto solve_to = [&](const std::string& csv) {
        return "solve --shard 1/3 --csv " + quoted(temp(csv)) + " " + sweep;
    };
    std::filesystem::create_directories(temp("dir.csv.json"));
    write("users.csv.json", "{\"mine\": 1}\n");
#ifndef _WIN32
    std::filesystem::remove(temp("to_network.csv.json"));
    std::filesystem::create_symlink(network, temp("to_network.csv.json"));
    std::filesystem::remove(temp("record.png"));
    write("plotted.csv.json", read(temp("set1.csv.json")));
    std::filesystem::create_symlink(temp("plotted.csv.json"), temp("record.png"));
#endif
    // A CSV's name so long that its record's temporary file cannot have one.
    const std::string longest(240, 'n');
    write(longest, "old\n");
#ifndef _WIN32
    ::unlink(temp("fifo.csv.json").c_str());
    ASSERT_EQ(::mkfifo(temp("fifo.csv.json").c_str(), 0600), 0);
    ::unlink(temp("fifo2.csv.json").c_str());
    write("fifo2.csv", read(temp("set2.csv")));
    ASSERT_EQ(::mkfifo(temp("fifo2.csv.json").c_str(), 0600), 0);
#endif
    copied("out2.csv", set2_rows);

    struct refusal {
        std::string command;
        const char* says;
        int status;
        std::filesystem::path untouched;  // the output it would write, as it was
    };
    const std::vector<refusal> rows = {
        // The set.
        {merge(one + two), "1 shard of 3 is missing: 3", 2, merged},
        {merge(one), "2 shards of 3 are missing: 2 and 3", 2, merged},
        {merge(one + other + three), ": a shard of another sweep", 2, merged},
        {merge(one + of_four + three), ": shard 2 of 4, and", 2, merged},
        {merge(one + two + three + " " + quoted(temp("set1.csv"))),
         "set1.csv: is given twice (also as ", 2, merged},
        {merge(one + two + three + copy_of_one), "copy_set1.csv: shard 1 of 3, as ", 2, merged},
        {merge(one + two + " " + quoted(temp("set3.csv.json"))),
         "set3.csv.json: is a shard's record, not its CSV", 2, merged},
        {merge(one + failed + three), "is incomplete: shard 2 solved 2 of 4 points (failed)", 2,
         merged},
        {merge(bare + bare_one_again), "bare_set1_again.csv:2: time 0 is also in", 2, merged},
        // Its CSVs' rows and cells.
        {merge(one + cut + three), "the last row has no line break: cut short?", 2, merged},
        {merge(one + rewritten + three), "fewer rows than the 4 rows its record speaks of", 2,
         merged},
        {merge(bad_time), "\"inf\" is not a finite time", 2, merged},
        {merge(no_number), "\"x1\" is not a finite time", 2, merged},
        {merge(backwards), "is not after the row before it", 2, merged},
        {merge(repeated), "repeated.csv:3: time 0 is not after the row before it", 2, merged},
        {merge(one + copied("abc2.csv", with_row(2, last_cell + "abc")) + three),
         "abc2.csv:3: source.Tin: \"abc\" is not a finite number", 2, merged},
        {merge(one + copied("huge2.csv", with_row(2, last_cell + "1e99999")) + three),
         "\"1e99999\" is not a finite number", 2, merged},
        {merge(one + copied("hole2.csv", with_row(2, last_cell)) + three),
         "source.Tin: an empty cell in a row with values", 2, merged},
        {merge(one + copied("emptied2.csv", with_row(2, "4,,,,,,,,")) + three),
         "emptied2.csv:3: no values, and its record", 2, merged},
        {"merge --allow-partial -o " + quoted(merged) + one +
             copied("unfailed2.csv", set2_rows,
                    [](json& r) {
                        r["outcome"] = "failed";
                        r["solved"] = 3;
                    }) +
             three,
         "0 rows of a point that failed (its cells empty), and its record", 2, merged},
        // A CSV that is not the one its record describes.
        {merge(one + copied("off_grid2.csv", with_row(1, "1.5" + set2_rows[1].substr(1))) + three),
         "its rows are not of the points its record", 2, merged},
        {merge(one + copied("changed2.csv", with_row(3, set2_rows[3] + "0")) + three),
         "changed2.csv: is not the CSV its record", 2, merged},
#ifndef _WIN32
        // Written through standard output, which is in text mode (CRLF) under Wine.
        {merge(one + " " + quoted(temp("stale2.csv")) + three),
         "stale2.csv: is not the CSV its record", 2, merged},
#endif
        // Records that are not whole, or not records.
        {merge(one + copied("typed2.csv", set2_rows, [](json& r) { r["shard"] = "2"; }) + three),
         "typed2.csv.json: member \"shard\" is string, not a whole number", 2, merged},
        {merge(one + copied("signed2.csv", set2_rows, [](json& r) { r["solved"] = -1; }) + three),
         "member \"solved\" is -1, not a whole number", 2, merged},
        {merge(one + copied("digestless2.csv", set2_rows, [](json& r) { r.erase("csv"); }) + three),
         "digestless2.csv.json: has no \"csv\" member", 2, merged},
        {merge(one + copied("past2.csv", set2_rows, [](json& r) { r["shard"] = 4; }) + three),
         "past2.csv.json: shard 4 of 3: K is not within 1..3", 2, merged},
        {merge(one + copied("overcounted2.csv", set2_rows, [](json& r) { r["solved"] = 5; }) +
               three),
         "overcounted2.csv.json: 5 points solved and 4 rows of 4 points: not a shard's counts", 2,
         merged},
        {merge(one + copied("zeroth2.csv", set2_rows, [](json& r) { r["shard"] = 0; }) + three),
         "zeroth2.csv.json: shard 0 of 3: K is not within 1..3", 2, merged},
        {merge(one + copied("older2.csv", set2_rows, [](json& r) { r["shard_record"] = 1; }) +
               three),
         "older2.csv.json: a shard record of an older refhost", 2, merged},
        {merge(one +
               copied("byteorder2.csv", set2_rows,
                      [](json& r) {
                          r["shard_record"] = 2;
                          r.erase("columns");
                      }) +
               three),
         "byteorder2.csv.json: the shard's CSV has its columns in another order", 2, merged},
        {merge(one + with_record("garbled2.csv", "{\"shard_record\": 2,") + three),
         "garbled2.csv.json: is not JSON", 2, merged},
        {merge(one + with_record("foreign2.csv", "[1, 2]") + three),
         "foreign2.csv.json: is not a shard record", 2, merged},
        {merge(one + " " + quoted(temp("dir.csv"))), "dir.csv.json: is a directory", 2, merged},
#ifndef _WIN32
        {merge(one + " " + quoted(temp("fifo2.csv")) + three),
         "fifo2.csv.json: is not a regular file", 2, merged},
#endif
        // Outputs that would replace a record, or that a record would replace.
        {"merge -o " + quoted(temp("out2.csv.json")) + one + " " + quoted(temp("out2.csv")) + three,
         "is the record of", 2, temp("out2.csv.json")},
        {"merge -o " + quoted(temp("set3.csv.json")) + one + two, "is a shard's record", 2,
         temp("set3.csv.json")},
        {"solve --csv " + quoted(temp("set3.csv.json")) + " " + sweep, "is a shard's record", 2,
         temp("set3.csv.json")},
#ifndef _WIN32
        {solve_to("to_network.csv"), "to_network.csv.json is the network file", 2,
         temp("to_network.csv")},
        {"solve --shard 1/3 --csv " + quoted(temp("plotted.csv")) + " --plot " +
             quoted(temp("record.png")) + " " + sweep,
         "is the plot output", 2, temp("plotted.csv")},
#endif
        {solve_to("dir.csv"), "dir.csv.json: is a directory", 2, temp("dir.csv")},
        {solve_to("users.csv"), "users.csv.json: is there and is not a shard record", 2,
         temp("users.csv")},
#ifndef _WIN32
        {solve_to("fifo.csv"), "fifo.csv.json: is not a regular file", 2, temp("fifo.csv")},
#endif
        // A record that cannot be written: its CSV is not put in place either.
        {solve_to(longest), ".json: cannot be written", 3, temp(longest)},
    };
    const auto contents = [](const std::filesystem::path& file) {
        return std::filesystem::exists(std::filesystem::symlink_status(file))
                   ? std::optional<std::string>(read(file))
                   : std::nullopt;
    };
    std::filesystem::remove(merged);
    for (const auto& [command, says, status, untouched] : rows) {
        const auto before = contents(untouched);
        const run_result r = refhost(command);
        EXPECT_EQ(r.status, status) << command << "\n" << r.out;
        EXPECT_NE(r.out.find(says), std::string::npos) << command << "\n" << r.out;
        EXPECT_EQ(contents(untouched), before) << command;
    }
    EXPECT_EQ(read(network), read(examples / "heater_sweep.toml"));
    EXPECT_EQ(read(temp("users.csv.json")), "{\"mine\": 1}\n");

    const run_result partial = refhost("merge --allow-partial -o " + quoted(merged) + one + three);
    ASSERT_EQ(partial.status, 0) << partial.out;
    EXPECT_NE(partial.out.find("warning: 1 shard of 3 is missing: 2"), std::string::npos)
        << partial.out;
    EXPECT_EQ(lines(read(merged)).size(), 1u + 4 + 3);
    // A merged CSV that replaces a shard's leaves no record of that shard beside it.
    const auto replaced = temp("replaced.csv");
    write("replaced.csv", read(temp("set1.csv")));
    write("replaced.csv.json", read(temp("set1.csv.json")));
    ASSERT_EQ(refhost("merge -o " + quoted(replaced) + one + two + three).status, 0);
    EXPECT_FALSE(std::filesystem::exists(temp("replaced.csv.json")));
    // Shards without records merge as before, with a warning.
    const run_result unchecked = refhost("merge -o " + quoted(merged) + bare);
    ASSERT_EQ(unchecked.status, 0) << unchecked.out;
    EXPECT_NE(unchecked.out.find("has no shard record"), std::string::npos) << unchecked.out;
    EXPECT_EQ(lines(read(merged)).size(), 12u);
}

// A CSV's digest is of its bytes, however they were cut as they were written or read: the
// writer hands them over a chunk at a time, merge a line at a time.
TEST(SolveOutput, ADigestIsOfTheBytesNotOfHowTheyAreCut) {
    std::string text;
    for (int k = 0; k < 1000; ++k) text += static_cast<char>((k * 131 + k / 7) % 256);
    refhost::tool::byte_digest whole;
    whole.add(text);
    for (const std::size_t piece : {1, 7, 31, 32, 33, 999}) {
        refhost::tool::byte_digest cut;
        for (std::size_t at = 0; at < text.size(); at += piece) cut.add(text.substr(at, piece));
        EXPECT_EQ(cut.hex(), whole.hex()) << piece;
    }
    // Any byte changed, and the length, show; the same bytes give the same digest on every
    // machine, which a record written on one and merged on another needs.
    for (const std::size_t at : {0, 500, 999}) {
        std::string changed = text;
        changed[at] ^= 1;
        refhost::tool::byte_digest other;
        other.add(changed);
        EXPECT_NE(other.hex(), whole.hex()) << at;
    }
    refhost::tool::byte_digest longer;
    longer.add(text + '\0');
    EXPECT_NE(longer.hex(), whole.hex());
    EXPECT_EQ(whole.hex(), "412a45f8e6aa1072");
}

#ifndef _WIN32
// --shard auto takes its shard from a Slurm job array's variables, arrays from 0 or 1 and with
// a step alike, and says what it read.
TEST(SolveOutput, ShardAutoReadsTheSlurmArray) {
    const std::string sweep = quoted(examples / "heater_sweep.toml");
    const std::pair<const char*, const char*> rows[] = {
        {"SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=2 "
         "SLURM_ARRAY_TASK_COUNT=3",
         "shard 1/3"},
        {"SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=3 "
         "SLURM_ARRAY_TASK_COUNT=3",
         "shard 3/3"},
        {"SLURM_ARRAY_TASK_ID=14 SLURM_ARRAY_TASK_MIN=10 SLURM_ARRAY_TASK_MAX=16 "
         "SLURM_ARRAY_TASK_STEP=2 SLURM_ARRAY_TASK_COUNT=4",
         "shard 3/4"},
        // Without _STEP, the step is the range's.
        {"SLURM_ARRAY_TASK_ID=14 SLURM_ARRAY_TASK_MIN=10 SLURM_ARRAY_TASK_MAX=16 "
         "SLURM_ARRAY_TASK_COUNT=4",
         "shard 3/4"},
    };
    for (const auto& [env, says] : rows) {
        const run_result r =
            refhost("solve --shard auto --csv " + quoted(temp("auto.csv")) + " " + sweep,
                    std::string("env ") + env);
        EXPECT_EQ(r.status, 0) << env << "\n" << r.out;
        EXPECT_NE(r.out.find(std::string("--shard auto: ") + says), std::string::npos)
            << env << "\n"
            << r.out;
    }
    const std::pair<const char*, const char*> wrong[] = {
        {"env -u SLURM_ARRAY_TASK_ID", "are not set"},
        {"env SLURM_ARRAY_TASK_ID=9 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=3 "
         "SLURM_ARRAY_TASK_COUNT=3",
         "task 9 is not one of 3 tasks from 1"},
        {"env SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=3 "
         "SLURM_ARRAY_TASK_COUNT=3",
         "task 0 is not one of 3 tasks from 1"},
        // More tasks than the range holds.
        {"env SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=3 "
         "SLURM_ARRAY_TASK_STEP=1 SLURM_ARRAY_TASK_COUNT=4",
         "is not an evenly spaced range"},
        {"env SLURM_ARRAY_TASK_ID=x SLURM_ARRAY_TASK_COUNT=3", "is not a whole number"},
        // A variable missing is not guessed: a 1..4 array taken as one from 0 skips shard 1.
        {"env SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_COUNT=4", "SLURM_ARRAY_TASK_MIN is not set"},
        {"env SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_COUNT=4",
         "SLURM_ARRAY_TASK_MAX is not set"},
        {"env SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=4",
         "SLURM_ARRAY_TASK_COUNT is not set"},
        // An array given as a list (1,2,7): its tasks are not K of N.
        {"env SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=7 "
         "SLURM_ARRAY_TASK_STEP=1 SLURM_ARRAY_TASK_COUNT=3",
         "is not an evenly spaced range"},
    };
    for (const auto& [env, says] : wrong) {
        const run_result r = refhost("solve --shard auto " + sweep, env);
        EXPECT_EQ(r.status, 2) << env << "\n" << r.out;
        EXPECT_NE(r.out.find(says), std::string::npos) << env << "\n" << r.out;
    }
}
#endif

TEST(SolveOutput, StandardInputAndOutputByDash) {
    const run_result in =
        refhost_output("solve --json - < " + quoted(examples / "heater_chain.toml"));
    ASSERT_EQ(in.status, 0) << in.out;
    EXPECT_EQ(json::parse(in.out)["variables"]["outlet.T"], 299.1222885809842);
    const run_result bad = refhost("solve - < " + quoted(write("bad.toml", "[components\n")));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.out.find("<stdin>:1:"), std::string::npos) << bad.out;
#ifndef _WIN32
    // Standard input that holds no network says what it is instead.
    const std::pair<const char*, const char*> not_a_network[] = {
        {"solve - <&-", "standard input is closed"},
        {"solve - < /", "standard input is a directory"},
        {"solve - < /dev/null", "standard input is empty"},
    };
    for (const auto& [args, says] : not_a_network) {
        const run_result r = refhost(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.out.find(says), std::string::npos) << args << "\n" << r.out;
    }
#endif

    const run_result csv = refhost_output("solve --csv - " + quoted(examples / "cooler.toml"));
    ASSERT_EQ(csv.status, 0);
    EXPECT_EQ(lines(csv.out).at(0), "name,value,status");
    EXPECT_EQ(refhost("solve --csv - --json " + quoted(examples / "cooler.toml")).status, 2);

    const run_result version = refhost("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("refhost ", 0), 0u) << version.out;
}

}  // namespace
}  // namespace kov_test
