// A built network as its construction lays it out and its solve walks it: flat arrays by integer
// id, names only for messages. Private to the network's own files.
#pragma once

#include <Eigen/Sparse>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "refhost/host/host.h"
#include "refhost/host/running.h"
#include "refhost/network/linear_solver.h"
#include "refhost/network/network.h"

namespace refhost {

// A port is what an element variable's name holds before its dot: "A.T" is the variable "T" at
// port "A". Which ports a component has is what its plug-in registers.
inline bool is_port_variable(std::string_view input, std::string_view& port,
                             std::string_view& variable) {
    const auto dot = input.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == input.size()) return false;
    port = input.substr(0, dot);
    variable = input.substr(dot + 1);
    return true;
}

// The definition's file at `line` and `column` (0: the file alone).
inline location place(const network_spec& definition, int line, int column) {
    return {definition.file, line, column};
}
// Where a part of the definition stands (a component, a node, an entry of one), or where
// `instead` does where the file gives the part no place of its own.
template <class Part>
location place(const network_spec& definition, const Part& part) {
    return place(definition, part.line, part.column);
}
template <class Part, class Instead>
location place(const network_spec& definition, const Part& part, const Instead& instead) {
    return part.line ? place(definition, part) : place(definition, instead);
}

// What a flat input is bound to while the network is built, before it is a variable's index.
inline constexpr int time_input = -1;    // time
inline constexpr int link_pending = -2;  // a link, until links are resolved

struct built_network {
    // What every component of one type shares: the plug-in's registration, made once, and
    // what it says of the inputs, the equations and the parameters.
    // Shared by every network of the process that has the type (loaded_types.h), and never
    // changed once made.
    struct component_type {
        // First, so that it is unloaded last, after the registration is gone.
        std::optional<plugin> code;
        std::string name;
        std::unique_ptr<registration> reg;
        struct input {
            bool is_time = false;
            int port = -1;    // into ports, for a variable at a port ("A.T")
            std::string var;  // the name at the port ("T"), or the element variable's name
            int own = -1;     // the component's own variable, where no port binds it
        };
        std::vector<input> inputs;
        std::vector<std::string> ports;           // by name
        std::vector<std::string> slot_names;      // of the own variables, by slot
        std::vector<std::string> portless_names;  // the element variables at no port, by name
        struct equation {
            bool linear = false;
            lor_method residual = nullptr, values = nullptr, coefficients = nullptr;
            std::vector<int> positions;  // the inputs it depends on
            std::size_t out_size = 0;    // derivative values or coefficient row
        };
        std::vector<equation> equations;
        bool has_setup = false;
        bool lookups_known = false;                  // setup gave a record when asked once
        std::vector<std::string> looked_up;          // in the order setup asks, each once
        std::vector<std::string> looked_up_by_name;  // the same, sorted

        int port_index(std::string_view port) const {
            const auto at = std::lower_bound(ports.begin(), ports.end(), port);
            return at != ports.end() && *at == port ? static_cast<int>(at - ports.begin()) : -1;
        }
    };
    // What evaluation walks, one an equation. What every equation of its type shares (its
    // methods, whether it is linear, the input positions it depends on) is the type's, and held
    // there once; a component's inputs are gathered from one array of values, whose last element
    // is time, just before one of its equations is evaluated.
    struct evaluation {
        const double* params;
        const component_type::equation* methods;
        std::uint32_t first_entry;        // into value_at, one an input it depends on
        std::uint32_t component, number;  // the equation's component, and its number there
        // Two of its inputs are bound to one unknown, whose derivatives share an entry.
        bool shares_entries;

        bool linear() const { return methods->linear; }
        std::uint32_t entries() const {
            return static_cast<std::uint32_t>(methods->positions.size());
        }
        // The input position of its k-th entry.
        int position(std::uint32_t k) const { return methods->positions[k]; }
        std::uint32_t row_length() const { return static_cast<std::uint32_t>(methods->out_size); }
    };

