// refhost solve as a user runs it: each example against values worked out by hand, and every
// kind of bad input with its message and exit status.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "refhost/host/message_text.h"
#include "refhost/network/network.h"
#include "refhost/reading/network_file.h"
#include "tests/support.h"

namespace kov_test {
namespace {

// Every example path hangs off KOV_SOURCE_DIR, which the build has to define. With an absolute
// path there, the examples are found from any working folder.
const std::filesystem::path examples = std::filesystem::path(KOV_SOURCE_DIR) / "examples";

using json = nlohmann::json;

// A variable's value in solve --json's object, NaN where the text is no such object or the
// variable has no number.
double value_of(const std::string& text, const std::string& name) {
    // The third argument turns exceptions off, so text that is no JSON, such as an error message,
    // comes back as a discarded value and not as a throw that would end the test before its own
    // message is shown.
    const json j = json::parse(text, nullptr, false);
    // The checks run from the outside in because j is const: indexing a const object with a key it
    // lacks is undefined, so each contains() has to pass before the index after it.
    if (j.is_discarded() || !j.contains("variables") || !j["variables"].contains(name) ||
        !j["variables"][name].is_number()) {
        // NaN equals nothing, itself included. near() therefore fails on it, and so does EXPECT_EQ
        // between two variables that are both absent, which means a lost value cannot pass as a
        // match.
        return std::nan("");
    }
    return j["variables"][name].get<double>();
}

::testing::AssertionResult near(double got, double want) {
    // The tolerance is relative above 1 and absolute below it. A wanted 2504251.8 allows about
    // 2.5e-6 either way, a wanted 20 allows 2e-11, and a wanted 0 still allows 1e-12. A NaN makes
    // the comparison false and falls through to the failure.
    if (std::fabs(got - want) <= 1e-12 * std::max(1.0, std::fabs(want))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

// A network file of `text` in the tests' folder.
std::filesystem::path network_file(const std::string& name, const std::string& text) {
    const auto path = scratch() / name;
    // Binary mode keeps the bytes as given on every platform. The temporary stream closes at the
    // end of this statement, so the text is on disk before the path is returned. A name used again
    // replaces the earlier file, as the loops over rows below rely on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// By hand: the heater adds 0.5 × 100000 / (2 × 4186) = 5.97229 to 293.15, and the meter's power is
// 4186 × 2 × 299.12229 = 2454251.8 + 50000 = 2504251.8.
TEST(Solve, HeaterChain) {
    const run_result r = refhost_output("solve --json " + quoted(examples / "heater_chain.toml"));
    ASSERT_EQ(r.status, 0) << r.out;
    const double outlet = 293.15 + 0.5 * 100000.0 / (2.0 * 4186.0);
    // The outlet is held both to a written-out number and to the formula, so a slip in the formula
    // here cannot go unseen along with the same slip in the solver.
    EXPECT_TRUE(near(value_of(r.out, "outlet.T"), 299.1222885809842));
    EXPECT_TRUE(near(value_of(r.out, "outlet.T"), outlet));
    EXPECT_TRUE(near(value_of(r.out, "meter.Peau"), 2504251.8));
    // This is exact and not near(): the probe has to hand on the very double of the node it reads.
    // Two absent values would both be NaN and fail here.
    EXPECT_EQ(value_of(r.out, "probe.Ts"), value_of(r.out, "outlet.T"));
    const json j = json::parse(r.out);
    // An undetermined variable is told by its entry in "status". It is an answer the solve may
    // give beside exit status 0, not a failure.
    EXPECT_EQ(j["status"]["heater.T"], "undetermined");
    EXPECT_TRUE(j["iterations"].is_number_integer());
    EXPECT_TRUE(j["residual_norm"].is_number());
}

TEST(Solve, TheOtherExamples) {
    // The rise is 30000 / 6279 = 4.77783, so dual_heater's two streams end at 294.77783 and
    // 304.77783. The drop is 40000 / 8372, the same 4.77783, so the cooler's outlet is 345.22217.
    const double rise = 30000.0 / (1.5 * 4186.0);
    const double drop = 0.8 * 50000.0 / (2.0 * 4186.0);
    struct row {
        const char* file;
        std::vector<std::pair<std::string, double>> want;
    } rows[] = {
        {"heater.toml", {{"outlet.T", 293.15 + 0.5 * 100000.0 / (2.0 * 4186.0)}, {"pump.Gm", 2.0}}},
        {"dual_heater.toml", {{"b.T", 290.0 + rise}, {"d.T", 300.0 + rise}, {"pump.Gm", 1.5}}},
        {"cooler.toml", {{"outlet.T", 350.0 - drop}, {"inlet.T", 350.0}}},
        {"temperature_sum.toml", {{"b.T", 320.0}, {"a.T", 300.0}, {"c.T", 20.0}}},
    };
    for (const auto& r : rows) {
        const run_result got = refhost_output("solve --json " + quoted(examples / r.file));
        // ASSERT leaves the whole test at the first example that does not solve, since its values
        // would only repeat the failure. The value checks inside use EXPECT, so one wrong variable
        // does not hide the others.
        ASSERT_EQ(got.status, 0) << r.file << "\n" << got.out;
        for (const auto& [name, value] : r.want) {
            EXPECT_TRUE(near(value_of(got.out, name), value)) << r.file << " " << name;
        }
    }
}

// A heater and a meter on one unknown flow, one block of two equations, which the factorisation
// asked for solves: KLU and SparseLU agree to rounding.
TEST(Solve, EitherFactorisationSolvesABlockOfSeveralEquations) {
    const auto file = quoted(network_file("two_by_two.toml", heater_and_meter(true)));
    // The meter's power less the heater's is what the inlet stream carries: (2500000 − 50000) /
    // (4186 × 293.15) = 1.996535.
    const double flow = (2.5e6 - 0.5 * 1e5) / (4186.0 * 293.15);
    for (const char* which : {"sparselu", "klu"}) {
        // A build without KLU skips it here. What such a build answers when asked for KLU is
        // checked after the loop.
        if (std::string(which) == "klu" && !refhost::has_klu()) continue;
        const run_result r =
            refhost_output(std::string("solve --json --linear-solver ") + which + " " + file);
        ASSERT_EQ(r.status, 0) << which << "\n" << r.out;
        const json j = json::parse(r.out);
        // A largest block of 2 shows that the two equations were solved together. Had they been
        // split into single equations, the choice of factorisation would not be tried at all.
        EXPECT_EQ(j["blocks"]["largest"], 2) << which;
        EXPECT_LE(std::fabs(j["variables"]["heater.Gm"].get<double>() - flow), 1e-14 * flow)
            << which;
    }
    // The checks from here on use refhost() and not refhost_output(), because its text holds
    // standard error too, where messages go.
    const run_result klu = refhost("solve --linear-solver klu " + file);
    // Asking for KLU in a build that lacks it has to be refused with status 2, as bad usage, and
    // not quietly answered by the other factorisation.
    EXPECT_EQ(klu.status, refhost::has_klu() ? 0 : 2) << klu.out;
    const run_result unknown = refhost("solve --linear-solver lu " + file);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.out.find("lu not in {klu,sparselu}"), std::string::npos) << unknown.out;
}

// --timings says where the time went on standard error and leaves standard output as it was.
TEST(Solve, TimingsGoToStandardErrorAlone) {
    const auto file = quoted(examples / "cooler.toml");
    const run_result plain = refhost_output("solve " + file);
    ASSERT_EQ(plain.status, 0) << plain.out;
    // The timings are looked for in refhost()'s text, which takes in standard error. The last
    // check of this test then reads standard output alone and wants it equal to the plain run's to
    // the byte.
    const run_result timed = refhost("solve --timings " + file);
    EXPECT_EQ(timed.status, 0);
    // Each phase name carries its trailing space, so it is matched as a whole word's end and not
    // as the start of a longer word.
    for (const char* phase : {"read ", "build ", "solve ", "write ", "free "}) {
        EXPECT_NE(timed.out.find(phase), std::string::npos) << phase << "\n" << timed.out;
    }
    EXPECT_EQ(refhost_output("solve --timings " + file).out, plain.out);
}

// Checks one sweep through both outputs: the JSON points against the formula, then the CSV for its
// header and number of rows.
TEST(Solve, SweepSolvesEachPoint) {
    const run_result r = refhost_output("solve --json " + quoted(examples / "heater_sweep.toml"));
    ASSERT_EQ(r.status, 0) << r.out;
    const json points = json::parse(r.out)["points"];
    ASSERT_EQ(points.size(), 11u);
    for (int k = 0; k <= 10; ++k) {
        const json& p = points[static_cast<std::size_t>(k)];
        EXPECT_TRUE(near(p["time"].get<double>(), k));
        // The switch S goes from 0 to 1 in tenths, and 8372 is 2 × 4186. Point 0 stays at 293.15,
        // point 5 gives 299.12229 as in the chain example, and point 10 gives 305.09458.
        const double s = k / 10.0;
        EXPECT_TRUE(near(p["variables"]["outlet.T"].get<double>(), 293.15 + s * 100000.0 / 8372.0))
            << "point " << k;
    }
    const auto csv = scratch() / "sweep.csv";
    ASSERT_EQ(
        refhost("solve --csv " + quoted(csv) + " " + quoted(examples / "heater_sweep.toml")).status,
        0);
    std::ifstream in(csv);
    std::string header;
    std::getline(in, header);
    // rfind with position 0 can only match at the very start, so a result of 0 means the header
    // begins with "time,".
    EXPECT_EQ(header.rfind("time,", 0), 0u);
    int rows = 0;
    // The header has been read already, so the loop counts data rows alone. A last row without a
    // line break would be counted as well.
    for (std::string line; std::getline(in, line);) ++rows;
    EXPECT_EQ(rows, 11);
}

// Two sources summed, at the ends of the doubles: b.T = 1e300 + 5e-324 = 1e300.
const std::string extreme_sum = R"(
[components.source_a]
type = "temperature_source"
ports = { H = "a" }
fixed = { Tin = 1e300, Gm = 0.0 }
[components.source_c]
type = "temperature_source"
ports = { H = "c" }
fixed = { Tin = 5e-324, Gm = 0.0 }
[components.sum]
type = "temperature_sum"
ports = { A = "a", B = "b", C = "c" }
)";

// A pump with its flow, a source at 293.15 K, and what `rest` adds on the pump's flow.
std::string pumped(double flow, const std::string& rest) {
    // The text ends inside the table of the source, so `rest` has to open with a table header of
    // its own. A bare key at its start would be read as one more key of [components.source].
    return R"(
[components.pump]
type = "mass_flow_source"
fixed = { S = )" +
           refhost::shortest(flow) + R"( }
start = { Gm = 1.0 }
[components.source]
type = "temperature_source"
ports = { H = "inlet" }
fixed = { Tin = 293.15 }
links = { Gm = "pump.Gm" }
)" + rest;
}

// Networks a person solves by hand, one equation after another, each with its answer or the
// failure it must report, under three tolerances alike: an answer that does not depend on the
// tolerance beyond it, and a failure that does not turn into an answer when the tolerance is
// loose. A flow with no finite value grows without bound, and is never reported converged.
TEST(Solve, BlockByBlockTheAnswerOrANamedFailure) {
    const double cp = 4186.0;
    // The flow that warms a stream from 293.15 to 301.5 with 50000 of heat: 50000 / (4186 × 8.35)
    // = 1.430488. The implicit_flow rows below have to reach it from every start.
    const double flow = 0.5 * 100000.0 / (cp * (301.5 - 293.15));
    // With the flow at −2.5 both signs turn round: the heater lowers the temperature by 4.77783 to
    // 288.37217, and the cooler raises it by 3.82227 to 292.19443.
    const double mid = 293.15 + 0.5 * 1e5 / (-2.5 * cp), out = mid - 0.8 * 5e4 / (-2.5 * cp);
    // The meter's power and the heater's fix the flow: Peau = Cp × Gm × Tin + S × Pnp.
    const double loop_flow = (2.5e6 - 0.5 * 1e5) / (cp * 293.15);
    // The heater takes its flow from the pump by a link, so with the flow known its one unknown is
    // the temperature at its far end. That lets the reversed-pump row be solved one equation at a
    // time.
    const std::string heater = R"(
[components.heater]
type = "controlled_flow_heater"
ports = { A = "inlet", B = "mid" }
parameters = { Pnp = 1e5, Cp = 4186.0, Tini = 293.15 }
fixed = { S = 0.5 }
links = { Gm = "pump.Gm" }
)";
    const std::string cooler_and_meter = R"(
[components.cooler]
type = "controlled_flow_cooler"
ports = { A = "mid", B = "outlet" }
parameters = { Pnp = 5e4, Cp = 4186.0 }
fixed = { S = 0.8 }
links = { Gm = "pump.Gm" }
[components.meter]
type = "flow_power_sensor"
ports = { M = "outlet" }
parameters = { Cp = 4186.0, Tini = 293.15 }
links = { Gm = "pump.Gm" }
)";
    // A heater between two nodes held at one temperature: no finite flow warms the stream.
    const std::string between_equal =
        "[nodes.a]\nfixed = 293.15\n[nodes.b]\nfixed = 293.15\n[components.heater]\n"
        "type = \"controlled_flow_heater\"\nports = { A = \"a\", B = \"b\" }\n"
        "parameters = { Pnp = 1e5, Cp = 4186.0, Tini = 293.15 }\nfixed = { S = 0.5 }\n"
        "start = { Gm = 1.0 }\n";
    std::string big_power = implicit_flow("1.0");
    // The 14 is the length of "Pnp = 100000.0". If implicit_flow ever wrote the power another way,
    // find would give npos and replace would throw, so the row cannot silently run with the
    // ordinary power.
    big_power.replace(big_power.find("Pnp = 100000.0"), 14, "Pnp = 1e308");
    // An empty `want` marks a row that must fail with `says` somewhere in its message. Such a row
    // leaves the loop early, so its `within` and `largest_block` are not read.
    struct row {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, double>> want;  // none where it fails
        double within = 1e-14;                             // relative; 0 for the same bits
        std::string says;                                  // where it fails
        std::size_t largest_block = 1;
    } rows[] = {
        {"reversed pump",
         pumped(-2.5, heater + cooler_and_meter),
         {{"pump.Gm", -2.5},
          {"inlet.T", 293.15},
          {"mid.T", mid},
          {"outlet.T", out},
          {"meter.Peau", cp * -2.5 * out}},
         1e-14,
         "",
         1},
        {"no finite flow",
         between_equal,
         {},
         0,
         "block 1 of 1 (heater's equation 1, for heater.Gm) did not converge: heater.Gm kept "
         "growing (×2.0 an iteration, from 1 at the start values to ",
         1},
        {"no finite flow, from either side",
         between_equal,
         {},
         0,
         "from the flows' other side of zero: heater.Gm kept growing (×2.0 an iteration, from -1 "
         "at the other side of zero to -",
         1},
        {"no finite flow, said with care",
         between_equal,
         {},
         0,
         "; grown from either side of zero, the equations may have no finite solution",
         1},
        {"heat load with no finite flow",
         "[components.load]\ntype = \"flow_heat_load\"\nparameters = { Q = 1000.0, Cp = 4186.0 "
         "}\nfixed = { Tout = 293.15 }\nstart = { Gm = 1.0 }\n",
         {},
         0,
         "load.Gm kept growing (×2.0 an iteration, from 1 at the start values",
         1},
        {"implicit flow from 1e-6", implicit_flow("1e-6"), {{"heater.Gm", flow}}, 1e-14, "", 1},
        {"implicit flow from 100", implicit_flow("100.0"), {{"heater.Gm", flow}}, 1e-14, "", 1},
        // Starts from which a step of 1e-12 of the flow comes before its last digits: stopping
        // there would leave the flow 1e-13 off.
        {"implicit flow from 0.01", implicit_flow("0.01"), {{"heater.Gm", flow}}, 1e-14, "", 1},
        {"implicit flow from 2", implicit_flow("2.0"), {{"heater.Gm", flow}}, 1e-14, "", 1},
        {"implicit flow from -1, again from its magnitude",
         implicit_flow("-1.0"),
         {{"heater.Gm", flow}},
         1e-14,
         "",
         1},
        // Infinity times zero: a NaN residual stops the solve, whatever the tolerance.
        {"a residual that is NaN",
         "[nodes.n]\nfixed = 0.0\n[components.meter]\ntype = \"flow_power_sensor\"\nports = "
         "{ M = \"n\" }\nparameters = { Cp = 1e308, Tini = 293.15 }\nfixed = { Gm = 10.0 }\n",
         {},
         0,
         "block 1 of 1 (meter's equation 1, for meter.Peau) did not converge: a residual is not "
         "finite (nan)",
         1},
        {"a loop from start values",
         heater_and_meter(true),
         {{"heater.Gm", loop_flow}, {"n.T", 2.5e6 / (cp * loop_flow)}},
         1e-14,
         "",
         2},
        {"a loop from zero, again from nominal values",
         heater_and_meter(false),
         {{"heater.Gm", loop_flow}, {"n.T", 2.5e6 / (cp * loop_flow)}},
         1e-14,
         "",
         2},
        // The power's derivative with respect to the flow is the temperature's, fixed at zero.
        {"a flow through a meter at zero",
         "[nodes.n]\nfixed = 0.0\n[components.meter]\ntype = \"flow_power_sensor\"\nports = "
         "{ M = \"n\" }\nparameters = { Cp = 4186.0, Tini = 293.15 }\nfixed = { Peau = 1000.0 "
         "}\nstart = { Gm = 1.0 }\n",
         {},
         0,
         "block 1 of 1 (meter's equation 1, for meter.Gm) did not converge: the Jacobian is "
         "singular at iteration 1 (the start values); no equation's derivative with respect to "
         "meter.Gm is non-zero here; every derivative of meter (flow_power_sensor) equation 1 is "
         "zero here; n.T is 0 here, as fixed or as solved before this block",
         1},
        {"a step past the doubles",
         "[nodes.n]\nfixed = 1e-300\n[components.meter]\ntype = \"flow_power_sensor\"\nports "
         "= { M = \"n\" }\nparameters = { Cp = 4186.0, Tini = 293.15 }\nfixed = { Peau = 1e300 "
         "}\nstart = { Gm = 1.0 }\n",
         {},
         0,
         "block 1 of 1 (meter's equation 1, for meter.Gm) did not converge: the Newton step is not "
         "finite at iteration 1 (the start values); meter.Gm would leave the range of doubles",
         1},
        {"linear only", extreme_sum, {{"a.T", 1e300}, {"b.T", 1e300}, {"c.T", 5e-324}}, 0, "", 1},
        // The heater's derivative with respect to the flow overflows; the flow is the pump's,
        // solved before, so the temperature is found all the same.
        {"a derivative past the doubles, of a known flow",
         pumped(2.0,
                "[components.heater]\ntype = \"controlled_flow_heater\"\nports = { A = "
                "\"inlet\", B = \"outlet\" }\nparameters = { Pnp = 1e308, Cp = 4186.0, "
                "Tini = 293.15 }\nfixed = { S = 0.5 }\nlinks = { Gm = \"pump.Gm\" }\n"),
         {{"outlet.T", 0.5 * 1e308 / (2.0 * cp) + 293.15}},
         1e-14,
         "",
         1},
        {"a derivative past the doubles, of the flow solved for",
         big_power,
         {},
         0,
         "the derivative of heater (controlled_flow_heater) equation 1 with respect to heater.Gm "
         "is not finite (inf): its jacobian_values gave it at inputs time = 0, S = 0.5, A.T = "
         "293.15, B.T = 301.5, T = 0, Gm = 1",
         1},
    };
    for (const auto& r : rows) {
        const auto file = network_file("blocks.toml", r.text);
        for (const char* tolerance : {"1e-4", "1e-6", "1e-10"}) {
            const std::string what = std::string(r.what) + ", tolerance " + tolerance;
            // The JSON is read from standard output even for runs that fail: a failed solve still
            // prints an object there, with its "outcome" and "message".
            const run_result got = refhost_output("solve --json --tolerance " +
                                                  std::string(tolerance) + " " + quoted(file));
            const auto j = nlohmann::json::parse(got.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << what << "\n" << got.out;
            if (r.want.empty()) {
                // Status 1 is for a network that was read and built but not solved. Input that is
                // refused before solving gives 2, as the BadInput tests check.
                EXPECT_EQ(got.status, 1) << what;
                EXPECT_EQ(j["outcome"], "failed") << what;
                // value() gives an empty string where there is no message. Since the failing rows
                // all have a non-empty `says`, an absent message counts as a mismatch.
                EXPECT_NE(j.value("message", "").find(r.says), std::string::npos)
                    << what << "\n"
                    << j.value("message", "");
                continue;
            }
            ASSERT_EQ(got.status, 0) << what << "\n" << got.out;
            // The block size is part of the answer. The rows that can be solved equation by
            // equation must report 1, and only the heater-and-meter loops 2, so a solver that
            // lumped everything together would fail here even with the right values.
            EXPECT_EQ(j["blocks"]["largest"], r.largest_block) << what;
            for (const auto& [name, value] : r.want) {
                const double v = j["variables"][name].get<double>();
                // Bits are compared for the sum at the ends of the doubles. A relative margin says
                // nothing at 5e-324, where 1e-14 of the value underflows to zero.
                if (r.within == 0) {
                    EXPECT_EQ(bits(v), bits(value)) << what << " " << name << " " << v;
                } else {
                    // In the two loop rows, n.T comes to 293.15 × 2.5 / 2.45 = 299.13265. The
                    // margin is relative to that, about 3e-12, at the loosest tolerance as at the
                    // tightest.
                    EXPECT_LE(std::fabs(v - value), r.within * std::fabs(value))
                        << what << " " << name << ": " << v << " for " << value;
                }
            }
        }
    }
}

// Two heaters in a row, the flow fixed by the temperature after the second: one block of the
// flow and the temperature between them.
std::string two_heaters(const std::string& flow_start) {
    // At the answer the flow is 0.160981 and the temperature between the heaters 355.111, well
    // away from the 372.5 it starts at. `flow_start` is pasted in as TOML, so it has to be written
    // as a number the format accepts.
    return R"(
[nodes.outlet]
fixed = 373.75
[nodes.mid]
start = 372.5
[components.source]
type = "temperature_source"
ports = { H = "inlet" }
fixed = { Tin = 344.0, Gm = 0.0 }
[components.first]
type = "controlled_flow_heater"
ports = { A = "inlet", B = "mid" }
parameters = { Pnp = 29950.0, Cp = 4186.0, Tini = 293.15 }
fixed = { S = 0.25 }
start = { Gm = )" +
           flow_start +
           R"( }
[components.second]
type = "controlled_flow_heater"
ports = { A = "mid", B = "outlet" }
links = { Gm = "first.Gm" }
parameters = { Pnp = 12560.0, Cp = 4186.0, Tini = 293.15 }
fixed = { S = 1.0 }
)";
}

