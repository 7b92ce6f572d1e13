// Reads a network file, TOML or JSON, through one schema. Everything a user can get wrong is an
// input_error naming the file, the line and column, and the value at fault.
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#if KOV_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "refhost/reading/network_file.h"
#include "refhost/reading/schema.h"

namespace refhost {

using reading::read_json;
using reading::read_toml;

bool reads_json() {
    return KOV_HAVE_SIMDJSON != 0;
}

sweep_spec parse_sweep(std::string_view json, const std::string& file) {
#if KOV_HAVE_SIMDJSON
    return reading::read_json_sweep(json, file);
#else
    (void)json;
    throw input_error(location{file}, "a sweep given as JSON, and this build reads TOML only");
#endif
}

namespace {

// Bytes a text is read with past its end: simdjson reads that far ahead.
constexpr std::size_t read_ahead = 64;

network_spec parse_text(std::string_view text, std::size_t capacity, const std::string& file,
                        network_format format, const thread_budget& threads = thread_budget{},
                        const reading::text_owner& owner = {}) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw input_error(location{file}, "holds a NUL byte at offset " + std::to_string(nul) +
                                              "; a network file is text");
    }
    if (format == network_format::toml) return read_toml(text, file);
#if KOV_HAVE_SIMDJSON
    static_assert(read_ahead >= simdjson::SIMDJSON_PADDING);
    return read_json(text, capacity, file, threads, owner);
#else
    (void)capacity;
    (void)threads;
    (void)owner;
    throw input_error(file +
                      ": a JSON network file, and this build of refhost reads TOML "
                      "network files only (it was built without simdjson)");
#endif
}

// The form by the file's extension; a text without a name (standard input) by its first
// character after any byte-order mark, since no TOML file begins with '{'. Both readers skip
// the mark.
network_format format_of(std::string_view text, const std::string& file) {
    if (std::filesystem::path(file).extension() == ".json") return network_format::json;
    if (file == "<stdin>") {
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos && text[first] == '{') return network_format::json;
    }
    return network_format::toml;
}

}  // namespace

network_spec parse_network(std::string_view text, const std::string& file, network_format format) {
    return parse_text(text, 0, file, format);
}

network_spec parse_network(std::string_view text, const std::string& file,
                           const thread_budget& threads) {
    return parse_text(text, 0, file, format_of(text, file), threads);
}

namespace {

std::string read_all(std::istream& in, std::uintmax_t size_hint) {
    std::string text;
    text.reserve(static_cast<std::size_t>(size_hint) + read_ahead);
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > max_network_file) break;
    }
    return text;
}

#ifndef _WIN32
// A regular file's text mapped read-only, not copied: the system's own cached pages, which
// nothing zeroes or copies again. The mapping lies at the start of an anonymous region at least a
// page longer, so that the read_ahead bytes past the end are there to read, as zeros.
class mapped_text {
  public:
    // Nothing mapped where the system maps nothing; the file is then read as a stream.
    mapped_text(int fd, std::size_t size) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t length = (size + page - 1) / page * page + page;
        void* region = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return;
        if (::mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) ==
            MAP_FAILED) {
            ::munmap(region, length);
            return;
        }
        base_ = region;
        length_ = length;
        size_ = size;
    }
    mapped_text(const mapped_text&) = delete;
    mapped_text& operator=(const mapped_text&) = delete;
    ~mapped_text() { drop(); }

    bool mapped() const { return base_ != nullptr; }
    std::string_view text() const { return {static_cast<const char*>(base_), size_}; }
    std::size_t readable() const { return length_; }
    void drop() {
        if (base_ != nullptr) ::munmap(base_, length_);
        base_ = nullptr;
    }
    // The pages wholly before `at`, which the system reads from the file again if they are asked
    // for again: the mapping is private and never written.
    void drop_before(const char* at) {
        if (base_ == nullptr) return;
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const auto to =
            static_cast<std::size_t>(at - static_cast<const char*>(base_)) / page * page;
        if (to <= dropped_ || to > size_) return;
        ::madvise(static_cast<char*>(base_) + dropped_, to - dropped_, MADV_DONTNEED);
        dropped_ = to;
    }

  private:
    void* base_ = nullptr;
    std::size_t length_ = 0;
    std::size_t size_ = 0;
    std::size_t dropped_ = 0;
};

// Closes a file descriptor as it goes.
struct open_file {
    int fd;
    ~open_file() {
        if (fd >= 0) ::close(fd);
    }
};

std::atomic<bool> mapping_on{false};

// The one file being read in place that a fault is said of: its name, then its pages.
struct mapped_slot {
    std::atomic<bool> taken{false};
    std::atomic<const char*> begin{nullptr}, end{nullptr};
    char name[4096] = {};
};
mapped_slot mapped_now;

