// Where component types are looked up: the folders given, then KOV_PLUGIN_PATH's, then the one
// beside the program (refhost, or the Python module).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "refhost/host/message_text.h"
#include "refhost/host/plugin_files.h"
#include "refhost/tool/commands.h"

namespace refhost::tool {
namespace {

// KOV_PLUGIN_PATH: folders separated as PATH separates them.
std::vector<std::string> plugin_path_variable() {
    std::vector<std::string> folders;
    const char* value = std::getenv("KOV_PLUGIN_PATH");
    if (value == nullptr) return folders;
#ifdef _WIN32
    const char separator = ';';
#else
    const char separator = ':';
#endif
    std::string folder;
    // The null that ends the value is handled as one more separator, so the last folder is pushed
    // before the loop breaks. An empty entry is dropped: with ':' as the separator, "/a::/b" gives
    // /a and /b.
    for (const char* c = value;; ++c) {
        if (*c == separator || *c == '\0') {
            if (!folder.empty()) folders.push_back(folder);
            folder.clear();
            if (*c == '\0') break;
        } else {
            folder += *c;
        }
    }
    return folders;
}

}  // namespace

std::vector<std::string> search_path(std::vector<std::string> folders, const std::string& beside) {
    for (const auto& folder : plugin_path_variable()) folders.push_back(folder);
    std::error_code ec;
    // With no other folder, this one is added even where it is no directory, so the list returned
    // is never empty. The error code keeps a failed look at it from throwing.
    if (folders.empty() || std::filesystem::is_directory(beside, ec)) folders.push_back(beside);
    return folders;
}

// Replaces each bare type name by its plug-in's path, in place. A name that is a file already, or
// is no plain type name, is left as it stands.
void find_types(std::vector<std::string>& plugins, const std::vector<std::string>& folders) {
    for (auto& name : plugins) {
        std::error_code ec;
        if (std::filesystem::exists(name, ec) || !is_plain_type(name)) continue;
        const std::vector<std::filesystem::path> path(folders.begin(), folders.end());
        // The first folder that holds the plug-in wins, so the order search_path gives decides
        // between two of one name.
        const auto at = std::find_if(path.begin(), path.end(), [&](const auto& folder) {
            return std::filesystem::exists(folder / (name + plugin_suffix), ec);
        });
        if (at == path.end()) {
            throw input_error(name +
                              ": no such file, and no component type of that name in the "
                              "plug-in folders (refhost list shows them)" +
                              did_you_mean(name, types_in(path)));
        }
        name = (*at / (name + plugin_suffix)).string();
    }
}

}  // namespace refhost::tool
