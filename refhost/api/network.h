// Networks of components: read from a TOML file, assembled as a host does it (each component
// registered through its kovFunction, its parameters set up by name), and solved by Newton's
// method with a sparse LU factorisation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "refhost/api/host.h"

namespace refhost {

// Bad input: the message names the file, line and value at fault.
class input_error : public error {
  public:
    explicit input_error(const std::string& message) : error(message, 2) {}
};

struct node_spec {
    std::string name;
    std::optional<double> start;
    std::optional<double> fixed;
    int line = 0;
};

struct component_spec {
    std::string name;
    std::string type;
    std::map<std::string, std::string> ports;  // port letter to node
    std::map<std::string, double> parameters;
    std::map<std::string, double> fixed;       // element variable to value
    std::map<std::string, std::string> links;  // element variable to another variable
    std::map<std::string, double> start;
    int line = 0;  // of the component's header
    // Where each entry stands, as "ports.A", "parameters.Cp", "fixed.S", "links.Gm", "start.T"
    // or "type": messages name the line of the key at fault.
    std::map<std::string, int> lines;

    int line_of(const std::string& key) const {
        const auto at = lines.find(key);
        return at == lines.end() ? line : at->second;
    }
};

struct solver_settings {
    double tolerance = 1e-10;  // on the scaled residual norm
    int max_iterations = 50;
};

// Where each point of a sweep starts: from the file's start values, so that every point is a
// solve of its own and points can be solved in any order, in parallel, in shards; or from the
// solution of the point before it, a continuation that runs in order.
enum class sweep_start { file, previous };

struct sweep_spec {
    std::vector<double> times;
    sweep_start start = sweep_start::file;
    std::map<std::string, std::vector<double>> values;  // fixed variable to one value a point
    int line = 0;                                       // of [sweep]
    std::map<std::string, int> lines;                   // of each swept variable's key
};

struct network_spec {
    std::string file;
    std::vector<node_spec> nodes;
    std::vector<component_spec> components;
    solver_settings solver;
    std::optional<sweep_spec> sweep;
};

// Largest file read; a network of a million components fits well within it.
inline constexpr std::uintmax_t max_network_file = 512u << 20;

// "-" reads standard input.
network_spec read_network(const std::filesystem::path& file);
network_spec parse_network(std::string_view text, const std::string& file);

// Keys, tables and lists nested deeper than this are refused before the TOML parser sees them:
// a network file means nothing below four levels, and a parser recurses for each one.
inline constexpr int max_nesting = 8;

enum class variable_status { fixed, solved, undetermined };

struct variable {
    std::string name;
    variable_status status = variable_status::solved;
    double value = 0.0;
};

// An equation with a large residual where a solve stopped, with the unknowns it depends on and
// their values there.
struct equation_report {
    std::string name;
    double scaled_residual = 0.0;
    std::vector<std::pair<std::string, double>> unknowns;
};

struct solve_result {
    bool converged = false;
    int iterations = 0;
    double residual_norm = 0.0;
    std::vector<double> history;  // the scaled residual norm before each step
    std::string failure;          // why it did not converge
    // The equations with the largest scaled residuals at the end, largest first.
    std::vector<equation_report> worst;
};

// Converged means both: the scaled residual norm is within the tolerance, and the Newton step
// no longer changes any unknown by more than this many units in the last place (or has stopped
// shrinking, at the limit of what rounding allows).
inline constexpr double step_ulps = 16.0;

class network {
  public:
    // Loads each component type from the first of the plug-in folders that holds it (every one
    // must exist); warnings gathers what is suspicious but not wrong.
    network(const network_spec& definition, const std::vector<std::filesystem::path>& plugin_path,
            std::vector<std::string>& warnings);
    network(const network_spec& definition, const std::filesystem::path& plugin_dir,
            std::vector<std::string>& warnings)
        : network(definition, std::vector<std::filesystem::path>{plugin_dir}, warnings) {}
    ~network();
    network(const network&) = delete;
    network& operator=(const network&) = delete;

    solve_result solve(const solver_settings& settings);

    void set_time(double t) { time_ = t; }
    // A fixed variable's value; input_error when there is no such fixed variable.
    void set_fixed(const std::string& name, double value);
    // The same by the variable's index, as fixed_variable() gives it.
    void set_fixed(std::size_t variable, double value);
    // The index of a fixed variable; input_error, with the nearest names, when there is none.
    std::size_t fixed_variable(const std::string& name) const;

    const std::vector<variable>& variables() const { return variables_; }
    std::size_t equation_count() const;
    std::size_t unknown_count() const;

    // Evaluates every residual and derivative once at the current values: the methods only.
    void evaluate();
    // Assembles what evaluate() wrote into the Jacobian and the equations' scales.
    void assemble();
    // One Newton step from the current values, after evaluate() and assemble(): false, with
    // the reason, when the Jacobian cannot be factorised.
    bool newton_step(std::string& failure);
    // Back to the values the network started with.
    void restart();

    // The smallest fraction of a Newton step the line search tries before it gives up.
    static constexpr double min_step = 0x1p-30;

    struct impl;
    struct construction;

  private:
    void sync();  // the public values from the ones evaluation works on
    // A full Newton step from a point within the tolerance: computed (false when the Jacobian
    // does not factorise) with its relative size, then taken.
    bool refine_step(double& relative);
    void take_step();

    std::vector<variable> variables_;
    std::vector<double> start_values_;
    double time_ = 0.0;
    std::unique_ptr<impl> impl_;
};

}  // namespace refhost