// A heater and a meter of fixed power on one flow from a source: a loop of two equations.
std::string metered(const std::string& starts) {
    // The numbers are chosen to give a flow of 0.348: (426829.0824 − 5114.4) / (4180 × 289.91).
    // `starts` lands after the meter's table, so it has to be whole tables, which is why a start
    // for the heater is given as [components.heater.start].
    return R"(
[components.source]
type = "temperature_source"
ports = { H = "inlet" }
fixed = { Tin = 289.91, Gm = 0.0 }
[components.heater]
type = "controlled_flow_heater"
ports = { A = "inlet", B = "outlet" }
parameters = { Pnp = 6393.0, Cp = 4180.0, Tini = 293.15 }
fixed = { S = 0.8 }
[components.meter]
type = "flow_power_sensor"
ports = { M = "outlet" }
links = { Gm = "heater.Gm" }
parameters = { Cp = 4180.0, Tini = 293.15 }
fixed = { Peau = 426829.0824 }
)" + starts;
}

// A heater that cools: the flow that carries its heat out is negative, whatever the start.
std::string cooling(const std::string& starts) {
    // The outlet is held 10 degrees below the inlet while the heater puts heat in, which only a
    // flow of −50000 / 41860 = −1.194458 can balance. An empty `starts` leaves the choice of start
    // to the solver.
    return R"(
[nodes.inlet]
fixed = 293.15
[nodes.outlet]
fixed = 283.15
[components.heater]
type = "controlled_flow_heater"
ports = { A = "inlet", B = "outlet" }
parameters = { Pnp = 1e5, Cp = 4186.0, Tini = 293.15 }
fixed = { S = 0.5 }
)" + starts;
}

