// Network files in their two forms: JSON reads into the same definition as TOML, under the same
// rules, and says what is wrong with a file by its line and column.
#include <toml++/toml.h>
#include <bit>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <tuple>
#include <unordered_map>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "refhost/network/network.h"
#include "refhost/reading/network_file.h"
#include "tests/support.h"

namespace kov_test {
namespace {

const std::filesystem::path examples = std::filesystem::path(KOV_SOURCE_DIR) / "examples";

std::string hex(double v) {
    char s[40];
    std::snprintf(s, sizeof s, "%a", v);
    return s;
}

// GCC 12 takes "literal" + std::string&& for an overlapping copy (-Wrestrict): the texts
// below are put together by appending.
template <class Entry>
std::string entries(const refhost::given_entries<Entry>& list, const refhost::network_spec& d) {
    std::string s;
    for (const auto& e : list) {
        s.append(" ").append(list.name(e)).append("=");
        if constexpr (std::is_same_v<Entry, refhost::given_number>) {
            s.append(hex(e.value));
        } else {
            s.append(d.name(e.value));
        }
        s.append(e.line > 0 ? "@1" : "@0");
    }
    return s;
}

// Everything a definition holds but its lines, which differ between the forms; doubles by
// their bits.
std::string everything(const refhost::network_spec& d) {
    std::string s;
    s.append("solver ").append(hex(d.solver.tolerance)).append(" ");
    s.append(std::to_string(d.solver.max_iterations)).append("\n");
    for (const auto& n : d.nodes) {
        s.append("node ").append(d.name(n.name)).append(" ");
        s.append(n.start ? hex(*n.start) : "-");
        s.append(" ").append(n.fixed ? hex(*n.fixed) : "-").append("\n");
    }
    for (const auto& c : d.components) {
        s.append("component ").append(d.name_of(c)).append(" ").append(d.type_of(c));
        s.append(" ports").append(entries(d.ports(c), d)).append(" parameters");
        s.append(entries(d.parameters(c), d)).append(" fixed").append(entries(d.fixed(c), d));
        s.append(" links").append(entries(d.links(c), d)).append(" start");
        s.append(entries(d.start(c), d));
        s.append("\n");
    }
    if (d.sweep) {
        s.append("sweep ").append(std::to_string(static_cast<int>(d.sweep->start)));
        for (double t : d.sweep->times) s.append(" ").append(hex(t));
        for (const auto& [name, values] : d.sweep->values) {
            s.append("\n  ").append(name);
            for (double v : values) s.append(" ").append(hex(v));
        }
        s.append("\n");
    }
    return s;
}

// All a definition holds, ids and places too: every name in the order of its id, and each
// definition's and entry's ids, line and column.
std::string exactly(const refhost::network_spec& d) {
    std::string s = everything(d);
    for (refhost::name_id k = 0; k < d.names.size(); ++k) s.append(d.name(k)).append(" ");
    const auto place = [&](auto id, int line, int column) {
        s.append(" ").append(std::to_string(id)).append("@").append(std::to_string(line));
        s.append(":").append(std::to_string(column));
    };
    for (const auto& n : d.nodes) place(n.name, n.line, n.column);
    for (const auto& c : d.components) {
        s.append("\n");
        place(c.name, c.line, c.column);
        place(c.type, c.type_line, c.type_column);
        place(0, c.parameters_line, c.parameters_column);
        const auto of = [&](const auto& list) {
            for (const auto& e : list) place(e.name, e.line, e.column);
        };
        of(d.ports(c));
        of(d.links(c));
        of(d.parameters(c));
        of(d.fixed(c));
        of(d.start(c));
        for (const auto& e : d.ports(c)) s.append(" ").append(std::to_string(e.value));
        for (const auto& e : d.links(c)) s.append(" ").append(std::to_string(e.value));
    }
    return s;
}

std::string as_json(const std::filesystem::path& toml_file) {
    std::ostringstream json;
    json << toml::json_formatter{toml::parse_file(toml_file.string())};
    return json.str();
}

// A definition edited one entry at a time holds what one made in its final order does: an entry
// put into an earlier component moves the entries of those after it, not their contents, and a
// copy is a definition of its own.
TEST(Definition, EditsKeepEveryComponentsEntries) {
    using key = refhost::given_key;
    refhost::network_spec edited;
    for (const char* name : {"a", "b", "c"}) {
        const auto c = edited.add_component(name, "controlled_flow_heater");
        edited.assign(c, key::ports, "A", std::string(name).append("_in"));
        edited.assign(c, key::fixed, "S", 0.5);
        edited.assign(c, key::parameters, "Pnp", 1.0);
    }
    edited.assign(0, key::ports, "B", "a_out");    // at the end of a's range, where b's begins
    edited.assign(0, key::parameters, "Cp", 2.0);  // before Pnp
    edited.assign(1, key::fixed, "S", -0.0);       // given again: replaced, not added
    edited.assign(1, key::links, "Gm", "a.Gm");
    EXPECT_TRUE(edited.erase(0, key::fixed, "S"));
    EXPECT_FALSE(edited.erase(0, key::fixed, "S"));
    edited.clear(2, key::parameters);
    const auto copy = edited.copy_component(1, "d");

    refhost::network_spec made;
    const auto a = made.add_component("a", "controlled_flow_heater");
    made.assign(a, key::ports, "A", "a_in");
    made.assign(a, key::ports, "B", "a_out");
    made.assign(a, key::parameters, "Cp", 2.0);
    made.assign(a, key::parameters, "Pnp", 1.0);
    for (const char* name : {"b", "d"}) {
        const auto c = made.add_component(name, "controlled_flow_heater");
        made.assign(c, key::ports, "A", "b_in");
        made.assign(c, key::fixed, "S", -0.0);
        made.assign(c, key::parameters, "Pnp", 1.0);
        made.assign(c, key::links, "Gm", "a.Gm");
    }
    const auto c = made.add_component("c", "controlled_flow_heater");
    made.assign(c, key::ports, "A", "c_in");
    made.assign(c, key::fixed, "S", 0.5);
    std::swap(made.components[2], made.components[3]);  // a, b, c, d as edited
    EXPECT_EQ(copy, 3u);
    EXPECT_EQ(everything(edited), everything(made));

    // A copy's names are its own: a name added to it is not the original's, and both find the
    // names they share.
    refhost::network_spec other = edited;
    other.assign(0, key::ports, "A", "elsewhere");
    EXPECT_FALSE(edited.names.find("elsewhere"));
    EXPECT_EQ(other.names.find("a_out"), edited.names.find("a_out"));
    EXPECT_EQ(everything(edited), everything(made));
    EXPECT_EQ(edited.names.intern("a_out"), *edited.names.find("a_out"));
    EXPECT_NE(edited.names.intern("a_ou"), edited.names.intern("a_out"));
}

TEST(NetworkFile, JsonReadsIntoTheDefinitionTomlDoes) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    for (const auto& entry : std::filesystem::directory_iterator(examples)) {
        if (entry.path().extension() != ".toml") continue;
        const auto from_toml = refhost::read_network(entry.path());
        const auto from_json = refhost::parse_network(as_json(entry.path()), "example.json");
        EXPECT_EQ(everything(from_json), everything(from_toml)) << entry.path();
        EXPECT_GT(from_json.components.front().line, 0) << entry.path();
    }
    // Order in the file does not matter: components, nodes and entries come sorted by name.
    const auto reordered = refhost::parse_network(
        R"({"components": {"b": {"type": "temperature_source", "ports": {"H": "n"},
                                 "fixed": {"Tin": 300}},
                           "a": {"fixed": {"Tin": 1, "T": 2}, "type": "temperature_source"}},
            "nodes": {"z": {"start": 1}, "n": {}}})",
        "reordered.json");
    EXPECT_EQ(everything(reordered),
              "solver 0x1.b7cdfd9d7bdbbp-34 50\nnode n - -\nnode z 0x1p+0 -\n"
              "component a temperature_source ports parameters fixed T=0x1p+1@1 Tin=0x1p+0@1 "
              "links start\ncomponent b temperature_source ports H=n@1 parameters fixed "
              "Tin=0x1.2cp+8@1 links start\n");
}

