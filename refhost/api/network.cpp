#include "refhost/api/network.h"

#include <Eigen/Sparse>
#include <Eigen/SparseLU>
#if KOV_HAVE_KLU
#include <klu.h>
#endif
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <set>
#include <span>
#include <string_view>

#include "refhost/api/describe.h"
#include "refhost/api/structure.h"
#include "refhost/api/words.h"

namespace refhost {

bool has_klu() {
    return KOV_HAVE_KLU != 0;
}

// The Jacobian's LU factorisation: its pattern analysed once a network, its numbers
// factorised again at every Newton step.
#if KOV_HAVE_KLU
// SuiteSparse's KLU, made for circuit-like matrices: after the first factorisation a
// refactorisation reuses the analysis and the pivot order and allocates nothing. Where the
// values have moved so far that the old pivots are poor, it factorises afresh.
class klu_lu {
  public:
    klu_lu() { klu_defaults(&common_); }
    ~klu_lu() {
        if (numeric_ != nullptr) klu_free_numeric(&numeric_, &common_);
        if (symbolic_ != nullptr) klu_free_symbolic(&symbolic_, &common_);
    }
    klu_lu(const klu_lu&) = delete;
    klu_lu& operator=(const klu_lu&) = delete;

    // False when the matrix is singular.
    bool factorize(Eigen::SparseMatrix<double>& a) {
        int* columns = a.outerIndexPtr();
        int* rows = a.innerIndexPtr();
        double* values = a.valuePtr();
        if (symbolic_ == nullptr) {
            symbolic_ = klu_analyze(static_cast<int>(a.cols()), columns, rows, &common_);
            if (symbolic_ == nullptr) return false;
        }
        if (numeric_ != nullptr) {
            if (klu_refactor(columns, rows, values, symbolic_, numeric_, &common_) &&
                common_.status == KLU_OK && klu_rcond(symbolic_, numeric_, &common_) &&
                common_.rcond > min_rcond) {
                return true;
            }
            klu_free_numeric(&numeric_, &common_);
        }
        numeric_ = klu_factor(columns, rows, values, symbolic_, &common_);
        return numeric_ != nullptr && common_.status == KLU_OK;
    }
    // x := A^-1 x, after a factorisation that succeeded.
    void solve(Eigen::VectorXd& x) {
        klu_solve(symbolic_, numeric_, static_cast<int>(x.size()), 1, x.data(), &common_);
    }

  private:
    // Below this ratio of the smallest pivot to the largest, the old pivot order is given up.
    static constexpr double min_rcond = 1e-12;

    klu_common common_{};
    klu_symbolic* symbolic_ = nullptr;
    klu_numeric* numeric_ = nullptr;
};
#endif

// Eigen's SparseLU, where KLU is not at hand or not asked for, with its workspace fitted to the
// matrix. Every
// factorisation clears (maxsuper + n) × panel doubles, and for a small network the default
// maxsuper of 128 makes that most of the work of a Newton step. No supernode can be wider than
// the matrix, so capping maxsuper at its size changes no arithmetic operation.
class eigen_lu : Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> {
  public:
    void fit(Eigen::Index n) {
        m_perfv.maxsuper = std::max<Eigen::Index>(1, std::min<Eigen::Index>(m_perfv.maxsuper, n));
    }
    bool factorize(Eigen::SparseMatrix<double>& a) {
        if (!analysed_) {
            analyzePattern(a);
            analysed_ = true;
        }
        Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>>::factorize(a);
        return info() == Eigen::Success;
    }
    void solve(Eigen::VectorXd& x) {
        x = Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>>::solve(x)
                .eval();
    }

  private:
    bool analysed_ = false;
};

// The one a solve asks for, made when first used.
class sparse_lu {
  public:
    void fit(Eigen::Index n) { n_ = n; }
    void choose(linear_solver which) { which_ = which; }
    bool factorize(Eigen::SparseMatrix<double>& a) {
#if KOV_HAVE_KLU
        if (which_ == linear_solver::klu) {
            if (!klu_) klu_ = std::make_unique<klu_lu>();
            return klu_->factorize(a);
        }
#endif
        if (!eigen_) {
            eigen_ = std::make_unique<eigen_lu>();
            eigen_->fit(n_);
        }
        return eigen_->factorize(a);
    }
    void solve(Eigen::VectorXd& x) {
#if KOV_HAVE_KLU
        if (which_ == linear_solver::klu) return klu_->solve(x);
#endif
        eigen_->solve(x);
    }

  private:
    Eigen::Index n_ = 0;
    linear_solver which_ = has_klu() ? linear_solver::klu : linear_solver::sparse_lu;
#if KOV_HAVE_KLU
    std::unique_ptr<klu_lu> klu_;
#endif
    std::unique_ptr<eigen_lu> eigen_;
};

struct network::impl {
    // What every component of one type shares: the plug-in's registration, made once, and
    // what it says of the inputs, the equations and the parameters.
    struct component_type {
        std::string name;
        std::unique_ptr<registration> reg;
        struct input {
            bool is_time = false;
            int port = -1;    // into ports, for a variable at a port ("A.T")
            std::string var;  // the name at the port ("T"), or the element variable's name
            int own = -1;     // the component's own variable, where no port binds it
        };
        std::vector<input> inputs;
        std::vector<std::string> ports;      // by name
        std::vector<std::string> own_names;  // of the own variables, by slot
        std::vector<std::string> pure_own;   // the element variables at no port, by name
        struct equation {
            bool linear = false;
            lor_method residual = nullptr, values = nullptr, coefficients = nullptr;
            std::vector<int> positions;  // the inputs it depends on
            std::size_t out_size = 0;    // derivative values or coefficient row
        };
        std::vector<equation> equations;
        bool has_setup = false;
        bool lookups_known = false;             // setup gave a record when asked once
        std::vector<std::string> looked_up;     // in the order setup asks, each once
        std::vector<std::string> sorted_looks;  // the same by name

        int port_index(std::string_view port) const {
            const auto at = std::lower_bound(ports.begin(), ports.end(), port);
            return at != ports.end() && *at == port ? static_cast<int>(at - ports.begin()) : -1;
        }
    };
    struct entry {
        int position = 0;   // input position within the component
        int column = -1;    // unknown's column, or -1 for a fixed variable
        int value_at = -1;  // index into the Jacobian's stored values
    };
    // What evaluation walks, laid out flat, one an equation: every component's inputs side by
    // side, gathered from one array of values whose last element is time.
    struct evaluation {
        const double* inputs;
        const double* params;
        double* out;
        std::uint32_t first_entry, entries, row_length;
        bool linear;
        // Two of its inputs are bound to one unknown, whose derivatives share an entry.
        bool shares_entries;
        lor_method residual, values, coefficients;
        std::uint32_t component, number;  // the equation's component, and its number there
    };

    // Plug-ins first: they are unloaded last, after every record and registration is gone.
    std::map<std::string, plugin, std::less<>> plugins;
    std::vector<std::unique_ptr<component_type>> types;
    std::map<std::string, std::size_t, std::less<>> type_index;

    std::vector<std::string> component_names;
    std::vector<std::uint32_t> type_number;  // by component, into types
    std::vector<std::uint32_t> first_input;  // into gather, one more than components
    std::vector<param_record> records;
    std::vector<std::int32_t> record_of;  // component to records, or -1

    std::vector<double> value;   // by variable, then time
    std::vector<int> gather;     // flat inputs to value index
    std::vector<double> inputs;  // flat inputs
    std::vector<double> outs;    // flat method outputs
    std::vector<entry> flat_entries;
    std::vector<evaluation> plan;

    std::vector<int> column_of;  // variable to column, or -1
    std::vector<int> fixed;      // the fixed variables
    std::vector<int> variable_of;
    // Where every derivative goes: the whole system's pattern, which the blocks' own matrices
    // are gathered from.
    Eigen::SparseMatrix<double> jacobian;
    std::vector<double> residuals, scales, base_scales;  // by equation
    std::vector<double> step, base;                      // by column

    // The equations in the order they are solved, block by block, each beside the column of
    // the unknown the matching gave it.
    struct block {
        std::uint32_t first = 0, size = 0;  // into order
        bool linear = false;                // of coefficient rows alone
        int value_at = -1;  // of a one-equation block, its derivative's place in the Jacobian
        int system = -1;    // of a larger one, into systems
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

    std::string equation_name(std::size_t e) const {
        const auto c = plan[e].component;
        return component_names[c] + " (" + types[type_number[c]]->name + ") equation " +
               std::to_string(plan[e].number);
    }
    // "heater's equation 1", for a block's label.
    std::string short_equation_name(std::size_t e) const {
        return component_names[plan[e].component] + "'s equation " + std::to_string(plan[e].number);
    }

    // The inputs of equation e's component from the current values.
    void gather_inputs(std::size_t e) {
        const auto c = plan[e].component;
        for (std::uint32_t k = first_input[c]; k < first_input[c + 1]; ++k) {
            inputs[k] = value[static_cast<std::size_t>(gather[k])];
        }
    }
};

namespace {

// A port is what an element variable's name holds before its dot: "A.T" is the variable "T" at
// port "A". Which ports a component has is what its plug-in registers.
bool is_port_variable(std::string_view input, std::string_view& port, std::string_view& variable) {
    const auto dot = input.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == input.size()) return false;
    port = input.substr(0, dot);
    variable = input.substr(dot + 1);
    return true;
}

std::string where(const network_spec& definition, int line) {
    // GCC 12 takes "literal" + std::string&& for an overlapping copy (-Wrestrict); append does not.
    return line > 0 ? std::string(definition.file).append(":").append(std::to_string(line))
                    : definition.file;
}

// The component types the plug-in folders hold, for a message.
std::vector<std::string> types_in(const std::vector<std::filesystem::path>& folders) {
    std::set<std::string> types;
    for (const auto& folder : folders) {
        for (const auto& file : plugins_in(folder)) types.insert(file.stem().string());
    }
    return {types.begin(), types.end()};
}

// "<owner>.<name>": GCC 12 takes owner + "." + name for an overlapping copy (-Wrestrict).
std::string dotted(std::string_view owner, std::string_view name) {
    std::string s;
    s.reserve(owner.size() + 1 + name.size());
    return s.append(owner).append(".").append(name);
}

// Names to numbers, for names that live elsewhere (in the definition) and are numbered in the
// order they are added: open addressing over a flat array of slots, each with the hash of its
// name, its length and its first eight bytes, so that a look-up touches one slot and, only for
// a name longer than that whose slot matches, the name itself.
class name_index {
  public:
    explicit name_index(std::size_t expected) {
        std::size_t size = 16;
        while (size < 2 * expected) size *= 2;
        slots_.assign(size, entry{});
        names_.reserve(expected);
    }