// Starts from which Newton's method alone fails, one a cause, each solved to its answer: a
// full step that takes a flow through zero, a flow given on the wrong side, a start whose
// matrix is singular, and steps that creep. Each says what it took, and nothing where it took
// nothing.
TEST(Solve, FromWhereverAUserStarts) {
    // Both heaters' heat fixes the flow: Cp × Gm × (373.75 − 344) = 0.25 × 29950 + 12560.
    const double two_flow = (0.25 * 29950.0 + 12560.0) / (4186.0 * (373.75 - 344.0));
    // The meter's power is the stream's after the heater: Cp × Gm × Tin + S × Pnp.
    const double meter_flow = (426829.0824 - 0.8 * 6393.0) / (4180.0 * 289.91);
    // The cooler's heat leaves with the flow: Cp × Gm × (283.15 − 293.15) = S × Pnp.
    const double cooled_flow = 0.5 * 1e5 / (4186.0 * (283.15 - 293.15));
    // Every row here must be solved. The two pointers say what the solver has to report about the
    // way it got there, and a null one is a demand as well: that key must not be in the output.
    struct row {
        const char* what;
        std::string text;
        std::pair<std::string, double> want;
        const char* restarted;  // what "restarted" says, or nothing where it must be absent
        const char* recovery;   // the same of "recoveries"
    } rows[] = {
        {"a full step through zero", two_heaters("55.0"), {"first.Gm", two_flow}, nullptr, nullptr},
        {"a flow started negative",
         two_heaters("-0.2"),
         {"first.Gm", two_flow},
         nullptr,
         "converged from the flows' magnitudes"},
        {"a meter of fixed power with no start values",
         metered(""),
         {"heater.Gm", meter_flow},
         "started again with outlet.T and heater.Gm at nominal values",
         nullptr},
        {"steps that creep",
         metered("[nodes.outlet]\nstart = 485.0\n[components.heater.start]\nGm = 0.0007\n"),
         {"heater.Gm", meter_flow},
         nullptr,
         "converged after trust-region (dogleg) steps"},
        {"a negative flow with no start values",
         cooling(""),
         {"heater.Gm", cooled_flow},
         nullptr,
         "converged from the flows' other side of zero"},
        {"a negative flow from a large positive start",
         cooling("[components.heater.start]\nGm = 1e6\n"),
         {"heater.Gm", cooled_flow},
         nullptr,
         "converged from a nominal flow on the other side of zero"},
    };
    for (const auto& r : rows) {
        const auto file = network_file("recovered.toml", r.text);
        const run_result got = refhost_output("solve --json " + quoted(file));
        ASSERT_EQ(got.status, 0) << r.what << "\n" << got.out;
        const json j = json::parse(got.out);
        const double v = j["variables"][r.want.first].get<double>();
        // The margin is 1e-13 of the wanted flow's magnitude. The magnitude is needed because the
        // cooling rows want a negative flow, and a negative bound would fail even for a perfect
        // answer.
        EXPECT_LE(std::fabs(v - r.want.second), 1e-13 * std::fabs(r.want.second))
            << r.what << ": " << v;
        // The norm is the converged attempt's, not a failed one's before it.
        EXPECT_LE(j["residual_norm"].get<double>(), 1e-10) << r.what;
        // Both keys are checked in every row, so an answer reached by the right means but reported
        // with an extra recovery, or under the other key, still fails.
        for (const auto& [key, says] :
             {std::pair{"restarted", r.restarted}, std::pair{"recoveries", r.recovery}}) {
            if (says == nullptr) {
                // The streamed j[key] is evaluated only if the check fails, that is, when the key
                // is there. Reading it at any other time would index a const object with a key it
                // lacks.
                EXPECT_FALSE(j.contains(key)) << r.what << ": " << j[key];
                continue;
            }
            // Exactly one entry is wanted: one block needed help, and it was helped once. The
            // check also has to come first, since the next one reads entry 0.
            ASSERT_TRUE(j.contains(key) && j[key].size() == 1) << r.what << " " << key;
            EXPECT_NE(j[key][0].get<std::string>().find(says), std::string::npos)
                << r.what << ": " << j[key][0];
        }
    }
    // A flow is what an equation divides by, whatever its name: the two heaters above as a
    // test plug-in's warmers, their flow named "W", from the start whose step crosses zero.
    const std::string warmers = R"(
[nodes.outlet]
fixed = 373.75
[nodes.mid]
start = 372.5
[components.source]
type = "temperature_source"
ports = { H = "inlet" }
fixed = { Tin = 344.0, Gm = 0.0 }
[components.first]
type = "stream_warmer"
ports = { A = "inlet", B = "mid" }
parameters = { P = 7487.5, Cp = 4186.0 }
start = { W = 55.0 }
[components.second]
type = "stream_warmer"
ports = { A = "mid", B = "outlet" }
links = { W = "first.W" }
parameters = { P = 12560.0, Cp = 4186.0 }
)";
    // The warmers' P of 7487.5 is 0.25 × 29950 and their 12560 is 1.0 × 12560, so the same
    // two_flow of 0.160981 is the answer although the types and the flow's name differ.
    const run_result warmed =
        refhost_output("solve --json --plugins " + quoted(KOV_TEST_PLUGIN_DIR) + " " +
                       quoted(network_file("warmers.toml", warmers)));
    ASSERT_EQ(warmed.status, 0) << warmers << "\n" << warmed.out;
    EXPECT_LE(std::fabs(value_of(warmed.out, "first.W") - two_flow), 1e-13 * two_flow);
    // The matching row above wants no recovery for this start either. If the solver knew flows
    // only by the name Gm, the step through zero would show up here as a recovery.
    EXPECT_FALSE(json::parse(warmed.out).contains("recoveries")) << warmed.out;

    // A restart is said on standard error too, beside a table.
    const run_result table =
        refhost("solve " + quoted(network_file("restarted.toml", metered(""))));
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.out.find("refhost solve: block 2 of 2 (2 equations: heater's equation 1, "
                             "meter's equation 1, for outlet.T, heater.Gm): its matrix is "
                             "singular at the start values; started again"),
              std::string::npos)
        << table.out;
    const auto norm_at = table.out.find("scaled residual norm ");
    ASSERT_NE(norm_at, std::string::npos) << table.out;
    // The 21 is the length of "scaled residual norm " with its last space, so stod starts on the
    // number itself and stops at the first character that is no part of it.
    EXPECT_LE(std::stod(table.out.substr(norm_at + 21)), 1e-10) << table.out;
}

