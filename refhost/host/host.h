// The host side of the plug-in boundary, on the stand-in engine: load a plug-in, register it,
// set up its parameters and call its methods, as a host does. Tests, the refhost tool and the
// benchmarks all go through here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/records.h"
#include "host/lor_api.h"
#include "refhost/lor_api/engine.h"

namespace refhost {

// A plug-in loaded with the platform's loader, unloaded when the last copy goes.
class plugin {
  public:
    static plugin load(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    // The deliverable's name: the file name without its extension.
    std::string name() const { return path_.stem().string(); }
    kov_entry_fn entry() const { return entry_; }
    // Calls kovFunction with a fresh record; a plug-in that leaves the third member empty is
    // a load error.
    lor_register_fn register_function() const;

  private:
    plugin(std::filesystem::path file, std::shared_ptr<void> handle, kov_entry_fn entry_point)
        : path_(std::move(file)), handle_(std::move(handle)), entry_(entry_point) {}

    std::filesystem::path path_;
    std::shared_ptr<void> handle_;
    kov_entry_fn entry_;
};

// One registration: a new builder, the plug-in's register_component called with it, and what
// the plug-in registered, read back from the engine.
class registration {
  public:
    explicit registration(lor_register_fn register_component);

    builder handle() const { return builder_.get(); }
    // The group register_component returned, exactly as returned.
    group returned() const { return returned_; }
    // The group as the engine holds it; a load error unless the plug-in returned a group of
    // this builder.
    const lor_group& registered() const;
    const lor_builder& engine() const { return *builder_; }

    std::vector<std::string> input_names() const;  // by position; time is "time"

  private:
    std::unique_ptr<lor_builder> builder_;
    ::group returned_ = nullptr;
};

// Named parameter values, answered through lor_eqn_get_parameter.
class parameters {
  public:
    parameters& set(std::string name, double value);
    // The k-th value set, in place, keeping its name: the parameters of one component after
    // another of a type whose setup looks up the same names.
    void set_value(std::size_t k, double value) { context_.values.at(k).second = value; }
    // Whether its names are all set, as name_all marks them, so that only values follow.
    bool named() const { return named_; }
    void name_all() { named_ = true; }
    param_context handle() { return &context_; }

  private:
    lor_param_context context_;
    bool named_ = false;
};

// The record a group's setup_params made, handed to its cleanup_params when this goes.
class param_record {
  public:
    param_record(const lor_group& g, parameters& values);
    param_record(param_record&& other) noexcept;
    param_record& operator=(param_record&&) = delete;
    ~param_record();

    // Null when the group has no setup function or setup gave no record.
    const double* values() const { return static_cast<const double*>(record_); }
    // The record's cleanup, now rather than when this is destroyed.
    void release() noexcept;
    // This record's cleanup and `other`'s record in its place.
    void replace(param_record&& other) noexcept;

  private:
    lor_cleanup_fn cleanup_ = nullptr;
    void* record_ = nullptr;
};

// The names a call log shows looked up through lor_eqn_get_parameter, in the order asked,
// repeats included: what a setup_params looks up.
std::vector<std::string> parameter_lookups(const std::vector<standin::host_call>& log);

// Calls a method as the host does: with an eval_record over these inputs and parameters.
inline void call(lor_method method, const double* inputs, const double* params, void* out) {
    const eval_record record{inputs, nullptr, nullptr, params};
    method(&record, out);
}

}  // namespace refhost
