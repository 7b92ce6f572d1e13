/*
 * Loads a plug-in from disk, asks it for its registration function, runs that function against a
 * fresh builder and manages the parameter record its setup makes. Control passes from load through
 * register_function to a registration, whose checked group then supplies the setup and cleanup for
 * param_record. Failures on the way to that group surface as load_error.
 */
#include "refhost/api/host.h"

#include <dlfcn.h>

#include <system_error>

namespace refhost {

plugin plugin::load(const std::filesystem::path& path) {
    std::error_code ec;
    // Passing ec keeps a failed lookup from throwing filesystem_error; the status it yields fails
    // exists() below and becomes a load_error.
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw load_error(path.string() + ": no such file");
    if (!std::filesystem::is_regular_file(status)) {
        throw load_error(path.string() + ": not a regular file");
    }
    // A bare file name would send the loader searching the library path; this loads the file
    // that was named and no other.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    void* handle = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw load_error(path.string() + ": cannot be loaded as a plug-in: " +
                         (why ? why : "unknown loader error"));
    }
    // Owned before the symbol lookup, so the throw below still closes the library.
    std::shared_ptr<void> owned(handle, [](void* h) { dlclose(h); });
    void* symbol = dlsym(handle, "kovFunction");
    if (symbol == nullptr) throw load_error(path.string() + ": not a plug-in: no kovFunction");
    return plugin(path, std::move(owned), reinterpret_cast<kov_entry_fn>(symbol));
}

lor_register_fn plugin::register_function() const {
    entry_record record{};
    entry_(&record);
    if (record.register_component == nullptr) {
        throw load_error(path_.string() + ": kovFunction handed over no registration function");
    }
    return record.register_component;
}

registration::registration(lor_register_fn register_component)
    : builder_(std::make_unique<lor_builder>()) {
    returned_ = register_component(builder_.get());
}

const lor_group& registration::registered() const {
    // The pointer comes from the plug-in, so it is matched against the builder before being
    // dereferenced.
    if (!builder_->owns(returned_)) {
        throw load_error("register_component returned a handle that is not the group it added");
    }
    return *returned_;
}

std::vector<std::string> registration::input_names() const {
    std::vector<std::string> names;
    // A null input still takes an entry, so names stay aligned with input positions.
    for (const lor_input* in : registered().inputs) names.push_back(in ? in->name : "(null)");
    return names;
}

parameters& parameters::set(std::string name, double value) {
    context_.values.emplace_back(std::move(name), value);
    return *this;
}

param_record::param_record(const lor_group& g, parameters& values) : cleanup_(g.cleanup) {
    if (g.setup != nullptr) record_ = g.setup(values.handle());
}

// Emptying the source leaves one owner, so cleanup runs once per record.
param_record::param_record(param_record&& other) noexcept
    : cleanup_(other.cleanup_), record_(std::exchange(other.record_, nullptr)) {}

param_record::~param_record() {
    if (record_ != nullptr && cleanup_ != nullptr) cleanup_(record_);
}

}  // namespace refhost
