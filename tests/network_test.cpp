// A network built and solved through the host-side API, as a program of its own would use it:
// the variables it makes of a definition, their status, and the errors it throws.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "refhost/network/loaded_types.h"
#include "refhost/network/network.h"
#include "refhost/tool/solve.h"
#include "refhost/vanta_base_util/allocator.h"
#include "tests/support.h"

namespace kov_test {
namespace {

using key = refhost::given_key;

// A pump, an inlet source and a heater from node a to node b.
refhost::network_spec heater_line() {
    refhost::network_spec s;
    s.file = "api.toml";
    const auto pump = s.add_component("pump", "mass_flow_source");
    s.assign(pump, key::fixed, "S", 2.0);
    s.assign(pump, key::start, "Gm", 1.0);
    const auto source = s.add_component("source", "temperature_source");
    s.assign(source, key::ports, "H", "a");
    s.assign(source, key::fixed, "Tin", 293.15);
    s.assign(source, key::links, "Gm", "pump.Gm");
    const auto heater = s.add_component("heater", "controlled_flow_heater");
    s.assign(heater, key::ports, "A", "a");
    s.assign(heater, key::ports, "B", "b");
    s.assign(heater, key::parameters, "Pnp", 100000.0);
    s.assign(heater, key::parameters, "Cp", 4186.0);
    s.assign(heater, key::parameters, "Tini", 293.15);
    s.assign(heater, key::fixed, "S", 0.5);
    s.assign(heater, key::links, "Gm", "pump.Gm");
    return s;
}

refhost::variable find(const refhost::network& net, const std::string& name) {
    for (const auto& v : net.variables()) {
        if (v.name == name) return v;
    }
    throw std::invalid_argument("no variable " + name);
}

TEST(Network, MakesOneVariableAnElementAndSolvesThem) {
    refhost::network net(heater_line(), KOV_PLUGIN_DIR);
    // Ports bind node variables, links share one variable, what nothing reads is undetermined.
    EXPECT_EQ(find(net, "a.T").status, refhost::variable_status::solved);
    EXPECT_EQ(find(net, "b.T").status, refhost::variable_status::solved);
    EXPECT_EQ(find(net, "pump.Gm").status, refhost::variable_status::solved);
    EXPECT_EQ(find(net, "heater.S").status, refhost::variable_status::fixed);
    EXPECT_EQ(find(net, "heater.T").status, refhost::variable_status::undetermined);
    EXPECT_THROW(find(net, "heater.Gm"), std::invalid_argument);  // linked to pump.Gm
    EXPECT_EQ(net.equation_count(), 3u);
    EXPECT_EQ(net.unknown_count(), 3u);

    const auto r = net.solve(refhost::solver_settings{});
    ASSERT_TRUE(r.converged) << r.failure;
    EXPECT_DOUBLE_EQ(find(net, "b.T").value, 293.15 + 0.5 * 100000.0 / (2.0 * 4186.0));
    // A fixed variable set through the API moves the answer, and restart() brings back the
    // start values.
    net.set_fixed(net.fixed_variable("heater.S"), 1.0);
    ASSERT_TRUE(net.solve(refhost::solver_settings{}).converged);
    EXPECT_DOUBLE_EQ(find(net, "b.T").value, 293.15 + 100000.0 / (2.0 * 4186.0));
    net.restart();
    EXPECT_EQ(find(net, "pump.Gm").value, 1.0);
    // The restart takes the fixed value back too: the plug-ins see S = 0.5 again.
    ASSERT_TRUE(net.solve(refhost::solver_settings{}).converged);
    EXPECT_DOUBLE_EQ(find(net, "b.T").value, 293.15 + 0.5 * 100000.0 / (2.0 * 4186.0));
}

// A copy of a network's variables keeps their names once the network is gone, as a result kept
// from a solve does; a name compares and prints as its text, and one given whole (as a pickle
// gives it) reads back as it was given, with or without a dot.
TEST(Network, CopiedVariablesKeepTheirNamesAfterTheNetwork) {
    refhost::variable_list copy;
    std::vector<std::string> names;
    {
        refhost::network net(heater_line(), KOV_PLUGIN_DIR);
        copy = net.variables();
        for (const auto& v : net.variables()) names.push_back(v.name.str());
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "heater.S"), names.end());
    ASSERT_EQ(copy.size(), names.size());
    for (std::size_t v = 0; v < names.size(); ++v) {
        const auto name = copy[v].name;
        EXPECT_EQ(name.str(), names[v]);
        EXPECT_EQ(name.size(), names[v].size());
        EXPECT_TRUE(name == names[v]);
        EXPECT_FALSE(name == names[v] + "x");
        EXPECT_FALSE(name == names[v].substr(0, names[v].size() - 1));
        std::ostringstream shown;
        shown << name;
        EXPECT_EQ(shown.str(), names[v]);
    }
    refhost::variable_list given;
    for (const char* whole : {"heater.A.T", "n0.T", "undotted", "trailing."}) {
        const auto v = given.add(whole, refhost::variable_status::fixed, 1.5);
        EXPECT_EQ(given[v].name.str(), whole);
        EXPECT_TRUE(given[v].name == whole);
        EXPECT_EQ(given[v].status, refhost::variable_status::fixed);
        EXPECT_EQ(given[v].value, 1.5);
    }
    EXPECT_FALSE(given[2].name == "undotted.");
}

// What the benchmarks evaluate is the network at its values now: at the answer the residuals
// vanish, and a fixed value moved after the solve moves them.
TEST(Network, EvaluatesAtTheValuesItHolds) {
    refhost::network net(heater_line(), KOV_PLUGIN_DIR);
    ASSERT_TRUE(net.solve(refhost::solver_settings{}).converged);
    const auto at_answer = net.evaluate();
    ASSERT_EQ(at_answer.size(), net.equation_count());
    for (double r : at_answer) EXPECT_LT(std::abs(r), 1e-6);
    net.set_fixed(net.fixed_variable("heater.S"), 1.0);
    double largest = 0.0;
    for (double r : net.evaluate()) largest = std::max(largest, std::abs(r));
    EXPECT_GT(largest, 1.0);
}

// Both factorisations solve the same network to the same answer, but for rounding; KLU in a
// build without it is refused, not replaced.
TEST(Network, KluAndSparseLuAgree) {
    refhost::network net(heater_line(), KOV_PLUGIN_DIR);
    refhost::solver_settings settings;
    settings.linear = refhost::linear_solver::sparse_lu;
    ASSERT_TRUE(net.solve(settings).converged);
    const double with_sparse_lu = find(net, "b.T").value;
    net.restart();
    settings.linear = refhost::linear_solver::klu;
    if (!refhost::has_klu()) {
        EXPECT_THROW(net.solve(settings), refhost::input_error);
        return;
    }
    ASSERT_TRUE(net.solve(settings).converged);
    EXPECT_DOUBLE_EQ(find(net, "b.T").value, with_sparse_lu);
}

// A link may name a link: the chain ends in one variable, whatever order the components come in.
TEST(Network, LinksToLinksEndInOneVariable) {
    auto definition = heater_line();
    definition.assign(1, key::links, "Gm", "heater.Gm");
    refhost::network net(definition, KOV_PLUGIN_DIR);
    EXPECT_THROW(find(net, "heater.Gm"), std::invalid_argument);
    EXPECT_THROW(find(net, "source.Gm"), std::invalid_argument);
    ASSERT_TRUE(net.solve(refhost::solver_settings{}).converged);
    EXPECT_DOUBLE_EQ(find(net, "b.T").value, 293.15 + 0.5 * 100000.0 / (2.0 * 4186.0));
}

// Two inputs of one equation bound to one unknown: their derivatives meet in one entry of the
// Jacobian. Here the heater's flow is its inlet temperature, and its equation alone sets that
// temperature: b = a + S * Pnp / (a * Cp), with b held by the source. Near the small root the
// flow's derivative is the larger by far, near the other the temperature's: Newton's method
// finds each in a few steps only where the entry is the sum of both.
TEST(Network, AnEquationMayReadOneUnknownTwice) {
    const double k = 0.5 * 100000.0 / 4186.0, root = std::sqrt(400.0 * 400.0 - 4.0 * k);
    for (const auto& [start, small] : {std::pair{0.03, true}, std::pair{390.0, false}}) {
        auto definition = heater_line();
        definition.add_node("a", start);
        definition.assign(1, key::ports, "H", "b");
        definition.assign(1, key::fixed, "Tin", 400.0);
        definition.assign(2, key::links, "Gm", "a.T");
        refhost::network net(definition, KOV_PLUGIN_DIR);
        const auto r = net.solve(refhost::solver_settings{});
        ASSERT_TRUE(r.converged) << start << ": " << r.failure;
        EXPECT_LE(r.iterations, 6) << start;
        EXPECT_NEAR(find(net, "a.T").value, (400.0 + (small ? -root : root)) / 2.0, 1e-9) << start;
    }
}

// Names are told apart by every byte: names of one length that begin alike, and a name that
// is another's beginning, are different nodes.
TEST(Network, NamesThatBeginAlikeAreDifferentNames) {
    for (const auto& [inlet, outlet] :
         {std::pair{"junction_1", "junction_2"}, std::pair{"abcdefgh", "abcdefghi"},
          std::pair{"abcdefghi", "abcdefgh"}}) {
        auto definition = heater_line();
        definition.assign(1, key::ports, "H", inlet);
        definition.assign(2, key::ports, "A", inlet);
        definition.assign(2, key::ports, "B", outlet);
        refhost::network net(definition, KOV_PLUGIN_DIR);
        ASSERT_TRUE(net.solve(refhost::solver_settings{}).converged) << inlet;
        EXPECT_DOUBLE_EQ(find(net, std::string(inlet) + ".T").value, 293.15);
        EXPECT_DOUBLE_EQ(find(net, std::string(outlet) + ".T").value,
                         293.15 + 0.5 * 100000.0 / (2.0 * 4186.0));
    }
}

// Components of one type are bound alike where they give the same names, each with its own
// values, and by names of their own where they give others: a heater between two that give
// the same names links its S instead of fixing it.
TEST(Network, ComponentsOfATypeBindTheNamesEachGives) {
    auto definition = heater_line();
    const char* nodes[] = {"b", "c", "d", "e"};
    for (int k = 0; k < 3; ++k) {
        const auto next =
            definition.copy_component(2, std::string("heater").append(std::to_string(k + 2)));
        definition.assign(next, key::ports, "A", nodes[k]);
        definition.assign(next, key::ports, "B", nodes[k + 1]);
        definition.assign(next, key::fixed, "S", 0.25 * (k + 1));
    }
    definition.clear(4, key::fixed);
    definition.assign(4, key::links, "S", "heater.S");
    refhost::network net(definition, KOV_PLUGIN_DIR);
    EXPECT_EQ(find(net, "heater2.S").status, refhost::variable_status::fixed);
    EXPECT_EQ(find(net, "heater2.S").value, 0.25);
    EXPECT_THROW(find(net, "heater3.S"), std::invalid_argument);
    EXPECT_EQ(find(net, "heater4.S").value, 0.75);
    ASSERT_TRUE(net.solve(refhost::solver_settings{}).converged);
    const double rise = 100000.0 / (2.0 * 4186.0);
    for (const auto& [node, s] : {std::pair{"b", 0.5}, {"c", 0.75}, {"d", 1.25}, {"e", 2.0}}) {
        EXPECT_DOUBLE_EQ(find(net, std::string(node) + ".T").value, 293.15 + s * rise) << node;
    }
}

// A network of tens of thousands of components has their setups made on several threads: each
// component's record is its own, with its own values, in its place, and is cleaned up.
TEST(Network, EveryComponentOfALargeNetworkHasItsOwnParameters) {
    auto definition = heater_line();
    constexpr int heaters = 20000;
    for (int k = 0; k < heaters; ++k) {
        // Appends: GCC 12 takes "literal" + std::string&& for an overlapping copy (-Wrestrict).
        const auto next = definition.copy_component(2, std::string("h").append(std::to_string(k)));
        definition.assign(next, key::ports, "A", std::string("n").append(std::to_string(k)));
        definition.assign(next, key::ports, "B", std::string("n").append(std::to_string(k + 1)));
        definition.assign(next, key::parameters, "Pnp", 1000.0 + k);
    }
    definition.components.erase(definition.components.begin() + 2);
    definition.assign(1, key::ports, "H", "n0");
    standin::fail_allocations(0);
    const auto before = standin::allocations();
    auto net = std::make_unique<refhost::network>(definition, KOV_PLUGIN_DIR);
    const auto r = net->solve(refhost::solver_settings{});
    ASSERT_TRUE(r.converged) << r.failure;
    std::vector<double> t(heaters + 1);
    for (const auto& v : net->variables()) {
        const std::string name = v.name.str();
        if (name[0] == 'n') t[std::stoul(name.substr(1))] = v.value;
    }
    for (int k = 0; k < heaters; ++k) {
        ASSERT_NEAR(t[k + 1] - t[k], 0.5 * (1000.0 + k) / (2.0 * 4186.0), 1e-6) << k;
    }
    // Each record is cleaned up, on the threads it was set up on, when the network goes.
    EXPECT_GE(standin::allocations().live, before.live + heaters);
    net.reset();
    EXPECT_EQ(standin::allocations().live, before.live);
}

// The heater's outlet as its residual makes it from a start of 0: Tin + (S * Pnp) / (Gm * Cp),
// each operation in the plug-in's order, the flow being the pump's S.
double outlet(double tin, double s, double pnp, double gm, double cp) {
    const double m = gm * cp;
    const double sp = s * pnp;
    return sp / m + tin;
}

std::size_t calls_of(const std::vector<standin::host_call>& log, standin::host_op op) {
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [op](const standin::host_call& c) { return c.kind == op; }));
}

