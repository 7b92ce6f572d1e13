#include "refhost/tool/interruption.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "refhost/host/running.h"
#include "refhost/reading/network_file.h"

namespace refhost::tool {
namespace {

// What the handler reads, in storage of fixed size and lock-free atomics alone: it may run in
// the middle of any call, an allocation among them.
// A slot is taken (filling), its path written, then marked held: the handler reads the paths
// of held slots alone.
constexpr int slot_free = 0, slot_filling = 1, slot_held = 2;
struct staging_slot {
    std::atomic<int> state{slot_free};
    char path[4096] = {};
};
constexpr int slots = 16;
staging_slot staging[slots];
char command_name[64] = "refhost";  // written once, before any handler is set
std::atomic<std::size_t> points_done{0}, points_total{0};

// The outputs put in place, the first few by name: a command stopped says which of its files
// are whole and in place, and the rest are not there.
constexpr int named_placed = 4;
struct placed_slot {
    std::atomic<bool> named{false};
    char name[1024] = {};
};
placed_slot placed[named_placed];
std::atomic<std::size_t> placed_count{0};
// Set by the tool alone: a library's host (Python) ignores SIGPIPE and wants the EPIPE.
[[maybe_unused]] bool pipe_ends_quietly = false;  // no SIGPIPE on Windows

#ifndef _WIN32
void say(const char* text) {
    for (std::size_t n = std::strlen(text); n > 0;) {
        const ssize_t written = ::write(STDERR_FILENO, text, n);
        if (written <= 0) return;
        text += written;
        n -= static_cast<std::size_t>(written);
    }
}

void say(std::size_t n) {
    char digits[24];
    char* at = digits + sizeof digits;
    *--at = '\0';
    do {
        *--at = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    say(at);
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        default:
            return "SIGABRT";
    }
}

void remove_staging() {
    for (auto& slot : staging) {
        if (slot.state.load() == slot_held) ::unlink(slot.path);
    }
}

// "; no output was put in place", or those that were.
void say_placed() {
    const std::size_t count = placed_count.load();
    if (count == 0) {
        say("; no output was put in place\n");
        return;
    }
    say("; only ");
    if (count > named_placed) {
        say(count);
        say(" outputs were put in place: ");
    }
    const std::size_t named = count < named_placed ? count : named_placed;
    for (std::size_t k = 0; k < named; ++k) {
        if (k > 0) say(k + 1 == count ? " and " : ", ");
        say(placed[k].named.load() ? placed[k].name : "another");
    }
    if (count > named_placed) {
        say(" and ");
        say(count - named_placed);
        say(" more\n");
    } else {
        say(count == 1 ? " was put in place\n" : " were put in place\n");
    }
}

void stop(int signal) {
    remove_staging();
    say("\n");
    say(command_name);
    say(": stopped by ");
    say(signal_name(signal));
    if (const std::size_t total = points_total.load(); total > 0) {
        say(" with ");
        say(points_done.load());
        say(" of ");
        say(total);
        say(" points solved");
    }
    say_placed();
    ::_exit(128 + signal);
}

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// A fatal signal: the plug-in method running on this thread named, the staging files removed,
// then the end the signal would have brought. Every fatal signal but a file's cut short is back
// at its default first, so that a fault in here (a component's name in ruined memory) ends the
// process at once, and SA_NODEFER lets the raise through.
void crashed(int signal, siginfo_t* info, void*) {
    const char* cut_short = signal == SIGBUS && info != nullptr && info->si_code > 0
                                ? mapped_file_at(info->si_addr)
                                : nullptr;
    if (cut_short != nullptr) {
        // Every thread reading the file faults on it at once: the first says so and ends the
        // process, and the others wait for that end, their SIGBUS still handled, which at its
        // default would end the process first, by the signal.
        static std::atomic<bool> said{false};
        if (said.exchange(true)) {
            for (;;) ::pause();
        }
    } else {
        for (const int fatal : fatal_signals) std::signal(fatal, SIG_DFL);
    }
    remove_staging();
    const plugin_call now = running_call;
    say("\n");
    say(command_name);
    say(": ");
    say(signal_name(signal));
    if (cut_short != nullptr) {
        // A file read in place that another program cut short as it was read: its input at
        // fault, not refhost.
        say(" reading ");
        say(cut_short);
        say(": the file was cut short while it was read (another program changed it); read it "
            "again once it is written whole");
        say_placed();
        ::_exit(2);
    }
    // kill(1)'s, not a fault: the thread it happens to land on may be in any plug-in. A raise
    // of the process's own (abort) is the running thread's.
    if (info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid()) {
        say(" from another process");
    } else if (now.method != nullptr) {
        say(" in ");
        say(now.method);
        if (now.name != nullptr) {
            char component[512];
            const std::size_t n = now.name(now.names, now.item, component, sizeof component - 1);
            component[n] = '\0';
            say(" of ");
            say(component);
        }
        say(": a fault of that plug-in");
    } else {
        say(" outside any plug-in: a fault of refhost's own (please report it with the command "
            "that gave it)");
    }
    say_placed();
    ::raise(signal);
    ::_exit(128 + signal);
}

// Whether `fd` is a pipe or a socket whose reader has gone.
bool reader_gone(int fd) {
    struct stat s {};
    if (::fstat(fd, &s) != 0 || !(S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode))) return false;
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}
#endif

}  // namespace

void stop_cleanly_on_signals(const char* who) {
    std::snprintf(command_name, sizeof command_name, "%s", who);
#ifndef _WIN32
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {
        }, before{};
        now.sa_handler = stop;
        sigemptyset(&now.sa_mask);
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &now, nullptr);
    }
    // A closed pipe is seen as a write's EPIPE, so that the staging files go before the end.
    struct sigaction before {};
    pipe_ends_quietly = ::sigaction(SIGPIPE, nullptr, &before) == 0 && before.sa_handler != SIG_IGN;
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void name_plugin_crashes() {
#ifndef _WIN32
    // The main thread's own stack for the handler, should a plug-in's recursion overflow it.
    static char alternate[1 << 16];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    ::sigaltstack(&stack, nullptr);
    for (const int signal : fatal_signals) {
        struct sigaction now {};
        now.sa_sigaction = crashed;
        now.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&now.sa_mask);
        ::sigaction(signal, &now, nullptr);
    }
#endif
}

void end_if_reader_gone(int reason) {
#ifndef _WIN32
    if (!pipe_ends_quietly || (reason != EPIPE && !reader_gone(STDOUT_FILENO))) return;
    remove_staging();
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    ::_exit(128 + SIGPIPE);
#else
    (void)reason;
#endif
}

void put_in_place(const char* name) {
    const std::size_t k = placed_count.fetch_add(1);
    if (k >= named_placed) return;
    std::snprintf(placed[k].name, sizeof placed[k].name, "%s", name);
    placed[k].named.store(true);
}

int hold_staging(const char* path) {
    if (std::strlen(path) >= sizeof staging[0].path) return -1;
    for (int k = 0; k < slots; ++k) {
        int free = slot_free;
        if (!staging[k].state.compare_exchange_strong(free, slot_filling)) continue;
        std::strcpy(staging[k].path, path);
        staging[k].state.store(slot_held);
        return k;
    }
    return -1;
}

void release_staging(int held) {
    if (held >= 0) staging[held].state.store(slot_free);
}

void sweep_progress(std::size_t done, std::size_t total) {
    points_done.store(done, std::memory_order_relaxed);
    points_total.store(total, std::memory_order_relaxed);
}

}  // namespace refhost::tool