    // Fetches ahead the slot where a look-up of `name` starts: a table of millions of names is
    // far larger than the caches, and look-ups that each wait for memory in turn go no faster
    // than memory answers. Callers name the name they will look up some way ahead.
    void prefetch(std::string_view name) const {
        __builtin_prefetch(&slots_[key_of(name).tag & mask()]);
    }

    // The number of `name`, or the one it is given now: `next`, when it was not there.
    std::pair<std::uint32_t, bool> insert(std::string_view name, std::uint32_t next) {
        if (2 * (names_.size() + 1) > slots_.size()) grow();
        const key k = key_of(name);
        for (std::size_t at = k.tag & mask();; at = (at + 1) & mask()) {
            auto& slot = slots_[at];
            if (slot.id == empty) {
                slot = {k.tag, next, k.head};
                if (names_.size() <= next) names_.resize(next + 1);
                names_[next] = name;
                return {next, true};
            }
            if (matches(slot, k, name)) return {slot.id, false};
        }
    }
    // The number of `name`, or -1.
    std::int64_t find(std::string_view name) const {
        const key k = key_of(name);
        for (std::size_t at = k.tag & mask();; at = (at + 1) & mask()) {
            const auto& slot = slots_[at];
            if (slot.id == empty) return -1;
            if (matches(slot, k, name)) return slot.id;
        }
    }

  private:
    static constexpr std::uint32_t empty = 0xffffffffu;
    // The hash in the low 28 bits, whose lowest bits place the name; the length, up to 15, above
    // them. With the first eight bytes, that is the whole of a name of eight bytes or fewer.
    struct key {
        std::uint32_t tag;
        std::uint64_t head;
    };
    struct entry {
        std::uint32_t tag = 0;
        std::uint32_t id = empty;
        std::uint64_t head = 0;
    };

    static key key_of(std::string_view name) {
        std::uint64_t head = 0;
        std::memcpy(&head, name.data(), std::min<std::size_t>(name.size(), 8));
        const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
        const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), 15));
        return {(hash & 0x0fffffffu) | length << 28, head};
    }
    bool matches(const entry& slot, const key& k, std::string_view name) const {
        return slot.tag == k.tag && slot.head == k.head &&
               (name.size() <= 8 || names_[slot.id] == name);
    }
    std::size_t mask() const { return slots_.size() - 1; }

    void grow() {
        std::vector<entry> old(2 * slots_.size());
        old.swap(slots_);
        for (const auto& s : old) {
            if (s.id == empty) continue;
            std::size_t at = s.tag & mask();
            while (slots_[at].id != empty) at = (at + 1) & mask();
            slots_[at] = s;
        }
    }

    std::vector<entry> slots_;
    std::vector<std::string_view> names_;  // by number
};

constexpr int time_input = -1;    // a binding to time
constexpr int link_pending = -2;  // a binding to a link, until links are resolved

}  // namespace

network::~network() = default;

// A network's construction, one named step after another, each reading what the steps before
// it made: names become variables, components are registered and bound, links resolved,
// parameters set up, equations listed, unknowns chosen, the structure checked, the Jacobian
// laid out and the evaluation planned. Every name is looked up once, where it is first met,
// and known by its number from then on.
struct network::construction {
    const network_spec& definition;
    const std::vector<std::filesystem::path>& plugin_path;
    impl& m;
    std::vector<variable>& variables_;

    // Every name of the network, components' and nodes' in one table, so that a name that is
    // both is seen where it is added: components are numbered from 0, nodes after them.
    name_index names;
    std::uint32_t first_node = 0;              // the number of the first node
    std::vector<std::string_view> node_names;  // by id
    std::vector<std::uint32_t> port_node;      // each component's ports in turn, to node id
    std::size_t first_port = 0;                // of the component being bound
    std::vector<int> node_temperature;         // node id to the variable <node>.T, or -1
    // Node variables other than T ("<node>.v"), met rarely.
    std::map<std::string, int, std::less<>> other_node_variables;
    rows depends_on;           // by equation: the variables it reads
    rows columns;              // by equation: the unknowns' columns it reads
    std::vector<int> matched;  // by equation: the column of the unknown it determines

    construction(const network_spec& d, const std::vector<std::filesystem::path>& path, impl& model,
                 std::vector<variable>& variables)
        : definition(d),
          plugin_path(path),
          m(model),
          variables_(variables),
          names(d.nodes.size() + d.components.size() + 1),
          first_node(static_cast<std::uint32_t>(d.components.size())) {}

    // How far ahead a loop of look-ups fetches.
    static constexpr std::size_t ahead = 16;

    int add(std::string name) {
        variables_.push_back({std::move(name), variable_status::solved, 0.0});
        return static_cast<int>(variables_.size()) - 1;
    }

    // Every plug-in folder named is a folder that can be looked into. The file system's own
    // words say why one cannot (a name too long, a loop of links, no permission).
    void check_plugin_folders() {
        for (const auto& folder : plugin_path) {
            std::error_code ec;
            const auto status = std::filesystem::status(folder, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) {
                throw input_error("the plug-in folder " + printable(folder.string()) +
                                  " cannot be looked into: " + ec.message());
            }
            if (!std::filesystem::is_directory(status)) {
                throw input_error("the plug-in folder " + printable(folder.string()) +
                                  " does not exist, so no component type can be found in it");
            }
        }
    }

    std::uint32_t new_node(std::string_view name) {
        const auto id = static_cast<std::uint32_t>(node_names.size());
        node_names.push_back(name);
        node_temperature.push_back(add(dotted(name, "T")));
        return id;
    }

    // Component and node names are unique; each node is the variable <node>.T.
    void name_nodes() {
        const std::size_t n = definition.components.size();
        variables_.reserve(definition.nodes.size() + 2 * n);
        for (std::size_t ci = 0; ci < n; ++ci) {
            const auto& c = definition.components[ci];
            if (ci + ahead < n) names.prefetch(definition.components[ci + ahead].name);
            if (!names.insert(c.name, static_cast<std::uint32_t>(ci)).second) {
                throw input_error(where(definition, c.line) + ": component " + c.name +
                                  " is defined twice");
            }
        }
        const std::size_t nodes = definition.nodes.size();
        for (std::size_t ni = 0; ni < nodes; ++ni) {
            const auto& node = definition.nodes[ni];
            if (ni + ahead < nodes) names.prefetch(definition.nodes[ni + ahead].name);
            const auto [id, added] =
                names.insert(node.name, first_node + static_cast<std::uint32_t>(node_names.size()));
            if (!added && id < first_node) {
                throw input_error(where(definition, node.line) + ": " + node.name +
                                  " names both a node and a component");
            }
            if (!added) {
                throw input_error(where(definition, node.line) + ": variable " + node.name +
                                  ".T is defined twice");
            }
            const int v = node_temperature[new_node(node.name)];
            if (node.fixed) {
                variables_[v].status = variable_status::fixed;
                variables_[v].value = *node.fixed;
            } else if (node.start) {
                variables_[v].value = *node.start;
            }
        }
    }

    // A node a port names is a node too, in [nodes] or not; each port's node is known by its
    // number from here on. No name is both a node's and a component's.
    void name_port_nodes() {
        std::size_t ports = 0;
        for (const auto& c : definition.components) ports += c.ports.size();
        port_node.reserve(ports);
        const std::size_t n = definition.components.size();
        for (std::size_t ci = 0; ci < n; ++ci) {
            const auto& c = definition.components[ci];
            if (ci + ahead / 2 < n) {
                for (const auto& port : definition.components[ci + ahead / 2].ports) {
                    names.prefetch(port.value);
                }
            }
            for (const auto& port : c.ports) {
                const auto [id, added] = names.insert(
                    port.value, first_node + static_cast<std::uint32_t>(node_names.size()));
                if (id < first_node) {
                    throw input_error(where(definition, c.line) + ": component " + c.name +
                                      " port " + port.name + ": " + port.value +
                                      " is a component, not a node");
                }
                if (added) new_node(port.value);
                port_node.push_back(id - first_node);
            }
        }
    }

    // The variable <node>.<name>, made when first asked for.
    int node_variable(std::uint32_t node, std::string_view name) {
        if (name == "T") return node_temperature[node];
        const std::string full = dotted(node_names[node], name);
        const auto at = other_node_variables.find(full);
        if (at != other_node_variables.end()) return at->second;
        const int v = add(full);
        other_node_variables.emplace(full, v);
        return v;
    }
    // The same, where it may not exist: -1 then.
    int existing_node_variable(std::uint32_t node, std::string_view name) const {
        if (name == "T") return node_temperature[node];
        const auto at = other_node_variables.find(dotted(node_names[node], name));
        return at == other_node_variables.end() ? -1 : at->second;
    }