TEST(Solve, PlotsWithGnuplotWhateverTheName) {
    // A trial run to learn whether gnuplot can be used. The target cannot be made, as /dev/null is
    // no folder, so nothing is left behind whatever the outcome, and only the words "not
    // installed" are looked for.
    if (refhost("solve --plot /dev/null/x.png " + quoted(examples / "heater_sweep.toml"))
            .out.find("not installed") != std::string::npos) {
        GTEST_SKIP() << "gnuplot is not installed";
    }
    // A quote in the name stays a quote: the name is data, never part of a command.
    const auto png = scratch() / "it's; $(touch x).png";
    // Leftovers of an earlier run go first. An old picture would otherwise pass for one drawn now,
    // and an old "x" would make the last check of this part fail for no reason.
    std::filesystem::remove(png);
    std::filesystem::remove("x");
    // Drawn, the sweep prints nothing on standard output.
    const run_result r =
        refhost_output("solve --plot " + quoted(png) + " --plot-variable outlet.T " +
                       quoted(examples / "heater_sweep.toml"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    std::ifstream in(png, std::ios::binary);
    // The zeros matter when the file is absent or short: read then leaves them in place and the
    // comparison fails. A PNG begins with the byte 0x89 and then the letters PNG, so the text is
    // compared from the second byte.
    char magic[4] = {};
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    EXPECT_FALSE(std::filesystem::exists("x")) << "a name ran a command";

    // The extension says what is drawn, in any case; one gnuplot is not asked for is refused,
    // as is a --plot-variable with no --plot to draw it.
    const std::pair<const char*, const char*> formats[] = {
        {"sweep.svg", "<?xml"}, {"sweep.PDF", "%PDF"}, {"sweep.png", "\x89PNG"}};
    // Each format is known by its first bytes and not by its name. The upper-case extension in
    // sweep.PDF is the row that tries the case of the letters.
    for (const auto& [name, begins] : formats) {
        const auto file = scratch() / name;
        ASSERT_EQ(refhost("solve --plot " + quoted(file) + " " +
                          quoted(examples / "heater_sweep.toml") + " > /dev/null")
                      .status,
                  0)
            << name;
        // Only as many bytes are compared as `begins` has: five for the SVG and four for the other
        // two.
        EXPECT_EQ(read(file).substr(0, std::strlen(begins)), begins) << name;
    }
    const std::pair<std::string, const char*> refused[] = {
        {"--plot " + quoted(scratch() / "sweep.gif"), "gnuplot draws .png, .svg or .pdf"},
        {"--plot-variable outlet.T", "there is no --plot"},
    };
    for (const auto& [args, says] : refused) {
        const run_result no =
            refhost("solve " + args + " " + quoted(examples / "heater_sweep.toml"));
        // Both refusals are status 2, a command line that cannot be carried out, whether the
        // format is one that is not drawn or the option has nothing to act on.
        EXPECT_EQ(no.status, 2) << args;
        EXPECT_NE(no.out.find(says), std::string::npos) << args << "\n" << no.out;
    }
}

// One panel a variable (the image grows by one panel's height for each), and only variables
// that have values, checked before anything is solved.
TEST(Solve, PlotsOnePanelAVariableThatHasValues) {
    const std::string sweep = quoted(examples / "heater_sweep.toml");
    if (refhost("solve --plot /dev/null/x.png " + sweep).out.find("not installed") !=
        std::string::npos) {
        GTEST_SKIP() << "gnuplot is not installed";
    }
    // Reads a picture's height from its first 24 bytes. In a PNG, 8 bytes of signature, 4 of
    // length and 4 of chunk type come before the width at byte 16 and the height at byte 20.
    auto height = [](const std::filesystem::path& png) {
        unsigned char header[24] = {};
        std::ifstream(png, std::ios::binary).read(reinterpret_cast<char*>(header), 24);
        // The height is stored with its highest byte first. Bytes 0, 0, 2, 188 give 2 × 256 + 188
        // = 700. A file that could not be read leaves zeros, and a height of 0 for both pictures
        // fails the difference checked below.
        return (header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23];
    };
    const auto one = scratch() / "one_panel.png";
    const auto two = scratch() / "two_panels.png";
    ASSERT_EQ(
        refhost_output("solve --plot " + quoted(one) + " --plot-variable outlet.T " + sweep).status,
        0);
    ASSERT_EQ(refhost_output("solve --plot " + quoted(two) +
                             " --plot-variable outlet.T --plot-variable meter.Peau " + sweep)
                  .status,
              0);
    // The difference is checked and not the heights, so the margins and title common to both
    // pictures do not matter: the second variable must add one panel of 220 pixels.
    EXPECT_EQ(height(two) - height(one), 220);
    for (const auto& [variable, says] :
         {std::pair{"heater.T", "--plot-variable heater.T: is undetermined, so it has no values"},
          {"outlet.t",
           "--plot-variable outlet.t: no such variable (did you mean \"outlet.T\"?)"}}) {
        const run_result r =
            refhost("solve --plot " + quoted(one) + " --plot-variable " + variable + " " + sweep);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
        // "time," begins the sweep's CSV header. Finding it in the output would mean that the
        // points were solved and printed before the variable was refused.
        EXPECT_EQ(r.out.find("time,"), std::string::npos) << "solved before refusing:\n" << r.out;
    }
}

// Gives the tests of refused input a folder of their own under the scratch folder, and write() to
// fill it. Files of the same name overwrite each other, so a test that loops over rows has to run
// refhost on a file before it writes the next.
class BadInput : public ::testing::Test {
  protected:
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto dir = scratch() / "bad_input";
        std::filesystem::create_directories(dir);
        const auto path = dir / name;
        // Binary, because some rows are about the exact bytes: a NUL, bytes that are not UTF-8,
        // and \r\n line ends have to reach the file as they are. The string is written by its
        // length, so a NUL does not cut it short.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// A pump and a source that solve as they stand, with two unknowns. The text starts with a line
// break and takes nine lines, so whatever a test appends begins on the tenth. The positions wanted
// in messages, such as 10:1 or 12:15, count on that, and a line added here would shift them.
const std::string chain = R"(
[components.pump]
type = "mass_flow_source"
fixed = { S = 2.0 }
[components.source]
type = "temperature_source"
ports = { H = "inlet" }
fixed = { Tin = 293.15 }
links = { Gm = "pump.Gm" }
)";

TEST_F(BadInput, EachGetsItsMessageAndExitStatus) {
    // `what` is also the name of the file: its spaces become dashes, which is why some messages
    // want "no-equals-sign.toml". The NUL row gives its length, 14, since a string built from a
    // plain literal would stop at the NUL, which sits at offset 12 after "[components]".
    struct row {
        const char* what;
        std::string text;
        std::string extra_args;
        int status;
        std::string says;
    } rows[] = {
        {"malformed", "[components.pump\ntype = 1\n", "", 2, "malformed.toml:1:"},
        {"no equals sign", "[components.pump]\ntype \"mass_flow_source\"\n", "", 2,
         "no-equals-sign.toml:2:6: Error while parsing key-value pair: expected '=', saw '\"' (a "
         "key and its value are written key = value"},
        {"a name unquoted", "[components.pump]\ntype = mass_flow_source\n", "", 2,
         "a-name-unquoted.toml:2:8: Error while parsing value: could not determine value type "
         "(a value is a number, a \"quoted string\" or a { table }: a name is quoted)"},
        {"unknown type", chain + "[components.x]\ntype = \"no_such_type\"\n", "", 2,
         "unknown component type no_such_type"},
        {"path in type", chain + "[components.x]\ntype = \"../lib/liblor_api\"\n", "", 2,
         "is not a component type name"},
        {"unknown port",
         chain + "[components.x]\ntype = \"temperature_sum\"\nports = { Q = \"n\" }\n", "", 2,
         "unknown port Q: temperature_sum has ports A, B and C"},
        {"port the type lacks",
         chain + "[components.x]\ntype = \"temperature_source\"\nports = { A = \"n\" }\n", "", 2,
         "unknown port A: temperature_source has ports H"},
        {"a node nothing reads", chain + "[nodes.inlte]\nstart = 1.0\n", "", 2,
         "a-node-nothing-reads.toml:10:1: node inlte: no port names it and no link ends at it "
         "(did you mean \"inlet\"?)"},
        {"node and component share a name", chain + "[nodes.pump]\nstart = 1.0\n", "", 2,
         "names both a node and a component"},
        {"link to nothing",
         chain + "[components.x]\ntype = \"temperature_sensor\"\nlinks = { T = \"nowhere.T\" }\n",
         "", 2, "no such variable"},
        {"fixed and linked",
         chain + "[components.x]\ntype = \"temperature_sensor\"\nfixed = { T = 1.0 }\nlinks = { T "
                 "= \"inlet.T\" }\n",
         "", 2, "\"T\" is both fixed and linked"},
        {"cyclic links",
         "[components.a]\ntype = \"mass_flow_source\"\nlinks = { S = \"b.S\" }\n"
         "[components.b]\ntype = \"mass_flow_source\"\nlinks = { S = \"a.S\" }\n",
         "", 2, "links form a cycle"},
        {"a link forgotten",
         chain + "[components.htr]\ntype = \"controlled_flow_heater\"\nports = { A = \"inlet\", "
                 "B = \"outlet\" }\nparameters = { Pnp = 1e5, Cp = 4186.0, Tini = 293.15 }\n"
                 "fixed = { S = 0.5 }\n",
         "", 2,
         "htr.Gm is neither fixed nor linked: did you mean links = { Gm = \"pump.Gm\" } in "
         "[components.htr]?"},
        {"not square",
         chain + "[components.extra]\ntype = \"temperature_source\"\nports = { H = "
                 "\"inlet\" }\nfixed = { Tin = 300.0 }\n",
         "", 2, "not square: 3 equations for 2 unknowns"},
        {"structurally singular",
         "[components.s1]\ntype = \"temperature_source\"\nports = { H = \"a\" }\nfixed = { Tin = "
         "1.0 }\n[components.s2]\ntype = \"temperature_source\"\nports = { H = \"a\" }\nfixed = { "
         "Tin = 2.0 }\n[components.sum]\ntype = \"temperature_sum\"\nports = { A = \"a\", B = "
         "\"b\", C = \"c\" }\n",
         "", 2,
         "structurally singular; equations in excess: s2 (temperature_source) equation 1; "
         "unknowns no equation determines: c.T; to determine c.T, fix or link one of b.T and c.T; "
         "s2 (temperature_source) equation 1 is one equation too many for what it holds: free one "
         "of s1.Tin (fixed) and s2.Tin (fixed)"},
        {"structurally singular through a link",
         chain + "[components.load]\ntype = \"flow_heat_load\"\nports = { A = \"inlet\", B = "
                 "\"outlet\" }\nparameters = { Cp = 4186.0, Q = 1000.0 }\nlinks = { Gm = "
                 "\"pump.Gm\" }\n",
         "", 2,
         "unknowns no equation determines: load.Tout; to determine load.Tout, fix or link one of "
         "load.T and load.Tout; pump (mass_flow_source) equation 1 is one equation too many for "
         "what it holds: free one of load.Gm (linked to pump.Gm) and pump.S (fixed)"},
        {"no convergence", implicit_flow("1.5"), "--max-iterations 1", 1,
         "no convergence in 1 iteration"},
        {"no convergence, within the tolerance", implicit_flow("1.5"),
         "--max-iterations 2 --tolerance 1e-4", 1,
         "no convergence in 2 iterations: the residuals are within the tolerance, but the last "
         "Newton step still changed heater.Gm by 5.5756104924409314e-06 of its value"},
        {"a derivative of the wrong sign",
         "[components.w]\ntype = \"broken_wrong_sign\"\nfixed = { A = 2.0 }\nstart = { B = 1.0 }\n",
         "--plugins " + quoted(KOV_TEST_PLUGIN_DIR), 1,
         "block 1 of 1 (w's equation 1, for w.B) did not converge: the line search found no step "
         "that reduces the residuals; none of the Newton step down to 2^-30 of it did; then "
         "tried trust-region (dogleg) steps: the trust region shrank to nothing at a scaled "
         "residual norm of 1\n  the block's unknowns where it stopped: w.B = 1\n"},
        {"not finite",
         chain + "[components.x]\ntype = \"temperature_sensor\"\nfixed = { T = nan }\n", "", 2,
         "not a finite number"},
        {"unknown key", chain + "[components.x]\ntype = \"temperature_sensor\"\nfixd = {}\n", "", 2,
         "unknown key \"fixd\""},
        {"empty file", "", "", 2, "has no [components]"},
        {"NUL byte", std::string("[components]\0x", 14), "", 2, "NUL byte at offset 12"},
        {"not UTF-8", "[components.x]\ntype = \"\xff\xfe\"\n", "", 2, "not-UTF-8.toml:2:"},
        {"long name", "[components." + std::string(300, 'n') + "]\ntype = \"mass_flow_source\"\n",
         "", 2, "longer than 128 characters"},
        // A row named as a file is read as that file.
        {"null.json", "null\n", "", 2,
         "null.json:1:1: a network file holds a table of tables, not null"},
        {"empty.json", "", "", 2, "empty.json: empty; a network file holds a table of tables"},
        {"one line.json",
         R"({"components": {"heater": {"type": "controlled_flow_heater", "parameters": )"
         R"({"Pnp": 1.0, "Cp": 4186.0, "Tinit": 0}}}})",
         "", 2, "one-line.json:1:112: component heater: parameter \"Tinit\" is not one of its"},
        {"not UTF-8.json", "{\n  \"components\": {\"\xff\": {}}}\n", "", 2,
         "not-UTF-8.json:2:19: not valid UTF-8 (byte 0xFF)"},
    };
    for (const auto& r : rows) {
        std::string name = r.what;
        for (char& c : name) c = c == ' ' ? '-' : c;
        // A row for JSON is passed over where the build does not read JSON, since its file would
        // be refused for another reason than the one wanted.
        if (name.ends_with(".json") && !refhost::reads_json()) continue;
        // A dot in the name means that the row brings its own extension, as "null.json" does, and
        // any other name gets .toml. A row whose description merely had a dot in it would end up
        // with no proper extension.
        const auto file =
            write(name.find('.') == std::string::npos ? name + ".toml" : name, r.text);
        const run_result got = refhost("solve " + r.extra_args + " " + quoted(file));
        // The status tells the two kinds apart: 2 for input that is refused, 1 for a sound file
        // whose solve did not converge, as with --max-iterations 1.
        EXPECT_EQ(got.status, r.status) << r.what << "\n" << got.out;
        EXPECT_NE(got.out.find(r.says), std::string::npos) << r.what << "\n" << got.out;
    }
}

// Covers paths that lead to no network file at all, a folder and a name that is not there, and
// then a plug-in that cannot be loaded.
TEST_F(BadInput, FilesThatAreNotNetworkFiles) {
    const auto dir = scratch() / "a_directory";
    std::filesystem::create_directories(dir);
    EXPECT_NE(refhost("solve " + quoted(dir)).out.find("is a directory"), std::string::npos);
    EXPECT_EQ(refhost("solve " + quoted(dir)).status, 2);
    EXPECT_NE(
        refhost("solve " + quoted("/nonexistent.toml")).out.find("nonexistent.toml: no such file"),
        std::string::npos);
    // A plug-in folder whose file is no plug-in.
    const auto plugins = dir.parent_path() / "fake_plugins";
    std::filesystem::create_directories(plugins);
    // The file bears the name and the suffix of a real type, so the search does find it, and the
    // failure has to come from loading its contents.
    std::ofstream(plugins / (std::string("mass_flow_source") + KOV_PLUGIN_SUFFIX))
        << "not a library";
    const auto file = write("fake.toml", "[components.p]\ntype = \"mass_flow_source\"\n");
    const run_result r = refhost("solve --plugins " + quoted(plugins) + " " + quoted(file));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("cannot be loaded as a plug-in"), std::string::npos) << r.out;
}

// Types come from the first folder that holds them: --plugins in order, then KOV_PLUGIN_PATH,
// then the folder beside refhost.
TEST_F(BadInput, PluginFoldersAreSearchedInOrder) {
    const auto root = scratch() / "plugin_path";
    const auto first = root / "first", second = root / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    const std::string suffix = KOV_PLUGIN_SUFFIX;
    // A type is known by its file's name, so a working plug-in copied under another name becomes a
    // new type, my_source, that only this folder holds. Overwriting is allowed because a copy left
    // by an earlier run would otherwise make copy_file throw.
    std::filesystem::copy_file(plugin_path("temperature_source"), second / ("my_source" + suffix),
                               std::filesystem::copy_options::overwrite_existing);
    // A broken file under the name of a type that refhost has beside it. Whether this one is met
    // or the working one tells which folder was searched first.
    std::ofstream(first / ("mass_flow_source" + suffix)) << "not a library";
    // This network uses my_source alone, so the broken file in the first folder is not needed, and
    // the search has to go on to the second folder to find the type.
    const auto uses_mine = write("mine.toml",
                                 "[components.s]\ntype = \"my_source\"\nports = { H = \"n\" }\n"
                                 "fixed = { Tin = 300.0, Gm = 0.0 }\n");
    const auto uses_pump = write("pump.toml", chain);
    const std::string folders = "--plugins " + quoted(first) + " --plugins " + quoted(second);

    const run_result mine = refhost_output("solve --json " + folders + " " + quoted(uses_mine));
    EXPECT_EQ(mine.status, 0) << mine.out;
    EXPECT_EQ(value_of(mine.out, "n.T"), 300.0);
    // The nine beside refhost are still found after the folders given...
    EXPECT_EQ(refhost("solve --plugins " + quoted(second) + " " + quoted(uses_pump)).status, 0);
    // ...and the first folder holding a type wins, broken or not.
    const run_result pump = refhost("solve " + folders + " " + quoted(uses_pump));
    // The working mass_flow_source beside refhost must not stand in for the broken one. A silent
    // fall-back would solve here and exit 0.
    EXPECT_EQ(pump.status, 2);
    EXPECT_NE(pump.out.find("cannot be loaded as a plug-in"), std::string::npos) << pump.out;
#ifdef _WIN32
    // The list is split at a semicolon on Windows, where a colon is already part of every drive
    // letter, and at a colon elsewhere.
    const std::string separator = ";";
#else
    const std::string separator = ":";
#endif
    const run_result from_variable =
        refhost_output("solve --json " + quoted(uses_mine),
                       // Unquoted: cmd.exe's set keeps quotes as part of the value.
                       "KOV_PLUGIN_PATH=" + first.string() + separator + second.string());
    // The same two folders, given through the variable alone, have to lead to my_source in the
    // second, so the variable is searched as a list and not taken as one path.
    EXPECT_EQ(from_variable.status, 0) << from_variable.out;
}

// A plug-in folder or file that the file system will not look at is bad input that names it,
// never an exception that ends the process.
TEST_F(BadInput, PluginFoldersTheFileSystemRefusesAreNamed) {
#ifdef _WIN32
    GTEST_SKIP() << "links and name limits of a POSIX file system";
#endif
    namespace fs = std::filesystem;
    const auto base = scratch() / "refused";
    // Starts from an empty folder, since creating a link throws where one of that name exists from
    // an earlier run. remove_all deletes links themselves and does not follow them, so the loops
    // below do no harm to it.
    fs::remove_all(base);
    fs::create_directories(base);
    // The two links point at each other, so following either never arrives. The first is made
    // before its target exists, which a symbolic link allows.
    fs::create_directory_symlink(base / "loop_b", base / "loop_a");
    fs::create_directory_symlink(base / "loop_a", base / "loop_b");
    const auto self = base / "self";
    fs::create_directories(self);
    // A relative target is looked up from the link's own folder, so this link leads to itself. The
    // folder can be opened; it is the plug-in in it that cannot be looked at.
    fs::create_symlink("mass_flow_source.so", self / "mass_flow_source.so");
    // One name of 300 characters is more than the 255 that common file systems take, so the system
    // refuses even to look.
    const fs::path long_name = base / std::string(300, 'x');
    // The network itself is a working example, so a failure can only come from the plug-in folder.
    // One row also gives this file as the folder.
    const auto file = quoted(examples / "heater_chain.toml");
    struct row {
        const char* what;
        std::string args;
        std::string env;
        std::string says;
    } rows[] = {
        {"a name too long", "--plugins " + quoted(long_name), "",
         "cannot be looked into: File name too long"},
        {"a loop of links", "--plugins " + quoted(base / "loop_a"), "",
         "the plug-in folder " + (base / "loop_a").string() +
             " cannot be looked into: Too many levels of symbolic links"},
        {"a long KOV_PLUGIN_PATH entry", "",
         "KOV_PLUGIN_PATH=" + (base / std::string(5000, 'y')).string(),
         "cannot be looked into: File name too long"},
        {"a file", "--plugins " + file, "",
         "the plug-in folder " + (examples / "heater_chain.toml").string() +
             " is a file, not a folder of plug-ins"},
        {"a plug-in that links to itself", "--plugins " + quoted(self), "",
         "in the plug-in folder " + self.string() +
             ", mass_flow_source.so cannot be looked at: Too many levels of symbolic links"},
    };
    for (const auto& r : rows) {
        const run_result got = refhost("solve " + r.args + " " + file, r.env);
        EXPECT_EQ(got.status, 2) << r.what << "\n" << got.out;
        EXPECT_NE(got.out.find(r.says), std::string::npos) << r.what << "\n" << got.out;
    }
}

TEST_F(BadInput, ExtremeButValidNumbersGiveTheRightAnswer) {
    const std::string sum = extreme_sum;
    const run_result r = refhost_output("solve --json " + quoted(write("extreme.toml", sum)));
    ASSERT_EQ(r.status, 0) << r.out;
    // Adding 5e-324 to 1e300 changes nothing, as neighbouring doubles there are about 1e284 apart,
    // so the sum is exactly 1e300. The tiny term must still be reported as itself and not as zero.
    EXPECT_EQ(value_of(r.out, "b.T"), 1e300);
    EXPECT_EQ(value_of(r.out, "c.T"), 5e-324);
    // Valid numbers whose sum overflows: the solve says so instead of printing infinity.
    std::string overflow = sum;
    // 1e308 + 1e308 = 2e308 is past the largest double, about 1.8e308. Both inputs are valid, so
    // this is a solve that fails with status 1, unlike an infinity written in the file, which is
    // refused with 2 below.
    overflow.replace(overflow.find("5e-324"), 6, "1e308");
    overflow.replace(overflow.find("1e300"), 5, "1e308");
    const run_result o = refhost("solve " + quoted(write("overflow.toml", overflow)));
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("not finite"), std::string::npos) << o.out;
    for (const char* bad : {"inf", "-inf", "nan"}) {
        // Each round starts from a fresh copy, since the text being replaced, 1e300, is gone from
        // a string once it has been changed.
        std::string text = sum;
        text.replace(text.find("1e300"), 5, bad);
        const run_result b = refhost("solve " + quoted(write("nonfinite.toml", text)));
        EXPECT_EQ(b.status, 2) << bad;
        EXPECT_NE(b.out.find("not a finite number"), std::string::npos) << bad << b.out;
    }
}

