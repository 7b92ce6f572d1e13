// Chains of components for the benchmarks: a pump and a temperature source, then heaters and
// coolers in turn from node to node, all on the pump's flow, so temperatures stay bounded
// however long the chain.
#pragma once

#include <fstream>
#include <ostream>
#include <string>

#include "refhost/network/network.h"

namespace kov_bench {

// "n12": GCC 12 takes "n" + std::to_string(12) for an overlapping copy (-Wrestrict).
inline std::string numbered(const char* prefix, std::size_t i) {
    return std::string(prefix).append(std::to_string(i));
}

inline refhost::network_spec chain(std::size_t n) {
    using key = refhost::given_key;
    refhost::network_spec s;
    s.file = "chain of " + std::to_string(n);
    const auto pump = s.add_component("pump", "mass_flow_source");
    s.assign(pump, key::fixed, "S", 2.0);
    s.assign(pump, key::start, "Gm", 2.0);
    const auto source = s.add_component("source", "temperature_source");
    s.assign(source, key::ports, "H", "n0");
    s.assign(source, key::fixed, "Tin", 293.15);
    s.assign(source, key::links, "Gm", "pump.Gm");
    for (std::size_t i = 0; i <= n; ++i) s.add_node(numbered("n", i), 293.15);
    for (std::size_t i = 0; i < n; ++i) {
        const bool heater = i % 2 == 0;
        const auto c = s.add_component(
            numbered("c", i), heater ? "controlled_flow_heater" : "controlled_flow_cooler");
        s.assign(c, key::ports, "A", numbered("n", i));
        s.assign(c, key::ports, "B", numbered("n", i + 1));
        s.assign(c, key::parameters, "Pnp", 100000.0);
        s.assign(c, key::parameters, "Cp", 4186.0);
        if (heater) s.assign(c, key::parameters, "Tini", 293.15);
        s.assign(c, key::fixed, "S", 0.5);
        s.assign(c, key::links, "Gm", "pump.Gm");
    }
    return s;
}

// The same chain as a JSON network file: the same tables under the same keys.
inline void write_json_chain(std::size_t n, std::ostream& out) {
    out << "{\n\"components\": {\n"
           "\"pump\": {\"type\": \"mass_flow_source\", \"fixed\": {\"S\": 2.0}, "
           "\"start\": {\"Gm\": 2.0}},\n"
           "\"source\": {\"type\": \"temperature_source\", \"ports\": {\"H\": \"n0\"}, "
           "\"fixed\": {\"Tin\": 293.15}, \"links\": {\"Gm\": \"pump.Gm\"}}";
    for (std::size_t i = 0; i < n; ++i) {
        const bool heater = i % 2 == 0;
        out << ",\n\"c" << i << "\": {\"type\": \""
            << (heater ? "controlled_flow_heater" : "controlled_flow_cooler")
            << "\", \"ports\": {\"A\": \"n" << i << "\", \"B\": \"n" << i + 1
            << "\"}, \"parameters\": {\"Pnp\": 100000.0, \"Cp\": 4186.0"
            << (heater ? ", \"Tini\": 293.15" : "")
            << "}, \"fixed\": {\"S\": 0.5}, \"links\": {\"Gm\": \"pump.Gm\"}}";
    }
    out << "\n},\n\"nodes\": {\n";
    for (std::size_t i = 0; i <= n; ++i) {
        out << (i ? ",\n" : "") << "\"n" << i << "\": {\"start\": 293.15}";
    }
    out << "\n}\n}\n";
}

// The same chain as a TOML network file.
inline void write_toml_chain(std::size_t n, std::ostream& out) {
    out << "[components.pump]\ntype = \"mass_flow_source\"\nfixed = { S = 2.0 }\n"
           "start = { Gm = 2.0 }\n\n[components.source]\ntype = \"temperature_source\"\n"
           "ports = { H = \"n0\" }\nfixed = { Tin = 293.15 }\nlinks = { Gm = \"pump.Gm\" }\n";
    for (std::size_t i = 0; i <= n; ++i) out << "\n[nodes.n" << i << "]\nstart = 293.15\n";
    for (std::size_t i = 0; i < n; ++i) {
        const bool heater = i % 2 == 0;
        out << "\n[components.c" << i << "]\ntype = \""
            << (heater ? "controlled_flow_heater" : "controlled_flow_cooler")
            << "\"\nports = { A = \"n" << i << "\", B = \"n" << i + 1
            << "\" }\nparameters = { Pnp = 100000.0, Cp = 4186.0"
            << (heater ? ", Tini = 293.15" : "") << " }\nfixed = { S = 0.5 }\n"
            << "links = { Gm = \"pump.Gm\" }\n";
    }
}

// The same chain as a network file: JSON where the name ends in ".json", TOML otherwise. False
// when the file cannot be written whole.
inline bool write_chain(std::size_t n, const std::string& path) {
    std::ofstream out(path);
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0) {
        write_json_chain(n, out);
    } else {
        write_toml_chain(n, out);
    }
    out.close();
    return static_cast<bool>(out);
}

}  // namespace kov_bench
