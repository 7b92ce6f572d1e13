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
class input_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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
    int line = 0;
};

struct solver_settings {
    double tolerance = 1e-10;  // on the scaled residual norm
    int max_iterations = 50;
};

struct sweep_spec {
    std::vector<double> times;
    std::map<std::string, std::vector<double>> values;  // fixed variable to one value a point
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

network_spec read_network(const std::filesystem::path& file);
network_spec parse_network(std::string_view text, const std::string& file);

enum class variable_status { fixed, solved, undetermined };

struct variable {
    std::string name;
    variable_status status = variable_status::solved;
    double value = 0.0;
};

struct solve_result {
    bool converged = false;
    int iterations = 0;
    double residual_norm = 0.0;
    std::vector<double> history;  // the scaled residual norm before each step
    std::string failure;          // why it did not converge
    // The equations with the largest scaled residuals at the end, largest first.
    std::vector<std::pair<std::string, double>> worst;
};

class network {
  public:
    // Loads each component type from plugin_dir; warnings gathers what is suspicious but not
    // wrong (a parameter that the component never looks up).
    network(const network_spec& definition, const std::filesystem::path& plugin_dir,
            std::vector<std::string>& warnings);
    ~network();
    network(const network&) = delete;
    network& operator=(const network&) = delete;

    solve_result solve(const solver_settings& settings);

    void set_time(double t) { time_ = t; }
    // A fixed variable's value; input_error when there is no such fixed variable.
    void set_fixed(const std::string& name, double value);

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

    struct impl;

  private:
    void sync();  // the public values from the ones evaluation works on

    std::vector<variable> variables_;
    std::vector<double> start_values_;
    double time_ = 0.0;
    std::unique_ptr<impl> impl_;
};

}  // namespace refhost