TEST_F(BadInput, DeepLinksAndManyComponents) {
    // 5000 sensors, each "T" linked to the one before: one variable at the end of every chain.
    std::string deep = "[components.c0]\ntype = \"temperature_sensor\"\nfixed = { T = 5.0 }\n";
    // Starts at 1 because c0 holds the fixed value. The last sensor, c4999, reaches it only
    // through 4999 links, so following links must cope with a chain that long and still give 5.0.
    for (int k = 1; k < 5000; ++k) {
        deep += "[components.c" + std::to_string(k) +
                "]\ntype = \"temperature_sensor\"\nlinks = { T = "
                "\"c" +
                std::to_string(k - 1) + ".T\" }\n";
    }
    const run_result r = refhost_output("solve --json " + quoted(write("deep.toml", deep)));
    // The output of 5000 components is long, so a failure shows its first 500 characters only. The
    // same is done for the larger network below.
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 500);
    EXPECT_EQ(value_of(r.out, "c4999.Ts"), 5.0);

    std::string many;
    // This one is wide where the other is deep: 100000 pumps with nothing in common, each an
    // equation of its own. The last one's flow is checked, so the whole list has to have been read
    // and solved.
    for (int k = 0; k < 100000; ++k) {
        many += "[components.p" + std::to_string(k) +
                "]\ntype = \"mass_flow_source\"\nfixed = { S = 1.0 }\n";
    }
    const run_result m = refhost_output("solve --json " + quoted(write("many.toml", many)));
    ASSERT_EQ(m.status, 0) << m.out.substr(0, 500);
    EXPECT_EQ(value_of(m.out, "p99999.Gm"), 1.0);
}

