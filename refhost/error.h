// The one family of errors refhost reports, where each is, and the exit status a command ends
// with for it: every layer throws these, and main alone catches them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace refhost {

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

// Bad input: the message names the file, line and value at fault.
class input_error : public error {
  public:
    explicit input_error(const std::string& message) : error(message, exit_status::bad_input) {}
    input_error(location where, const std::string& message)
        : error(std::move(where), message, exit_status::bad_input) {}
};

}  // namespace refhost