// A key or a string with escapes reads as the text it stands for, as one without them does; on
// one thread and on several alike.
TEST(NetworkFile, JsonEscapesReadAsTheirText) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    const auto plain = refhost::parse_network(
        R"({"components": {"h": {"type": "temperature_source", "ports": {"H": "n1"},
                                 "fixed": {"Tin": 300}, "links": {"Gm": "pump.Gm"}}}})",
        "plain.json");
    const std::string escaped =
        R"({"components": {"\u0068": {"type": "temperature\u005fsource", "ports": {"H": "n\u0031"},
                                  "fixed": {"T\u0069n": 300}, "links": {"Gm": "pump\u002eGm"}}}})";
    const refhost::thread_budget four(4);
    for (const auto* threads : {&four, static_cast<const refhost::thread_budget*>(nullptr)}) {
        const auto read = threads != nullptr
                              ? refhost::parse_network(escaped, "escaped.json", *threads)
                              : refhost::parse_network(escaped, "escaped.json");
        EXPECT_EQ(everything(read), everything(plain));
    }
}

// Names read are the names given, however often and in whatever order they come again: the
// ports name a thousand nodes at random, far more names than a reader keeps at hand, and the
// nodes' own table names them again in order.
TEST(NetworkFile, NamesGivenAgainReadAsGiven) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    using key = refhost::given_key;
    const auto numbered = [](const char* prefix, int k) {
        return std::string(prefix).append(std::to_string(k));
    };
    refhost::network_spec made;
    std::string json = "{\"components\": {";
    for (int k = 0; k < 3000; ++k) {
        const std::string name = numbered("c", k);
        const std::string a = numbered("n", k * 7919 % 1000);
        const std::string b = numbered("n", (k * 104729 + 3) % 1000);
        const std::string fixed = numbered("S", k % 300);
        json.append(k == 0 ? "" : ",")
            .append("\"" + name + "\": {\"type\": \"t")
            .append(std::to_string(k % 3) + "\", \"ports\": {\"A\": \"" + a + "\", \"B\": \"" + b +
                    "\"}, \"fixed\": {\"" + fixed + "\": 0.5}}");
        const auto c = made.add_component(name, numbered("t", k % 3));
        made.assign(c, key::ports, "A", a, 1);
        made.assign(c, key::ports, "B", b, 1);
        made.assign(c, key::fixed, fixed, 0.5, 1);
    }
    json.append("}, \"nodes\": {");
    for (int k = 0; k < 1000; ++k) {
        const std::string name = numbered("n", k);
        json.append(k == 0 ? "" : ",").append("\"" + name + "\": {}");
        made.add_node(name, {}, {}, 1);
    }
    json.append("}}");
    const refhost::thread_budget one(1), four(4);
    for (const auto* threads : {&one, &four}) {
        EXPECT_EQ(everything(refhost::parse_network(json, "names.json", *threads)),
                  everything(made))
            << threads->threads();
    }
}

