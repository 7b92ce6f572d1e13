// refhost list: what types there are, folder by folder, and what a network file gives each.
#include <algorithm>
#include <iostream>

#include "refhost/host/describe.h"
#include "refhost/host/message_text.h"
#include "refhost/host/plugin_files.h"
#include "refhost/tool/commands.h"

namespace refhost::tool {
namespace {

std::string joined(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string out;
    for (const auto& n : names) out.append(out.empty() ? "" : ", ").append(n);
    return out;
}

}  // namespace

int list(const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        const auto files = plugins_in(folder);
        std::cout << folder << ": " << count(files.size(), "component type") << "\n";
        for (const auto& file : files) {
            std::cout << "  " << file.stem().string() << "\n";
            try {
                const auto d = describe(plugin::load(file));
                // A port is the part before the dot of an input at a node ("A.T"); a variable
                // of the component's own has none.
                std::vector<std::string> ports, own;
                for (const auto& input : d.inputs) {
                    const auto dot = input.find('.');
                    if (dot != std::string::npos) {
                        const std::string port = input.substr(0, dot);
                        if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
                            ports.push_back(port);
                        }
                    } else if (input != "time") {
                        own.push_back(input);
                    }
                }
                std::cout << "    ports " << joined(ports) << "; parameters " << joined(d.params)
                          << "; own variables " << joined(own) << "\n";
            } catch (const load_error& e) {
                std::cout << "    cannot be loaded: " << e.what() << "\n";
            }
        }
    }
    return code_of(exit_status::done);
}

}  // namespace refhost::tool
