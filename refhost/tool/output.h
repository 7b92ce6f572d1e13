// Output that is whole or reported: a file is written under a temporary name in its own folder
// and renamed into place, so that a reader never sees half of it and two runs writing one file
// leave one of them whole; every write is checked through to the close.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "refhost/error.h"

namespace refhost::tool {

// An output that could not be written; the message names the file and the reason.
class output_error : public error {
  public:
    explicit output_error(const std::string& message) : error(message, exit_status::output) {}
};

class output_file {
  public:
    // "-" is standard output. A target that exists and is not a regular file (a device, a
    // pipe) is written in place: there is nothing to rename over it. A link is written
    // through, to the file it names; a file replaced keeps its permissions.
    // `written_by_program`: another program writes staging_path() (gnuplot), then commit().
    explicit output_file(std::string target, bool written_by_program = false);
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Where a program that writes the file itself (gnuplot) is to write it.
    const std::string& staging_path() const { return staging_; }
    void write(std::string_view bytes);
    // Closes, checks and puts the file in place; output_error when any of it fails.
    void commit();
    // Closes and checks the file, and leaves it staged: commit() then only puts it in place.
    void finish();

  private:
    std::string target_;  // as the user named it, for messages
    std::string path_;    // the file replaced: the target, or the file a link of that name names
    std::string staging_;
    int fd_ = -1;
    int held_ = -1;  // the staging file, held for removal on a signal
    bool in_place_ = false;
    bool finished_ = false;
    bool committed_ = false;
};

// Outputs that go together (a shard's CSV and its record), put in place in the order given once
// every one of them is written whole: one that cannot be written leaves all of them where they
// were. Put last the one whose name a reader looks for first.
void commit_together(std::initializer_list<output_file*> outputs);

// The whole of `content` into `target` ("-": standard output), or output_error.
void write_output(const std::string& target, std::string_view content);

// Whether two names are one file: the same file where both exist (by device and inode, so a
// link or another spelling is seen through), the same absolute path where not.
bool same_file(const std::string& a, const std::string& b);

// Flushes standard output and says whether everything written to it arrived.
void flush_stdout();

}  // namespace refhost::tool
