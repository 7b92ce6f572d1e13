// refhost check: the contract checks, each plug-in in a child process with a time limit, so
// that a plug-in that crashes or never returns is a finding and not the end of the checker.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "refhost/check/check.h"
#include "refhost/host/host.h"
#include "refhost/host/message_text.h"
#include "refhost/tool/commands.h"

namespace refhost::tool {
namespace {

// Runs the checks on plug-ins in child processes and turns what each child sends back into a
// plugin_report, from which the text or JSON output and the exit status are made. Both check and
// check_json go through check_all, which settles the seed and the given points, calls
// check_in_child for one plug-in after another, then judges the --point names and counts up. In
// the child, run_checks drives a pipe_sink that writes tagged lines; in the parent, read_line
// folds them into the report and report_end adds a finding for a timeout or crash. The lines'
// order carries meaning: a check's F lines must come before its D line.
struct plugin_report {
    std::string path;
    std::string load_error;
    std::vector<std::string> passed;
    std::vector<finding> findings;
    std::string running;   // the check under way when the child ended, if it did not finish
    bool loading = false;  // the child was loading the plug-in when it ended
    std::vector<std::string> names;  // its inputs and parameters, where registration told them
    // Tells a plug-in that reported an empty list of names from one that never got as far as
    // reporting.
    bool named = false;
};

// The child's side: one line a message, fields split by tabs, over a pipe.
class pipe_sink : public check_sink {
  public:
    // The descriptor is borrowed: the sink never closes it, and it stays open until the child
    // ends.
    explicit pipe_sink(int fd) : fd_(fd) {}
    // Check ids are sent as they are, without flat, so an id must hold no tab or newline.
    void start(const std::string& check) override { send("S\t" + check); }
    void found(const finding& f) override { send("F\t" + f.check + "\t" + flat(f.reason)); }
    void done(const std::string& check) override { send("D\t" + check); }
    void loading() override { send("P"); }
    void names(const std::vector<std::string>& known) override {
        std::string line = "N";
        for (const auto& n : known) line.append("\t").append(flat(n));
        send(line);
    }
    void load_failed(const std::string& why) { send("L\t" + flat(why)); }

  private:
    // A newline inside a reason would end the message early and a tab would split it into extra
    // fields, so both become spaces.
    static std::string flat(std::string s) {
        for (char& c : s) {
            if (c == '\n' || c == '\t') c = ' ';
        }
        return s;
    }
    // Goes straight to the descriptor with no buffer in the process, so what was sent before a
    // crash is already in the pipe for the parent to read.
    void send(const std::string& line) {
        const std::string msg = line + "\n";
        std::size_t off = 0;
        while (off < msg.size()) {
#ifdef _WIN32
            const int n = ::_write(fd_, msg.data() + off, static_cast<unsigned>(msg.size() - off));
#else
            const ssize_t n = ::write(fd_, msg.data() + off, msg.size() - off);
#endif
            if (n <= 0) return;
            // A write may take only part of the message; the loop goes on from the first byte not
            // yet taken.
            off += static_cast<std::size_t>(n);
        }
    }
    int fd_;
};

void read_line(const std::string& line, plugin_report& report) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (fields.empty()) return;
    // Holds only until the next message: the S or N line that follows a P clears it, so a later
    // crash is not put down to loading.
    report.loading = fields[0] == "P";
    if (fields[0] == "S" && fields.size() > 1) report.running = fields[1];
    if (fields[0] == "F" && fields.size() > 2) report.findings.push_back({fields[1], fields[2]});
    if (fields[0] == "L" && fields.size() > 1) report.load_error = fields[1];
    if (fields[0] == "N") {
        report.named = true;
        // Replaces any earlier list; the first field is the tag N itself, hence begin() + 1.
        report.names.assign(fields.begin() + 1, fields.end());
    }
    if (fields[0] == "D" && fields.size() > 1) {
        // A check passes when it is done and no finding so far bears its id. F for "a", D for "a",
        // S for "b", D for "b" leaves only "b" in passed.
        bool clean = true;
        for (const auto& f : report.findings) clean = clean && f.check != fields[1];
        if (clean) report.passed.push_back(fields[1]);
        // Cleared so that a child ending between two checks is not said to have ended during the
        // last one.
        report.running.clear();
    }
}

// What the end of a child says, the same on every platform: it ran out of time, it crashed
// (`crash` describes how), or it ended in the middle of a check.
void report_end(plugin_report& report, bool timed_out, const std::string& crash, double timeout) {
    const std::string during = !report.running.empty() ? " during the " + report.running + " check"
                               : report.loading        ? " while it was being loaded"
                                                       : "";
    // Asked before the crash text, because on POSIX a child that ran out of time was killed by the
    // parent and so also looks ended by a signal; it must yield one timeout finding and no crash.
    if (timed_out) {
        report.findings.push_back({"timeout", "the plug-in did not return within " +
                                                  refhost::shortest(timeout) + " s" + during});
    } else if (!crash.empty()) {
        report.findings.push_back({"crash", "the plug-in crashed (" + crash + ")" + during});
    } else if (!report.running.empty() || report.loading) {
        // No signal or exception, yet a check or the loading was left open: for instance the
        // plug-in called exit itself.
        report.findings.push_back({"crash", "the check process ended" + during});
    }
}

#ifdef _WIN32
// Windows has no fork: the checker starts itself again with the hidden check-one command, which
// reports on its standard output, and waits for it with the time limit.
std::string quote_argument(const std::string& arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote, so one backslash and a quote become three backslashes and a quote. Before
        // another character they stay as they were.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote follows, so trailing backslashes are doubled; otherwise a path ending in
    // one would escape that quote and swallow the next argument.
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

std::string crash_name(DWORD code) {
    switch (code) {
        case 0xC0000005:
            return "access violation";
        case 0xC000001D:
            return "illegal instruction";
        case 0xC00000FD:
            return "stack overflow";
        case 0xC0000094:
            return "integer division by zero";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "exception 0x%08lX", static_cast<unsigned long>(code));
            return buf;
        }
    }
}

