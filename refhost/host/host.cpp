/*
 * Finds plug-in files, loads one and carries it from library to parameter record. plugin::load
 * looks up kovFunction, register_function calls it to get the registration function, registration
 * runs that against a new builder, and param_record makes and cleans up the record of the
 * resulting group. Calls into plug-in code sit inside a `calling` scope that names what is
 * running. The plug-in's function pointers are code in its library, so a copy of the plugin must
 * outlive their use.
 */
#include "refhost/host/host.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <system_error>

#include "refhost/error.h"
#include "refhost/host/binary.h"
#include "refhost/host/natural_order.h"
#include "refhost/host/plugin_files.h"
#include "refhost/host/running.h"

namespace refhost {

// The ranges are spelt out because isalnum depends on the locale. Dots and path separators fail,
// as does an empty name.
bool is_plain_type(std::string_view type) {
    return !type.empty() && std::all_of(type.begin(), type.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

std::vector<std::string> parameter_lookups(const std::vector<standin::host_call>& log) {
    std::vector<std::string> names;
    for (const auto& call : log) {
        if (call.kind == standin::host_op::eqn_get_parameter) names.push_back(call.name);
    }
    return names;
}

std::vector<std::filesystem::path> plugins_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // Without exceptions: a folder that cannot be read, or read to its end, holds what was read.
    for (std::filesystem::directory_iterator at(folder, ec), end; !ec && at != end;
         at.increment(ec)) {
        const auto& path = at->path();
        // extension() is the last suffix only, so "a.so.1" is passed over, and "a-b.so" fails on
        // its stem.
        if (path.extension() == plugin_suffix && is_plain_type(path.stem().string())) {
            found.push_back(path);
        }
    }
    // Directory iteration has no defined order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return natural_less(a.filename().string(), b.filename().string());
    });
    return found;
}

std::vector<std::string> types_in(const std::vector<std::filesystem::path>& folders) {
    std::vector<std::string> types;
    for (const auto& folder : folders) {
        for (const auto& file : plugins_in(folder)) types.push_back(file.stem().string());
    }
    std::sort(types.begin(), types.end(), natural_less);
    // unique drops only neighbouring equals, so it relies on the sort; a type found in two folders
    // is then listed once.
    types.erase(std::unique(types.begin(), types.end()), types.end());
    return types;
}
namespace {

#ifdef _WIN32
std::string last_error() {
    char* text = nullptr;
    // Read first, before another system call can overwrite it.
    const DWORD code = GetLastError();
    FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // The text stays null when the system has no message for the code, and the number stands in.
    std::string why = text ? text : "error " + std::to_string(code);
    LocalFree(text);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return why;
}

void* open_library(const std::filesystem::path& file, std::string& why) {
    // The standard search for the plug-in's own imports: the host's directory first, where a
    // host keeps lor_api.dll and vanta_base_util.dll.
    HMODULE h = LoadLibraryExW(file.c_str(), nullptr, 0);
    if (h == nullptr) why = last_error();
    return reinterpret_cast<void*>(h);
}
void close_library(void* h) {
    FreeLibrary(reinterpret_cast<HMODULE>(h));
}
void* find_symbol(void* h, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(h), name));
}
#else
void* open_library(const std::filesystem::path& file, std::string& why) {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a later call;
    // RTLD_LOCAL keeps one plug-in's symbols from resolving another's.
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = dlerror();
        why = e ? e : "unknown loader error";
    }
    return h;
}
void close_library(void* h) {
    dlclose(h);
}
void* find_symbol(void* h, const char* name) {
    return dlsym(h, name);
}
#endif

