// Chains of components for the benchmarks: a pump and a temperature source, then heaters and
// coolers in turn from node to node, all on the pump's flow, so temperatures stay bounded
// however long the chain.
#pragma once

#include <fstream>
#include <string>

#include "refhost/api/network.h"

namespace kov_bench {

// "n12": GCC 12 takes "n" + std::to_string(12) for an overlapping copy (-Wrestrict).
inline std::string numbered(const char* prefix, std::size_t i) {
    return std::string(prefix).append(std::to_string(i));
}

inline refhost::network_spec chain(std::size_t n) {
    refhost::network_spec s;
    s.file = "chain of " + std::to_string(n);
    refhost::component_spec pump;
    pump.name = "pump";
    pump.type = "mass_flow_source";
    pump.fixed = {{"S", 2.0}};
    pump.start = {{"Gm", 2.0}};
    s.components.push_back(pump);
    refhost::component_spec source;
    source.name = "source";
    source.type = "temperature_source";
    source.ports = {{"H", "n0"}};
    source.fixed = {{"Tin", 293.15}};
    source.links = {{"Gm", "pump.Gm"}};
    s.components.push_back(source);
    for (std::size_t i = 0; i <= n; ++i) s.nodes.push_back({numbered("n", i), 293.15, {}, 0});
    for (std::size_t i = 0; i < n; ++i) {
        refhost::component_spec c;
        const bool heater = i % 2 == 0;
        c.name = numbered("c", i);
        c.type = heater ? "controlled_flow_heater" : "controlled_flow_cooler";
        c.ports = {{"A", numbered("n", i)}, {"B", numbered("n", i + 1)}};
        c.parameters = {{"Pnp", 100000.0}, {"Cp", 4186.0}};
        if (heater) c.parameters["Tini"] = 293.15;
        c.fixed = {{"S", 0.5}};
        c.links = {{"Gm", "pump.Gm"}};
        s.components.push_back(c);
    }
    return s;
}

// The same chain as a network file.
inline void write_chain(std::size_t n, const std::string& path) {
    std::ofstream out(path);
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

}  // namespace kov_bench
