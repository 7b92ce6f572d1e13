// Networks of components: read from a TOML or JSON file, assembled as a host does it (each
// component type registered once through its kovFunction, each component's parameters set up
// by name), and solved block by block: in the order the equations determine the unknowns, each
// block by Newton's method, a block of many equations with a sparse LU factorisation.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "refhost/network/definition.h"
#include "refhost/network/solve_result.h"

namespace refhost {

enum class variable_status { fixed, solved, undetermined };

struct variable {
    std::string name;
    variable_status status = variable_status::solved;
    double value = 0.0;
};

// A block has converged when both hold: its scaled residual norm is within the tolerance, and
// its Newton step no longer changes any unknown by more than this many units in the last place
// (or has stopped shrinking at less than 1e-12 of the unknown, the limit of what rounding
// allows). A step that stops shrinking above that is no convergence, whatever the residuals.
inline constexpr double step_ulps = 16.0;

struct built_network;

class network {
  public:
    // Loads each component type from the first of the plug-in folders that holds it (every one
    // must exist).
    network(const network_spec& definition, const std::vector<std::filesystem::path>& plugin_path);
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
    const std::vector<variable>& variables() const {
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

    mutable std::vector<variable> variables_;
    mutable bool values_stale_ = false;
    std::vector<double> start_values_;
    double time_ = 0.0;
    // What the construction lays out and the solve walks (network_impl.h, private to the
    // network's own files).
    std::unique_ptr<built_network> impl_;
};

}  // namespace refhost
