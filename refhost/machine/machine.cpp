#include "refhost/machine/machine.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace refhost {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> to_number(std::string_view text) {
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::optional<std::string> first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// A file holding one number; "max" (cgroup v2's "no limit") and anything else are unset.
std::optional<std::uint64_t> number_in(const fs::path& file) {
    const auto line = first_line(file);
    return line ? to_number(*line) : std::nullopt;
}

// The value of a key of a file of "key value" lines (memory.stat, meminfo).
std::optional<std::uint64_t> value_of(const fs::path& file, std::string_view key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto w = words_of(line);
        if (w.size() >= 2 && w[0] == key) return to_number(w[1]);
    }
    return std::nullopt;
}

// mountinfo writes a space in a path as \040, and a tab, newline and backslash likewise.
std::string unescaped(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool octal = s[i] == '\\' && i + 3 < s.size() &&
                           std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       s.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                       [](char c) { return c >= '0' && c <= '7'; });
        if (octal) {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool lists(std::string_view commas, std::string_view item) {
    while (!commas.empty()) {
        const auto comma = commas.find(',');
        if (commas.substr(0, comma) == item) return true;
        if (comma == std::string_view::npos) break;
        commas.remove_prefix(comma + 1);
    }
    return false;
}

// A mounted cgroup hierarchy: the group it shows at its top, and where it is mounted.
struct mount {
    std::string root;
    fs::path point;
};

struct hierarchies {
    std::optional<mount> unified, memory, cpu;  // cgroup v2; v1's memory and cpu controllers
};

hierarchies mounts_of(const fs::path& root) {
    hierarchies h;
    std::ifstream in(root / "proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // id parent major:minor root mount-point options [optional fields] - type source super
        const auto w = words_of(line);
        const auto dash = std::find(w.begin(), w.end(), "-");
        if (w.size() < 5 || dash == w.end() || w.end() - dash < 4) continue;
        const mount m{unescaped(w[3]), root / fs::path(unescaped(w[4])).relative_path()};
        if (dash[1] == "cgroup2") h.unified = m;
        if (dash[1] == "cgroup" && lists(dash[3], "memory")) h.memory = m;
        if (dash[1] == "cgroup" && lists(dash[3], "cpu")) h.cpu = m;
    }
    return h;
}

// The folder of the group this process is in, of the hierarchy of `controller` ("" for v2).
std::optional<fs::path> group_folder(const fs::path& root, const std::optional<mount>& m,
                                     std::string_view controller) {
    if (!m) return std::nullopt;
    std::ifstream in(root / "proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        // hierarchy-id:controllers:path
        const auto first = line.find(':');
        const auto second = line.find(':', first == std::string::npos ? first : first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers =
            std::string_view(line).substr(first + 1, second - first - 1);
        if (controller.empty() ? !controllers.empty() : !lists(controllers, controller)) continue;
        std::string path = line.substr(second + 1);
        // A mount of a group below the top (a container's) shows that group as its root.
        if (m->root != "/") {
            if (path.compare(0, m->root.size(), m->root) != 0) return std::nullopt;
            path.erase(0, m->root.size());
        }
        const fs::path relative = fs::path(path).relative_path().lexically_normal();
        if (!relative.empty() && *relative.begin() == "..") return std::nullopt;
        return m->point / relative;
    }
    return std::nullopt;
}

// Calls `f` with the group's folder and every one above it, up to the hierarchy's top.
template <class F>
void up_from(const std::optional<fs::path>& folder, const std::optional<mount>& m, F&& f) {
    if (!folder) return;
    const fs::path top = m->point.lexically_normal();
    for (fs::path d = folder->lexically_normal();; d = d.parent_path()) {
        f(d);
        if (d == top || d == d.parent_path()) break;
    }
}

void keep_least(std::optional<double>& least, double x) {
    least = least ? std::min(*least, x) : x;
}
void keep_least(std::optional<std::uint64_t>& least, std::uint64_t x) {
    least = least ? std::min(*least, x) : x;
}

// What a group leaves of its limit: page cache it could drop does not count as used.
std::uint64_t left_of(std::uint64_t limit, std::uint64_t usage, std::uint64_t droppable) {
    const std::uint64_t used = usage - std::min(usage, droppable);
    return limit > used ? limit - used : 0;
}

void read_v2(const fs::path& d, cgroup_limits& limits) {
    std::optional<std::uint64_t> limit = number_in(d / "memory.max");
    if (const auto high = number_in(d / "memory.high")) keep_least(limit, *high);
    if (const auto usage = number_in(d / "memory.current"); limit && usage) {
        keep_least(
            limits.memory_left,
            left_of(*limit, *usage, value_of(d / "memory.stat", "inactive_file").value_or(0)));
    }
    // cpu.max: "quota period" in microseconds, the quota "max" where there is none.
    if (const auto cpu = first_line(d / "cpu.max")) {
        const auto w = words_of(*cpu);
        const auto quota = w.size() == 2 ? to_number(w[0]) : std::nullopt;
        const auto period = w.size() == 2 ? to_number(w[1]) : std::nullopt;
        if (quota && period && *period > 0) {
            keep_least(limits.cores, static_cast<double>(*quota) / static_cast<double>(*period));
        }
    }
}

// cgroup v1 says "no limit" with a limit near 2^63 (rounded down to a page).
constexpr std::uint64_t v1_unlimited = std::uint64_t{1} << 62;

void read_v1_memory(const fs::path& d, cgroup_limits& limits) {
    const auto limit = number_in(d / "memory.limit_in_bytes");
    const auto usage = number_in(d / "memory.usage_in_bytes");
    if (!limit || *limit >= v1_unlimited || !usage) return;
    const auto droppable = value_of(d / "memory.stat", "total_inactive_file")
                               .value_or(value_of(d / "memory.stat", "inactive_file").value_or(0));
    keep_least(limits.memory_left, left_of(*limit, *usage, droppable));
}

void read_v1_cpu(const fs::path& d, cgroup_limits& limits) {
    // A quota of -1 is none, and reads as no number here.
    const auto quota = number_in(d / "cpu.cfs_quota_us");
    const auto period = number_in(d / "cpu.cfs_period_us");
    if (quota && period && *period > 0) {
        keep_least(limits.cores, static_cast<double>(*quota) / static_cast<double>(*period));
    }
}

unsigned affinity_cores() {
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
    // Sets of growing size, for a machine of more CPUs than a cpu_set_t holds.
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
        const bool read = sched_getaffinity(0, size, set) == 0;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read) return std::max(1, count);
        if (errno != EINVAL) break;
    }
#endif
    return all;
}

}  // namespace

cgroup_limits read_cgroup_limits(const fs::path& root) {
    cgroup_limits limits;
    const hierarchies h = mounts_of(root);
    up_from(group_folder(root, h.unified, ""), h.unified,
            [&](const fs::path& d) { read_v2(d, limits); });
    up_from(group_folder(root, h.memory, "memory"), h.memory,
            [&](const fs::path& d) { read_v1_memory(d, limits); });
    up_from(group_folder(root, h.cpu, "cpu"), h.cpu,
            [&](const fs::path& d) { read_v1_cpu(d, limits); });
    return limits;
}

unsigned usable_cores() {
    unsigned cores = affinity_cores();
    if (const auto quota = read_cgroup_limits().cores) {
        cores = std::min(cores, static_cast<unsigned>(std::max(1.0, std::ceil(*quota))));
    }
    return cores;
}

std::optional<std::uint64_t> memory_available() {
    std::optional<std::uint64_t> free;
    if (const auto kib = value_of("/proc/meminfo", "MemAvailable:")) free = *kib * 1024;
    if (const auto left = read_cgroup_limits().memory_left) keep_least(free, *left);
    return free;
}

}  // namespace refhost