// The slot held while `text` is read, where no other read holds it.
class naming_faults {
  public:
    naming_faults(std::string_view text, std::size_t readable, const std::string& file) {
        if (mapped_now.taken.exchange(true)) return;
        held_ = true;
        std::snprintf(mapped_now.name, sizeof mapped_now.name, "%s", file.c_str());
        mapped_now.begin.store(text.data());
        mapped_now.end.store(text.data() + readable);
    }
    ~naming_faults() {
        if (!held_) return;
        mapped_now.begin.store(nullptr);
        mapped_now.end.store(nullptr);
        mapped_now.taken.store(false);
    }
    naming_faults(const naming_faults&) = delete;
    naming_faults& operator=(const naming_faults&) = delete;

  private:
    bool held_ = false;
};

// A regular file read in place, mapped; nothing where the system maps nothing, and the file is
// then read as a stream.
std::optional<network_spec> read_mapped(const std::filesystem::path& file,
                                        const thread_budget& threads) {
    const open_file opened{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (opened.fd < 0) throw input_error(location{file.string()}, "cannot be read");
    struct stat st {};
    if (::fstat(opened.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uintmax_t>(st.st_size) > max_network_file) {
        return std::nullopt;
    }
    mapped_text mapped(opened.fd, static_cast<std::size_t>(st.st_size));
    if (!mapped.mapped()) return std::nullopt;
    const naming_faults naming(mapped.text(), mapped.readable(), file.string());
    const auto format = format_of(mapped.text(), file.string());
    return parse_text(
        mapped.text(), mapped.readable(), file.string(), format, threads,
        {[&mapped] { mapped.drop(); }, [&mapped](const char* at) { mapped.drop_before(at); }});
}
#endif

// Standard input that is closed, or a directory, is said as such before it is read.
void check_standard_input() {
    struct stat st {};
    if (::fstat(0, &st) != 0) {
        throw input_error(
            "standard input is closed: - reads the network from it (refhost "
            "solve - < network.toml)");
    }
    if ((st.st_mode & S_IFMT) == S_IFDIR) {
        throw input_error("standard input is a directory, not a network file");
    }
}

}  // namespace

void map_network_files(bool on) {
#ifndef _WIN32
    mapping_on.store(on);
#else
    (void)on;
#endif
}

const char* mapped_file_at(const void* address) {
#ifndef _WIN32
    const char* at = static_cast<const char*>(address);
    const char* begin = mapped_now.begin.load();
    const char* end = mapped_now.end.load();
    if (begin != nullptr && at >= begin && at < end) return mapped_now.name;
#else
    (void)address;
#endif
    return nullptr;
}

network_spec read_network(const std::filesystem::path& file, const thread_budget& threads) {
    if (file == "-") {
        check_standard_input();
        std::string text = read_all(std::cin, 0);
        if (std::cin.bad()) throw input_error("standard input: cannot be read");
        if (text.empty()) {
            throw input_error(
                "standard input is empty: - reads the network from it (refhost solve - < "
                "network.toml)");
        }
        if (text.size() > max_network_file) {
            throw input_error("standard input: larger than " +
                              std::to_string(max_network_file >> 20) + " MiB");
        }
        const auto format = format_of(text, "<stdin>");
        return parse_text(text, text.capacity(), "<stdin>", format, threads,
                          {[&text] { std::string().swap(text); }, {}});
    }
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status))
        throw input_error(location{file.string()}, "no such file");
    if (std::filesystem::is_directory(status)) {
        throw input_error(location{file.string()}, "is a directory, not a network file");
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw input_error(location{file.string()}, "not a regular file");
    }
    const auto size = std::filesystem::file_size(file, ec);
    if (size > max_network_file) {
        throw input_error(location{file.string()},
                          "larger than " + std::to_string(max_network_file >> 20) + " MiB");
    }
#ifndef _WIN32
    if (mapping_on.load()) {
        if (auto read = read_mapped(file, threads)) return std::move(*read);
    }
#endif
    std::ifstream in(file, std::ios::binary);
    if (!in) throw input_error(location{file.string()}, "cannot be read");
    std::string text = read_all(in, ec ? 0 : size);
    if (in.bad()) throw input_error(location{file.string()}, "cannot be read");
    if (text.size() > max_network_file) {
        throw input_error(location{file.string()},
                          "larger than " + std::to_string(max_network_file >> 20) + " MiB");
    }
    const auto format = format_of(text, file.string());
    return parse_text(text, text.capacity(), file.string(), format, threads,
                      {[&text] { std::string().swap(text); }, {}});
}

}  // namespace refhost
