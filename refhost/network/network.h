// Networks of components: read from a TOML or JSON file, assembled as a host does it (each
// component type registered once through its kovFunction, each component's parameters set up
// by name), and solved block by block: in the order the equations determine the unknowns, each
// block by Newton's method, a block of many equations with a sparse LU factorisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "refhost/network/definition.h"
#include "refhost/network/solve_result.h"

namespace refhost {

enum class variable_status { fixed, solved, undetermined };

// Every variable's name is "<owner>.<suffix>", its owner a component or a node: the owners'
// names side by side in one block of text, numbered as they are added, and the few suffixes
// ("T", "A.T") each once beside them. A name is made text only where it is written.
class variable_names {
  public:
    // The suffix of a name that has no dot: its owner's name is the whole of it.
    static constexpr std::uint32_t no_suffix = (1u << 30) - 1;

    std::uint32_t add_owner(std::string_view name);
    // The suffix's number, the one it was given first.
    std::uint32_t suffix(std::string_view text) { return suffixes_.intern(text); }
    std::string_view owner(std::uint32_t id) const {
        return {owners_.data() + starts_[id], starts_[id + 1] - starts_[id]};
    }
    std::string_view suffix_text(std::uint32_t id) const { return suffixes_[id]; }
    std::size_t owner_count() const { return starts_.size() - 1; }
    void reserve_owners(std::size_t owners, std::size_t chars);

  private:
    std::string owners_;
    std::vector<std::uint32_t> starts_{0};  // one more than the owners
    name_table suffixes_;
};

// A variable's name as its owner's and its suffix's numbers, with the names they are numbers of.
class variable_name {
  public:
    variable_name(const variable_names& names, std::uint32_t owner, std::uint32_t suffix)
        : names_(&names), owner_(owner), suffix_(suffix) {}
    std::string_view owner() const { return names_->owner(owner_); }
    std::string_view suffix() const {
        return suffix_ == variable_names::no_suffix ? std::string_view()
                                                    : names_->suffix_text(suffix_);
    }
    std::size_t size() const { return owner().size() + dot() + suffix().size(); }
    void append_to(std::string& out) const {
        out.append(owner());
        if (dot()) out.append(".").append(suffix());
    }
    std::string str() const {
        std::string s;
        s.reserve(size());
        append_to(s);
        return s;
    }
    friend bool operator==(const variable_name& a, std::string_view b) {
        const auto owner = a.owner(), suffix = a.suffix();
        if (!a.dot()) return b == owner;
        return b.size() == owner.size() + 1 + suffix.size() && b.starts_with(owner) &&
               b[owner.size()] == '.' && b.substr(owner.size() + 1) == suffix;
    }
    friend std::ostream& operator<<(std::ostream& out, const variable_name& n) {
        return out << n.str();
    }

  private:
    std::size_t dot() const { return suffix_ != variable_names::no_suffix; }

    const variable_names* names_;
    std::uint32_t owner_, suffix_;
};

struct variable {
    variable_name name;
    variable_status status = variable_status::solved;
    double value = 0.0;
};

// A network's variables by number: each its name's numbers, its status and its value, 16 bytes.
// A copy shares the names, which outlive the network it is a copy of.
class variable_list {
  public:
    variable_list() : names_(std::make_shared<variable_names>()) {}

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    variable operator[](std::size_t v) const {
        const entry& e = entries_[v];
        return {variable_name(*names_, e.owner, e.suffix), static_cast<variable_status>(e.status),
                e.value};
    }
    variable_status status(std::size_t v) const {
        return static_cast<variable_status>(entries_[v].status);
    }
    double value(std::size_t v) const { return entries_[v].value; }

    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = variable;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = variable;
        iterator() = default;
        iterator(const variable_list* of, std::size_t at) : of_(of), at_(at) {}
        variable operator*() const { return (*of_)[at_]; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++at_;
            return was;
        }
        bool operator==(const iterator& o) const { return at_ == o.at_; }
        difference_type operator-(const iterator& o) const {
            return static_cast<difference_type>(at_) - static_cast<difference_type>(o.at_);
        }

      private:
        const variable_list* of_ = nullptr;
        std::size_t at_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, entries_.size()}; }

    // What a network's construction, and a copy's maker, fill it with.
    variable_names& names() { return *names_; }
    const variable_names& names() const { return *names_; }
    std::size_t add(std::uint32_t owner, std::uint32_t suffix,
                    variable_status status = variable_status::solved, double value = 0.0) {
        entries_.push_back({owner, suffix, static_cast<std::uint32_t>(status), value});
        return entries_.size() - 1;
    }
    // A variable by its whole name, split at its first dot.
    std::size_t add(std::string_view name, variable_status status, double value);
    void set_status(std::size_t v, variable_status s) {
        entries_[v].status = static_cast<std::uint32_t>(s);
    }
    void set_value(std::size_t v, double x) { entries_[v].value = x; }
    void reserve(std::size_t n) { entries_.reserve(n); }

  private:
    struct entry {
        std::uint32_t owner;
        std::uint32_t suffix : 30;
        std::uint32_t status : 2;
        double value;
    };
    std::shared_ptr<variable_names> names_;
    std::vector<entry> entries_;
};