// What either form reads alike: a byte-order mark before the table is skipped, and a whole
// zero has no sign ("-0" is +0.0) where a fraction keeps it ("-0.0" is -0.0).
TEST(NetworkFile, BothFormsReadTheSameBits) {
    if (!refhost::reads_json()) GTEST_SKIP() << "a build without JSON";
    const std::string bom = "\xEF\xBB\xBF";
    const auto toml = refhost::parse_network(
        bom + "[components.t]\ntype = \"temperature_source\"\nfixed = { Tin = -0, T = -0.0 }\n",
        "zero.toml");
    const auto json =
        refhost::parse_network(bom + R"({"components": {"t": {"type": "temperature_source",
                                     "fixed": {"Tin": -0, "T": -0.0}}}})",
                               "zero.json");
    // Standard input is JSON by its first character after the mark.
    const auto piped =
        refhost::parse_network(bom + " \n" + R"({"components": {"t": {"type": "temperature_source",
                                     "fixed": {"Tin": -0, "T": -0.0}}}})",
                               "<stdin>");
    for (const auto* d : {&toml, &json, &piped}) {
        const auto fixed = d->fixed(d->components.at(0));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fixed.find("Tin")->value), 0u) << d->file;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fixed.find("T")->value), 0x8000000000000000u)
            << d->file;
    }
}

TEST(NetworkFile, JsonErrorsNameTheLineAndColumn) {
    if (!refhost::reads_json()) {
        try {
            refhost::parse_network("{}", "bare.json");
            FAIL() << "a JSON file read by a build without JSON";
        } catch (const refhost::input_error& e) {
            EXPECT_NE(std::string(e.what()).find("reads TOML network files only"),
                      std::string::npos);
        }
        return;
    }
    const std::string component = R"({"components": {"h": )";
    struct row {
        const char* what;
        std::string text;
        const char* says;
    } rows[] = {
        {"not JSON", "{\"components\": {\"h\": {\"type\": }}}", "bad.json"},
        {"truncated", "{\"components\": {\"h\": {\"type\": \"x\"}", "bad.json"},
        {"a colon missing", component + "{\"type\" \"x\"}}}",
         "bad.json:1:32: not well-formed JSON: object separator - unexpected string literal; "
         "expected ':'"},
        {"a comma twice", component + "{\"type\": \"x\",\n, \"fixed\": {}}}}",
         "bad.json:2:1: not well-formed JSON: object key - unexpected ','"},
        {"a root that is no table", "[1, 2]", "bad.json:1:1: a network file holds a table"},
        {"null", "null", "bad.json:1:1: a network file holds a table of tables, not null"},
        {"a number", "\n  42",
         "bad.json:2:3: a network file holds a table of tables, not a number"},
        {"empty", "", "bad.json: empty; a network file holds a table of tables"},
        {"white space", " \n\t", "bad.json: white space only; a network file holds a table"},
        {"a byte no UTF-8 has", "{\"components\": {\n\"h\xff\": {}}}",
         "bad.json:2:3: not valid UTF-8 (byte 0xFF)"},
        {"a character cut short", component + "{\"type\": \"x\xC3\"}}}",
         "bad.json:1:33: not valid UTF-8 (byte 0xC3)"},
        {"a surrogate", component + "{\"type\": \"x\xED\xA0\x80\"}}}",
         "bad.json:1:33: not valid UTF-8 (byte 0xED)"},
        {"UTF-8 that is well-formed",
         component + "{\"type\": \"\xC3\xA9\xF0\x9F\x98\x80\", \"typ\": 1}}}",
         "bad.json:1:44: component h: unknown key \"typ\""},
        {"a control character in a string", component + "{\"type\": \"a\tb\"}}}",
         "bad.json:1:33: not well-formed JSON: value - invalid string: control character U+0009"},
        {"an escape JSON lacks", component + "{\"type\": \"a\\q\"}}}",
         "bad.json:1:34: not well-formed JSON: value - invalid string: forbidden character after "
         "backslash"},
        {"unknown key", component + "{\"typ\": \"x\"}}}",
         "bad.json:1:30: component h: unknown key \"typ\" (did you mean \"type\"?)"},
        {"a key twice", component + "{\"type\": \"x\",\n \"type\": \"y\"}}}",
         "bad.json:2:10: component h: \"type\" is given twice"},
        {"a parameter twice",
         component + "{\"type\": \"x\", \"parameters\": {\"Cp\": 1,\n \"Cp\": 2}}}}",
         "bad.json:2:8: component h parameter \"Cp\" is given twice"},
        {"a component twice",
         "{\"components\": {\"h\": {\"type\": \"x\"},\n\"h\": {\"type\": \"x\"}}}",
         "bad.json:2:6: component h is defined twice"},
        {"a string for a number", component + "{\"type\": \"x\", \"fixed\": {\"S\": \"1\"}}}}",
         "bad.json:1:51: component h fixed value \"S\" must be a number"},
        {"hexadecimal", component + "{\"type\": \"x\", \"fixed\": {\"S\": 0x10}}}}",
         "bad.json:1:51: \"0x10\" is not a JSON number"},
        {"a point and no digits", component + "{\"type\": \"x\", \"fixed\": {\"S\": 2.}}}}",
         "bad.json:1:51: \"2.\" is not a JSON number"},
        {"an exponent and no digits", component + "{\"type\": \"x\", \"fixed\": {\"S\": 2e}}}}",
         "bad.json:1:51: \"2e\" is not a JSON number"},
        {"a number out of range", component + "{\"type\": \"x\", \"fixed\": {\"S\": 1e400}}}}",
         "bad.json:1:51: the number is out of the range of doubles"},
        {"a number for a type", component + "{\"type\": 7}}}",
         "bad.json:1:31: component h type must be a string"},
        // Only what the schema expects is ever looked into, so no depth reaches a recursion.
        {"nested deep", "{\"sweep\": {\"values\": {\"x\": [" + std::string(100000, '[') + "]}}}",
         "bad.json:1:29: sweep value of x must be a number"},
        {"no components", "{\"nodes\": {}}", "bad.json: the network has no [components]"},
        {"text after the table", component + "{\"type\": \"x\"}}}\n{\"x\": 1}",
         "bad.json:2:1: text after the network's table"},
        {"a word after the table", component + "{\"type\": \"x\"}}} xyz",
         "bad.json:1:38: text after the network's table"},
        {"a sweep without times", "{\"components\": {\"h\": {\"type\": \"x\"}},\n\"sweep\": {}}",
         "bad.json:2:10: sweep has no time points"},
        // A name at fault whose value is not JSON: the text's fault, where the value stands.
        {"a name, its value cut short", "{\"components\": {\"b b\": ",
         "bad.json:1:24: not well-formed JSON: value - unexpected end of input"},
        {"a name, a bracket for its value", "{\"components\": {\"b b\": ]}}",
         "bad.json:1:24: not well-formed JSON: value - unexpected ']'"},
        {"a node's name, its value cut short", "{\"nodes\": {\"x y\": ",
         "bad.json:1:19: not well-formed JSON: value - unexpected end of input"},
        {"a port's name, its value cut short",
         component + "{\"type\": \"x\", \"ports\": {\"A b\": ",
         "bad.json:1:53: not well-formed JSON: value - unexpected end of input"},
        {"a name, the text cut short after its value", "{\"components\": {\"b b\": {}, ",
         "bad.json:1:24: component \"b b\": a name holds only"},
        // Not the table after it read as one of the components.
        {"a colon after a string value",
         R"({"components": {"a": {"type": "x"}, "b": {"type": "y":}}, "nodes": {"z": {}}})",
         "bad.json:1:54: not well-formed JSON: object - unexpected ':'; expected '}'"},
    };
    const refhost::thread_budget one(1), four(4);
    for (const auto& r : rows) {
        for (const auto* threads : {&one, &four}) {
            try {
                refhost::parse_network(r.text, "bad.json", *threads);
                ADD_FAILURE() << r.what << ": no error";
            } catch (const refhost::input_error& e) {
                EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos)
                    << r.what << " on " << threads->threads() << ": " << e.what();
            }
        }
    }
    // The location is also held in fields, for a caller (an editor, a script) that wants them.
    try {
        refhost::parse_network(component + "{\"type\": \"x\",\n \"type\": \"y\"}}}", "bad.json");
        ADD_FAILURE() << "a key twice: no error";
    } catch (const refhost::input_error& e) {
        ASSERT_TRUE(e.where().has_value());
        EXPECT_EQ(e.where()->file, "bad.json");
        EXPECT_EQ(e.where()->line, 2);
        EXPECT_EQ(e.where()->column, 10);
        EXPECT_EQ(e.message(), "component h: \"type\" is given twice");
    }
}

