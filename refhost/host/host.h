// The host side of the plug-in boundary, on the stand-in engine: load a plug-in, register it,
// set up its parameters and call its methods, as a host does. Tests, the refhost tool and the
// benchmarks all go through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/records.h"
#include "host/lor_api.h"
#include "refhost/lor_api/engine.h"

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

// How a command of refhost ends; the table of exit statuses in docs/output.md is tested against
// exit_meanings.
enum class exit_status : int {
    done = 0,           // solved, merged, every check passed
    failed = 1,         // a solve did not converge, a check found something
    bad_input = 2,      // a file, a plug-in or the command line at fault
    output = 3,         // an output could not be written
    out_of_memory = 4,  // memory, or a limit on it, ran out
    internal = 5,       // refhost's own fault
};

struct exit_meaning {
    exit_status status;
    const char* meaning;
};
inline constexpr exit_meaning exit_meanings[] = {
    {exit_status::done, "solved, merged, or every check passed"},
    {exit_status::failed, "a solve did not converge, or a check found something"},
    {exit_status::bad_input, "bad input: a file, a plug-in or the command line at fault"},
    {exit_status::output, "an output could not be written"},
    {exit_status::out_of_memory, "out of memory"},
    {exit_status::internal, "an internal error of refhost's own"},
};

inline int code_of(exit_status s) {
    return static_cast<int>(s);
}

// Where an error is: the file, and where known the line and column at fault.
struct location {
    std::string file;
    int line = 0;
    int column = 0;
    // "file:line:column", as far as it is known: the one way a location is written.
    std::string text() const {
        std::string s = file;
        if (line > 0) s.append(":").append(std::to_string(line));
        if (line > 0 && column > 0) s.append(":").append(std::to_string(column));
        return s;
    }
};

// Every error refhost reports: its message names the file (and, where there is one, the line
// and key) at fault, and it knows the exit status a command ends with for it. Caught once, in
// main, which says it and ends with that status.
class error : public std::runtime_error {
  public:
    error(const std::string& message, refhost::exit_status status)
        : std::runtime_error(message), status_(status), message_(message) {}
    // what() is the location's text, then the message.
    error(location where, const std::string& message, refhost::exit_status status)
        : std::runtime_error(where.text() + ": " + message),
          status_(status),
          where_(std::move(where)),
          message_(message) {}
    refhost::exit_status status() const { return status_; }
    // Where it is, where the error knows.
    const std::optional<location>& where() const { return where_; }
    // The message without its location.
    const std::string& message() const { return message_; }

  private:
    refhost::exit_status status_;
    std::optional<location> where_;
    std::string message_;
};

// A plug-in that cannot be loaded or used; the message names the file and what is wrong.
class load_error : public error {
  public:
    explicit load_error(const std::string& message) : error(message, exit_status::bad_input) {}
    // Of a network's component: where the network names it.
    load_error(location where, const std::string& message)
        : error(std::move(where), message, exit_status::bad_input) {}
};

// A plug-in loaded with the platform's loader, unloaded when the last copy goes.
class plugin {
  public:
    static plugin load(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    // The deliverable's name: the file name without its extension.
    std::string name() const { return path_.stem().string(); }
    kov_entry_fn entry() const { return entry_; }
    // Calls kovFunction with a fresh record; a plug-in that leaves the third member empty is
    // a load error.
    lor_register_fn register_function() const;

  private:
    plugin(std::filesystem::path file, std::shared_ptr<void> handle, kov_entry_fn entry_point)
        : path_(std::move(file)), handle_(std::move(handle)), entry_(entry_point) {}

    std::filesystem::path path_;
    std::shared_ptr<void> handle_;
    kov_entry_fn entry_;
};

// One registration: a new builder, the plug-in's register_component called with it, and what
// the plug-in registered, read back from the engine.
class registration {
  public:
    explicit registration(lor_register_fn register_component);

    builder handle() const { return builder_.get(); }
    // The group register_component returned, exactly as returned.
    group returned() const { return returned_; }
    // The group as the engine holds it; a load error unless the plug-in returned a group of
    // this builder.
    const lor_group& registered() const;
    const lor_builder& engine() const { return *builder_; }

    std::vector<std::string> input_names() const;  // by position; time is "time"

  private:
    std::unique_ptr<lor_builder> builder_;
    ::group returned_ = nullptr;
};

// Named parameter values, answered through lor_eqn_get_parameter.
class parameters {
  public:
    parameters& set(std::string name, double value);
    // No values, ready to be set again.
    void clear() { context_.values.clear(); }
    // The k-th value set, in place, keeping its name: the parameters of one component after
    // another of a type whose setup looks up the same names.
    void set_value(std::size_t k, double value) { context_.values.at(k).second = value; }
    // Whether its names are all set, as name_all marks them, so that only values follow.
    bool named() const { return named_; }
    void name_all() { named_ = true; }
    param_context handle() { return &context_; }

  private:
    lor_param_context context_;
    bool named_ = false;
};

// The record a group's setup_params made, handed to its cleanup_params when this goes.
class param_record {
  public:
    param_record(const lor_group& g, parameters& values);
    param_record(param_record&& other) noexcept;
    param_record& operator=(param_record&&) = delete;
    ~param_record();

    // Null when the group has no setup function or setup gave no record.
    const double* values() const { return static_cast<const double*>(record_); }
    // The record's cleanup, now rather than when this is destroyed.
    void release() noexcept;
    // This record's cleanup and `other`'s record in its place.
    void replace(param_record&& other) noexcept;

  private:
    lor_cleanup_fn cleanup_ = nullptr;
    void* record_ = nullptr;
};

// The names a call log shows looked up through lor_eqn_get_parameter, in the order asked,
// repeats included: what a setup_params looks up.
std::vector<std::string> parameter_lookups(const std::vector<standin::host_call>& log);

// Calls a method as the host does: with an eval_record over these inputs and parameters.
inline void call(lor_method method, const double* inputs, const double* params, void* out) {
    const eval_record record{inputs, nullptr, nullptr, params};
    method(&record, out);
}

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