    // The plug-in of a component's type, from the first plug-in folder that holds it, loaded
    // once for every component of that type.
    const plugin& plugin_of(const component_spec& c) {
        auto found = m.plugins.find(c.type);
        if (found != m.plugins.end()) return found->second;
        std::filesystem::path file;
        std::vector<std::string> looked;
        for (const auto& folder : plugin_path) {
            const auto candidate = folder / (c.type + plugin_suffix);
            std::error_code ec;
            const auto status = std::filesystem::status(candidate, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) {
                throw input_error(where(definition, c.type_line ? c.type_line : c.line) +
                                  ": component " + c.name + ": in the plug-in folder " +
                                  printable(folder.string()) + ", " + c.type + plugin_suffix +
                                  " cannot be looked at: " + ec.message());
            }
            if (std::filesystem::exists(status)) {
                file = candidate;
                break;
            }
            looked.push_back(candidate.string());
        }
        if (file.empty()) {
            throw input_error(where(definition, c.type_line ? c.type_line : c.line) +
                              ": component " + c.name + ": unknown component type " + c.type +
                              " (no " + listing(looked, 4) + ")" +
                              suggestion(c.type, types_in(plugin_path)));
        }
        try {
            return m.plugins.emplace(c.type, plugin::load(file)).first->second;
        } catch (const load_error& e) {
            throw input_error(where(definition, c.line) + ": component " + c.name + ": " +
                              e.what());
        }
    }

    // A component type, registered once as a host does it when it first meets the type: its
    // inputs, ports, equations and the parameters its setup looks up. `c` is the first
    // component of the type, named where the plug-in is at fault. The type's number.
    std::uint32_t type_of(const component_spec& c) {
        if (const auto at = m.type_index.find(c.type); at != m.type_index.end()) {
            return static_cast<std::uint32_t>(at->second);
        }
        const std::string what = where(definition, c.line) + ": component " + c.name;
        const plugin& code = plugin_of(c);
        auto t = std::make_unique<impl::component_type>();
        t->name = c.type;
        try {
            t->reg = std::make_unique<registration>(code.register_function());
            t->reg->registered();
        } catch (const load_error& e) {
            throw input_error(what + ": " + e.what());
        }
        const lor_group& g = t->reg->registered();
        std::set<std::string> ports, pure_own;
        std::map<std::string, int, std::less<>> own_slot;
        for (const lor_input* in : g.inputs) {
            impl::component_type::input input;
            if (in == nullptr || in->is_time) {
                input.is_time = true;
                t->inputs.push_back(input);
                continue;
            }
            std::string_view port, at_port;
            if (is_port_variable(in->name, port, at_port)) {
                ports.emplace(port);
            } else {
                pure_own.insert(in->name);
            }
            const auto slot = own_slot.emplace(in->name, static_cast<int>(own_slot.size()));
            if (slot.second) t->own_names.push_back(in->name);
            input.own = slot.first->second;
            input.var = in->name;
            t->inputs.push_back(std::move(input));
        }
        t->ports.assign(ports.begin(), ports.end());
        t->pure_own.assign(pure_own.begin(), pure_own.end());
        for (auto& input : t->inputs) {
            std::string_view port, at_port;
            if (!input.is_time && is_port_variable(input.var, port, at_port)) {
                input.port = t->port_index(port);
            }
        }
        list_type_equations(*t, g, c);
        learn_parameters(*t, g);
        m.type_index.emplace(c.type, m.types.size());
        m.types.push_back(std::move(t));
        return static_cast<std::uint32_t>(m.types.size() - 1);
    }

    // A type's equations, and which inputs each depends on.
    void list_type_equations(impl::component_type& t, const lor_group& g,
                             const component_spec& c) const {
        for (std::size_t k = 0; k < g.equations.size(); ++k) {
            const lor_equation& e = *g.equations[k];
            const std::string name = c.name + " (" + c.type + ") equation " + std::to_string(k + 1);
            impl::component_type::equation eq;
            eq.linear = e.is_linear();
            if (eq.linear) {
                // A coefficient row is constant: what it depends on shows at any point.
                eq.coefficients = e.param_method(PARAM_SLOT_COEFFICIENTS);
                std::vector<double> row(g.inputs.size(), 0.0);
                eq.coefficients(nullptr, row.data());
                for (std::size_t p = 1; p < g.inputs.size(); ++p) {
                    if (row[p] != 0.0) eq.positions.push_back(static_cast<int>(p));
                }
                eq.out_size = g.inputs.size();
            } else {
                eq.residual = e.method(SLOT_RESIDUAL);
                eq.values = e.method(SLOT_VALUES);
                std::vector<std::int32_t> pattern;
                if (eq.residual == nullptr || eq.values == nullptr ||
                    e.method(SLOT_PATTERN) == nullptr ||
                    !read_index_list(e.method(SLOT_PATTERN), pattern)) {
                    throw input_error(definition.file + ": " + name +
                                      " is not a usable nonlinear equation");
                }
                for (std::int32_t p : pattern) {
                    if (p <= 0 || static_cast<std::size_t>(p) >= g.inputs.size()) {
                        throw input_error(definition.file + ": " + name + " lists input " +
                                          std::to_string(p) + ", which it does not have");
                    }
                    eq.positions.push_back(p);
                }
                eq.out_size = pattern.size();
            }
            t.equations.push_back(std::move(eq));
        }
    }

    // What a type's setup looks up, from one call of it: a setup is a plain function of its
    // parameter context, so every component of the type asks for the same names.
    static void learn_parameters(impl::component_type& t, const lor_group& g) {
        t.has_setup = g.setup != nullptr;
        if (!t.has_setup) {
            t.lookups_known = true;
            return;
        }
        parameters none;
        standin::start_call_log();
        const bool gave_record = param_record(g, none).values() != nullptr;
        for (auto& name : parameter_lookups(standin::stop_call_log())) {
            if (std::find(t.looked_up.begin(), t.looked_up.end(), name) == t.looked_up.end()) {
                t.looked_up.push_back(std::move(name));
            }
        }
        t.lookups_known = gave_record;
        t.sorted_looks = t.looked_up;
        std::sort(t.sorted_looks.begin(), t.sorted_looks.end());
    }

    // Whether `name` is an element variable of the component's own: one at no port, or at a
    // port the file leaves unbound.
    static bool is_own(const component_spec& c, const impl::component_type& t,
                       std::string_view name) {
        if (std::binary_search(t.pure_own.begin(), t.pure_own.end(), name)) return true;
        std::string_view port, at_port;
        return is_port_variable(name, port, at_port) && !c.ports.count(port) &&
               std::find(t.own_names.begin(), t.own_names.end(), name) != t.own_names.end();
    }

    static std::vector<std::string> own_names(const component_spec& c,
                                              const impl::component_type& t) {
        std::vector<std::string> names;
        for (const auto& name : t.own_names) {
            if (is_own(c, t, name)) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // How a component's inputs bind, worked out from the names its definition gives (ports,
    // fixed and start values, links) and the same for every component of its type that gives
    // the same names: the heaters of a long chain are all bound by one plan, made and checked
    // once. Each input is time, a port's node variable, a link (resolved later), or the
    // component's own variable, fixed or started as the file says.
    struct binding_plan {
        enum class kind : std::uint8_t { time, port, link, own };
        struct step {
            kind what = kind::time;
            bool first_use = false;     // of the own variable: it is made here
            std::uint32_t index = 0;    // into the ports given, or the own variable's slot
            std::int32_t fixed = -1;    // into the fixed values given, or -1
            std::int32_t start = -1;    // into the start values given, or -1
            std::string_view variable;  // at the port ("T"), or the own variable's name
        };
        const component_spec* made_for = nullptr;
        std::vector<step> steps;
        std::size_t own_count = 0;
    };
    std::vector<binding_plan> plans;  // by type

    template <class T>
    static bool same_names(const given_list<T>& a, const given_list<T>& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](const auto& x, const auto& y) { return x.name == y.name; });
    }
    static bool same_names(const component_spec& a, const component_spec& b) {
        return same_names(a.ports, b.ports) && same_names(a.fixed, b.fixed) &&
               same_names(a.start, b.start) && same_names(a.links, b.links);
    }

    template <class T>
    static std::int32_t index_of(const given_list<T>& list, std::string_view name) {
        const auto* e = list.find(name);
        return e == nullptr ? -1 : static_cast<std::int32_t>(e - &*list.begin());
    }

    static binding_plan::step step_for(const component_spec& c, const impl::component_type& t,
                                       const impl::component_type::input& in,
                                       std::vector<bool>& used) {
        using kind = binding_plan::kind;
        const auto only = [](kind what) {
            binding_plan::step step;
            step.what = what;
            return step;
        };
        if (in.is_time) return only(kind::time);
        const auto port =
            in.port < 0 ? -1 : index_of(c.ports, t.ports[static_cast<std::size_t>(in.port)]);
        if (port >= 0) {
            std::string_view port_name, at_port;
            is_port_variable(in.var, port_name, at_port);
            return {
                .what = kind::port, .index = static_cast<std::uint32_t>(port), .variable = at_port};
        }
        if (c.links.count(in.var)) return only(kind::link);
        const auto slot = static_cast<std::size_t>(in.own);
        const bool first = !used[slot];
        used[slot] = true;
        return {.what = kind::own,
                .first_use = first,
                .index = static_cast<std::uint32_t>(slot),
                .fixed = index_of(c.fixed, in.var),
                .start = index_of(c.start, in.var),
                .variable = in.var};
    }

    // The plan of the type's last component where `c` gives the same names, else a new one,
    // made for `c` once its names are checked.
    const binding_plan& plan_for(const component_spec& c, std::uint32_t type) {
        if (plans.size() <= type) plans.resize(type + 1);
        binding_plan& plan = plans[type];
        if (plan.made_for != nullptr && same_names(*plan.made_for, c)) return plan;
        const auto& t = *m.types[type];
        check_given_names(c, t);
        plan.made_for = &c;
        plan.steps.clear();
        plan.own_count = t.own_names.size();
        std::vector<bool> used(t.own_names.size(), false);
        for (const auto& in : t.inputs) plan.steps.push_back(step_for(c, t, in, used));
        return plan;
    }

