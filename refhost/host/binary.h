// What the platform's loader sees of a shared library, read from the file without loading it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace refhost {

// Code in a library that its loader runs when it loads or unloads it (or binds a symbol),
// beside the libraries it needs.
struct load_time_code {
    std::string list;      // what names it to the loader: ".init_array", "DT_INIT", "entry point"
    std::string section;   // the section the code lies in, where one holds it
    std::string function;  // the name the file's symbol table gives, if any
    std::uint64_t address = 0;  // relative to where the library is loaded
};

// What the platform's loader sees of a shared library: its dynamic exports, the libraries it
// needs, where it looks for them (ELF's run path, entry by entry), its sections and the code it
// runs of the library's own: every entry of the initialiser and finaliser lists (ELF), the entry
// point and TLS callbacks (PE), with the constructor lists a start file would walk.
struct binary_info {
    std::vector<std::string> exports;
    std::vector<std::string> needed;
    std::vector<std::string> sections;
    std::vector<std::string> runpath;
    std::vector<load_time_code> load_time;
    bool symbol_table = false;  // not stripped: functions have their names
};

// Throws load_error when the file is missing, unreadable or not a regular file.
binary_info read_binary(const std::filesystem::path& path);
// The same test that a plug-in's file passes before it is read or loaded.
void require_regular_file(const std::filesystem::path& path);

}  // namespace refhost
