// Reading a network file, TOML or JSON, into a definition: the readers' interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "refhost/machine/machine.h"
#include "refhost/network/definition.h"

namespace refhost {

// Largest file read; a network of a million components fits well within it.
inline constexpr std::uintmax_t max_network_file = 512u << 20;

// A network file is TOML, the form people write, or JSON, the form programs write: by its
// extension, ".json" being JSON; on standard input ("-"), by its first character. Both forms
// hold the same keys and read into the same definition.
enum class network_format { toml, json };

// Whether this build reads JSON network files (it needs simdjson).
bool reads_json();

// Regular files read in place, mapped, rather than copied: only where the process ends a read
// that the file's being cut short makes fault (SIGBUS) with a message, as refhost does. A file
// is then read as a stream wherever mapping is off, as for a library's caller.
void map_network_files(bool on);
// Of a fault at `address`: the name of the file being read in place there, or nullptr. Safe in
// a signal handler.
const char* mapped_file_at(const void* address);

// A JSON table of many thousand definitions is read on up to `threads` threads, into the same
// definition, with the same first error, as on one.
network_spec read_network(const std::filesystem::path& file,
                          const thread_budget& threads = thread_budget{});
network_spec parse_network(std::string_view text, const std::string& file,
                           const thread_budget& threads = thread_budget{});
network_spec parse_network(std::string_view text, const std::string& file, network_format format);
// A [sweep] table alone, given as a JSON object, read under the same rules as in a network
// file: to sweep a network over other points than its file's.
sweep_spec parse_sweep(std::string_view json, const std::string& file);

// Keys, tables and lists nested deeper than this are refused before the TOML parser sees them:
// a network file means nothing below four levels, and a parser recurses for each one.
inline constexpr int max_nesting = 8;

}  // namespace refhost