    void bind_inputs(const component_spec& c, const binding_plan& plan,
                     std::vector<int>& own_variable) {
        own_variable.resize(plan.own_count);
        for (const auto& step : plan.steps) {
            switch (step.what) {
                case binding_plan::kind::time:
                    m.gather.push_back(time_input);
                    break;
                case binding_plan::kind::link:
                    m.gather.push_back(link_pending);
                    break;
                case binding_plan::kind::port:
                    m.gather.push_back(
                        node_variable(port_node[first_port + step.index], step.variable));
                    break;
                case binding_plan::kind::own:
                    if (step.first_use) own_variable[step.index] = own(c, step);
                    m.gather.push_back(own_variable[step.index]);
                    break;
            }
        }
    }

    // An own variable, made where the plan first uses it.
    int own(const component_spec& c, const binding_plan::step& step) {
        const int v = add(dotted(c.name, step.variable));
        if (step.fixed >= 0) {
            variables_[v].status = variable_status::fixed;
            variables_[v].value = (c.fixed.begin() + step.fixed)->value;
        } else if (step.start >= 0) {
            variables_[v].value = (c.start.begin() + step.start)->value;
        }
        return v;
    }

    // What the file gives a component by name is a port, or a variable of its own.
    void check_given_names(const component_spec& c, const impl::component_type& t) const {
        for (const auto& port : c.ports) {
            if (t.port_index(port.name) < 0) {
                throw input_error(
                    where(definition, port.line ? port.line : c.line) + ": component " + c.name +
                    ": unknown port " + printable(port.name) + ": " + c.type +
                    (t.ports.empty() ? " has no ports" : " has ports " + listing(t.ports)) +
                    did_you_mean(port.name, t.ports));
            }
        }
        for (const auto* given : {&c.fixed, &c.start}) {
            for (const auto& entry : *given) {
                if (is_own(c, t, entry.name)) continue;
                std::string_view port, at_port;
                const auto* bound =
                    is_port_variable(entry.name, port, at_port) ? c.ports.find(port) : nullptr;
                throw input_error(where(definition, entry.line ? entry.line : c.line) +
                                  ": component " + c.name + ": " + c.type +
                                  " has no element variable \"" + printable(entry.name) +
                                  "\" of its own" +
                                  (bound ? std::string(" (port ")
                                               .append(port)
                                               .append(" binds it to node ")
                                               .append(bound->value)
                                               .append("; give the node its value)")
                                         : suggestion(entry.name, own_names(c, t))));
            }
        }
        for (const auto& link : c.links) {
            if (!is_own(c, t, link.name)) {
                throw input_error(where(definition, link.line ? link.line : c.line) +
                                  ": component " + c.name + ": " + c.type +
                                  " has no element variable \"" + printable(link.name) +
                                  "\" of its own to link" + suggestion(link.name, own_names(c, t)));
            }
        }
    }

    // Every component's type registered, and its inputs bound to variables.
    void register_components() {
        const std::size_t n = definition.components.size();
        m.component_names.reserve(n);
        m.type_number.reserve(n);
        m.first_input.reserve(n + 1);
        std::vector<int> own_variable;
        const std::string* last_type = nullptr;  // components of a type often come together
        std::uint32_t number = 0;
        for (const auto& c : definition.components) {
            if (last_type == nullptr || *last_type != c.type) {
                number = type_of(c);
                last_type = &c.type;
            }
            m.component_names.push_back(c.name);
            m.type_number.push_back(number);
            m.first_input.push_back(static_cast<std::uint32_t>(m.gather.size()));
            bind_inputs(c, plan_for(c, number), own_variable);
            first_port += c.ports.size();
        }
        m.first_input.push_back(static_cast<std::uint32_t>(m.gather.size()));
    }

    const impl::component_type& type_at(std::size_t ci) const {
        return *m.types[m.type_number[ci]];
    }

    // "<component>.<variable>" of an input, for a message.
    std::string input_name(std::size_t ci, std::size_t p) const {
        return dotted(definition.components[ci].name, type_at(ci).inputs[p].var);
    }

    // Where a link's target is an input of a component of its own: "pump.Gm" is the input
    // Gm of pump, if pump is a component with such a variable of its own. -1 if not.
    int own_input(std::string_view target, std::size_t& component) const {
        const auto dot = target.find('.');
        if (dot == std::string_view::npos) return -1;
        const auto owner = names.find(target.substr(0, dot));
        if (owner < 0 || owner >= first_node) return -1;
        component = static_cast<std::size_t>(owner);
        const auto& c = definition.components[component];
        const auto& t = type_at(component);
        const auto name = target.substr(dot + 1);
        if (!is_own(c, t, name)) return -1;
        for (std::size_t p = 0; p < t.inputs.size(); ++p) {
            if (!t.inputs[p].is_time && t.inputs[p].var == name) return static_cast<int>(p);
        }
        return -1;
    }

    // A node variable a link names ("n0.T"), or -1.
    int node_target(std::string_view target) const {
        const auto dot = target.find('.');
        if (dot == std::string_view::npos) return -1;
        const auto node = names.find(target.substr(0, dot));
        return node < first_node
                   ? -1
                   : existing_node_variable(static_cast<std::uint32_t>(node) - first_node,
                                            target.substr(dot + 1));
    }

    [[noreturn]] void no_such_variable(std::size_t ci, std::size_t p, const std::string& target,
                                       bool followed) const {
        const auto& c = definition.components[ci];
        const auto& name = type_at(ci).inputs[p].var;
        std::vector<std::string> known;
        known.reserve(variables_.size());
        for (const auto& v : variables_) known.push_back(v.name);
        for (const auto& k : definition.components) {
            for (const auto& link : k.links) known.push_back(dotted(k.name, link.name));
        }
        std::sort(known.begin(), known.end());
        const auto* link = c.links.find(name);
        throw input_error(
            where(definition, link->line ? link->line : c.line) + ": component " + c.name +
            ": link " + name + " = \"" + printable(link->value) + "\": no such variable" +
            (followed ? " (followed to " + printable(target) + ")" : suggestion(target, known)));
    }

    // What a link names: a node variable, or an input of a component's own (-1 for neither).
    // Many links name one variable ("pump.Gm"), so the last name looked up is remembered.
    struct named_variable {
        std::string_view name;
        int node_variable = -1;
        std::size_t component = 0;
        int input = -1;
    };
    named_variable last_target;

    const named_variable& link_target(std::string_view target) {
        if (last_target.name.data() != nullptr && last_target.name == target) return last_target;
        last_target = {target, node_target(target), 0, -1};
        if (last_target.node_variable < 0) {
            last_target.input = own_input(target, last_target.component);
        }
        return last_target;
    }

