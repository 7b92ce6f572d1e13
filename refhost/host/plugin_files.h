// Which files are plug-ins: the platform's suffix and the plain names a component type may have.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace refhost {

// The file name ending of a plug-in on this platform.
#ifdef _WIN32
inline constexpr const char* plugin_suffix = ".dll";
#else
inline constexpr const char* plugin_suffix = ".so";
#endif

// Whether a component type name is plain (letters, digits and '_'): only such a name is ever
// looked up as a file, so that no name can reach a library outside the plug-in folders.
bool is_plain_type(std::string_view type);

// The plug-in files of a folder, by name: those with the platform's suffix and a plain name.
// Empty for a folder that does not exist.
std::vector<std::filesystem::path> plugins_in(const std::filesystem::path& folder);
// The component types a list of plug-in folders holds, each once, by name: for a message.
std::vector<std::string> types_in(const std::vector<std::filesystem::path>& folders);

}  // namespace refhost