// With VANTA_FAIL_ALLOCATIONS=all a plug-in's setup yields no parameter record. Both commands that
// load plug-ins have to notice that before calling a method which would read from it.
TEST_F(BadInput, NoStorageForParametersIsAnErrorNotACall) {
    const run_result solve =
        refhost("solve " + quoted(examples / "heater_chain.toml"), "VANTA_FAIL_ALLOCATIONS=all");
    EXPECT_EQ(solve.status, 2) << solve.out;
    EXPECT_NE(solve.out.find("setup gave no parameter record"), std::string::npos) << solve.out;
    const run_result check = refhost("check --seed 1 " + quoted(plugin_path("dual_flow_heater")),
                                     "VANTA_FAIL_ALLOCATIONS=all");
    // For check this is a finding about the plug-in, hence status 1, where solve gives 2 because
    // it cannot run the file at all.
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find("setup gives no parameter record, so no method"), std::string::npos)
        << check.out;
    // The word "crash" would show that a method had been called without its record and had gone
    // down. The check has to stop before that, not report it afterwards.
    EXPECT_EQ(check.out.find("crash"), std::string::npos) << check.out;
}

// A plug-in reads a parameter the host does not know as +0.0; the host refuses to run a file
// that leaves one out or misspells one, instead of solving with a zero.
TEST_F(BadInput, ParametersAreExactlyThoseThePluginLooksUp) {
    const std::string meter = chain +
                              "[components.meter]\ntype = \"flow_power_sensor\"\nports = { M = "
                              "\"inlet\" }\nlinks = { Gm = \"pump.Gm\" }\n";
    // The text ends inside the heater's table, so a row can append its parameters line directly.
    // With chain's nine lines before it, that line is the fifteenth, as the wanted 15:14 and 15:32
    // say: the opening brace, and the value given to "cp".
    const std::string heater = chain +
                               "[components.heater]\ntype = \"controlled_flow_heater\"\nports = { "
                               "A = \"inlet\", B = \"outlet\" }\nfixed = { S = 0.5 }\nlinks = { "
                               "Gm = \"pump.Gm\" }\n";
    struct row {
        const char* what;
        std::string text;
        std::string says;
    } rows[] = {
        {"no parameters at all", meter,
         "component meter: parameter \"Cp\" is not given; flow_power_sensor looks up Cp and Tini"},
        {"one left out", heater + "parameters = { Pnp = 1e5, Tini = 293.15 }\n",
         // At the line of its parameters, where it would be given.
         ":15:14: component heater: parameter \"Cp\" is not given; controlled_flow_heater looks up "
         "Pnp, Cp and Tini"},
        {"misspelt", heater + "parameters = { Pnp = 1e5, cp = 4186.0, Tini = 293.15 }\n",
         ":15:32: component heater: parameter \"cp\" is not one of its parameters (did you mean "
         "\"Cp\"?); controlled_flow_heater looks up Pnp, Cp and Tini"},
        {"none to give",
         chain + "[components.s2]\ntype = \"temperature_source\"\nports = { H = \"x\" }\n"
                 "parameters = { Q = 1.0 }\n",
         "parameter \"Q\" is not one of its parameters; temperature_source has no parameters"},
    };
    for (const auto& r : rows) {
        const run_result got = refhost("solve " + quoted(write("params.toml", r.text)));
        EXPECT_EQ(got.status, 2) << r.what << "\n" << got.out;
        EXPECT_NE(got.out.find(r.says), std::string::npos) << r.what << "\n" << got.out;
    }
}

// Messages name the file and the line of the key at fault, cut what they quote to a readable
// length, and offer the nearest name or the list of names there are.
TEST_F(BadInput, MessagesNameTheLineAndTheNearestName) {
    // A wanted position is that of the value and not of its key: in type = "temperature_sorce" the
    // value starts at column 8, hence 11:8. The row for "fixed" has a blank line in it on purpose,
    // which moves its position from 12 to 13.
    struct row {
        const char* what;
        std::string text;
        std::string extra_args;
        std::string says;
    } rows[] = {
        {"type", chain + "[components.x]\ntype = \"temperature_sorce\"\n", "",
         ":11:8: component x: unknown component type temperature_sorce (no "},
        {"type, did you mean", chain + "[components.x]\ntype = \"temperature_sorce\"\n", "",
         "(did you mean \"temperature_source\"?)"},
        {"link",
         chain + "[components.x]\ntype = \"temperature_sensor\"\nlinks = { T = \"pump.gm\" }\n", "",
         ":12:15: component x: link T = \"pump.gm\": no such variable (did you mean \"pump.Gm\"?)"},
        {"fixed",
         chain + "[components.x]\ntype = \"temperature_sensor\"\n\nfixed = { Tss = 1.0 }\n", "",
         ":13:17: component x: temperature_sensor has no element variable \"Tss\" of its own (did "
         "you mean \"Ts\"?)"},
        {"port", chain + "[components.x]\ntype = \"temperature_sum\"\nports = { a = \"n\" }\n", "",
         ":12:15: component x: unknown port a: temperature_sum has ports A, B and C (did you mean "
         "\"A\"?)"},
        {"swept variable that is not fixed",
         chain + "[sweep]\ntime = [0.0, 1.0]\n[sweep.values]\n\"pump.Gm\" = [1.0, 2.0]\n", "",
         ":13:13: sweep: pump.Gm is not a fixed variable"},
        {"swept variable misspelt",
         chain + "[sweep]\ntime = [0.0, 1.0]\n[sweep.values]\n\"pump.s\" = [1.0, 2.0]\n", "",
         ":13:12: sweep: pump.s: no such fixed variable or parameter (did you mean \"pump.S\"?)"},
        {"a 10 MB link target",
         chain + "[components.x]\ntype = \"temperature_sensor\"\nlinks = { T = \"" +
             std::string(10 << 20, 'q') + "\" }\n",
         "", "no such variable"},
        {"plug-in folder", chain, "--plugins /no/such/folder",
         "the plug-in folder /no/such/folder does not exist"},
        {"unknown key", chain + "[components.x]\ntype = \"temperature_sensor\"\nfixd = {}\n", "",
         ":12:8: component x: unknown key \"fixd\" (did you mean \"fixed\"?)"},
        {"sweep times from -1e308 to 1e308",
         chain + "[sweep]\ntime = { from = -1e308, to = 1e308, points = 3 }\n", "",
         ":11:8: sweep time point 1 is not a finite number"},
        {"sweep times that go back", chain + "[sweep]\ntime = [0.0, 2.0, 1.0]\n", "",
         ":11:8: sweep times must increase: point 3"},
        {"a sweep time twice", chain + "[sweep]\ntime = [0.0, 1.0, 1.0]\n", "",
         ":11:8: sweep times must increase: point 3 (1.000000) does not come after point 2 "
         "(1.000000)"},
        {"more swept values than times",
         chain + "[sweep]\ntime = [0.0, 1.0]\n[sweep.values]\n\"pump.S\" = [1.0, 2.0, 3.0]\n", "",
         ":13:12: sweep values of pump.S has 3 values for 2 time points"},
        {"tolerance nan", chain, "--tolerance nan",
         "--tolerance: must be a positive, finite number"},
        {"tolerance 0", chain, "--tolerance 0", "--tolerance: must be a positive, finite number"},
        {"no iterations", chain, "--max-iterations 0",
         "--max-iterations: must be a whole number from 1 to 1000000, not 0"},
        {"a file tolerance of 0", chain + "[solver]\ntolerance = 0.0\n", "",
         ":11:13: solver tolerance must be a positive, finite number"},
        {"half an iteration in a file", chain + "[solver]\nmax_iterations = 2.5\n", "",
         ":11:18: solver max_iterations must be a whole number from 1 to 1000000"},
    };
    for (const auto& r : rows) {
        const run_result got =
            refhost("solve " + r.extra_args + " " + quoted(write("message.toml", r.text)));
        EXPECT_EQ(got.status, 2) << r.what << "\n" << got.out.substr(0, 2000);
        EXPECT_NE(got.out.find(r.says), std::string::npos) << r.what << "\n"
                                                           << got.out.substr(0, 2000);
        // Rules out a message that repeats the input whole. The row with a link target of 10485760
        // characters is the one that would break it.
        EXPECT_LT(got.out.size(), 2000u) << r.what << ": a message quotes too much";
    }
}