    // Links may point at links; a chain is followed to its end, and a cycle is an error. What
    // a chain ends in is written into every link along it, so each link is followed once.
    void resolve_links() {
        std::vector<std::pair<std::size_t, std::size_t>> chain;  // component, input
        for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
            for (std::size_t p = 0, n = type_at(ci).inputs.size(); p < n; ++p) {
                if (m.gather[m.first_input[ci] + p] != link_pending) continue;
                chain.assign(1, {ci, p});
                int end = -1;
                for (;;) {
                    const auto [lc, lp] = chain.back();
                    const std::string& target =
                        definition.components[lc].links.at(type_at(lc).inputs[lp].var);
                    const auto& named = link_target(target);
                    if ((end = named.node_variable) >= 0) break;
                    const std::size_t tc = named.component;
                    const int tp = named.input;
                    if (tp < 0) no_such_variable(ci, p, target, chain.size() > 1);
                    const int bound = m.gather[m.first_input[tc] + static_cast<std::size_t>(tp)];
                    if (bound >= 0) {
                        end = bound;
                        break;
                    }
                    const std::pair<std::size_t, std::size_t> next{tc,
                                                                   static_cast<std::size_t>(tp)};
                    if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
                        std::string cycle;
                        for (std::size_t k = 0; k < chain.size() && k < 8; ++k) {
                            cycle +=
                                printable(input_name(chain[k].first, chain[k].second)) + " -> ";
                        }
                        const auto& c = definition.components[ci];
                        const auto* link = c.links.find(type_at(ci).inputs[p].var);
                        throw input_error(where(definition, link->line ? link->line : c.line) +
                                          ": links form a cycle: " + cycle +
                                          (chain.size() > 8 ? "... -> " : "") + printable(target));
                    }
                    chain.push_back(next);
                }
                for (const auto& [lc, lp] : chain) m.gather[m.first_input[lc] + lp] = end;
            }
        }
    }

    // Parameters: set up by name as a host does. A plug-in reads a name the host does not know
    // as +0.0, so the file must give every name the plug-in looks up, and no other: a missing
    // or misspelt parameter would otherwise solve quietly with a zero. Every component's names
    // are checked first, in order; then the setups are made, in order.
    void set_up_parameters() {
        const std::size_t n = definition.components.size();
        m.record_of.assign(n, -1);
        std::size_t records = 0;
        for (std::size_t ci = 0; ci < n; ++ci) {
            const component_spec& c = definition.components[ci];
            const auto& t = type_at(ci);
            if (t.has_setup && !t.lookups_known) no_record(c);
            if (!as_asked(c, t)) wrong_parameters(c, t);
            if (t.has_setup) m.record_of[ci] = static_cast<std::int32_t>(records++);
        }
        make_records(records);
    }

    bool as_asked(const component_spec& c, const impl::component_type& t) const {
        return c.parameters.size() == t.sorted_looks.size() &&
               std::equal(
                   c.parameters.begin(), c.parameters.end(), t.sorted_looks.begin(),
                   [](const auto& given, const std::string& name) { return given.name == name; });
    }

    // Every component's record, in order. Parameters by type: set up with the type's names
    // once, then given each one's values.
    void make_records(std::size_t records) {
        std::vector<parameters> values(m.types.size());
        std::vector<bool> named(m.types.size(), false);
        m.records.reserve(records);
        for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
            if (m.record_of[ci] < 0) continue;
            const component_spec& c = definition.components[ci];
            const auto type = m.type_number[ci];
            parameters& given = values[type];
            if (!named[type]) {
                for (const auto& p : c.parameters) given.set(p.name, p.value);
                named[type] = true;
            }
            std::size_t k = 0;
            for (const auto& p : c.parameters) given.set_value(k++, p.value);
            param_record record(m.types[type]->reg->registered(), given);
            if (record.values() == nullptr) no_record(c);
            m.records.push_back(std::move(record));
        }
    }

    [[noreturn]] void no_record(const component_spec& c) const {
        throw input_error(where(definition, c.line) + ": component " + c.name +
                          ": the plug-in's setup gave no parameter record (out of storage?); "
                          "its equations cannot be evaluated");
    }

    [[noreturn]] void wrong_parameters(const component_spec& c,
                                       const impl::component_type& t) const {
        const std::string looks_up = t.looked_up.empty()
                                         ? c.type + " has no parameters"
                                         : c.type + " looks up " + listing(t.looked_up, 64);
        for (const auto& p : c.parameters) {
            if (!std::binary_search(t.sorted_looks.begin(), t.sorted_looks.end(), p.name)) {
                throw input_error(where(definition, p.line ? p.line : c.line) + ": component " +
                                  c.name + ": parameter \"" + printable(p.name) +
                                  "\" is not one of its parameters" +
                                  did_you_mean(p.name, t.looked_up) + "; " + looks_up);
            }
        }
        for (const auto& k : t.looked_up) {
            if (!c.parameters.count(k)) {
                throw input_error(where(definition, c.line) + ": component " + c.name +
                                  ": parameter \"" + printable(k) + "\" is not given; " + looks_up);
            }
        }
        throw input_error(where(definition, c.line) + ": component " + c.name +
                          ": its parameters are not those " + c.type + " looks up");
    }

    // Equations, one an equation of each component's type, and the variables each reads.
    void list_equations() {
        std::size_t count = 0, entries = 0, outs = 0;
        for (std::size_t ci = 0; ci < m.type_number.size(); ++ci) {
            for (const auto& eq : type_at(ci).equations) {
                ++count;
                entries += eq.positions.size();
                outs += eq.out_size;
            }
        }
        m.plan.reserve(count);
        m.flat_entries.reserve(entries);
        depends_on.start.reserve(count + 1);
        depends_on.items.reserve(entries);
        m.outs.assign(outs, 0.0);
        outs = 0;
        for (std::size_t ci = 0; ci < m.type_number.size(); ++ci) {
            const auto& t = type_at(ci);
            const int* binding = m.gather.data() + m.first_input[ci];
            for (std::size_t k = 0; k < t.equations.size(); ++k) {
                const auto& eq = t.equations[k];
                impl::evaluation ev{};
                ev.out = m.outs.data() + outs;
                outs += eq.out_size;
                ev.first_entry = static_cast<std::uint32_t>(m.flat_entries.size());
                ev.entries = static_cast<std::uint32_t>(eq.positions.size());
                ev.row_length = static_cast<std::uint32_t>(eq.out_size);
                ev.linear = eq.linear;
                ev.residual = eq.residual;
                ev.values = eq.values;
                ev.coefficients = eq.coefficients;
                ev.component = static_cast<std::uint32_t>(ci);
                ev.number = static_cast<std::uint32_t>(k + 1);
                m.plan.push_back(ev);
                for (int p : eq.positions) {
                    m.flat_entries.push_back({p, -1, -1});
                    depends_on.items.push_back(binding[p]);
                }
                depends_on.add_row();
            }
        }
    }

    // Unknowns: what is not fixed and some equation depends on. The rest is undetermined.
    void choose_unknowns() {
        std::vector<bool> needed(variables_.size(), false);
        for (int v : depends_on.items) needed[static_cast<std::size_t>(v)] = true;
        m.column_of.assign(variables_.size(), -1);
        m.variable_of.reserve(variables_.size());
        for (std::size_t v = 0; v < variables_.size(); ++v) {
            if (variables_[v].status == variable_status::fixed) {
                m.fixed.push_back(static_cast<int>(v));
                continue;
            }
            if (!needed[v]) {
                variables_[v].status = variable_status::undetermined;
                continue;
            }
            m.column_of[v] = static_cast<int>(m.variable_of.size());
            m.variable_of.push_back(static_cast<int>(v));
        }
    }

    // Square and structurally regular, or a message saying what is in excess or missing.
    void check_structure() {
        columns.start.reserve(depends_on.start.size());
        columns.items.reserve(depends_on.items.size());
        for (std::size_t e = 0; e < depends_on.size(); ++e) {
            const auto begin = columns.items.size();
            for (int v : depends_on[e]) {
                if (m.column_of[v] >= 0) columns.items.push_back(m.column_of[v]);
            }
            const auto first = columns.items.begin() + static_cast<std::ptrdiff_t>(begin);
            std::sort(first, columns.items.end());
            columns.items.erase(std::unique(first, columns.items.end()), columns.items.end());
            columns.add_row();
        }
        matched = match(columns, m.variable_of.size());
        std::vector<bool> column_matched(m.variable_of.size(), false);
        std::vector<std::string> excess, missing;
        for (std::size_t e = 0; e < matched.size(); ++e) {
            if (matched[e] >= 0) {
                column_matched[matched[e]] = true;
            } else {
                excess.push_back(m.equation_name(e));
            }
        }
        for (std::size_t c = 0; c < column_matched.size(); ++c) {
            if (!column_matched[c]) missing.push_back(variables_[m.variable_of[c]].name);
        }
        if (!excess.empty() || !missing.empty()) {
            auto list = [](const std::vector<std::string>& v) {
                std::string s;
                for (std::size_t i = 0; i < v.size() && i < 20; ++i) s += (i ? ", " : "") + v[i];
                if (v.size() > 20) s += ", and " + std::to_string(v.size() - 20) + " more";
                return s;
            };
            std::string why = definition.file + ": ";
            if (m.plan.size() != m.variable_of.size()) {
                why += "the system is not square: " + count(m.plan.size(), "equation") + " for " +
                       count(m.variable_of.size(), "unknown");
            } else {
                why += "the system is structurally singular";
            }
            if (!excess.empty()) why += "; equations in excess: " + list(excess);
            if (!missing.empty()) why += "; unknowns no equation determines: " + list(missing);
            throw input_error(why);
        }
    }

    // The Jacobian's structure, once; each evaluation only refills its values. It is laid out
    // column by column directly: a count of each column's rows, then the rows in order, each
    // derivative learning where its value goes as it is placed. Two inputs of one equation
    // bound to one unknown share an entry, and their derivatives are summed there.
    void lay_out_jacobian() {
        const std::size_t n = m.variable_of.size();
        std::vector<int> start(n + 1, 0), last_row(n, -1);
        auto each_entry = [&](auto&& visit) {
            for (std::size_t e = 0; e < m.plan.size(); ++e) {
                const auto& ev = m.plan[e];
                for (std::uint32_t k = 0; k < ev.entries; ++k) {
                    auto& en = m.flat_entries[ev.first_entry + k];
                    if (en.column >= 0) visit(static_cast<int>(e), en);
                }
            }
        };
        for (std::size_t e = 0; e < m.plan.size(); ++e) {
            const auto& ev = m.plan[e];
            const int* binding = m.gather.data() + m.first_input[ev.component];
            for (std::uint32_t k = 0; k < ev.entries; ++k) {
                auto& en = m.flat_entries[ev.first_entry + k];
                en.column = m.column_of[binding[en.position]];
            }
        }
        each_entry([&](int e, const impl::entry& en) {
            if (last_row[en.column] == e) return;
            last_row[en.column] = e;
            ++start[en.column + 1];
        });
        for (std::size_t c = 0; c < n; ++c) start[c + 1] += start[c];
        const auto nonzeros = static_cast<std::size_t>(start[n]);
        m.jacobian.resize(static_cast<Eigen::Index>(m.plan.size()), static_cast<Eigen::Index>(n));
        m.jacobian.resizeNonZeros(static_cast<Eigen::Index>(nonzeros));
        std::copy(start.begin(), start.end(), m.jacobian.outerIndexPtr());
        std::fill(m.jacobian.valuePtr(), m.jacobian.valuePtr() + nonzeros, 0.0);
        // Rows go into each column in the order of the equations, so each column is sorted.
        std::fill(last_row.begin(), last_row.end(), -1);
        int* rows = m.jacobian.innerIndexPtr();
        each_entry([&](int e, impl::entry& en) {
            if (last_row[en.column] != e) {
                last_row[en.column] = e;
                rows[start[en.column]++] = e;
            } else {
                m.plan[static_cast<std::size_t>(e)].shares_entries = true;
            }
            en.value_at = start[en.column] - 1;
        });
        m.residuals.assign(m.plan.size(), 0.0);
        m.scales.assign(m.plan.size(), 1.0);
        m.base_scales.assign(m.plan.size(), 1.0);
        m.step.assign(n, 0.0);
        m.base.assign(n, 0.0);
    }

    // The blocks in the order they are solved, each equation beside the unknown it determines.
    void order_blocks() {
        const rows blocks = blocks_in_order(columns, matched);
        m.order.reserve(blocks.items.size());
        m.blocks.reserve(blocks.size());
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            impl::block block;
            block.first = static_cast<std::uint32_t>(m.order.size());
            block.size = static_cast<std::uint32_t>(blocks[b].size());
            block.linear = true;
            for (int e : blocks[b]) {
                const auto eq = static_cast<std::size_t>(e);
                m.order.push_back(
                    {static_cast<std::uint32_t>(e), static_cast<std::uint32_t>(matched[eq])});
                block.linear = block.linear && m.plan[eq].linear;
            }
            m.largest_block = std::max<std::size_t>(m.largest_block, block.size);
            m.blocks.push_back(block);
        }
        // Freed before the later steps, which can then take their memory again.
        columns = rows();
        std::vector<int>().swap(matched);
    }

    // Where each block finds its derivatives in the Jacobian: a one-equation block, the place
    // of its one derivative; a larger one, a matrix of its own over its equations and unknowns,
    // column by column as the Jacobian is.
    void plan_blocks() {
        const auto& J = m.jacobian;
        const int* outer = J.outerIndexPtr();
        const int* inner = J.innerIndexPtr();
        auto place = [&](std::uint32_t column, std::uint32_t equation) {
            const int* first = inner + outer[column];
            const int* last = inner + outer[column + 1];
            const int* at = std::lower_bound(first, last, static_cast<int>(equation));
            return at != last && *at == static_cast<int>(equation) ? static_cast<int>(at - inner)
                                                                   : -1;
        };
        std::vector<int> local_row(m.plan.size(), -1);
        for (std::size_t b = 0; b < m.blocks.size(); ++b) {
            impl::block& block = m.blocks[b];
            const auto members = std::span(m.order).subspan(block.first, block.size);
            if (block.size == 1) {
                block.value_at = place(members[0].column, members[0].equation);
                continue;
            }
            auto system = std::make_unique<impl::block_system>();
            for (std::size_t k = 0; k < members.size(); ++k) {
                local_row[members[k].equation] = static_cast<int>(k);
            }
            // The block's equations are in ascending order, so each of its columns' rows are.
            std::vector<Eigen::Triplet<double>> entries;
            for (std::size_t k = 0; k < members.size(); ++k) {
                const auto column = members[k].column;
                for (int at = outer[column]; at < outer[column + 1]; ++at) {
                    const int row = local_row[static_cast<std::size_t>(inner[at])];
                    if (row < 0) continue;
                    entries.emplace_back(row, static_cast<int>(k), 0.0);
                    system->from.push_back(at);
                }
            }
            const auto n = static_cast<Eigen::Index>(block.size);
            system->matrix.resize(n, n);
            system->matrix.setFromTriplets(entries.begin(), entries.end());
            system->matrix.makeCompressed();
            system->lu.fit(n);
            system->x.resize(n);
            for (const auto& member : members) local_row[member.equation] = -1;
            block.system = static_cast<int>(m.systems.size());
            m.systems.push_back(std::move(system));
        }
    }

    // Where each equation's inputs come from and its parameters are.
    void plan_evaluation() {
        const int time_slot = static_cast<int>(variables_.size());
        m.value.assign(variables_.size() + 1, 0.0);
        for (int& b : m.gather) {
            if (b == time_input) b = time_slot;
        }
        m.inputs.assign(m.gather.size(), 0.0);
        for (auto& ev : m.plan) {
            ev.inputs = m.inputs.data() + m.first_input[ev.component];
            const auto record = m.record_of[ev.component];
            ev.params =
                record >= 0 ? m.records[static_cast<std::size_t>(record)].values() : nullptr;
        }
    }
};