    // Types first: the records, made by their setups, go before them.
    std::vector<std::shared_ptr<const component_type>> types;
    std::map<std::string, std::size_t, std::less<>> type_index;

    // The network's variables' names, whose first owners are the components, in order.
    const variable_names* names = nullptr;
    std::string_view component_name(std::size_t c) const { return names->owner(c); }
    std::vector<std::uint32_t> type_number;  // by component, into types
    std::vector<std::uint32_t> first_input;  // into gather, one more than components
    std::vector<param_record> records;
    std::vector<std::int32_t> record_of;  // component to records, or -1
    // Every component's parameter values in the order of the names its type looks up (sorted),
    // kept so that one of them can be set and its record made again.
    std::vector<double> parameter_values;
    std::vector<std::uint32_t> first_parameter;  // into parameter_values, one more than components
    // By type, the names its setup looks up, given values anew for each set_parameter: named
    // once, so that setting a parameter makes no string.
    std::vector<parameters> setup_values;

    std::vector<double> value;  // by variable, then time
    std::vector<int> gather;    // flat inputs to value index
    // One component's inputs, and one equation's method outputs: an equation's are gathered
    // just before it is evaluated and read just after, so room for the largest is enough.
    std::vector<double> inputs, outs;
    // By equation's entry: the index of its derivative among the Jacobian's stored values, or
    // -1 for a fixed variable or an earlier block's unknown.
    std::vector<int> value_at;
    std::vector<evaluation> plan;

    std::vector<int> variable_of;  // column to variable, ascending
    // Where the derivatives of each block's equations by its own unknowns go, which the blocks'
    // own matrices are gathered from.
    Eigen::SparseMatrix<double> jacobian;
    // By member of the block being solved, room for the largest: its equations' residuals and
    // scales, its unknowns' steps and values, and where the present attempt at it began.
    std::vector<double> residuals, scales, base_scales;
    std::vector<double> step, base, attempt_start;
    std::vector<double> evaluated;  // by equation, made where every one is evaluated at once
    std::vector<char> flow;         // by column: an unknown some equation divides by (flows.cpp)
    std::vector<char> flow_blocks;  // by block: a nonlinear one with a flow among its unknowns
    std::vector<char> started;      // by variable: the file gives it a start value

    // The equations in the order they are solved, block by block, each beside the column of
    // the unknown the matching gave it.
    struct block {
        std::uint32_t first = 0;  // into order
        std::uint32_t size : 31 = 0;
        std::uint32_t linear : 1 = 0;  // of coefficient rows alone
        // Of a one-equation block, its derivative's place in the Jacobian; of a larger one,
        // its system's, into systems.
        int at = -1;
        std::size_t system() const { return static_cast<std::size_t>(at); }
    };
    // A block of several equations has a sparse matrix of its own, its values gathered from
    // the Jacobian's at each step, and its factorisation analysed once.
    struct block_system {
        std::vector<int> from;  // the Jacobian's value index of each of its values
        Eigen::SparseMatrix<double> matrix;
        sparse_lu lu;
        Eigen::VectorXd x;  // the right-hand side, then the step
    };
    struct ordered {
        std::uint32_t equation, column;
    };
    std::vector<ordered> order;
    std::vector<block> blocks;
    std::vector<std::unique_ptr<block_system>> systems;
    std::size_t largest_block = 0;

    const component_type& type_at(std::size_t c) const { return *types[type_number[c]]; }

    std::string equation_name(std::size_t e) const {
        const auto c = plan[e].component;
        return std::string(component_name(c))
            .append(" (")
            .append(type_at(c).name)
            .append(") equation ")
            .append(std::to_string(plan[e].number));
    }
    // "heater's equation 1", for a block's label.
    std::string short_equation_name(std::size_t e) const {
        return std::string(component_name(plan[e].component))
            .append("'s equation ")
            .append(std::to_string(plan[e].number));
    }

