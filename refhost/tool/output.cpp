/*
 * Writes bytes to a file descriptor or to standard output and turns each failed call into an
 * output_error. For a regular or new target the constructor opens a staging file, write() fills
 * it, finish() closes it and commit() renames it over the target; the destructor removes a staging
 * file that was not committed. The error text comes from errno, so nothing that could change errno
 * may run between a failing call and fail().
 */
#include "refhost/tool/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>

#include "refhost/tool/interruption.h"

namespace refhost::tool {
namespace {

#ifdef _WIN32
int open_new(const std::string& path) {
    return ::_open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
}
int open_existing(const std::string& path) {
    return ::_open(path.c_str(), _O_WRONLY | _O_BINARY);
}
// _write takes an unsigned count, so a call is capped at 1 GiB and write_all loops for the rest:
// 2.5 GiB goes in at least three calls.
long write_some(int fd, const char* data, std::size_t n) {
    return ::_write(fd, data, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
}
int close_fd(int fd) {
    return ::_close(fd);
}
#else
int open_new(const std::string& path) {
    // 0666 less the umask: the file gets the permissions any new file of the user gets.
    return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
}
int open_existing(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
}
long write_some(int fd, const char* data, std::size_t n) {
    return static_cast<long>(::write(fd, data, n));
}
int close_fd(int fd) {
    return ::close(fd);
}
#endif

[[noreturn]] void fail(const std::string& target, const std::string& doing) {
    throw output_error(target + ": cannot be written (" + doing + ": " + std::strerror(errno) +
                       ")");
}

// A call may take only part of the bytes: of 10 with 4 taken, the next pass offers the last 6. A
// signal's interruption is retried, but a return of 0 counts as failure, since looping on it might
// never end.
void write_all(int fd, std::string_view bytes, const std::string& target) {
    while (!bytes.empty()) {
        const long n = write_some(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(target, "write");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A new file of a name of its own in `folder`, open for writing.
int open_staging(const std::filesystem::path& folder, const std::string& name,
                 const std::string& target, std::string& staging) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        // For out.csv the name has the form .out.csv.0000002a.part, eight hex digits from the
        // random number.
        std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(random()));
        staging = (folder / ("." + name + suffix)).string();
        const int fd = open_new(staging);
        if (fd >= 0) return fd;
        // Only a name already taken is worth another try; O_EXCL makes the open fail then rather
        // than reuse another run's file. On other errors the name is cleared, so that no caller
        // holds the path of a file that was not made.
        if (errno != EEXIST) {
            staging.clear();
            fail(target, "create a temporary file beside it");
        }
    }
    staging.clear();
    fail(target, "create a temporary file beside it");
}

// Standard output failed, for `reason` (an errno; 0 where the stream did not say).
[[noreturn]] void stdout_failed(int reason) {
    end_if_reader_gone(reason);
    // A stream left in its failed state would drop whatever is written to it later.
    std::cout.clear();
    throw output_error(std::string("standard output: cannot be written") +
                       (reason != 0 ? std::string(" (") + std::strerror(reason) + ")" : ""));
}

}  // namespace

output_file::output_file(std::string target, bool written_by_program) : target_(std::move(target)) {
    namespace fs = std::filesystem;
    if (target_ == "-") {
        in_place_ = true;
        return;
    }
    std::error_code ec;
    const auto status = fs::status(target_, ec);
    fs::path path(target_);
    // The link is resolved first because a rename onto its own name would replace the link, not
    // the file it names. The staging file then lies in that file's folder, which keeps the rename
    // within one folder.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        const auto named = fs::weakly_canonical(path, ec);
        if (!ec) path = named;
    }
    path_ = path.string();
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        if (fs::is_directory(status)) throw output_error(target_ + ": is a directory");
        in_place_ = true;
        fd_ = open_existing(target_);
        if (fd_ < 0) fail(target_, "open");
        if (written_by_program) {
            // The other program opens the staging file by name, so the descriptor is closed at
            // once; fd_ stays on the special target, and finish() copies the bytes across.
            close_fd(open_staging(fs::temp_directory_path(ec), "refhost", target_, staging_));
            held_ = hold_staging(staging_.c_str());
        }
        return;
    }
    fd_ = open_staging(path.has_parent_path() ? path.parent_path() : fs::path("."),
                       path.filename().string(), target_, staging_);
    held_ = hold_staging(staging_.c_str());
#ifndef _WIN32
    struct stat existing {};
    if (fs::is_regular_file(status) && ::stat(path_.c_str(), &existing) == 0 &&
        ::fchmod(fd_, existing.st_mode & 07777) != 0) {
        // The destructor does not run for a constructor that throws, so the staging file is undone
        // here. The calls that do so may change errno, which is kept for the message.
        const int reason = errno;
        close_fd(fd_);
        fs::remove(staging_, ec);
        release_staging(held_);
        errno = reason;
        fail(target_, "keep its permissions");
    }
#endif
}