network::network(const network_spec& definition,
                 const std::vector<std::filesystem::path>& plugin_path,
                 std::vector<std::string>& warnings)
    : impl_(std::make_unique<impl>()) {
    (void)warnings;
    {
        construction c(definition, plugin_path, *impl_, variables_);
        c.check_plugin_folders();
        c.name_nodes();
        c.name_port_nodes();
        c.register_components();
        c.resolve_links();
        c.set_up_parameters();
        c.list_equations();
        c.choose_unknowns();
        c.check_structure();
        c.order_blocks();
        c.lay_out_jacobian();
        c.plan_blocks();
        c.plan_evaluation();
    }
    start_values_.reserve(variables_.size());
    for (const auto& v : variables_) start_values_.push_back(v.value);

    // What a sweep sets must be a fixed variable; said here, where the file's line is known.
    if (definition.sweep) {
        for (const auto& [name, values] : definition.sweep->values) {
            try {
                fixed_variable(name);
            } catch (const input_error& e) {
                const auto line = definition.sweep->lines.find(name);
                throw input_error(where(definition, line == definition.sweep->lines.end()
                                                        ? definition.sweep->line
                                                        : line->second) +
                                  ": sweep: " + e.what());
            }
        }
    }
    restart();
}

std::size_t network::equation_count() const {
    return impl_->plan.size();
}
std::size_t network::unknown_count() const {
    return impl_->variable_of.size();
}

std::size_t network::fixed_variable(const std::string& name) const {
    std::vector<std::string> fixed;
    for (std::size_t v = 0; v < variables_.size(); ++v) {
        if (variables_[v].name == name) {
            if (variables_[v].status == variable_status::fixed) return v;
            throw input_error(printable(name) + " is not a fixed variable, so it cannot be set");
        }
        if (variables_[v].status == variable_status::fixed) fixed.push_back(variables_[v].name);
    }
    throw input_error(printable(name) + ": no such fixed variable" + suggestion(name, fixed));
}

void network::set_fixed(std::size_t variable, double value) {
    variables_.at(variable).value = value;
    impl_->value[variable] = value;
    values_stale_ = true;
}

void network::set_fixed(const std::string& name, double value) {
    set_fixed(fixed_variable(name), value);
}

namespace {

// One equation's residual and derivatives, by its methods.
inline void evaluate_equation(const network::impl::evaluation& ev, double* residual) {
    const eval_record record{ev.inputs, nullptr, nullptr, ev.params};
    if (ev.linear) {
        ev.coefficients(&record, ev.out);
        double r = 0.0;
        for (std::uint32_t p = 0; p < ev.row_length; ++p) r += ev.out[p] * ev.inputs[p];
        *residual = r;
    } else {
        ev.residual(&record, residual);
        ev.values(&record, ev.out);
    }
}

// One equation's derivatives put into the Jacobian's values, and its scale: the largest
// |dF/dx * x| over what it depends on, at least 1. An equation's entries are its own, so no
// value needs clearing beforehand; each is 0.0 + d, as a sum from zero is (-0.0 becomes 0.0),
// and one that two inputs share is the sum of both from zero.
inline double assemble_equation(const network::impl::evaluation& ev, const network::impl::entry* en,
                                double* jacobian) {
    if (ev.shares_entries) {
        for (std::uint32_t k = 0; k < ev.entries; ++k) {
            if (en[k].value_at >= 0) jacobian[en[k].value_at] = 0.0;
        }
    }
    double scale = 1.0;
    for (std::uint32_t k = 0; k < ev.entries; ++k) {
        const double d = ev.linear ? ev.out[en[k].position] : ev.out[k];
        scale = std::max(scale, std::fabs(d * ev.inputs[en[k].position]));
        if (en[k].value_at >= 0) {
            double& sum = jacobian[en[k].value_at];
            sum = (ev.shares_entries ? sum : 0.0) + d;
        }
    }
    return std::isfinite(scale) ? scale : 1.0;
}

}  // namespace

// Every residual and derivative at the current values, the methods only: what a solve's walks
// cost an equation.
void network::evaluate() {
    impl& m = *impl_;
    m.value.back() = time_;
    for (std::size_t k = 0; k < m.gather.size(); ++k) {
        m.inputs[k] = m.value[static_cast<std::size_t>(m.gather[k])];
    }
    for (std::size_t e = 0; e < m.plan.size(); ++e) evaluate_equation(m.plan[e], &m.residuals[e]);
}

std::size_t network::block_count() const {
    return impl_->blocks.size();
}
std::size_t network::largest_block() const {
    return impl_->largest_block;
}

void network::restart() {
    impl& m = *impl_;
    std::copy(start_values_.begin(), start_values_.end(), m.value.begin());
    values_stale_ = true;
}

void network::publish() const {
    for (std::size_t v = 0; v < variables_.size(); ++v) variables_[v].value = impl_->value[v];
    values_stale_ = false;
}

namespace {

// A step that changes no unknown by more than this, relative to it, is what rounding leaves:
// where the steps stop shrinking there, the block is solved.
constexpr double rounding_step = 1e-12;
// An unknown multiplied by at least this at each of this many iterations in a row grows
// without bound, where the iteration does not converge.
constexpr double growth = 1.5;
constexpr int growth_run = 4;

using block = network::impl::block;

// One block's Newton iteration, with the earlier blocks' unknowns known: residuals, scales and
// steps live in the network's flat arrays by equation and by column, so nothing is allocated.
class block_newton {
  public:
    block_newton(network::impl& m, const std::vector<variable>& variables,
                 const solver_settings& settings, solve_result& result)
        : m_(m), variables_(variables), settings_(settings), result_(result) {}

    // Block b solved, or false with the reason in result.failure.
    bool solve(std::size_t b);

  private:
    std::span<const network::impl::ordered> members(const block& k) const {
        return std::span(m_.order).subspan(k.first, k.size);
    }
    double& unknown(std::uint32_t column) {
        return m_.value[static_cast<std::size_t>(m_.variable_of[column])];
    }
    const std::string& name_of(std::uint32_t column) const {
        return variables_[static_cast<std::size_t>(m_.variable_of[column])].name;
    }