// A network of `n` heaters in a row, in both forms, every component and node on a line of its
// own in the order of their numbers (not of their names); `instead` replaces some components'
// tables in the JSON form.
struct row_of_heaters {
    std::string toml, json;
};
row_of_heaters heaters(int n, const std::map<int, std::string>& instead = {},
                       const std::map<int, std::string>& nodes_instead = {}) {
    // Appends throughout: GCC 12 takes "literal" + std::string&& for an overlapping copy.
    auto named = [](const char* prefix, int k) {
        return std::string(prefix).append(std::to_string(k));
    };
    row_of_heaters r;
    r.json = "{\"nodes\": {\n";
    for (int k = n; k >= 0; --k) {
        const std::string node = named("n", k);
        r.toml.append("nodes.").append(node).append(" = { start = 293.0 }\n");
        const auto other = nodes_instead.find(k);
        r.json.append("\"")
            .append(node)
            .append("\": ")
            .append(other != nodes_instead.end() ? other->second : "{\"start\": 293.0}")
            .append(k > 0 ? ",\n" : "\n");
    }
    r.json.append("},\n\"components\": {\n");
    for (int k = 0; k < n; ++k) {
        const std::string c = named("c", k), a = named("n", k), b = named("n", k + 1);
        r.toml.append("components.")
            .append(c)
            .append(" = { type = \"controlled_flow_heater\", ports = { A = \"");
        r.toml.append(a).append("\", B = \"").append(b);
        r.toml.append("\" }, parameters = { Pnp = 1.0, Cp = 4186.0 }, fixed = { S = 0.5 } }\n");
        const auto other = instead.find(k);
        r.json.append("\"").append(c).append("\": ");
        if (other != instead.end()) {
            r.json.append(other->second);
        } else {
            r.json.append("{\"type\": \"controlled_flow_heater\", \"ports\": {\"A\": \"").append(a);
            r.json.append("\", \"B\": \"").append(b);
            r.json.append(
                "\"}, \"parameters\": {\"Pnp\": 1.0, \"Cp\": 4186.0}, \"fixed\": {\"S\": 0.5}}");
        }
        r.json.append(k + 1 < n ? ",\n" : "\n");
    }
    r.json.append("}}\n");
    return r;
}