// The plug-in file whose code runs as it is loaded or unloaded (its constructors), for the
// message of a crash there: `file` is its path as a C string. A signal handler calls it.
std::size_t name_of_file(const void* file, std::uint32_t, char* out, std::size_t size) {
    // Nothing here allocates, as a signal handler requires. The text is cut at `size` and has no
    // terminator: the returned length marks its end.
    std::size_t at = 0;
    for (const char* text : {"the plug-in ", static_cast<const char*>(file)}) {
        for (; *text != '\0' && at < size; ++text) {
            const unsigned char ch = static_cast<unsigned char>(*text);
            out[at++] = ch < 0x20 || ch == 0x7f ? '?' : *text;
        }
    }
    return at;
}

}  // namespace

plugin plugin::load(const std::filesystem::path& path) {
    require_regular_file(path);
    std::error_code ec;
    // A bare file name would send the loader searching the library path; this loads the file
    // that was named and no other.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::string why;
    // The unload below shares this string, because name_of_file may read it long after load has
    // returned.
    const auto named = std::make_shared<const std::string>(path.string());
    void* handle = nullptr;
    {
        const calling running("its load-time code", name_of_file, named->c_str(), 0);
        handle = open_library(absolute, why);
    }
    if (handle == nullptr) {
        throw load_error(path.string() + ": cannot be loaded as a plug-in: " + why);
    }
    // Owned before the symbol is looked up, so that the throw for a missing kovFunction also
    // unloads the library.
    std::shared_ptr<void> owned(handle, [named](void* h) {
        const calling running("its unload-time code", name_of_file, named->c_str(), 0);
        close_library(h);
    });
    void* symbol = find_symbol(handle, "kovFunction");
    if (symbol == nullptr) throw load_error(path.string() + ": not a plug-in: no kovFunction");
    return plugin(path, std::move(owned), reinterpret_cast<kov_entry_fn>(symbol));
}

lor_register_fn plugin::register_function() const {
    // Starts out empty, so a member the plug-in never fills is still null at the test below.
    entry_record record{};
    {
        const calling running("kovFunction");
        entry_(&record);
    }
    if (record.register_component == nullptr) {
        throw load_error(path_.string() + ": kovFunction handed over no registration function");
    }
    return record.register_component;
}

registration::registration(lor_register_fn register_component)
    : builder_(std::make_unique<lor_builder>()) {
    const calling running("register_component");
    returned_ = register_component(builder_.get());
}

const lor_group& registration::registered() const {
    // The returned pointer is only the plug-in's word, so it is not dereferenced until the builder
    // recognises it as its own.
    if (!builder_->owns(returned_)) {
        throw load_error("register_component returned a handle that is not the group it added");
    }
    return *returned_;
}

std::vector<std::string> registration::input_names() const {
    std::vector<std::string> names;
    // A null input keeps its place in the list, so that names still match positions.
    for (const lor_input* in : registered().inputs) names.push_back(in ? in->name : "(null)");
    return names;
}

parameters& parameters::set(std::string name, double value) {
    // Appended without a search: a name set twice has two entries, and the k of set_value counts
    // from zero in the order of these calls.
    context_.values.emplace_back(std::move(name), value);
    return *this;
}

param_record::param_record(const lor_group& g, parameters& values) : cleanup_(g.cleanup) {
    // Without a setup function the record stays null, and release then calls no cleanup.
    if (g.setup == nullptr) return;
    const calling running("setup_params");
    record_ = g.setup(values.handle());
}

// The source is left with a null record, so the cleanup runs once, from the new owner.
param_record::param_record(param_record&& other) noexcept
    : cleanup_(other.cleanup_), record_(std::exchange(other.record_, nullptr)) {}

void param_record::release() noexcept {
    if (record_ != nullptr && cleanup_ != nullptr) {
        const calling running("cleanup_params");
        cleanup_(record_);
    }
    // Cleared so that a second release, or the destructor after one, does nothing.
    record_ = nullptr;
}

void param_record::replace(param_record&& other) noexcept {
    // Must come before cleanup_ is overwritten: the old record belongs to the old group's cleanup
    // function.
    release();
    cleanup_ = other.cleanup_;
    record_ = std::exchange(other.record_, nullptr);
}

param_record::~param_record() {
    release();
}

}  // namespace refhost