    void evaluate(const block& k);
    double norm(const block& k) const;
    double merit(const block& k) const;
    bool direction(std::size_t b, std::string& why);
    double relative_step(const block& k, std::uint32_t& column) const;
    void move(const block& k, double lambda);
    bool line_search(const block& k);
    void follow_growth(std::uint32_t column);
    std::string stalled(std::string why) const;
    // f(i, j, d) for each derivative d of the block's own, of its i-th equation with respect
    // to its j-th unknown.
    template <class F>
    void each_entry(std::size_t b, F&& f) const;
    std::string not_finite_derivative(std::size_t b) const;
    std::string singular_reason(std::size_t b) const;

    network::impl& m_;
    const std::vector<variable>& variables_;
    const solver_settings& settings_;
    solve_result& result_;
    bool factorised_ = false;  // a linear block's matrix, once a solve
    // The unknown that moved most at the last iterations, and for how many in a row it has
    // been multiplied by `growth` or more.
    std::uint32_t grower_ = 0;
    int growing_ = 0;
    double ratio_ = 0.0;
};

// The block's residuals, scales and derivatives at the current values.
void block_newton::evaluate(const block& k) {
    double* jacobian = m_.jacobian.valuePtr();
    const network::impl::entry* entries = m_.flat_entries.data();
    for (const auto& member : members(k)) {
        const auto e = member.equation;
        const auto& ev = m_.plan[e];
        m_.gather_inputs(e);
        evaluate_equation(ev, &m_.residuals[e]);
        m_.scales[e] = assemble_equation(ev, entries + ev.first_entry, jacobian);
    }
}

// The largest |residual| ÷ scale; a NaN wins.
double block_newton::norm(const block& k) const {
    double worst = 0.0;
    for (const auto& member : members(k)) {
        const double v = std::fabs(m_.residuals[member.equation]) / m_.scales[member.equation];
        if (!(v <= worst)) worst = v;
    }
    return worst;
}

// Every trial point of a line search is judged by the scales of the point it starts from:
// scales that moved with the trial would let a residual that halves look as large as before.
double block_newton::merit(const block& k) const {
    double sum = 0.0;
    for (const auto& member : members(k)) {
        const double v = m_.residuals[member.equation] / m_.base_scales[member.equation];
        sum += v * v;
    }
    return sum;
}

// The Newton step of block b into m.step at its columns, the unknowns' values into m.base;
// false, with the reason, where its derivatives do not give one.
bool block_newton::direction(std::size_t b, std::string& why) {
    const block& k = m_.blocks[b];
    const double* jacobian = m_.jacobian.valuePtr();
    const auto own = members(k);
    for (const auto& member : own) m_.base[member.column] = unknown(member.column);
    if (k.size == 1) {
        const double d = jacobian[k.value_at];
        if (!std::isfinite(d)) {
            why = not_finite_derivative(b);
            return false;
        }
        if (d == 0.0) {
            why = "the Jacobian is singular" + singular_reason(b);
            return false;
        }
        m_.step[own[0].column] = -m_.residuals[own[0].equation] / d;
    } else {
        auto& system = *m_.systems[static_cast<std::size_t>(k.system)];
        double* values = system.matrix.valuePtr();
        for (std::size_t v = 0; v < system.from.size(); ++v) {
            values[v] = jacobian[system.from[v]];
            if (!std::isfinite(values[v])) {
                why = not_finite_derivative(b);
                return false;
            }
        }
        if (!(k.linear && factorised_) && !system.lu.factorize(system.matrix)) {
            why = "the Jacobian is singular" + singular_reason(b);
            return false;
        }
        factorised_ = true;
        for (std::size_t j = 0; j < own.size(); ++j) {
            system.x[static_cast<Eigen::Index>(j)] = -m_.residuals[own[j].equation];
        }
        system.lu.solve(system.x);
        for (std::size_t j = 0; j < own.size(); ++j) {
            m_.step[own[j].column] = system.x[static_cast<Eigen::Index>(j)];
        }
    }
    for (const auto& member : own) {
        if (!std::isfinite(m_.step[member.column])) {
            why = "the Newton step is not finite; " + name_of(member.column) +
                  " would leave the range of doubles";
            return false;
        }
    }
    return true;
}

// The largest change the step makes to an unknown, relative to the unknown, and its column.
double block_newton::relative_step(const block& k, std::uint32_t& column) const {
    double worst = 0.0;
    column = members(k)[0].column;
    for (const auto& member : members(k)) {
        const double step = m_.step[member.column], base = m_.base[member.column];
        if (step == 0.0) continue;
        const double size =
            std::max({std::fabs(base), std::fabs(base + step), std::numeric_limits<double>::min()});
        const double v = std::fabs(step) / size;
        if (!(v <= worst)) {
            worst = v;
            column = member.column;
        }
    }
    return worst;
}

void block_newton::move(const block& k, double lambda) {
    for (const auto& member : members(k)) {
        unknown(member.column) = m_.base[member.column] + lambda * m_.step[member.column];
    }
    evaluate(k);
}

// Backtracking: the step halved until the residuals shrink enough; false, back where it
// started, where none down to min_step of it does.
bool block_newton::line_search(const block& k) {
    for (const auto& member : members(k)) {
        m_.base_scales[member.equation] = m_.scales[member.equation];
    }
    const double before = merit(k);
    for (double lambda = 1.0; lambda >= network::min_step; lambda *= 0.5) {
        move(k, lambda);
        const double after = merit(k);
        if (std::isfinite(after) && after <= (1.0 - 1e-4 * lambda) * before) return true;
    }
    move(k, 0.0);
    return false;
}

// Whether the unknown that moved most grew by `growth` or more, and for how many iterations
// running it has.
void block_newton::follow_growth(std::uint32_t column) {
    const double before = m_.base[column], after = unknown(column);
    const double ratio = after / before;
    const bool grew = before != 0.0 && ratio >= growth;  // a NaN ratio is no growth
    if (grew && column == grower_) {
        ++growing_;
    } else {
        growing_ = grew ? 1 : 0;
        grower_ = column;
    }
    ratio_ = ratio;
}

// Why the iteration stopped, where an unknown that grows without bound says it better.
std::string block_newton::stalled(std::string why) const {
    if (growing_ < growth_run) return why;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2g", ratio_);
    std::string r = ratio;
    if (r.find_first_of(".e") == std::string::npos) r += ".0";
    return name_of(grower_) + " grows without bound (×" + r +
           " an iteration): the equations have no finite solution from here";
}

bool block_newton::solve(std::size_t b) {
    const block& k = m_.blocks[b];
    const double ulps = step_ulps * std::numeric_limits<double>::epsilon();
    result_.history.clear();
    factorised_ = false;
    growing_ = 0;
    int iterations = 0;
    double last_refinement = std::numeric_limits<double>::infinity();
    evaluate(k);
    std::string why;
    double now = 0.0;
    for (;;) {
        now = norm(k);
        result_.history.push_back(now);
        if (!std::isfinite(now)) {
            why = "a residual is not finite (" + shortest(now) + ")";
            break;
        }
        if (!direction(b, why)) {
            // "the Jacobian is singular at iteration 3; ..."
            const std::string at = " at iteration " + std::to_string(iterations + 1) +
                                   (iterations == 0 ? " (the start values)" : "");
            const auto semicolon = why.find(';');
            why = semicolon == std::string::npos
                      ? why + at
                      : why.substr(0, semicolon) + at + why.substr(semicolon);
            break;
        }
        std::uint32_t column = 0;
        const double relative = relative_step(k, column);
        // A linear block's first step is its solution, however small: from 0, a step to
        // 5e-324 is rounding by any relative measure, and the answer all the same.
        if (now <= settings_.tolerance && !(k.linear && iterations == 0)) {
            // Within the tolerance, full steps go on while they shrink: they take the unknowns
            // to their last digits. Done when a step is down to rounding.
            if (relative <= ulps) break;
            if (relative > 0.5 * last_refinement) {
                if (relative <= rounding_step) break;
                why = stalled(
                    "the residuals are within the tolerance, but the Newton steps "
                    "stopped shrinking: the last would change " +
                    name_of(column) + " by " + shortest(relative) + " of its value");
                break;
            }
            if (iterations >= settings_.max_iterations) {
                why = "no convergence in " +
                      count(static_cast<std::size_t>(settings_.max_iterations), "iteration") +
                      ": the residuals are within the tolerance, but the last Newton step "
                      "still changed " +
                      name_of(column) + " by " + shortest(relative) + " of its value";
                break;
            }
            last_refinement = relative;
            move(k, 1.0);
        } else {
            last_refinement = std::numeric_limits<double>::infinity();
            if (iterations >= settings_.max_iterations) {
                why =
                    stalled("no convergence in " +
                            count(static_cast<std::size_t>(settings_.max_iterations), "iteration"));
                break;
            }
            // A linear block's full step is its solution; a nonlinear one's is searched along.
            if (k.linear) {
                move(k, 1.0);
            } else if (!line_search(k)) {
                why = stalled(
                    "the line search found no step that reduces the residuals; none "
                    "of the Newton step down to 2^-30 of it did");
                break;
            }
        }
        ++iterations;
        follow_growth(column);
    }
    result_.iterations = std::max(result_.iterations, iterations);
    if (!(now <= result_.residual_norm)) result_.residual_norm = now;  // a NaN too
    result_.failure = std::move(why);
    return result_.failure.empty();
}

template <class F>
void block_newton::each_entry(std::size_t b, F&& f) const {
    const block& k = m_.blocks[b];
    const double* jacobian = m_.jacobian.valuePtr();
    if (k.size == 1) {
        f(std::size_t{0}, std::size_t{0}, jacobian[k.value_at]);
        return;
    }
    const auto& system = *m_.systems[static_cast<std::size_t>(k.system)];
    const int* outer = system.matrix.outerIndexPtr();
    const int* inner = system.matrix.innerIndexPtr();
    for (std::size_t j = 0; j < k.size; ++j) {
        for (int v = outer[j]; v < outer[j + 1]; ++v) {
            f(static_cast<std::size_t>(inner[v]), j,
              jacobian[system.from[static_cast<std::size_t>(v)]]);
        }
    }
}

// Which method gave a derivative that is not finite, of what, and at which inputs.
std::string block_newton::not_finite_derivative(std::size_t b) const {
    const auto own = members(m_.blocks[b]);
    std::string why;
    each_entry(b, [&](std::size_t i, std::size_t j, double d) {
        if (!why.empty() || std::isfinite(d)) return;
        const auto e = own[i].equation;
        const auto& ev = m_.plan[e];
        const auto& type = *m_.types[m_.type_number[ev.component]];
        why = "the derivative of " + m_.equation_name(e) + " with respect to " +
              name_of(own[j].column) + " is not finite (" + shortest(d) + "): its " +
              (ev.linear ? "coefficients" : "jacobian_values") + " gave it at inputs ";
        for (std::size_t p = 0; p < type.inputs.size(); ++p) {
            why += (p ? ", " : "") + (type.inputs[p].is_time ? "time" : type.inputs[p].var) +
                   " = " + shortest(ev.inputs[p]);
        }
    });
    return why;
}

// Why a block's matrix does not factorise, where it can be seen: an unknown that none of its
// equations' derivatives reaches, or an equation whose derivatives are all zero, at these values.
// A derivative that vanishes because a product's other factor is zero (a flow that starts at 0)
// is the usual cause, so the variables at zero beside it are named.
std::string block_newton::singular_reason(std::size_t b) const {
    const block& k = m_.blocks[b];
    const auto own = members(k);
    std::vector<bool> column_zero(k.size, true), row_zero(k.size, true);
    each_entry(b, [&](std::size_t i, std::size_t j, double d) {
        if (d != 0.0) column_zero[j] = row_zero[i] = false;
    });
    // The variables at zero that equation e reads, but for the unknown being explained.
    std::set<std::string> own_at_zero, others_at_zero;
    auto zeros_beside = [&](std::uint32_t e, int except) {
        const auto& ev = m_.plan[e];
        const int* binding = m_.gather.data() + m_.first_input[ev.component];
        for (std::uint32_t n = 0; n < ev.entries; ++n) {
            const auto v = binding[m_.flat_entries[ev.first_entry + n].position];
            if (v == except || static_cast<std::size_t>(v) >= variables_.size()) continue;
            if (m_.value[static_cast<std::size_t>(v)] != 0.0) continue;
            const int column = m_.column_of[static_cast<std::size_t>(v)];
            const bool in_block = std::any_of(own.begin(), own.end(), [&](const auto& member) {
                return static_cast<int>(member.column) == column;
            });
            (in_block ? own_at_zero : others_at_zero).insert(variables_[v].name);
        }
    };
    std::vector<std::string> columns, rows;
    for (std::size_t j = 0; j < k.size; ++j) {
        if (!column_zero[j]) continue;
        columns.push_back(name_of(own[j].column));
        each_entry(b, [&](std::size_t i, std::size_t jj, double) {
            if (jj == j) zeros_beside(own[i].equation, m_.variable_of[own[j].column]);
        });
    }
    // A zero column explains itself better than a zero row: the row's zeros follow from it.
    const bool explained = !own_at_zero.empty() || !others_at_zero.empty();
    for (std::size_t i = 0; i < k.size; ++i) {
        if (!row_zero[i]) continue;
        rows.push_back(m_.equation_name(own[i].equation));
        if (!explained) zeros_beside(own[i].equation, -1);
    }
    std::string why;
    if (!columns.empty()) {
        why +=
            "; no equation's derivative with respect to " + listing(columns) + " is non-zero here";
    }
    if (!rows.empty()) why += "; every derivative of " + listing(rows) + " is zero here";
    auto are = [](const std::set<std::string>& names) {
        return listing({names.begin(), names.end()}) + (names.size() == 1 ? " is" : " are");
    };
    if (!own_at_zero.empty()) {
        why += "; " + are(own_at_zero) + " 0 here: give " +
               (own_at_zero.size() == 1 ? "it a start value" : "them start values");
    }
    if (!others_at_zero.empty()) {
        why += "; " + are(others_at_zero) + " 0 here, as fixed or as solved before this block";
    }
    return why;
}

// "block 4 of 7 (heater's equation 1, for heater.Gm)".
std::string block_label(const network::impl& m, const std::vector<variable>& variables,
                        std::size_t b) {
    const block& k = m.blocks[b];
    std::vector<std::string> equations, unknowns;
    for (std::uint32_t n = 0; n < k.size && n < 5; ++n) {
        const auto& member = m.order[k.first + n];
        equations.push_back(m.short_equation_name(member.equation));
        unknowns.push_back(variables[static_cast<std::size_t>(m.variable_of[member.column])].name);
    }
    auto names = [&](std::vector<std::string>& list) {
        if (k.size > list.size()) list.push_back("...");
        std::string s;
        for (std::size_t n = 0; n < list.size(); ++n) s += (n ? ", " : "") + list[n];
        return s;
    };
    return "block " + std::to_string(b + 1) + " of " + std::to_string(m.blocks.size()) + " (" +
           (k.size > 1 ? std::to_string(k.size) + " equations: " : "") + names(equations) +
           ", for " + names(unknowns) + ")";
}

// The block where a solve stopped: its equations, its unknowns and the earlier blocks' values
// its equations read, with their values there.
block_report report_block(const network::impl& m, const std::vector<variable>& variables,
                          std::size_t b) {
    const block& k = m.blocks[b];
    block_report report;
    report.number = b + 1;
    std::vector<bool> own(m.variable_of.size(), false);
    for (std::uint32_t n = 0; n < k.size; ++n) own[m.order[k.first + n].column] = true;
    std::vector<bool> listed(m.variable_of.size(), false);
    for (std::uint32_t n = 0; n < k.size; ++n) {
        const auto& member = m.order[k.first + n];
        report.equations.push_back(m.equation_name(member.equation));
        const auto v = static_cast<std::size_t>(m.variable_of[member.column]);
        report.unknowns.emplace_back(variables[v].name, m.value[v]);
    }
    for (std::uint32_t n = 0; n < k.size; ++n) {
        const auto& ev = m.plan[m.order[k.first + n].equation];
        for (std::uint32_t j = 0; j < ev.entries; ++j) {
            const int column = m.flat_entries[ev.first_entry + j].column;
            if (column < 0 || own[static_cast<std::size_t>(column)] ||
                listed[static_cast<std::size_t>(column)]) {
                continue;
            }
            listed[static_cast<std::size_t>(column)] = true;
            const auto v =
                static_cast<std::size_t>(m.variable_of[static_cast<std::size_t>(column)]);
            report.used.emplace_back(variables[v].name, m.value[v]);
        }
    }
    return report;
}

// The block's equations furthest from solved, at most five, each with the unknowns it reads:
// NaN first, then the largest scaled residuals, then the order of the equations.
std::vector<equation_report> worst_equations(const network::impl& m,
                                             const std::vector<variable>& variables,
                                             std::size_t b) {
    const block& k = m.blocks[b];
    std::vector<std::pair<double, std::size_t>> order;
    for (std::uint32_t n = 0; n < k.size; ++n) {
        const auto e = m.order[k.first + n].equation;
        order.emplace_back(std::fabs(m.residuals[e]) / m.scales[e], e);
    }
    // A key that orders NaN too keeps the sort well defined.
    auto key = [](double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; };
    const std::size_t shown = std::min<std::size_t>(5, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown),
                      order.end(), [&](auto& x, auto& y) {
                          return key(x.first) > key(y.first) ||
                                 (key(x.first) == key(y.first) && x.second < y.second);
                      });
    std::vector<equation_report> worst;
    for (std::size_t n = 0; n < shown; ++n) {
        equation_report report{m.equation_name(order[n].second), order[n].first, {}};
        const auto& ev = m.plan[order[n].second];
        for (std::uint32_t j = 0; j < ev.entries; ++j) {
            const int col = m.flat_entries[ev.first_entry + j].column;
            if (col < 0) continue;
            const auto v = static_cast<std::size_t>(m.variable_of[static_cast<std::size_t>(col)]);
            report.unknowns.emplace_back(variables[v].name, m.value[v]);
        }
        worst.push_back(std::move(report));
    }
    return worst;
}

}  // namespace