// Large tables of a JSON file are read on several threads where there are cores for them: into
// the same definition, sorted the same way, with the same lines as on one; and of its errors,
// the first in the file is the one reported, wherever each thread stands.
TEST(NetworkFile, ALargeJsonTableReadsAsOnOneThread) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    const int n = 20000;
    const auto both = heaters(n);
    const refhost::thread_budget four(4);
    const auto from_json = refhost::parse_network(both.json, "row.json", four);
    EXPECT_EQ(everything(from_json), everything(refhost::parse_network(both.toml, "row.toml")));
    // On one thread the tables are read in place, into the same names with the same ids.
    const refhost::thread_budget one(1);
    EXPECT_EQ(exactly(refhost::parse_network(both.json, "row.json", one)), exactly(from_json));
    // c123 is component 123 of the file, on line n + 5 + 123; its nodes n123 and n124 are the
    // nodes n - 123 and n - 124 (line 2 holds n<n>).
    const auto& c123 = *std::find_if(from_json.components.begin(), from_json.components.end(),
                                     [&](const auto& c) { return from_json.name_of(c) == "c123"; });
    EXPECT_EQ(c123.line, n + 5 + 123);
    EXPECT_EQ(from_json.ports(c123).find("B")->line, n + 5 + 123);
    EXPECT_EQ(std::find_if(from_json.nodes.begin(), from_json.nodes.end(),
                           [&](const auto& d) { return from_json.name(d.name) == "n124"; })
                  ->line,
              2 + n - 124);

    const std::string bad_type = "{\"type\": 7}";
    struct row {
        const char* what;
        std::map<int, std::string> instead;
        std::string says;
        std::map<int, std::string> nodes_instead = {};
    } rows[] = {
        {"an error in the last run",
         {{19999, bad_type}},
         "row.json:40004:20: component c19999 type must be a string"},
        {"two errors: the first",
         {{15000, bad_type}, {3, bad_type}},
         "row.json:20008:16: component c3 type"},
        // Read on two threads, the second error is found first.
        {"two errors: the first, found last",
         {{4000, bad_type}, {4100, bad_type}},
         "row.json:24005:19: component c4000 type"},
        {"a table that is no table after an error in a table",
         {{15000, "5"}, {100, bad_type}},
         "row.json:20105:18: component c100 type"},
        {"a table that is no table",
         {{15000, "5"}},
         "row.json:35005:11: component c15000 must be a table"},
        // The nodes come first; their threads still read while the components are passed over.
        {"an error in the table before, and a table that is no table",
         {{15000, "5"}},
         "row.json:19902:19: node n100 start must be a number",
         {{100, "{\"start\": \"x\"}"}}},
        {"an error in the table before, and one in this table",
         {{3, bad_type}},
         "row.json:19902:19: node n100 start must be a number",
         {{100, "{\"start\": \"x\"}"}}},
    };
    for (const auto& r : rows) {
        const auto json = heaters(n, r.instead, r.nodes_instead).json;
        for (const auto* threads : {&four, &one}) {
            try {
                refhost::parse_network(json, "row.json", *threads);
                ADD_FAILURE() << r.what << ": no error";
            } catch (const refhost::input_error& e) {
                EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos)
                    << r.what << " on " << threads->threads() << ": " << e.what();
            }
        }
    }
}

// A definition read, exactly as it is, or the message of the input error that refused it.
template <class Read>
std::string definition_or_message(Read&& read) {
    try {
        return exactly(read());
    } catch (const refhost::input_error& e) {
        return e.what();
    }
}

// On one thread a large table is read some 64 KB of its members at a time, each stretch one JSON
// text: a member at fault on either side of where a stretch ends is said as on several threads,
// at its own line, and a name given twice in a later stretch at the place it stands.
TEST(NetworkFile, ALargeJsonTableReadAStretchAtATimeSaysWhereAMemberIsWrong) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    const int n = 2000;  // the components' first stretch ends near c457
    const refhost::thread_budget one(1), four(4);
    const auto said = [](const std::string& json, const refhost::thread_budget& threads) {
        return definition_or_message(
            [&] { return refhost::parse_network(json, "row.json", threads); });
    };
    for (const char* fault : {"{\"type\": 7}", "{\"type\": \"y\":}", "{\"type\": \"a\tb\"}", "5"}) {
        for (int k = 445; k < 470; ++k) {
            const auto json = heaters(n, {{k, fault}}).json;
            const auto on_one = said(json, one);
            EXPECT_EQ(on_one, said(json, four)) << fault << " in c" << k;
            EXPECT_NE(on_one.find("row.json:" + std::to_string(n + 5 + k) + ":"), std::string::npos)
                << fault << " in c" << k << ": " << on_one;
        }
    }
    auto twice = heaters(n).json;
    twice.replace(twice.find("\"c1500\""), 7, "\"c15\"  ");
    EXPECT_EQ(said(twice, one),
              "row.json:" + std::to_string(n + 5 + 1500) + ":10: component c15 is defined twice");
}

