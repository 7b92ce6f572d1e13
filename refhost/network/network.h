// Networks of components: read from a TOML or JSON file, assembled as a host does it (each
// component type registered once through its kovFunction, each component's parameters set up
// by name), and solved block by block: in the order the equations determine the unknowns, each
// block by Newton's method, a block of many equations with a sparse LU factorisation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "refhost/host/host.h"
#include "refhost/machine/machine.h"

namespace refhost {

// Bad input: the message names the file, line and value at fault.
class input_error : public error {
  public:
    explicit input_error(const std::string& message) : error(message, exit_status::bad_input) {}
    input_error(location where, const std::string& message)
        : error(std::move(where), message, exit_status::bad_input) {}
};

struct node_spec {
    std::string name;
    std::optional<double> start;
    std::optional<double> fixed;
    int line = 0;
    int column = 0;
};

// What a file gives a component under one key ("ports", "parameters", ...): names, each once,
// with their values and the places (line, column) that give them, kept in the order of their
// names.
template <class T>
class given_list {
  public:
    struct entry {
        std::string name;
        T value;
        int line = 0;
        int column = 0;
    };

    given_list() = default;
    given_list(std::initializer_list<std::pair<std::string, T>> entries) {
        for (const auto& [name, value] : entries) insert_or_assign(name, value);
    }
    // Entries in any order; of a name given more than once, the last stands.
    explicit given_list(std::vector<entry> entries) : entries_(std::move(entries)) {
        sort_by_name(entries_);
        std::size_t kept = 0;
        for (std::size_t k = 0; k < entries_.size(); ++k) {
            if (kept > 0 && entries_[kept - 1].name == entries_[k].name) {
                entries_[kept - 1] = std::move(entries_[k]);
            } else {
                if (kept != k) entries_[kept] = std::move(entries_[k]);
                ++kept;
            }
        }
        entries_.resize(kept);
    }

    // By name, equal names in the order given: in place, without storage of its own for the
    // few entries a component has.
    static void sort_by_name(std::vector<entry>& entries) {
        auto less = [](const entry& a, const entry& b) { return a.name < b.name; };
        if (entries.size() > 16) {
            std::stable_sort(entries.begin(), entries.end(), less);
            return;
        }
        for (std::size_t k = 1; k < entries.size(); ++k) {
            for (std::size_t j = k; j > 0 && less(entries[j], entries[j - 1]); --j) {
                std::swap(entries[j], entries[j - 1]);
            }
        }
    }

    const entry* find(std::string_view name) const {
        const auto at = position(name);
        return at != entries_.end() && at->name == name ? &*at : nullptr;
    }
    bool count(std::string_view name) const { return find(name) != nullptr; }
    // Adds the name, or gives it a new value, and no place in a file.
    void insert_or_assign(std::string_view name, T value) {
        const auto at = position(name);
        if (at != entries_.end() && at->name == name) {
            entries_[static_cast<std::size_t>(at - entries_.begin())] = {std::string(name),
                                                                         std::move(value)};
        } else {
            entries_.insert(at, {std::string(name), std::move(value)});
        }
    }
    bool erase(std::string_view name) {
        const auto at = position(name);
        if (at == entries_.end() || at->name != name) return false;
        entries_.erase(at);
        return true;
    }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

  private:
    typename std::vector<entry>::const_iterator position(std::string_view name) const {
        return std::lower_bound(entries_.begin(), entries_.end(), name,
                                [](const entry& e, std::string_view n) { return e.name < n; });
    }

