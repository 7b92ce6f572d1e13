// gnuplot's process: found on the PATH, started with its script on a pipe, waited for.
#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "refhost/tool/gnuplot.h"

namespace refhost::tool {

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::stringstream dirs(path);
#ifdef _WIN32
    for (std::string dir; std::getline(dirs, dir, ';');) {
        std::error_code ec;
        if (!dir.empty() && std::filesystem::exists(dir + "\\" + program + ".exe", ec)) return true;
    }
#else
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
#endif
    return false;
}

// Runs gnuplot with the script on its standard input; true when it drew. What gnuplot says on
// its standard error is kept in `said`, to be shown after refhost's own line.
bool run_gnuplot(const std::string& text, std::string& said) {
#ifdef _WIN32
    // The command is this constant alone; the script, names and all, goes through the pipe.
    (void)said;
    FILE* pipe = ::_popen("gnuplot", "wb");
    if (pipe == nullptr) return false;
    std::fwrite(text.data(), 1, text.size(), pipe);
    return ::_pclose(pipe) == 0;
#else
    FILE* errors = std::tmpfile();
    int fds[2];
    if (errors == nullptr || ::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        ::dup2(::fileno(errors), STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        char* const argv[] = {const_cast<char*>("gnuplot"), nullptr};
        ::execvp("gnuplot", argv);
        ::_exit(127);
    }
    ::close(fds[0]);
    for (std::size_t off = 0; pid > 0 && off < text.size();) {
        const ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    std::rewind(errors);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, errors)) > 0 && said.size() < 4096;) {
        said.append(buf, n);
    }
    std::fclose(errors);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

}  // namespace refhost::tool