// The definitions read on threads go in as they are read, into room made for as many as the
// text left holds at the first ones' rate: where that rate is far too low (the first thousands
// long with white space), the room is made again while others are still being copied in, and
// the definition is the one read on one thread; and so is an error after the room is remade.
TEST(NetworkFile, ALargeTableThatOutgrowsItsRoomReadsAsOnOneThread) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    const int n = 30000;
    std::map<int, std::string> long_ones;
    for (int k = 0; k < 5000; ++k) {
        long_ones[k] = "{\"type\": \"controlled_flow_heater\"," + std::string(2000, ' ') +
                       "\"ports\": {\"A\": \"n" + std::to_string(k) + "\", \"B\": \"n" +
                       std::to_string(k + 1) + "\"}}";
    }
    const refhost::thread_budget one(1), four(4);
    for (const bool fails : {false, true}) {
        auto instead = long_ones;
        if (fails) instead[n - 2] = "{\"type\": 7}";
        const auto json = heaters(n, instead).json;
        const auto on_one =
            definition_or_message([&] { return refhost::parse_network(json, "c.json", one); });
        EXPECT_EQ(
            definition_or_message([&] { return refhost::parse_network(json, "c.json", four); }),
            on_one);
        EXPECT_EQ(on_one.find("type must be a string") != std::string::npos, fails) << on_one;
    }
    // Later members that give one kind of entry the first ones give none of: that array alone
    // outgrows its room, which is made again all the same.
    for (const char* entries : {"\"parameters\": {\"Pnp\": 1.0}", "\"fixed\": {\"S\": 0.5}",
                                "\"start\": {\"S\": 0.5}", "\"links\": {\"Gm\": \"c0.Gm\"}"}) {
        auto instead = long_ones;
        for (int k = 5000; k < n; ++k) {
            instead[k] = "{\"type\": \"controlled_flow_heater\", \"ports\": {\"A\": \"n" +
                         std::to_string(k) + "\", \"B\": \"n" + std::to_string(k + 1) + "\"}, " +
                         entries + "}";
        }
        const auto json = heaters(n, instead).json;
        EXPECT_EQ(
            definition_or_message([&] { return refhost::parse_network(json, "c.json", four); }),
            definition_or_message([&] { return refhost::parse_network(json, "c.json", one); }))
            << entries;
    }
}

// On several threads the network's table is first passed over for each definition's text, its
// strings and braces tracked 64 bytes at a time: whatever a string holds and wherever a block
// ends, each text reads as on one thread; and a file the pass does not take reads as on one
// thread too, with the same message where it is wrong.
TEST(NetworkFile, AJsonFileReadsOnSeveralThreadsAsOnOne) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    const auto heater = [](const std::string& link) {
        return "{\"type\": \"controlled_flow_heater\", \"ports\": {\"A\": \"n0\", \"B\": \"n1\"},"
               " \"links\": {\"Gm\": \"" +
               link + "\"}}";
    };
    const auto network = [&](const std::string& link) {
        return "{\"components\": {\"h\": " + heater(link) + ", \"g\": " + heater("pump.Gm") + "}}";
    };
    const std::string braces(70, '}'), long_name(200, 'x');
    const std::string reads[] = {
        // Strings that hold braces and quotes, across the blocks' ends.
        network("{}}{"),
        network(braces + "{" + braces),
        network("a\\\"}" + braces + "\\\\"),
        network(long_name + "\\\\\\\"{" + long_name),
        network("\xC3\xA9}"),
        // Every table of the network's, white space of every kind, and an empty table.
        "{\r\n\"solver\": {\"tolerance\": 1e-9},\t\"nodes\": {},\n\"components\": {\"h\":\r\n" +
            heater("p") + "},\n \"sweep\": {\"time\": [0, 1]}\n}\n",
        "{\"nodes\": {\"n0\": {\"start\": 300}, \"n1\": {}}, \"components\": {\"h\": " +
            heater("p") + "}}",
        // An escaped key of the network's table, which the pass leaves to the whole reading.
        "{\"comp\\u006fnents\": {\"h\": " + heater("p") + "}}",
    };
    // Faults between the definitions, after the table, and in the tables the pass takes apart.
    const std::string refused[] = {
        "{\"components\": {\"h\": " + heater("p") + " \"g\": " + heater("p") + "}}",
        "{\"components\": {\"h\": " + heater("p") + ",}}",
        "{\"components\": {\"h\": " + heater("p") + "}} {}",
        "{\"components\": {\"h\": " + heater("p") + "}",
        "{\"components\": {\"h\": " + heater("p\"") + "}}",
        "{\"components\": {\"h\": " + heater("p") + ", \"g\": 5}}",
        "{\"components\": {\"h\": " + heater("p") + "}, \"other\": {}}",
        "{\"solver\": 5, \"components\": {\"h\": " + heater("p") + "}}",
        "{\"components\": {\"h\": " + heater("a\tb") + "}}",
        "{\"components\": {\"h\": " + heater("p") + "}, \"components\": {}}",
        "{\"nodes\": {\"n0\": {\"start\": \"x\"}}, \"components\": {\"h\": " + heater("p") + "}}",
        // Texts the on-demand reader stops inside with no error: a value where a key should
        // follow, and an empty table with more after it.
        "{\"components\": {\"h\": {\"type\": \"y\":}}}",
        "{\"solver\": {\"tolerance\": 1e-9:}, \"components\": {\"h\": " + heater("p") + "}}",
        "{}components\": {\"h\": " + heater("p") + "}}",
    };
    const refhost::thread_budget one(1), four(4);
    for (const bool read : {true, false}) {
        for (const auto& text : read ? std::span<const std::string>(reads) : refused) {
            const auto on_one =
                definition_or_message([&] { return refhost::parse_network(text, "t.json", one); });
            EXPECT_EQ(
                definition_or_message([&] { return refhost::parse_network(text, "t.json", four); }),
                on_one)
                << text;
            EXPECT_EQ(on_one.find(read ? "component h " : "t.json:1:") != std::string::npos, true)
                << on_one;
        }
    }
}