plugin_report check_in_child(const std::string& path, const refhost::check_options& options,
                             double timeout) {
    plugin_report report;
    report.path = path;
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = quote_argument(self) + " check-one --seed " +
                          std::to_string(options.seed) + " --points " +
                          std::to_string(options.random_points);
    for (const auto& [name, value] : options.point) {
        char buf[64];
        // Seventeen significant digits bring a double back exactly, so the child checks at the
        // same point as the one reported here.
        std::snprintf(buf, sizeof buf, "%.17g", value);
        command += " --point " + quote_argument(name + "=" + buf);
    }
    command += " " + quote_argument(path);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        report.load_error = "cannot make a pipe";
        return report;
    }
    // Only the write end is for the child; the read end would otherwise be inherited too, since
    // the pipe was made with inheritable handles.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION child{};
    // CreateProcessA takes a writable, null-terminated buffer, which a const c_str() is not.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &child)) {
        CloseHandle(read_end);
        CloseHandle(write_end);
        report.load_error = "cannot start a child process";
        return report;
    }
    // While the parent holds a write end the pipe never reports its end, and the reader thread
    // below would never finish.
    CloseHandle(write_end);
    std::string received;
    // Drained while the child runs: a child that filled the pipe would block in its write and then
    // be taken for one that timed out.
    std::thread reader([&] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) received.append(buf, n);
    });
    bool timed_out = false;
    // The limit is in seconds and the wait in milliseconds: 2.5 becomes 2500.
    if (WaitForSingleObject(child.hProcess, static_cast<DWORD>(timeout * 1000)) == WAIT_TIMEOUT) {
        timed_out = true;
        TerminateProcess(child.hProcess, 1);
        // TerminateProcess only starts the ending; this waits until the process is gone, so that
        // its exit code is final.
        WaitForSingleObject(child.hProcess, INFINITE);
    }
    // The thread appends to received, so it must have ended before the text is read below.
    reader.join();
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(read_end);

    std::stringstream lines(received);
    for (std::string l; std::getline(lines, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        read_line(l, report);
    }
    // Codes from 0xC0000000 up are the system's error statuses, left by an unhandled exception.
    // The 1 given to TerminateProcess lies below them, as do ordinary exit codes.
    report_end(report, timed_out, code >= 0xC0000000 ? crash_name(code) : "", timeout);
    return report;
}
#else
plugin_report check_in_child(const std::string& path, const refhost::check_options& options,
                             double timeout) {
    plugin_report report;
    report.path = path;
    int fds[2];
    if (::pipe(fds) != 0) {
        report.load_error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return report;
    }
    // Text still buffered here would be copied into the child, and would come out twice if the
    // plug-in flushed std::cout or called exit.
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid < 0) {
        report.load_error = std::string("cannot start a child process: ") + std::strerror(errno);
        return report;
    }
    if (pid == 0) {
        // A fault of the plug-in ends the child, as the parent expects to see it: not a
        // handler the parent installed (a Python interpreter's faulthandler) run in its place.
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, SIG_DFL);
        ::close(fds[0]);
        pipe_sink sink(fds[1]);
        try {
            run_checks(path, options, sink);
        } catch (const load_error& e) {
            sink.load_failed(e.what());
        } catch (const std::exception& e) {
            // Any other exception also travels as an L line, so it becomes this plug-in's
            // load_error and not a crash.
            sink.load_failed(path + ": " + e.what());
        }
        ::_exit(0);
    }
    ::close(fds[1]);

    // One deadline for the whole child, loading and all its checks together, on a clock that
    // changes of the system time do not move.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout));
    std::string pending;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so less than one counts as none.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A wait that ran out goes round again, and the test of the time left ends the loop.
        if (ready <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;  // the child has closed its end
        pending.append(buf, static_cast<std::size_t>(n));
        // A read may end in the middle of a line: from "S, tab, a, newline, D" the first line is
        // handled and the "D" stays in pending until its rest arrives.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            read_line(pending.substr(0, nl), report);
            pending.erase(0, nl + 1);
        }
    }
    ::close(fds[0]);
    // The child has not been waited for yet, so its pid cannot have passed to another process.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    // Collects the child's status, which also keeps it from staying behind as a zombie; a wait
    // broken by a signal is taken up again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string crash;
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // sigabbrev_np gives "SEGV" for SIGSEGV, and null for a signal it has no name for, which
        // is then shown by number.
        crash = sigabbrev_np(sig) ? std::string("SIG") + sigabbrev_np(sig)
                                  : "signal " + std::to_string(sig);
    }
    report_end(report, timed_out, crash, timeout);
    return report;
}