    std::vector<entry> entries_;
};

struct component_spec {
    std::string name;
    std::string type;
    given_list<std::string> ports;  // port to node
    given_list<double> parameters;
    given_list<double> fixed;       // element variable to value
    given_list<std::string> links;  // element variable to another variable
    given_list<double> start;
    int line = 0;  // of the component's header, and its column
    int column = 0;
    int type_line = 0;  // of its type
    int type_column = 0;
    int parameters_line = 0;  // of its parameters, where it gives them
    int parameters_column = 0;
};

// How the Jacobian is factorised at each Newton step: SuiteSparse's KLU, or Eigen's SparseLU.
// The answers agree to rounding; their last bits may not.
enum class linear_solver { klu, sparse_lu };

// Whether this build has KLU; without it every solve uses SparseLU.
bool has_klu();

// The solver's settings as a file or the command line may give them: a tolerance that is a
// positive, finite number, and a whole number of iterations from 1 to most_iterations. Each
// says what is wrong with a value, or nothing.
struct solver_limits {
    static constexpr int most_iterations = 1000000;
    static std::string tolerance_problem(double tolerance) {
        return std::isfinite(tolerance) && tolerance > 0 ? std::string()
                                                         : "must be a positive, finite number";
    }
    static std::string iterations_problem(double n) {
        return n >= 1 && n <= most_iterations && n == std::floor(n)
                   ? std::string()
                   : "must be a whole number from 1 to " + std::to_string(most_iterations);
    }
};

struct solver_settings {
    double tolerance = 1e-10;  // on the scaled residual norm
    int max_iterations = 50;
    // Unset: KLU where the build has it, or the one the network's last solve used. KLU in a
    // build without it is an input_error.
    std::optional<linear_solver> linear;
};

// Where each point of a sweep starts: from the file's start values, so that every point is a
// solve of its own and points can be solved in any order, in parallel, in shards; or from the
// solution of the point before it, a continuation that runs in order.
enum class sweep_start { file, previous };

// A table of cases: a header of names (time, fixed variables, "<component>.<parameter>"), one
// row a point, as read from its CSV file.
struct case_table {
    std::string file;
    std::vector<std::string> names;
    std::vector<location> places;  // of each name in the header
    std::vector<double> cells;     // row after row
    std::size_t rows() const { return names.empty() ? 0 : cells.size() / names.size(); }
};

// One key of a grid: its values, the first key of a grid varying slowest.
struct grid_axis {
    std::string name;
    std::vector<double> values;
    location where;
};

struct sweep_spec {
    std::vector<double> times;
    sweep_start start = sweep_start::file;
    // What is set at each point (a fixed variable or a parameter) to one value a point.
    std::map<std::string, std::vector<double>> values;
    int line = 0;  // of [sweep], and its column
    int column = 0;
    std::string file;  // where it was read, where that is not the network's file
    std::map<std::string, std::pair<int, int>> lines;  // line and column of each swept variable
    // A sweep over a grid, a table of cases or both (every case at every point of the grid)
    // has no time steps: its points are numbered, and their times are 0 or the cases' own.
    std::vector<grid_axis> grid;
    std::optional<case_table> cases;
    bool by_point = false;
    bool time_swept = false;  // of a sweep by point: the cases give each point's time
    std::map<std::string, location> places;  // of each name a grid or the cases sweep
};

// Of a sweep over a grid or cases: its points laid out, times and values a point, from them.
// An input_error where the grid is too large, a name is swept twice, or the table is empty.
void lay_out_points(sweep_spec& sweep);
// A table of cases from its CSV file: a header of names, then rows of finite numbers, each as
// many as the header has; quoted fields, and lines that end in CRLF, read as CSV has them.
case_table read_cases(const std::filesystem::path& file);

struct network_spec {
    std::string file;
    std::vector<node_spec> nodes;
    std::vector<component_spec> components;
    solver_settings solver;
    std::optional<sweep_spec> sweep;
};

// Largest file read; a network of a million components fits well within it.
inline constexpr std::uintmax_t max_network_file = 512u << 20;

// A network file is TOML, the form people write, or JSON, the form programs write: by its
// extension, ".json" being JSON; on standard input ("-"), by its first character. Both forms
// hold the same keys and read into the same definition.
enum class network_format { toml, json };

// Whether this build reads JSON network files (it needs simdjson).
bool reads_json();

// A JSON table of many thousand definitions is read on up to `threads` threads, into the same
// definition, with the same first error, as on one.
network_spec read_network(const std::filesystem::path& file,
                          const thread_budget& threads = thread_budget{});
network_spec parse_network(std::string_view text, const std::string& file,
                           const thread_budget& threads = thread_budget{});
network_spec parse_network(std::string_view text, const std::string& file, network_format format);
// A [sweep] table alone, given as a JSON object, read under the same rules as in a network
// file: to sweep a network over other points than its file's.
sweep_spec parse_sweep(std::string_view json, const std::string& file);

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

// The block where a solve stopped.
struct block_report {
    std::size_t number = 0;  // from 1, in the order the blocks are solved
    std::vector<std::string> equations;
    std::vector<std::pair<std::string, double>> unknowns;  // its own, where it stopped
    // The unknowns of earlier blocks that its equations read, as those blocks solved them.
    std::vector<std::pair<std::string, double>> used;
};

struct solve_result {
    bool converged = false;
    int iterations = 0;             // the most that one block took
    double residual_norm = 0.0;     // the largest scaled residual norm of the blocks solved
    std::size_t blocks = 0;         // the blocks the network's equations fall into
    std::size_t largest_block = 0;  // the equations of the largest
    // The scaled residual norm before each step of the block where the solve stopped.
    std::vector<double> history;
    std::string failure;  // why it did not converge, naming the block
    // That block's equations with the largest scaled residuals, largest first.
    std::vector<equation_report> worst;
    block_report failed_block;  // where it did not converge
    // Blocks started again from nominal values, their own start singular, each with why.
    std::vector<std::string> restarted;
    // Blocks that converged only by a recovery after Newton's method failed, each with which.
    std::vector<std::string> recoveries;
};

// A block has converged when both hold: its scaled residual norm is within the tolerance, and
// its Newton step no longer changes any unknown by more than this many units in the last place
// (or has stopped shrinking at less than 1e-12 of the unknown, the limit of what rounding
// allows). A step that stops shrinking above that is no convergence, whatever the residuals.
inline constexpr double step_ulps = 16.0;

struct network_layout;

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
    std::unique_ptr<network_layout> impl_;
};

}  // namespace refhost