// The index keeps 32 bits of a name's hash, and two names whose hashes agree in those are told
// apart by their text alone.
TEST(NetworkFile, NamesWhoseHeldHashesAgreeAreToldApartByTheirText) {
    const auto held = [](const std::string& s) {
        return static_cast<std::uint32_t>(std::hash<std::string_view>{}(s));
    };
    std::unordered_map<std::uint32_t, std::string> seen;
    std::vector<std::string> names;
    std::string first, second;
    for (int k = 0; second.empty(); ++k) {
        names.push_back("c" + std::to_string(k));
        const auto [at, fresh] = seen.emplace(held(names.back()), names.back());
        if (!fresh) std::tie(first, second) = std::pair(at->second, names.back());
    }
    ASSERT_NE(first, second);

    refhost::name_table t;
    for (const auto& n : names) t.intern(n);
    ASSERT_EQ(t.size(), names.size());
    const auto a = t.find(first), b = t.find(second);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(t[*a], first);
    EXPECT_EQ(t[*b], second);
    EXPECT_EQ(t.intern(second), *b);
    const refhost::name_table copy = t;
    EXPECT_EQ(copy.find(first), a);
    EXPECT_EQ(copy.find(second), b);
}

// Tables out of order by name, components with entries of every key in numbers that differ
// from one to the next, put together from the runs read on several threads as one thread reads
// them; and a name defined in two runs is the same error. The nodes are enough to be put
// together on the threads.
TEST(NetworkFile, ALargeTableOutOfOrderPutTogetherAsOnOneThread) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    const int n = 10000, nodes = 140000;
    const auto file = [&](int twice) {
        std::string json = "{\"nodes\": {\n";
        for (int j = 0; j < nodes; ++j) {
            json.append("\"n").append(std::to_string(j * 7919 % nodes)).append("\": {\"start\": ");
            json.append(std::to_string(j)).append(j + 1 < nodes ? "},\n" : "}\n");
        }
        json.append("},\n\"components\": {\n");
        for (int j = 0; j < n; ++j) {
            const int k = j == twice ? 3 : j * 7919 % n;
            const std::string c = std::to_string(k);
            json.append("\"c").append(c).append("\": {\"type\": \"controlled_flow_heater\"");
            json.append(", \"ports\": {\"A\": \"n").append(c).append("\", \"B\": \"n");
            json.append(std::to_string(k + 1)).append("\"}, \"parameters\": {\"Pnp\": 1.0");
            if (k % 3 != 0) json.append(", \"Cp\": ").append(c);
            json.append("}");
            if (k % 4 != 0) json.append(", \"fixed\": {\"S\": 0.5}");
            if (k % 5 == 0) json.append(", \"start\": {\"B.T\": 1, \"Gm\": 2}");
            if (k % 2 == 0) json.append(", \"links\": {\"Gm\": \"c0.Gm\"}");
            json.append(j + 1 < n ? "},\n" : "}\n");
        }
        return json.append("}}\n");
    };
    const refhost::thread_budget one(1), four(4);
    for (const int twice : {-1, 8000}) {
        const auto json = file(twice);
        const auto on_one =
            definition_or_message([&] { return refhost::parse_network(json, "c.json", one); });
        EXPECT_EQ(
            definition_or_message([&] { return refhost::parse_network(json, "c.json", four); }),
            on_one);
        EXPECT_EQ(on_one.find("defined twice") != std::string::npos, twice >= 0) << on_one;
    }
}

// Files read in place, as refhost reads them, for the length of a test.
struct files_mapped {
    files_mapped() { refhost::map_network_files(true); }
    ~files_mapped() { refhost::map_network_files(false); }
    files_mapped(const files_mapped&) = delete;
    files_mapped& operator=(const files_mapped&) = delete;
};

// A file is read in place from the system's pages, and reads as its text does wherever its end
// falls: the JSON reader reads ahead of the end, past the file's last page.
TEST(NetworkFile, AFileReadsAsItsTextWhereverItsEndFalls) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    const files_mapped mapped;
    const auto folder = kov_test::scratch() / "file_ends";
    std::filesystem::create_directories(folder);
    const std::string json = R"({"components": {"t": {"type": "temperature_source",
                                 "fixed": {"Tin": 300}}})";
    const std::string toml = "[components.t]\ntype = \"temperature_source\"\n";
    struct row {
        const char* name;
        std::string text;  // padded with spaces before its last `tail` bytes to each size
        std::size_t tail;
    } rows[] = {
        {"t.json", json, 1},
        {"after.json", json + "x", 1},  // the error is the file's last byte
        {"t.toml", toml, 0},
        {"empty.json", "", 0},
    };
    for (const auto& r : rows) {
        for (const std::size_t size : {std::size_t{0}, std::size_t{4095}, std::size_t{4096},
                                       std::size_t{4097}, std::size_t{3 * 4096}}) {
            std::string text = r.text;
            if (text.size() < size) {
                text.insert(text.size() - r.tail, size - text.size(), ' ');
            }
            const auto path = folder / r.name;
            std::ofstream(path, std::ios::binary) << text;
            EXPECT_EQ(
                definition_or_message([&] { return refhost::read_network(path); }),
                definition_or_message([&] { return refhost::parse_network(text, path.string()); }))
                << r.name << " of " << text.size() << " bytes";
        }
    }
    std::filesystem::remove_all(folder);
}