#endif

bool parse_point(const std::string& text, std::pair<std::string, double>& out) {
    const auto eq = text.find('=');
    // Splits at the first equals sign; a text without one, or with nothing before it, is refused.
    if (eq == std::string::npos || eq == 0) return false;
    const std::string value = text.substr(eq + 1);
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    const double v = std::strtod(value.c_str(), &end);
    // With "k=" strtod stops at the terminator as it does after a whole number, so the empty value
    // needs its own test. "1.5x" fails at the x, and "1e999" by ERANGE.
    if (value.empty() || *end != '\0' || errno == ERANGE) return false;
    if (!check_defaults::point_problem(v).empty()) return false;
    out = {text.substr(0, eq), v};
    return true;
}

// --point's NAME=VALUE pairs into the run; false, with `bad` the first that is not one.
bool read_points(const std::vector<std::string>& given, refhost::check_options& run,
                 std::string& bad) {
    for (const auto& p : given) {
        std::pair<std::string, double> named;
        if (!parse_point(p, named)) {
            bad = p;
            return false;
        }
        // Pairs keep the order given, and a repeated name is kept twice. Those before a bad one
        // stay in the run, so a caller must heed the false.
        run.point.push_back(named);
    }
    return true;
}

// What the plug-ins' reports come to: the checks passed, the findings, and the exit status
// (2 where a plug-in did not load, 1 where a check found something).
struct tally {
    std::size_t passed = 0;
    std::size_t findings = 0;
    int status = 0;
};

tally count_up(const std::vector<plugin_report>& reports) {
    tally t;
    for (const auto& r : reports) {
        t.passed += r.passed.size();
        t.findings += r.findings.size();
        if (!r.load_error.empty()) t.status = code_of(exit_status::bad_input);
    }
    // A load error outranks findings: with one plug-in not loaded and three findings in another,
    // the status stays 2 while the tally still says 3.
    if (t.status == 0 && t.findings > 0) t.status = code_of(exit_status::failed);
    return t;
}

// A --point name that no checked plug-in has would leave the point as drawn: an error.
// Every --point name is an input or parameter of a checked plug-in; an input_error otherwise.
void check_points_known(const refhost::check_options& run,
                        const std::vector<plugin_report>& reports) {
    std::set<std::string> known;
    bool any_named = false;
    for (const auto& r : reports) {
        // One set for all plug-ins: a name needs to belong to just one of them.
        known.insert(r.names.begin(), r.names.end());
        any_named = any_named || r.named;
    }
    for (const auto& [name, value] : run.point) {
        // Where no child got as far as telling its names, as when none loaded, there is nothing to
        // judge by and the name is let through.
        if (any_named && !known.count(name)) {
            throw input_error("--point " + printable(name) +
                              ": no checked plug-in has an input or parameter of that name" +
                              suggestion(name, {known.begin(), known.end()}));
        }
    }
}