output_file::~output_file() {
    if (fd_ >= 0 && target_ != "-") close_fd(fd_);
    // After a failed write or rename committed_ is still false, so the staging file goes. It is
    // released only after its removal, so that a signal in between still finds it held.
    if (!committed_ && !staging_.empty()) {
        std::error_code ec;
        std::filesystem::remove(staging_, ec);
    }
    release_staging(held_);
    held_ = -1;
}

void output_file::write(std::string_view bytes) {
    if (target_ == "-") {
        // Cleared so that a leftover value is not given as the reason when the stream fails
        // without setting one.
        errno = 0;
        std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Said as it happens, with its reason: by the end, errno is another call's.
        if (!std::cout) stdout_failed(errno);
        return;
    }
    write_all(fd_, bytes, target_);
}

void output_file::commit() {
    if (target_ == "-") {
        committed_ = true;
        flush_stdout();
        put_in_place("standard output");
        return;
    }
    // Returns at once where finish() was already called, as commit_together does.
    finish();
    if (!in_place_) {
        std::error_code ec;
        std::filesystem::rename(staging_, path_, ec);
        if (ec) throw output_error(target_ + ": cannot be written (rename: " + ec.message() + ")");
    }
    // Set only after the rename has succeeded: a rename that throws leaves the staging file to the
    // destructor.
    committed_ = true;
    release_staging(held_);
    held_ = -1;
    put_in_place(target_.c_str());
}

void output_file::finish() {
    if (target_ == "-" || finished_) return;
    // Set before the work, so that a call after a failure does not copy or close again.
    finished_ = true;
    if (in_place_ && !staging_.empty()) {
        // Written by another program into staging (a special target): copy it in.
        std::ifstream in(staging_, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        in.close();
        std::error_code ec;
        std::filesystem::remove(staging_, ec);
        write_all(fd_, bytes, target_);
    }
    const int fd = fd_;
    // Given up before the close, whatever it returns: the destructor would otherwise close the
    // same number again, which may by then belong to another file.
    fd_ = -1;
    if (close_fd(fd) != 0) fail(target_, "close");
}

void commit_together(std::initializer_list<output_file*> outputs) {
    // Standard output has nothing to finish here; it is flushed in the second pass.
    for (output_file* out : outputs) out->finish();
    for (output_file* out : outputs) out->commit();
}

void write_output(const std::string& target, std::string_view content) {
    output_file out(target);
    out.write(content);
    out.commit();
}

bool same_file(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    const auto absolute = [](const std::string& name) {
        std::error_code error;
        return fs::absolute(name, error).lexically_normal();
    };
    return absolute(a) == absolute(b);
}

void flush_stdout() {
    errno = 0;
    std::cout.flush();
    // The stream's buffer goes first, then that of stdio beneath it; ferror also catches a failure
    // from an earlier write.
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) stdout_failed(errno);
}

}  // namespace refhost::tool