// On one thread or several, a large file's text is given back as the reading passes it, and
// read again from the file where a message needs it: the same definition, and the same message,
// as its text.
TEST(NetworkFile, ALargeFileGivenBackAsItIsReadReadsAsItsText) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    const files_mapped mapped;
    const auto folder = kov_test::scratch() / "large_file";
    std::filesystem::create_directories(folder);
    const int n = 150000;  // some 25 MB
    const refhost::thread_budget one(1), four(4);
    for (const auto& instead :
         {std::map<int, std::string>{}, std::map<int, std::string>{{n - 1, "{\"type\" \"x\"}"}},
          std::map<int, std::string>{{n - 1, "{\"type\": 7}"}}}) {
        const auto text = heaters(n, instead).json;
        const auto path = folder / "row.json";
        std::ofstream(path, std::ios::binary) << text;
        const auto from_text =
            definition_or_message([&] { return refhost::parse_network(text, path.string(), one); });
        for (const auto* threads : {&one, &four}) {
            const auto from_file =
                definition_or_message([&] { return refhost::read_network(path, *threads); });
            EXPECT_EQ(from_file, from_text) << threads->threads();
            if (!instead.empty()) {
                // The last component's line, past the text given back.
                EXPECT_NE(from_file.find("row.json:" + std::to_string(2 * n + 4) + ":"),
                          std::string::npos)
                    << from_file;
            }
        }
    }
    std::filesystem::remove_all(folder);
}

#ifndef _WIN32
// A file cut short while refhost reads it in place, on several threads that all fault on it at
// once: refhost's one message naming the file and exit 2, never the end by SIGBUS. The file is
// emptied once the system shows it mapped, and a little later each time, until the threads are
// in the middle of it; a read that was already done before then is whole (exit 0).
TEST(NetworkFile, AFileCutShortAsItIsReadIsSaidOnEveryThread) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    const auto folder = kov_test::scratch() / "cut_short";
    std::filesystem::create_directories(folder);
    const auto whole = folder / "whole.json", cut = folder / "cut.json", err = folder / "err";
    std::ofstream(whole, std::ios::binary) << heaters(100000).json;
    int said = 0;
    for (int round = 0; round < 2; ++round) {
        for (const char* after : {"0", "0.01", "0.02", "0.03", "0.05"}) {
            std::filesystem::copy_file(whole, cut,
                                       std::filesystem::copy_options::overwrite_existing);
            const std::string script =
                quoted(KOV_REFHOST) + " solve --jobs 4 " + quoted(cut) + " >/dev/null 2>" +
                quoted(err) + " & p=$!; while kill -0 $p 2>/dev/null && ! grep -q " + quoted(cut) +
                " /proc/$p/maps 2>/dev/null; do :; done; sleep " + after + "; : > " + quoted(cut) +
                "; wait $p";
            const int status = std::system(("bash -c " + kov_test::quoted(script)).c_str());
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            const std::string message = read(err);
            const bool cut_short = message.find("reading " + cut.string() +
                                                ": the file was cut short") != std::string::npos;
            // Read whole before the cut, the heaters are built and refused for the parameter
            // they lack: the reading's end, not its fault.
            const bool whole_read =
                code == 0 || message.find("parameter \"Tini\" is not given") != std::string::npos;
            EXPECT_TRUE(whole_read || (code == 2 && cut_short))
                << "cut after " << after << " s: exit " << code << "\n"
                << message;
            said += cut_short;
        }
    }
    EXPECT_GT(said, 0) << "no read was cut short";
    std::filesystem::remove_all(folder);
}
#endif

TEST(NetworkFile, TheFormIsTheExtensionOrOnStandardInputTheFirstCharacter) {
    if (!refhost::reads_json()) GTEST_SKIP() << "this build reads TOML network files only";
    const auto folder = kov_test::scratch() / "forms";
    std::filesystem::create_directories(folder);
    const auto toml_file = examples / "heater_chain.toml";
    const auto json_file = folder / "heater_chain.json";
    std::ofstream(json_file) << as_json(toml_file);
    const auto from_toml = refhost_output("solve --json " + quoted(toml_file));
    ASSERT_EQ(from_toml.status, 0) << from_toml.out;
    EXPECT_EQ(refhost_output("solve --json " + quoted(json_file)).out, from_toml.out);
    EXPECT_EQ(refhost_output("solve --json - < " + quoted(json_file)).out, from_toml.out);
    EXPECT_EQ(refhost_output("solve --json - < " + quoted(toml_file)).out, from_toml.out);
    // A TOML text under a .json name is read as JSON, and said to be wrong as JSON.
    const auto misnamed = folder / "misnamed.json";
    std::filesystem::copy_file(toml_file, misnamed,
                               std::filesystem::copy_options::overwrite_existing);
    const auto r = refhost("solve " + quoted(misnamed));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("misnamed.json"), std::string::npos) << r.out;
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kov_test