// Enough to replay the run: its seed, its number of random points and its own point.
nlohmann::ordered_json json_report(const refhost::check_options& run,
                                   const std::vector<plugin_report>& reports, const tally& t) {
    using json = nlohmann::ordered_json;
    // Made an object outright, so that a run without --point prints {} and not null; the arrays
    // below are made the same way.
    json point = json::object();
    // A name given twice appears once, with its last value.
    for (const auto& [name, value] : run.point) point[name] = value;
    json plugins = json::array();
    for (const auto& r : reports) {
        json found = json::array();
        for (const auto& f : r.findings) {
            found.push_back({{"check", f.check}, {"plugin", r.path}, {"reason", f.reason}});
        }
        plugins.push_back(
            {{"plugin", r.path},
             {"load_error", r.load_error.empty() ? json(nullptr) : json(r.load_error)},
             {"passed", r.passed},
             {"findings", std::move(found)}});
    }
    return {{"seed", run.seed},
            {"points", run.random_points},
            {"point", std::move(point)},
            {"plugins", std::move(plugins)},
            {"not_checked", not_checked},
            {"tally",
             {{"plugins", reports.size()}, {"checks_passed", t.passed}, {"findings", t.findings}}}};
}

void write_text_report(const refhost::check_options& run, const std::vector<plugin_report>& reports,
                       const tally& t) {
    // The seed is printed even when it was drawn at random, since it is the only way to repeat
    // such a run.
    std::cout << "refhost check, seed " << run.seed << " (replay with --seed " << run.seed << ")\n";
    for (const auto& r : reports) {
        std::cout << r.path << "\n";
        if (!r.load_error.empty()) std::cout << "  LOAD ERROR  " << r.load_error << "\n";
        for (const auto& id : r.passed) std::cout << "  pass  " << id << "\n";
        for (const auto& f : r.findings)
            std::cout << "  FAIL  " << f.check << ": " << f.reason << "\n";
    }
    std::cout << "\nNot checked:\n";
    for (const auto& n : not_checked) std::cout << "  - " << n << "\n";
    std::cout << "\n"
              << count(reports.size(), "plug-in") << ": " << count(t.passed, "check") << " passed, "
              << count(t.findings, "finding") << "\n";
}

}  // namespace

int check_one(const check_arguments& options) {
    refhost::check_options run;
    run.seed = options.seed;
    run.random_points = options.points;
    std::string bad;
    (void)read_points(options.point, run, bad);  // the parent has refused a bad one
#ifdef _WIN32
    // In text mode each newline would go out as a carriage return and a newline.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // Descriptor 1 is standard output, which the parent has set to the write end of its pipe.
    pipe_sink sink(1);
    for (const auto& path : options.plugins) {
        try {
            run_checks(path, run, sink);
        } catch (const std::exception& e) {
            sink.load_failed(e.what());
        }
    }
    // Zero even after findings or a load error: the parent learns of those from the lines, and
    // takes the exit code only as a sign of a crash.
    return 0;
}

namespace {

// Every plug-in checked, each in a child process, with the run that replays it.
struct checked {
    refhost::check_options run;
    std::vector<plugin_report> reports;
    tally t;
};

checked check_all(const check_arguments& options) {
    if (options.plugins.empty()) {
        throw input_error("name at least one plug-in file (or --list the checks)");
    }
    checked c;
    // seed_given tells --seed 0 from no seed at all. The drawn seed is stored in the run, so every
    // child and the report use the same one.
    c.run.seed = options.seed_given ? options.seed : std::random_device{}();
    c.run.random_points = options.points;
    if (std::string bad; !read_points(options.point, c.run, bad)) {
        throw input_error("--point " + bad + ": expected NAME=VALUE with a finite number");
    }
    if (const auto why = check_defaults::timeout_problem(options.timeout); !why.empty()) {
        throw input_error("--timeout " + refhost::shortest(options.timeout) + ": " + why);
    }
    // One child at a time, in the order given, so the limits add up: three plug-ins at 10 s each
    // may take about 30 s.
    for (const auto& path : options.plugins) {
        c.reports.push_back(check_in_child(path, c.run, options.timeout));
    }
    // Only possible now, as the names come from the children; an unknown name throws here, and no
    // report is made.
    check_points_known(c.run, c.reports);
    c.t = count_up(c.reports);
    return c;
}

}  // namespace

check_json_report check_json(const check_arguments& options) {
    const checked c = check_all(options);
    return {json_report(c.run, c.reports, c.t).dump(), c.t.status};
}

int check(const check_arguments& options) {
    // Handled before check_all, which would refuse a command line without plug-ins.
    if (options.list) {
        for (const auto& c : checks) std::cout << c.id << "\t" << c.what << "\n";
        for (const auto& c : harness_findings) std::cout << c.id << "\t" << c.what << "\n";
        return code_of(exit_status::done);
    }
    const checked c = check_all(options);
    if (options.json) {
        std::cout << json_report(c.run, c.reports, c.t).dump() << "\n";
    } else {
        write_text_report(c.run, c.reports, c.t);
    }
    return c.t.status;
}

}  // namespace refhost::tool