    // The variable entry k of `ev` is the derivative by.
    int variable_at(const evaluation& ev, std::uint32_t k) const {
        return gather[first_input[ev.component] + static_cast<std::uint32_t>(ev.position(k))];
    }
    // The column of unknown v, or -1: the columns are the unknowns in the order of the
    // variables.
    int column_of(int v) const {
        const auto at = std::lower_bound(variable_of.begin(), variable_of.end(), v);
        return at != variable_of.end() && *at == v ? static_cast<int>(at - variable_of.begin())
                                                   : -1;
    }

    // The inputs of equation e's component from the current values, into `inputs`.
    double* gather_inputs(std::size_t e) {
        const auto c = plan[e].component;
        double* in = inputs.data();
        for (std::uint32_t k = first_input[c]; k < first_input[c + 1]; ++k) {
            *in++ = value[static_cast<std::size_t>(gather[k])];
        }
        return inputs.data();
    }
};

// Component `item` of a built_network and its type, for the message of a plug-in's crash.
std::size_t name_in_layout(const void* layout, std::uint32_t item, char* out, std::size_t size);
// Component `item` of a definition (a network_spec) and its type.
std::size_t name_in_definition(const void* definition, std::uint32_t item, char* out,
                               std::size_t size);

// The components of `m` named for the methods evaluate_equation calls in this scope: fewer
// stores than a `calling` scope, which keeps what ran before as well, where nothing runs.
class naming_components {
  public:
    explicit naming_components(const built_network& m) : running_(running_call) {
        running_.name = name_in_layout;
        running_.names = &m;
    }
    ~naming_components() { running_.name = nullptr; }
    naming_components(const naming_components&) = delete;
    naming_components& operator=(const naming_components&) = delete;

  private:
    plugin_call& running_;
};

// One equation's residual and derivatives, by its methods; which component's method runs is
// the thread's running_call, of the layout a naming_components scope names.
inline void evaluate_equation(const built_network::evaluation& ev, const double* inputs,
                              double* out, double* residual) {
    const eval_record record{inputs, nullptr, nullptr, ev.params};
    plugin_call& running = running_call;
    running.item = ev.component;
    const auto& methods = *ev.methods;
    if (methods.linear) {
        running.method = "coefficients";
        methods.coefficients(&record, out);
        double r = 0.0;
        const auto n = static_cast<std::uint32_t>(methods.out_size);
        for (std::uint32_t p = 0; p < n; ++p) r += out[p] * inputs[p];
        *residual = r;
    } else {
        running.method = "residual";
        methods.residual(&record, residual);
        running.method = "jacobian_values";
        methods.values(&record, out);
    }
    running.method = nullptr;
}

// One equation's derivatives put into the Jacobian's values, and its scale: the largest
// |dF/dx * x| over what it depends on, at least 1. An equation's entries are its own, so no
// value needs clearing beforehand; each is 0.0 + d, as a sum from zero is (-0.0 becomes 0.0),
// and one that two inputs share is the sum of both from zero.
inline double assemble_equation(const built_network::evaluation& ev, const int* value_at,
                                const double* inputs, const double* out, double* jacobian) {
    const std::uint32_t entries = ev.entries();
    const bool linear = ev.linear();
    const int* position = ev.methods->positions.data();
    if (ev.shares_entries) {
        for (std::uint32_t k = 0; k < entries; ++k) {
            if (value_at[k] >= 0) jacobian[value_at[k]] = 0.0;
        }
    }
    double scale = 1.0;
    for (std::uint32_t k = 0; k < entries; ++k) {
        const double d = linear ? out[position[k]] : out[k];
        scale = std::max(scale, std::fabs(d * inputs[position[k]]));
        if (value_at[k] >= 0) {
            double& sum = jacobian[value_at[k]];
            sum = (ev.shares_entries ? sum : 0.0) + d;
        }
    }
    return std::isfinite(scale) ? scale : 1.0;
}

}  // namespace refhost
