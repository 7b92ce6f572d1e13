#include "refhost/tool/interruption.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#endif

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
        default:
            return "SIGHUP";
    }
}

void stop(int signal) {
    for (auto& slot : staging) {
        if (slot.state.load() == slot_held) ::unlink(slot.path);
    }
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
    say("; no output was put in place\n");
    ::_exit(128 + signal);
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
#endif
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