// Keys and values nested beyond anything the format means are refused before the TOML parser,
// which recurses once a level, sees them.
TEST_F(BadInput, DeepNestingIsRefusedNotParsed) {
    std::string deep_header = "[a";
    for (int k = 0; k < 50000; ++k) deep_header += ".a";
    deep_header += "]\n";
    std::string deep_parameter = chain +
                                 "[components.x]\ntype = \"temperature_sensor\"\n"
                                 "parameters = { a";
    for (int k = 0; k < 50000; ++k) deep_parameter += ".a";
    deep_parameter += " = 1.0 }\n";
    // Each list is closed properly, so the text is valid in form and depth alone is the reason for
    // refusing it.
    const std::string deep_list =
        chain + "[sweep]\ntime = " + std::string(5000, '[') + std::string(5000, ']') + "\n";
    std::string deep_inline = chain + "[sweep]\nx = ";
    for (int k = 0; k < 5000; ++k) deep_inline += "{a = ";
    deep_inline += "1.0" + std::string(5000, '}') + "\n";
    for (const auto& [what, text, line] : {std::tuple{"header", deep_header, ":1:"},
                                           {"parameters", deep_parameter, ":12:"},
                                           {"list", deep_list, ":11:"},
                                           {"inline tables", deep_inline, ":11:"}}) {
        const run_result got = refhost("solve " + quoted(write("nested.toml", text)));
        EXPECT_EQ(got.status, 2) << what << "\n" << got.out.substr(0, 500);
        // The message has to name the limit and the line, so it comes from the scan before parsing
        // and is not some error the parser ran into later.
        EXPECT_NE(got.out.find(std::string(line) + " nested more than 8 levels deep"),
                  std::string::npos)
            << what << "\n"
            << got.out.substr(0, 500);
    }
    // A string ends where TOML ends it, so that no string can hide from the scan what follows
    // it: each of these first lines is followed by a list 200 deep or a 12-part header.
    const std::string deep = "x = " + std::string(200, '[') + std::string(200, ']') + "\n";
    // Twelve parts are over the limit of 8, but few enough to do no harm if they did get through.
    // Here the question is whether the scan sees the line, not whether the program survives it.
    const std::string header = "[a.b.c.d.e.f.g.h.i.j.k.l]\n";
    for (const char* first : {
             R"(s = """x"""")",         // a closing run of four: the string holds x"
             R"(s = """x""""")",        // and of five
             R"(s = '''x'''')",         // the same, literal
             R"(s = '''x''''')",        //
             R"(s = "a\"b")",           // an escaped quote
             R"(s = "a\\")",            // an escaped backslash before the closing quote
             R"(s = 'a\')",             // no escapes in a literal string
             R"(s = "")",               // empty, not the start of a multi-line string
             R"(s = '')",               //
             "s = \"\"\"a\\\nb\"\"\"",  // a line-ending backslash
             R"(s = "a)",               // not closed at the line's end: not valid, but
                                        // what follows is still scanned
         }) {
        for (const auto& tail : {deep, header}) {
            const std::string text = std::string(first) + "\n" + tail;
            // The tail is the last line and ends in a line break, so the number of line breaks in
            // the text is the tail's line. That is 2 after most first strings, and 3 after the one
            // that itself runs over two lines.
            const auto at = std::to_string(std::count(text.begin(), text.end(), '\n'));
            const run_result got = refhost("solve " + quoted(write("hiding.toml", text)));
            EXPECT_EQ(got.status, 2) << first << "\n" << got.out.substr(0, 500);
            EXPECT_NE(got.out.find(":" + at + ": nested more than 8 levels deep"),
                      std::string::npos)
                << first << "\n"
                << got.out.substr(0, 500);
        }
    }
    // What the format does nest, with brackets and dots inside strings and comments, is read.
    const std::string fine =
        chain +
        "# [a.b.c.d.e.f.g.h.i.j] {{{{{{{{{{\n"
        "[components.\"x\"]\ntype = \"temperature_sensor\"\n"
        "links = { T = \"inlet.T\" }  # ]]]]]]]]]].........\n"
        "[sweep]\ntime = [0.0, 1.0]\n[sweep.ramp.\"pump.S\"]\nfrom = 1.0\nto = "
        "2.0\n";
    // The counterpart to the refusals: deep-looking brackets and dots in a comment, and a dot
    // inside the quoted key "pump.S", must not count as levels. The sweep also has to solve.
    const run_result ok = refhost("solve " + quoted(write("fine.toml", fine)));
    EXPECT_EQ(ok.status, 0) << ok.out;
}

// A pump, a source and a heater whose outlet starts at 0: one Newton step gives the outlet
// Tin + (S * Pnp) / (Gm * Cp) as the heater's residual rounds it, Gm being the pump's S.
std::string heater_case(const std::string& sweep) {
    return R"(
[components.pump]
type = "mass_flow_source"
fixed = { S = 2.0 }
start = { Gm = 1.0 }
[components.source]
type = "temperature_source"
ports = { H = "inlet" }
fixed = { Tin = 293.15 }
links = { Gm = "pump.Gm" }
[components.heater]
type = "controlled_flow_heater"
ports = { A = "inlet", B = "outlet" }
parameters = { Pnp = 100000.0, Cp = 4186.0, Tini = 293.15 }
fixed = { S = 0.5 }
links = { Gm = "pump.Gm" }
)" + sweep;
}

// The order of the operations is part of the contract, since results are compared by their bits.
// Writing s / gm * pnp / cp + tin instead may round differently in the last place. With 293.15,
// 0.5, 1e5, 2 and 4186 the result is 299.1222885809842.
double heater_outlet(double tin, double s, double pnp, double gm, double cp) {
    const double m = gm * cp;
    const double sp = s * pnp;
    return sp / m + tin;
}

// The table lands in the same folder as the network files, so a network file can name it by its
// bare file name, as one row below does.
std::filesystem::path cases_file(const std::string& name, const std::string& text) {
    return network_file(name, text);
}

// Sweeps of each kind against the outlet worked out by hand, bit for bit, point by point in the
// order the sweep gives them, each row saying what it answers.
TEST(Solve, SweepsOverParametersGridsAndCases) {
    // The table mixes what a spreadsheet may write: a quoted name, \r\n line ends and blanks round
    // a number. All of it has to read as the plain names and numbers do.
    const auto cases = cases_file("heater_cases.csv",
                                  "source.Tin,\"heater.Cp\",heater.S\r\n"
                                  "290,4186,0.5\r\n"
                                  "300, 1000 ,1\r\n"
                                  "280.5,2000,0.25\r\n");
    // Everything the outlet depends on at one point. A value the sweep leaves alone is repeated
    // from the network, for example 293.15 for the source and 2 for the pump.
    struct point {
        double tin, s, pnp, gm, cp;
    };
    // Gives 50000, 62500, 75000, 87500 and 100000 for k from 0 to 4. All of these are exact
    // doubles, so the bits do not hang on how the ramp is interpolated.
    const auto ramp = [](double k) { return 5e4 + (1e5 - 5e4) * k / 4.0; };
    std::vector<point> grid, example_grid;
    // The outer loop is the grid's first key, so the flow changes at every point and the power at
    // every fourth: point 5 is the first with 7.5e4. Swapping the loops would give the same twelve
    // points in the wrong order.
    for (double pnp : {5e4, 7.5e4, 1e5}) {
        for (double gm : {1.0, 2.0, 3.0, 4.0}) grid.push_back({293.15, 0.5, pnp, gm, 4186.0});
    }
    for (double pnp : {5e4, 1e5, 1.5e5}) {
        for (double gm : {1.0, 2.0, 3.0, 4.0})
            example_grid.push_back({293.15, 0.5, pnp, gm, 4186.0});
    }
    // `sweep` is appended to the heater network and `options` to the command line, so a row can
    // bring its sweep by either way. With `file` set, that example is solved and `sweep` is not
    // used.
    const struct {
        const char* what;
        std::string sweep;
        std::string options;
        const char* key;  // what the rows are known by
        std::vector<point> want;
        std::filesystem::path file = {};  // an example, in place of the heater with `sweep`
    } rows[] = {
        {"a ramp of a parameter over time",
         "[sweep]\ntime = { from = 0.0, to = 4.0, points = 5 }\n"
         "[sweep.ramp]\n\"heater.Pnp\" = { from = 5e4, to = 1e5 }\n",
         "",
         "time",
         {{293.15, 0.5, ramp(0), 2, 4186},
          {293.15, 0.5, ramp(1), 2, 4186},
          {293.15, 0.5, ramp(2), 2, 4186},
          {293.15, 0.5, ramp(3), 2, 4186},
          {293.15, 0.5, ramp(4), 2, 4186}}},
        {"a grid in the order written, not by name",
         "[sweep.grid]\n\"pump.S\" = [1.0, 2.0]\n\"heater.Pnp\" = [5e4, 1e5]\n",
         "",
         "point",
         {{293.15, 0.5, 5e4, 1, 4186},
          {293.15, 0.5, 1e5, 1, 4186},
          {293.15, 0.5, 5e4, 2, 4186},
          {293.15, 0.5, 1e5, 2, 4186}}},
        {"a 3x4 grid, the first key slowest",
         "[sweep.grid]\n\"heater.Pnp\" = [5e4, 7.5e4, 1e5]\n"
         "\"pump.S\" = { from = 1.0, to = 4.0, points = 4 }\n",
         "", "point", grid},
        {"a table of cases from the command line",
         "",
         "--cases " + quoted(cases),
         "point",
         {{290, 0.5, 1e5, 2, 4186}, {300, 1, 1e5, 2, 1000}, {280.5, 0.25, 1e5, 2, 2000}}},
        {"a table of cases the file names",
         "[sweep]\ncases = \"" + cases.filename().string() + "\"\n",
         "",
         "point",
         {{290, 0.5, 1e5, 2, 4186}, {300, 1, 1e5, 2, 1000}, {280.5, 0.25, 1e5, 2, 2000}}},
        {"the grid example", "", "", "point", example_grid, examples / "heater_grid.toml"},
        {"the cases example",
         "",
         "--cases " + quoted(examples / "heater_cases.csv"),
         "point",
         {{288.15, 0.5, 1e5, 2, 4186}, {293.15, 1, 1e5, 2, 4186}, {293.15, 1, 1e5, 2, 3800}},
         examples / "heater.toml"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto file =
            r.file.empty() ? network_file("swept.toml", heater_case(r.sweep)) : r.file;
        const run_result got = refhost_output("solve --json " + r.options + " " + quoted(file));
        ASSERT_EQ(got.status, 0) << got.out;
        const json points = json::parse(got.out)["points"];
        // The sizes have to agree before the loop, which runs over the wanted points and indexes
        // the solved ones with the same k.
        ASSERT_EQ(points.size(), r.want.size());
        for (std::size_t k = 0; k < r.want.size(); ++k) {
            const auto& w = r.want[k];
            const json& p = points[k];
            // Points are numbered from 1 while k counts from 0. The ramp's rows are known by their
            // time, so no number is asked of them.
            if (std::string(r.key) == "point") {
                EXPECT_EQ(p["point"], k + 1);
            }
            EXPECT_EQ(bits(p["variables"]["outlet.T"].get<double>()),
                      bits(heater_outlet(w.tin, w.s, w.pnp, w.gm, w.cp)))
                << "point " << k + 1;
        }
        // The CSV's rows say what they answer: the parameters swept beside the variables.
        const run_result csv = refhost_output("solve --csv - " + r.options + " " + quoted(file));
        ASSERT_EQ(csv.status, 0) << csv.out;
        const std::string head = csv.out.substr(0, csv.out.find('\n'));
        EXPECT_EQ(head.rfind(std::string(r.key) + ",", 0), 0u) << head;
        // The power is swept either in the row's own text or in the grid example. The tables of
        // cases sweep other things, and for them the column must be absent, so the check works
        // both ways.
        const bool sets_pnp = r.sweep.find("heater.Pnp") != std::string::npos ||
                              r.file.filename() == "heater_grid.toml";
        // The commas on both sides make it a whole column name, and also mean that the column is
        // neither the first nor the last of the header.
        EXPECT_EQ(head.find(",heater.Pnp,") != std::string::npos, sets_pnp) << head;
    }
    // A JSON network file's grid is the same sweep: its keys in the order the object gives them.
    const auto toml = network_file(
        "grid.toml",
        heater_case("[sweep.grid]\n\"pump.S\" = [1.0, 2.0]\n\"heater.Pnp\" = [5e4, 1e5]\n"));
    const auto json_file = network_file("grid.json", R"({"components": {
        "pump": {"type": "mass_flow_source", "fixed": {"S": 2.0}, "start": {"Gm": 1.0}},
        "source": {"type": "temperature_source", "ports": {"H": "inlet"},
                   "fixed": {"Tin": 293.15}, "links": {"Gm": "pump.Gm"}},
        "heater": {"type": "controlled_flow_heater", "ports": {"A": "inlet", "B": "outlet"},
                   "parameters": {"Pnp": 100000.0, "Cp": 4186.0, "Tini": 293.15},
                   "fixed": {"S": 0.5}, "links": {"Gm": "pump.Gm"}}},
      "sweep": {"grid": {"pump.S": [1.0, 2.0], "heater.Pnp": [5e4, 1e5]}}})");
    if (refhost::reads_json()) {
        const run_result from_toml = refhost_output("solve --csv - " + quoted(toml));
        const run_result from_json = refhost_output("solve --csv - " + quoted(json_file));
        ASSERT_EQ(from_json.status, 0) << from_json.out;
        // The two CSV texts are compared whole, so the order of the points is covered too: a JSON
        // reader that sorted its keys would put heater.Pnp before pump.S and fail here.
        EXPECT_EQ(from_json.out, from_toml.out);
    }
}

// A sweep by point cut into shards merges to the whole, byte for byte.
TEST(Solve, ShardsOfACaseSweepMergeToTheWhole) {
    std::string text = "heater.Pnp,pump.S,source.Tin\n";
    // Ten rows with all three columns varying, so that no two give the same answer line. For k = 4
    // the row is 68000,2,284.
    for (int k = 0; k < 10; ++k) {
        text += std::to_string(40000 + 7000 * k) + "," + std::to_string(1 + k % 3) + "," +
                std::to_string(280 + k) + "\n";
    }
    const auto cases = cases_file("shard_cases.csv", text);
    const auto file = network_file("sharded.toml", heater_case(""));
    const std::string common = " --cases " + quoted(cases) + " " + quoted(file);
    const auto whole = scratch() / "cases_whole.csv";
    ASSERT_EQ(refhost("solve --csv " + quoted(whole) + common).status, 0);
    std::string shards;
    // Ten points do not divide evenly by three, so at least one shard is of another size than the
    // rest. The parts are handed to merge in the order of their numbers.
    for (int k = 1; k <= 3; ++k) {
        const auto part = scratch() / ("cases_shard" + std::to_string(k) + ".csv");
        const std::string shard = "solve --shard " + std::to_string(k) + "/3 --csv ";
        ASSERT_EQ(refhost(shard + quoted(part) + common).status, 0);
        shards += " " + quoted(part);
    }
    const auto merged = scratch() / "cases_merged.csv";
    const run_result m = refhost("merge -o " + quoted(merged) + shards);
    ASSERT_EQ(m.status, 0) << m.out;
    const std::string text_of_whole = read(whole);
    EXPECT_EQ(read(merged), text_of_whole);
    // A header and ten rows. Without this, two files that were equal because both were empty or
    // cut short would pass the comparison above.
    EXPECT_EQ(std::count(text_of_whole.begin(), text_of_whole.end(), '\n'), 11);
    // Without its record, a shard's rows are still of points by number: 7.5 is none.
    std::string bare = read(scratch() / "cases_shard1.csv");
    const auto row = bare.find('\n') + 1;
    bare.replace(row, bare.find(',', row) - row, "7.5");
    const auto unrecorded = cases_file("cases_bare1.csv", bare);
    const run_result refused = refhost("merge -o " + quoted(merged) + " " + quoted(unrecorded));
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.out.find("cases_bare1.csv:2: \"7.5\" is not a point's number"),
              std::string::npos)
        << refused.out;
}

// Bad tables of cases and grids: each exits 2 with the place at fault, and nothing is solved.
TEST_F(BadInput, CasesAndGridsSayWhereTheyAreWrong) {
    // 64 keys of two values make 2^64 points, a count that would wrap round to 0 in 64 bits. None
    // of the names exists in the network, so the size has to be refused before the names are
    // looked up.
    std::string huge = "[sweep.grid]\n";
    for (int k = 0; k < 64; ++k) huge += "\"x" + std::to_string(k) + "\" = [1.0, 2.0]\n";
    // An error in a table is placed by line and column of the cell. In "3, x2" the blank is
    // skipped, so the fault is at column 4, and a byte-order mark does not count, so the first
    // name is still at 1:1.
    const struct {
        const char* what;
        std::string cases;  // the table's text, or none
        std::string sweep;  // the file's [sweep], or none
        std::string says;
    } rows[] = {
        {"a name that is neither", "heater.Pnq\n1\n", "",
         "cases.csv:1:1: sweep: component heater: parameter \"Pnq\" is not one of its parameters "
         "(did you mean \"Pnp\"?)"},
        {"a variable that is not fixed", "a,outlet.T\n1,2\n", "",
         "cases.csv:1:1: sweep: a: no such fixed variable or parameter"},
        {"a cell that is no number", "heater.Pnp,pump.S\n1,2\n3, x2\n", "",
         "cases.csv:3:4: \"x2\" is not a finite number"},
        {"a cell that is not finite", "heater.Pnp\n1e999\n", "",
         "cases.csv:2:1: \"1e999\" is not a finite number"},
        {"a cell that is NaN", "heater.Pnp\nnan\n", "", "cases.csv:2:1: \"nan\" is not a finite"},
        {"an empty cell", "heater.Pnp,pump.S\n1,\n", "", "cases.csv:2:3: \"\" is not a finite"},
        {"too few cells", "heater.Pnp,pump.S\n1,2\n3\n", "",
         "cases.csv:3: a row of 1 cell where the header has 2"},
        {"too many cells", "heater.Pnp,pump.S\r\n1,2,3\r\n", "",
         "cases.csv:2: a row of 3 cells where the header has 2"},
        {"an empty table", "", "", "cases.csv:1: the table of cases is empty"},
        {"a directory", "", "[sweep]\ncases = \".\"\n", ": is a directory, not a table of cases"},
        {"a byte-order mark, which is no part of the first name", "\xEF\xBB\xBFheater.Pnq\n1\n", "",
         "cases.csv:1:1: sweep: component heater: parameter \"Pnq\""},
        {"a header alone", "heater.Pnp\n", "",
         "cases.csv:2: the table of cases has a header and no rows"},
        {"a quote left open", "heater.Pnp\n\"1\n", "",
         "cases.csv:2:1: a quoted field is not closed"},
        {"a quoted line break", "heater.Pnp,pump.S\n\"1\n2\",3\n", "",
         "cases.csv:2:1: a quoted field is not closed on its line (no name or number holds a "
         "line break)"},
        {"a name in the header twice", "pump.S,pump.S\n1,2\n", "",
         "cases.csv:1:8: \"pump.S\" is in the header twice"},
        {"a name in the grid and the cases", "pump.S\n1\n", "[sweep.grid]\n\"pump.S\" = [1.0]\n",
         "cases.csv:1:1: pump.S is swept twice: in the grid"},
        {"a grid of more than 2^63 points", "", huge, "sweep grid has more than 2^63 points"},
        {"a table the file names that is not there", "", "[sweep]\ncases = \"none.csv\"\n",
         "cased.toml:18:9: sweep cases \"none.csv\": no such file"},
        {"cases beside time steps", "pump.S\n1\n", "[sweep]\ntime = [0.0]\n",
         "the sweep has time points, ramps or lists of values"},
        {"a grid name that is neither", "", "[sweep.grid]\n\"heater.Pmp\" = [1.0]\n",
         ":18:16: sweep: component heater: parameter \"Pmp\" is not one of its parameters"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto table = write("cases.csv", r.cases);
        const auto file = write("cased.toml", heater_case(r.sweep));
        const auto out = scratch() / "bad_input" / "cased_out.csv";
        // A file left by an earlier row or run would look like output written now and fail the
        // last check.
        std::filesystem::remove(out);
        // The table is always written, but named on the command line only if it has text or the
        // row has no sweep of its own. The row for an empty table has neither, and so still gets
        // --cases, which it needs.
        const std::string cases =
            r.cases.empty() && !r.sweep.empty() ? "" : " --cases " + quoted(table);
        const run_result got = refhost("solve --csv " + quoted(out) + cases + " " + quoted(file));
        EXPECT_EQ(got.status, 2) << got.out;
        EXPECT_NE(got.out.find(r.says), std::string::npos) << got.out;
        EXPECT_FALSE(std::filesystem::exists(out)) << "nothing solved, nothing written";
    }
}
}  // namespace
}  // namespace kov_test