solve_result network::solve(const solver_settings& settings) {
    solve_result result;
    solve(settings, result);
    return result;
}

// Block by block, in order: each block's unknowns from its own equations, with every earlier
// block's already known. The first block that does not converge ends the solve.
void network::solve(const solver_settings& settings, solve_result& result) {
    impl& m = *impl_;
    result.converged = false;
    result.iterations = 0;
    result.residual_norm = 0.0;
    result.blocks = m.blocks.size();
    result.largest_block = m.largest_block;
    result.history.clear();
    result.failure.clear();
    result.worst.clear();
    result.failed_block = {};
    if (result.history.capacity() == 0) result.history.reserve(8);
    if (settings.linear == linear_solver::klu && !has_klu()) {
        throw input_error("this build of refhost has no KLU; its solves use SparseLU");
    }
    if (settings.linear) {
        for (auto& system : m.systems) system->lu.choose(*settings.linear);
    }
    m.value.back() = time_;
    block_newton newton(m, variables_, settings, result);
    sync();
    for (std::size_t b = 0; b < m.blocks.size(); ++b) {
        if (newton.solve(b)) continue;
        result.failure = block_label(m, variables_, b) + " did not converge: " + result.failure;
        result.failed_block = report_block(m, variables_, b);
        result.worst = worst_equations(m, variables_, b);
        return;
    }
    result.converged = true;
}

}  // namespace refhost