// A network's types are loaded once a process: every later network of them, on any thread,
// loads nothing, until the types are released; a copy of a plug-in elsewhere is a library of
// its own.
TEST(Network, ASecondNetworkOfTheSameTypesLoadsNoLibrary) {
    auto first = std::make_unique<refhost::network>(heater_line(), KOV_PLUGIN_DIR);
    const auto loaded = refhost::loaded_types::libraries_loaded();
    const auto solved = [](refhost::network& net) {
        EXPECT_TRUE(net.solve(refhost::solver_settings{}).converged);
        return bits(find(net, "b.T").value);
    };
    const auto answer = solved(*first);
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> answers(8);
    for (std::size_t k = 0; k < answers.size(); ++k) {
        threads.emplace_back([&answers, &solved, k] {
            refhost::network net(heater_line(), KOV_PLUGIN_DIR);
            answers[k] = solved(net);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refhost::loaded_types::libraries_loaded(), loaded);
    for (auto a : answers) EXPECT_EQ(a, answer);

    const auto copy = scratch() / "copied_plugins";
    std::filesystem::create_directories(copy);
    for (const char* type : {"mass_flow_source", "temperature_source", "controlled_flow_heater"}) {
        std::filesystem::copy_file(plugin_path(type),
                                   copy / (std::string(type) + KOV_PLUGIN_SUFFIX),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    refhost::network elsewhere(heater_line(), copy);
    EXPECT_EQ(refhost::loaded_types::libraries_loaded(), loaded + 3);
    EXPECT_EQ(solved(elsewhere), answer);

    // Released, the types stay with the networks that have them; the next network loads again.
    refhost::loaded_types::release();
    first->restart();
    EXPECT_EQ(solved(*first), answer);
    first.reset();
    refhost::network again(heater_line(), KOV_PLUGIN_DIR);
    EXPECT_EQ(refhost::loaded_types::libraries_loaded(), loaded + 6);
    EXPECT_EQ(solved(again), answer);
}

// A parameter set on a built network: the component's setup made once more and its old record
// cleaned up once, every other record left alone, and the next solve sees the value.
TEST(Network, SetParameterMakesTheComponentsRecordAgain) {
    standin::fail_allocations(0);
    const auto before = standin::allocations();
    auto net = std::make_unique<refhost::network>(heater_line(), KOV_PLUGIN_DIR);
    const auto live = standin::allocations().live;
    for (double pnp : {50000.0, 75000.0, 1e5}) {
        standin::start_call_log();
        net->set_parameter("heater", "Pnp", pnp);
        const auto log = standin::stop_call_log();
        EXPECT_EQ(calls_of(log, standin::host_op::kel_calloc), 1u) << pnp;
        EXPECT_EQ(calls_of(log, standin::host_op::kel_free), 1u) << pnp;
        EXPECT_EQ(refhost::parameter_lookups(log), (std::vector<std::string>{"Pnp", "Cp", "Tini"}));
        EXPECT_EQ(standin::allocations().live, live);
        net->restart();
        ASSERT_TRUE(net->solve(refhost::solver_settings{}).converged);
        EXPECT_EQ(bits(find(*net, "b.T").value), bits(outlet(293.15, 0.5, pnp, 2.0, 4186.0)));
    }
    // Through its index, as a sweep sets it; the other parameters keep their values.
    std::string why;
    const auto cp = net->find_parameter("heater.Cp", why);
    ASSERT_TRUE(cp) << why;
    net->set_parameter(*cp, 1000.0);
    net->restart();
    ASSERT_TRUE(net->solve(refhost::solver_settings{}).converged);
    EXPECT_EQ(bits(find(*net, "b.T").value), bits(outlet(293.15, 0.5, 1e5, 2.0, 1000.0)));
    net.reset();
    EXPECT_EQ(standin::allocations().live, before.live);
}

TEST(Network, SetParameterOfNoSuchNameSaysTheNearest) {
    refhost::network net(heater_line(), KOV_PLUGIN_DIR);
    const struct {
        const char* component;
        const char* name;
        const char* says;
    } rows[] = {
        {"heater", "Pnq",
         "component heater: parameter \"Pnq\" is not one of its parameters (did "
         "you mean \"Pnp\"?); controlled_flow_heater looks up Pnp, Cp and Tini"},
        {"pump", "S",
         "component pump: parameter \"S\" is not one of its parameters; "
         "mass_flow_source has no parameters"},
        {"heatr", "Pnp", "heatr: no such component (did you mean \"heater\"?)"},
    };
    for (const auto& r : rows) {
        try {
            net.set_parameter(r.component, r.name, 1.0);
            ADD_FAILURE() << r.says;
        } catch (const refhost::input_error& e) {
            EXPECT_EQ(std::string(e.what()), r.says);
        }
    }
    std::string why;
    EXPECT_FALSE(net.find_parameter("Pnp", why));
    EXPECT_EQ(why, "Pnp names no parameter (\"<component>.<parameter>\")");
}

// A network solved once lets go of its definition as its build reads less of it: the nodes and
// the inputs' entries once every input is bound, the parameters once they are set, and all but
// the file's name and the solver's settings once the structure is checked. What it builds is
// the network built from the whole definition, its values bit for bit, and a definition at
// fault at each stage says so in the same words.
TEST(Network, ADefinitionLetGoOfAsItIsReadNoMoreBuildsTheSameNetwork) {
    struct row {
        const char* what;
        void (*change)(refhost::network_spec&);
    } rows[] = {
        {"the heater line", [](refhost::network_spec&) {}},
        {"a node's start and another's fixed value",
         [](refhost::network_spec& s) {
             s.add_node("b", 310.0);
             s.add_node("a", {}, 300.0);
             s.erase(1, key::fixed, "Tin");
             s.assign(1, key::start, "Tin", 280.0);
         }},
        {"a parameter not given, once the inputs are let go of",
         [](refhost::network_spec& s) { s.erase(2, key::parameters, "Cp"); }},
        {"a parameter misspelt",
         [](refhost::network_spec& s) {
             s.erase(2, key::parameters, "Cp");
             s.assign(2, key::parameters, "Cq", 4186.0);
         }},
        {"singular through a link",
         [](refhost::network_spec& s) {
             const auto load = s.add_component("load", "flow_heat_load");
             s.assign(load, key::ports, "A", "a");
             s.assign(load, key::ports, "B", "b");
             s.assign(load, key::parameters, "Cp", 4186.0);
             s.assign(load, key::parameters, "Q", 1000.0);
             s.assign(load, key::links, "Gm", "pump.Gm");
         }},
        {"singular, an unknown no equation determines",
         [](refhost::network_spec& s) { s.erase(1, key::links, "Gm"); }},
    };
    // Each variable's name, status and value's bits once solved, or the build's error.
    const auto built = [](refhost::network_spec& s, bool let_go) {
        std::ostringstream out;
        refhost::build_stages stages;
        if (let_go) {
            stages.inputs_bound = [&] { refhost::tool::let_go_of_inputs(s); };
            stages.parameters_set = [&] { refhost::tool::let_go_of_entries(s); };
            stages.structure_checked = [&] { refhost::tool::let_go_of_definition(s); };
        }
        try {
            refhost::network net(s, {KOV_PLUGIN_DIR}, stages);
            net.solve(refhost::solver_settings{});
            for (const auto& v : net.variables()) {
                out << v.name << " " << static_cast<int>(v.status) << " " << bits(v.value) << "\n";
            }
        } catch (const refhost::input_error& e) {
            out << "error: " << e.what();
        }
        return out.str();
    };
    for (const auto& r : rows) {
        auto whole = heater_line();
        r.change(whole);
        whole.file = "line.toml";
        whole.solver.max_iterations = 7;
        auto let_go = whole;
        const std::string expected = built(whole, false);
        EXPECT_EQ(built(let_go, true), expected) << r.what;
        EXPECT_TRUE(let_go.nodes.empty() && let_go.port_entries.empty() &&
                    let_go.fixed_entries.empty() && let_go.start_entries.empty())
            << r.what;
        // A build that got past its structure kept only the file's name and the settings.
        if (!expected.starts_with("error: ")) {
            EXPECT_TRUE(let_go.components.empty() && let_go.names.size() == 0 &&
                        let_go.link_entries.empty() && let_go.parameter_entries.empty())
                << r.what;
            EXPECT_EQ(let_go.file, "line.toml") << r.what;
            EXPECT_EQ(let_go.solver.max_iterations, 7) << r.what;
        }
    }
}

TEST(Network, BadDefinitionsAreInputErrors) {
    struct row {
        const char* what;
        void (*spoil)(refhost::network_spec&);
        const char* says;
    } rows[] = {
        {"unknown port", [](refhost::network_spec& s) { s.assign(2, key::ports, "Z", "z"); },
         "unknown port Z: controlled_flow_heater has ports A and B"},
        {"unknown port of a later component of the type",
         [](refhost::network_spec& s) {
             const auto next = s.copy_component(2, "heater2");
             s.assign(next, key::ports, "A", "b");
             s.assign(next, key::ports, "B", "c");
             s.assign(next, key::ports, "Z", "z");
         },
         "component heater2: unknown port Z"},
        {"missing parameter", [](refhost::network_spec& s) { s.erase(2, key::parameters, "Cp"); },
         "parameter \"Cp\" is not given"},
        {"link to nothing",
         [](refhost::network_spec& s) { s.assign(1, key::links, "Gm", "pump.Gn"); },
         "no such variable (did you mean \"pump.Gm\"?)"},
        {"component twice", [](refhost::network_spec& s) { s.copy_component(0, "pump"); },
         "component pump is defined twice"},
        {"long-named component twice",
         [](refhost::network_spec& s) {
             s.components[2].name = s.names.intern("heater_number_1");
             s.copy_component(2, "heater_number_1");
         },
         "component heater_number_1 is defined twice"},
        {"node that is a component",
         [](refhost::network_spec& s) { s.add_node("heater", 1.0, {}, 7); },
         "api.toml:7: heater names both a node and a component"},
        {"port to a component",
         [](refhost::network_spec& s) { s.assign(1, key::ports, "H", "pump"); },
         "component source port H: pump is a component, not a node"},
        {"cycle of links",
         [](refhost::network_spec& s) {
             s.clear(0, key::start);
             s.assign(0, key::links, "Gm", "heater.Gm");
         },
         "links form a cycle: pump.Gm -> heater.Gm -> pump.Gm"},
        {"swept variable not fixed",
         [](refhost::network_spec& s) {
             s.sweep = refhost::sweep_spec{};
             s.sweep->times = {0.0};
             s.sweep->values["b.T"] = {1.0};
         },
         "sweep: b.T is not a fixed variable"},
    };
    for (const auto& r : rows) {
        auto definition = heater_line();
        r.spoil(definition);
        try {
            refhost::network net(definition, KOV_PLUGIN_DIR);
            ADD_FAILURE() << r.what << ": no error";
        } catch (const refhost::input_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos)
                << r.what << ": " << e.what();
            EXPECT_EQ(e.status(), refhost::exit_status::bad_input);
        }
    }
}

}  // namespace
}  // namespace kov_test