// A block has converged when both hold: its scaled residual norm is within the tolerance, and
// its Newton step no longer changes any unknown by more than this many units in the last place
// (or has stopped shrinking at less than 1e-12 of the unknown, the limit of what rounding
// allows). A step that stops shrinking above that is no convergence, whatever the residuals.
inline constexpr double step_ulps = 16.0;

struct built_network;

// What a network's build reads no more of its definition, stage by stage.
struct build_stages {
    // Every input bound: of the rest, no more than its file's name, its names, its components,
    // their parameters and links, and its sweep.
    std::function<void()> inputs_bound;
    // Every component's parameters set: no more than its file's name, its names, its
    // components, their links and its sweep.
    std::function<void()> parameters_set;
    // The structure checked: no more than its sweep and, of a sweep, its file's name.
    std::function<void()> structure_checked;
};

class network {
  public:
    // Loads each component type from the first of the plug-in folders that holds it (every one
    // must exist).
    network(const network_spec& definition, const std::vector<std::filesystem::path>& plugin_path)
        : network(definition, plugin_path, build_stages{}) {}
    // `parameters_set`, as build_stages has it.
    network(const network_spec& definition, const std::vector<std::filesystem::path>& plugin_path,
            const std::function<void()>& parameters_set)
        : network(
              definition, plugin_path,
              build_stages{
                  .inputs_bound = {}, .parameters_set = parameters_set, .structure_checked = {}}) {}
    // Each of `stages` given is called once, where the build reads less of the definition than
    // before: its owner may let go of what is read no more, which a large network's build would
    // otherwise hold to its end beside all it builds.
    network(const network_spec& definition, const std::vector<std::filesystem::path>& plugin_path,
            const build_stages& stages);
    network(const network_spec& definition, const std::filesystem::path& plugin_dir)
        : network(definition, std::vector<std::filesystem::path>{plugin_dir}) {}
    ~network();
    network(const network&) = delete;
    network& operator=(const network&) = delete;

    solve_result solve(const solver_settings& settings);
    // The same into `result`, reusing its storage: a sweep's points allocate nothing.
    void solve(const solver_settings& settings, solve_result& result);

    void set_time(double t) { time_ = t; }
    // A fixed variable's value; input_error when there is no such fixed variable.
    void set_fixed(const std::string& name, double value);
    // The same by the variable's index, as fixed_variable() gives it.
    void set_fixed(std::size_t variable, double value);
    // The index of a fixed variable; input_error, with the nearest names, when there is none.
    std::size_t fixed_variable(const std::string& name) const;
    // The same where there may be none: unset then, with why in `why`.
    std::optional<std::size_t> find_fixed(const std::string& name, std::string& why) const;

    // A component's parameter, as its plug-in's setup looks it up: the component's record is
    // made again with the new value (its setup called, then its cleanup of the old record), so
    // that its methods see it; nothing else changes. input_error, with the nearest name, for a
    // component the network does not have or a name its setup does not look up.
    void set_parameter(const std::string& component, const std::string& name, double value);
    // The same by the parameter's index, as find_parameter gives it.
    void set_parameter(std::size_t parameter, double value);
    // The index of "<component>.<parameter>", or unset with why in `why`.
    std::optional<std::size_t> find_parameter(const std::string& name, std::string& why) const;

    // What a sweep or a case sets: a fixed variable, or a parameter ("heater.Pnp").
    struct setting {
        bool parameter = false;
        std::size_t index = 0;  // as find_fixed or find_parameter gives it
    };
    // The setting of that name, or unset with why (and the nearest name) in `why`.
    std::optional<setting> find_setting(const std::string& name, std::string& why) const;
    void set(const setting& s, double value) {
        if (s.parameter) {
            set_parameter(s.index, value);
        } else {
            set_fixed(s.index, value);
        }
    }

    // Every variable with its value now. The values are brought up to date when this is called:
    // a reference kept from an earlier call has the values of that call.
    const variable_list& variables() const {
        if (values_stale_) publish();
        return variables_;
    }
    std::size_t equation_count() const;
    std::size_t unknown_count() const;
    // The blocks its equations fall into, and the equations of the largest.
    std::size_t block_count() const;
    std::size_t largest_block() const;
    // The equations of block b (from 0, in the order the blocks are solved), each as its
    // component's place among the definition's components and its number there (from 1).
    std::vector<std::pair<std::size_t, int>> block_equations(std::size_t b) const;

    // Evaluates every residual and derivative once at the current values: the methods only,
    // for the benchmarks. The residuals, by equation, until the next call.
    std::span<const double> evaluate();
    // Back to the values the network started with.
    void restart();

    // The smallest fraction of a Newton step the line search tries before it gives up.
    static constexpr double min_step = 0x1p-30;

  private:
    // The public values are those evaluation works on: marked stale after a solve, copied
    // over when asked for, so that a Newton step does not write every variable twice.
    void sync() { values_stale_ = true; }
    void publish() const;

    mutable variable_list variables_;
    mutable bool values_stale_ = false;
    std::vector<double> start_values_;
    double time_ = 0.0;
    // What the construction lays out and the solve walks (network_impl.h, private to the
    // network's own files).
    std::unique_ptr<built_network> impl_;
};

}  // namespace refhost
