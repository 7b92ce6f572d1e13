// refhost check and inspect, run as a user runs them: every deliverable passes, each plug-in
// broken on purpose is caught under its check id with exit 1, and the checker survives them.
#include <nlohmann/json.hpp>

#include <fstream>

#include "refhost/check/check.h"
#include "tests/components.h"

namespace kov_test {
namespace {

TEST(Check, EveryDeliverablePassesEveryCheck) {
    std::string args = "check --seed 20261222 --points 32";
    for (const auto& c : deliverables()) args.append(" ").append(quoted(plugin_path(c.name)));
    const run_result r = refhost(args);
    EXPECT_EQ(r.status, 0) << r.out;
    // The summary counts checks across the whole run, so the expected number is a product: eight
    // check ids on nine deliverables make 72. A check skipped for one plug-in lowers the tally and
    // fails here even if the exit status stays 0.
    const std::size_t checks = refhost::check_ids.size() * deliverables().size();
    EXPECT_NE(r.out.find(std::to_string(checks) + " checks passed, 0 findings"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("replay with --seed 20261222"), std::string::npos);
}

// A --point name that no plug-in has would check nothing it names.
TEST(Check, APointNamesAnInputOrAParameter) {
    const std::string heater = quoted(plugin_path("dual_flow_heater"));
    const run_result typo = refhost("check --seed 1 --point Gmm=3 " + heater);
    // Status 2 is for a request that cannot be carried out, kept apart from 1, which means
    // findings. Gmm is close enough to Gm to earn a suggestion.
    EXPECT_EQ(typo.status, 2) << typo.out;
    EXPECT_NE(typo.out.find("--point Gmm: no checked plug-in has an input or parameter of that "
                            "name (did you mean \"Gm\"?)"),
              std::string::npos)
        << typo.out;
    // Q is a parameter of flow_heat_load, but that plug-in is not in this run, so the name is
    // refused. With no near name to suggest, the message lists the heater's six inputs and three
    // parameters in one sorted list.
    const run_result far = refhost("check --seed 1 --point Q=3 " + heater);
    EXPECT_EQ(far.status, 2) << far.out;
    EXPECT_NE(far.out.find("there are A.T, B.T, C.T, Cp, D.T, Gm, Pnp, T and Tini"),
              std::string::npos)
        << far.out;
    // The option may be repeated, and takes an input (Gm) as well as a parameter (Pnp). The 8
    // expected below is written out, so adding a check id means changing it here too.
    const run_result both = refhost("check --seed 1 --point Gm=3 --point Pnp=1 " + heater);
    EXPECT_EQ(both.status, 0) << both.out;
    EXPECT_NE(both.out.find("1 plug-in: 8 checks passed, 0 findings"), std::string::npos)
        << both.out;
}

TEST(Check, CatchesEachBrokenPluginUnderItsCheck) {
    // Each row pairs a plug-in with the id that must report it. Some ids come twice because the
    // check can fail in different ways: derivatives is tried with a wrong sign and with an input
    // missing from the pattern.
    const std::pair<const char*, const char*> rows[] = {
        {"broken_extra_export", "exports"},
        {"broken_wrong_order", "registration"},
        {"broken_unordered_pattern", "index-lists"},
        {"broken_write_past", "write-bounds"},
        {"broken_wrong_sign", "derivatives"},
        {"broken_unlisted_input", "derivatives"},
        {"broken_static_counter", "statelessness"},
        {"broken_lookup_twice", "parameters"},
        {"broken_record_size", "parameters"},
        {"broken_crash", "crash"},
        {"broken_setup_crash", "crash"},
        {"broken_hang", "timeout"},
        {"broken_load_time", "load-time"},
    };
    for (const auto& [plugin, check] : rows) {
        // The short timeout bounds the wait for broken_hang, which has to be given up on before it
        // can be reported.
        const run_result r =
            refhost("check --json --seed 1 --timeout 2 " + quoted(test_plugin_path(plugin)));
        // Status 1 is required of the crashing and hanging plug-ins as well: the checker has to
        // outlive them and finish its report.
        EXPECT_EQ(r.status, 1) << plugin << "\n" << r.out;
        // The text searched for is the start of a finding in compact JSON, so it relies on "check"
        // being the first key and on no spaces. Other findings beside the expected one do not fail
        // the row.
        EXPECT_NE(r.out.find(std::string("{\"check\":\"") + check + "\""), std::string::npos)
            << plugin << " is not reported under " << check << "\n"
            << r.out;
    }
}

TEST(Check, FindingsSayWhatIsWrong) {
    // Inputs are numbered from 1 in these messages, as index 0 stands for time; input 2 is
    // therefore the second name registered.
    const run_result sign =
        refhost("check --seed 1 " + quoted(test_plugin_path("broken_wrong_sign")));
    EXPECT_NE(sign.out.find("the derivative with respect to input 2 (\"B\")"), std::string::npos)
        << sign.out;
    const run_result unlisted =
        refhost("check --seed 1 " + quoted(test_plugin_path("broken_unlisted_input")));
    EXPECT_NE(unlisted.out.find("depends on input 2 (\"B\"), which the pattern does not list"),
              std::string::npos)
        << unlisted.out;
    // The first entry spells out std::pair to give the list its element type; the second is a bare
    // brace list that converts to it. In the second message, one parameter needs one 8-byte
    // double, so a request for 16 bytes is reported.
    for (const auto& [plugin, says] :
         {std::pair{"broken_lookup_twice", "setup looks a parameter name up twice"},
          {"broken_record_size",
           "setup asks kel_calloc for 1 x 16 bytes; its 1 parameter needs 1 x 8"}}) {
        const run_result r = refhost("check --seed 1 " + quoted(test_plugin_path(plugin)));
        EXPECT_NE(r.out.find(says), std::string::npos) << plugin << "\n" << r.out;
    }
    const run_result loads =
        refhost("check --seed 1 " + quoted(test_plugin_path("broken_load_time")));
#ifdef _WIN32
    // The lists of functions to run at load and unload live in differently named sections on the
    // two platforms, and the finding names the section.
    const char* init = ".ctors lists ";
    const char* fini = ".dtors lists ";
#else
    const char* init = ".init_array lists ";
    const char* fini = ".fini_array lists ";
#endif
    // The pointers init and fini cannot be added to a string literal, so one operand of each sum
    // is made a std::string. All three entries then have the same type, which the braced list
    // needs.
    for (const std::string& says :
         {init + std::string("\"(anonymous namespace)::on_load()\""),
          std::string("(a C++ global's initialiser)"),
          fini + std::string("\"(anonymous namespace)::on_unload()\" in .text, to run when the "
                             "plug-in is unloaded")}) {
        EXPECT_NE(loads.out.find(says), std::string::npos) << says << "\n" << loads.out;
    }
#ifndef _WIN32
    // The variable makes the plug-in crash while loading. The section finding must still appear
    // beside the crash, so it cannot depend on a load that succeeds.
    const run_result crashes =
        refhost("check --seed 1 " + quoted(test_plugin_path("broken_load_time")),
                "KOV_TEST_CRASH_ON_LOAD=1");
    for (const char* says : {"crashed (SIGILL) while it was being loaded", ".init_array lists"}) {
        EXPECT_NE(crashes.out.find(says), std::string::npos) << says << "\n" << crashes.out;
    }
#endif
    const run_result crash = refhost("check --seed 1 " + quoted(test_plugin_path("broken_crash")));
#ifdef _WIN32
    EXPECT_NE(crash.out.find("crashed (illegal instruction) during the"), std::string::npos)
        << crash.out;
#else
    EXPECT_NE(crash.out.find("crashed (SIGILL) during the"), std::string::npos) << crash.out;
#endif
}

#ifndef _WIN32
// The start files' own entries (frame_dummy, _init and their like) are no finding, and a
// plug-in's entries beside them are, whether the symbol table names them or, stripped, not.
TEST(Check, TellsThePluginsLoadTimeCodeFromTheStartFiles) {
    // The last number counts load-time findings alone: broken_extra_export has a finding under
    // exports, yet expects 0 here. The 3 for broken_load_time must be the same with and without
    // symbols.
    const struct {
        const char* plugin;
        bool stripped;
        std::size_t findings;
    } rows[] = {
        {"broken_extra_export", false, 0}, {"broken_extra_export", true, 0},
        {"broken_load_time", false, 3},    {"broken_load_time", true, 3},
        {"param_probe", true, 0},
    };
    const std::filesystem::path strip = KOV_STRIP;
    // An empty path skips the whole test, the rows that need no stripping included.
    if (strip.empty()) GTEST_SKIP() << "no strip in this toolchain";
    for (const auto& row : rows) {
        auto path = test_plugin_path(row.plugin);
        if (row.stripped) {
            // Stripping writes to a scratch copy, since the built plug-in is shared with other
            // tests and must keep its symbols.
            const auto copy = scratch() / (std::string(row.plugin) + KOV_PLUGIN_SUFFIX);
            ASSERT_EQ(
                std::system((quoted(strip) + " -o " + quoted(copy) + " " + quoted(path)).c_str()),
                0);
            path = copy;
        }
        const run_result r = refhost_output("check --json --seed 1 " + quoted(path));
        const auto report = nlohmann::json::parse(r.out);
        std::size_t found = 0;
        // Each comparison adds 0 or 1, so findings under other ids are passed over. Index 0 is
        // enough because the run names one plug-in.
        for (const auto& f : report["plugins"][0]["findings"]) found += f["check"] == "load-time";
        EXPECT_EQ(found, row.findings)
            << row.plugin << (row.stripped ? " stripped\n" : "\n") << r.out;
    }
}
#endif

// The list of checks, and a report that says how to replay it.
TEST(Check, ListsItsChecksAndReportsWhatReplaysARun) {
    const run_result list = refhost("check --list");
    EXPECT_EQ(list.status, 0);
    for (const auto& id : refhost::check_ids) {
        // The tab after the id makes the match end there, so an id that merely begins another
        // cannot stand in for it.
        EXPECT_NE(list.out.find(id + "\t"), std::string::npos) << id << "\n" << list.out;
    }
    const run_result r = refhost_output("check --json --seed 7 --points 3 --point Gm=2.5 " +
                                        quoted(plugin_path("mass_flow_source")));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["seed"], 7);
    // The count stays at the 3 asked for, although a point is also given by name.
    EXPECT_EQ(report["points"], 3);
    EXPECT_EQ(report["point"]["Gm"], 2.5);
    EXPECT_EQ(report["tally"]["checks_passed"], refhost::check_ids.size());
}

// The table of checks in docs/checking.md has a row for each check of the list and each finding of
// the harness, in their order: a check added to the list and not to the table fails here.
TEST(Check, TheDocumentedTableIsTheListOfChecks) {
    // If the file cannot be opened, the loop reads nothing, rows stays empty and the final
    // comparison fails.
    std::ifstream readme(std::filesystem::path(KOV_SOURCE_DIR) / "docs" / "checking.md");
    std::vector<std::string> rows;
    bool in_table = false;
    for (std::string line; std::getline(readme, line);) {
        // The header line switches reading on. After it, rows are collected, the |--- line is
        // passed over, and the first other line ends the search, so later tables are not read.
        if (line.rfind("| Check id | What it checks |", 0) == 0) {
            in_table = true;
        } else if (in_table && line.rfind("| `", 0) == 0) {
            // "| `crash`, `timeout` | ..." names two.
            const std::string ids = line.substr(2, line.find(" |", 2) - 2);
            // Each step goes from an opening backtick past its closing one to the next opening
            // one. For `crash`, `timeout` the openings are at 0 and 9, and the second id is the 7
            // characters from 10.
            for (std::size_t at = ids.find('`'); at != std::string::npos;
                 at = ids.find('`', ids.find('`', at + 1) + 1)) {
                rows.push_back(ids.substr(at + 1, ids.find('`', at + 1) - at - 1));
            }
        } else if (in_table && line.rfind("|---", 0) != 0) {
            break;
        }
    }
    std::vector<std::string> listed;
    for (const auto& c : refhost::checks) listed.emplace_back(c.id);
    for (const auto& c : refhost::harness_findings) listed.emplace_back(c.id);
    EXPECT_EQ(rows, listed);
}

// The x.so rows need no such file, as the complaint must be about the option. Limits are tried at
// their edges: 18446744073709551616 is one above the largest 64-bit seed. nan has a row of its own
// because every ordered comparison with it is false, so a careless range test would let it pass.
// Values are echoed as typed, 1e6 and not 1000000.
TEST(Check, LoadAndUsageErrorsExitTwo) {
    struct row {
        std::string args;
        const char* says;
    } rows[] = {
        {"check " + quoted("/nonexistent/plugin.so"), "plugin.so: no such file"},
        {"check " + quoted(test_plugin_path("no_entry")), "no kovFunction"},
        {"check --point Gm " + quoted(plugin_path("temperature_source")), "expected NAME=VALUE"},
        {"check", "name at least one plug-in file"},
        {"check --point A.T=nan " + quoted(plugin_path("temperature_source")),
         "--point A.T=nan: expected NAME=VALUE with a finite number"},
        {"check --point Gm=inf " + quoted(plugin_path("temperature_source")),
         "--point Gm=inf: expected NAME=VALUE with a finite number"},
        {"check --timeout nan x.so",
         "--timeout: must be a number of seconds above 0 and at most "
         "86400, not nan"},
        {"check --timeout 0 x.so",
         "--timeout: must be a number of seconds above 0 and at most "
         "86400, not 0"},
        {"check --timeout 1e6 x.so", "at most 86400, not 1e6"},
        {"check --seed -1 x.so",
         "--seed: must be a whole number from 0 to "
         "18446744073709551615, not -1"},
        {"check --seed 18446744073709551616 x.so", "not 18446744073709551616"},
        {"inspect " + quoted("/nonexistent/plugin.so"), "no such file"},
    };
    for (const auto& r : rows) {
        const run_result got = refhost(r.args);
        EXPECT_EQ(got.status, 2) << r.args << "\n" << got.out;
        EXPECT_NE(got.out.find(r.says), std::string::npos) << r.args << "\n" << got.out;
    }
}

TEST(Inspect, ShowsSharedFunctionsListsAndParameters) {
    const run_result r = refhost("inspect " + quoted(plugin_path("dual_flow_heater")));
    EXPECT_EQ(r.status, 0);
    // Gm is the sixth input, and the pattern shows each index with its name. Slot 8 holds one
    // function registered by both equations, which inspect must show as shared.
    for (const char* want :
         {"6  Gm", "slot 8: function #5 (shared: equation 1 slot 8, equation 2 slot 8)",
          "pattern: [3 C.T, 4 D.T, 6 Gm]", "parameters: \"Pnp\", \"Cp\", \"Tini\""}) {
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    }
    const run_result r2 = refhost("inspect --json " + quoted(plugin_path("flow_heat_load")));
    const auto json = nlohmann::json::parse(r2.out);
    // Equations count from 0 here, so [1] is the second one. Its row has time at index 0, then +1
    // on T (3) and -1 on Tout (5). Whole numbers in the expected text match doubles, since the
    // JSON library compares numbers by value.
    EXPECT_EQ(json[0]["equations"][1]["coefficients"],
              nlohmann::json::parse("[0, 0, 0, 1, 0, -1]"));
    EXPECT_EQ(json[0]["equations"][0]["pattern"], nlohmann::json::parse("[4]"));
    EXPECT_EQ(json[0]["parameters"], nlohmann::json::parse(R"(["Cp", "Q"])"));
}

}  // namespace
}  // namespace kov_test
