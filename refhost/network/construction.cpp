// A network's construction from its definition, one named step after another.
#include <algorithm>
#include <cstring>
#include <set>
#include <span>
#include <string_view>

#include <limits>
#include <optional>

#include "refhost/host/describe.h"
#include "refhost/host/message_text.h"
#include "refhost/host/natural_order.h"
#include "refhost/network/equations.h"
#include "refhost/network/network_impl.h"
#include "refhost/network/structure.h"

namespace refhost {

namespace {

// "<owner>.<name>": GCC 12 takes owner + "." + name for an overlapping copy (-Wrestrict).
std::string dotted(std::string_view owner, std::string_view name) {
    std::string s;
    s.reserve(owner.size() + 1 + name.size());
    return s.append(owner).append(".").append(name);
}

// The construction's first steps, which share the table they look names up in: names become
// variables, each component's type is registered (types.cpp) and its inputs bound, and links
// are resolved. Every name is looked up once, where it is first met, and known by its number
// from then on. The steps after it (equations.h) are functions of what each reads and makes.
struct construction {
    const network_spec& definition;
    const std::vector<std::filesystem::path>& plugin_path;
    built_network& m;
    variable_list& variables_;

    // Every component's and node's number by its name's id, so that a name that is both is
    // seen where it is added: components are numbered from 0, nodes after them.
    static constexpr std::uint32_t unnamed = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> names;
    std::uint32_t first_node = 0;          // the number of the first node
    std::vector<name_id> node_names;       // by id, its name's: 4 bytes, where a view is 16
    std::uint32_t temperature = 0;         // the suffix "T"
    std::vector<std::uint32_t> port_node;  // each component's ports in turn, to node id
    std::size_t first_port = 0;            // of the component being bound
    std::vector<int> node_temperature;     // node id to the variable <node>.T, or -1
    // Node variables other than T ("<node>.v"), met rarely.
    std::map<std::string, int, std::less<>> other_node_variables;

    construction(const network_spec& d, const std::vector<std::filesystem::path>& path,
                 built_network& model, variable_list& variables)
        : definition(d),
          plugin_path(path),
          m(model),
          variables_(variables),
          names(d.names.size(), unnamed),
          first_node(static_cast<std::uint32_t>(d.components.size())) {}

    std::string name_of(const component_spec& c) const {
        return std::string(definition.name_of(c));
    }
    // The number a name is given, where it has none yet; its number, and whether it was given.
    std::pair<std::uint32_t, bool> try_number(name_id name, std::uint32_t number) {
        std::uint32_t& n = names[name];
        if (n != unnamed) return {n, false};
        n = number;
        return {n, true};
    }
    void mark_started(int v) {
        if (m.started.size() <= static_cast<std::size_t>(v)) m.started.resize(variables_.size(), 0);
        m.started[static_cast<std::size_t>(v)] = 1;
    }

    // The variable "<owner>.<suffix>", by the numbers of both.
    int add(std::uint32_t owner, std::uint32_t suffix) {
        return static_cast<int>(variables_.add(owner, suffix));
    }
    // A node's number as its variables' owner: the nodes' names follow the components'.
    std::uint32_t node_owner(std::uint32_t node) const { return first_node + node; }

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
            if (!std::filesystem::exists(status)) {
                throw input_error("the plug-in folder " + printable(folder.string()) +
                                  " does not exist, so no component type can be found in it");
            }
            if (!std::filesystem::is_directory(status)) {
                throw input_error("the plug-in folder " + printable(folder.string()) +
                                  (std::filesystem::is_regular_file(status)
                                       ? " is a file, not a folder of plug-ins"
                                       : " is not a folder of plug-ins"));
            }
        }
    }

    std::string_view node_name(std::uint32_t node) const {
        return definition.name(node_names[node]);
    }

    std::uint32_t new_node(name_id name) {
        const auto id = static_cast<std::uint32_t>(node_names.size());
        node_names.push_back(name);
        variables_.names().add_owner(definition.name(name));
        node_temperature.push_back(-1);
        return id;
    }

    // Component and node names are unique; each node is the variable <node>.T, made once every
    // node is known (add_node_temperatures).
    void name_nodes() {
        const std::size_t n = definition.components.size();
        // Room for every node, a node a port names, and a few variables a component of its own,
        // more than needed: room not written to takes no memory, and a vector of millions that
        // outgrows its room moves every name.
        variables_.reserve(definition.nodes.size() + definition.port_entries.size() + 4 * n);
        variable_names& owners = variables_.names();
        owners.reserve_owners(n + definition.nodes.size() + definition.port_entries.size(),
                              definition.names.text_size());
        temperature = owners.suffix("T");
        for (std::size_t ci = 0; ci < n; ++ci) {
            const auto& c = definition.components[ci];
            owners.add_owner(definition.name_of(c));
            if (!try_number(c.name, static_cast<std::uint32_t>(ci)).second) {
                throw input_error(place(definition, c),
                                  "component " + name_of(c) + " is defined twice");
            }
        }
        const std::size_t nodes = definition.nodes.size();
        for (std::size_t ni = 0; ni < nodes; ++ni) {
            const auto& node = definition.nodes[ni];
            const std::string_view name = definition.name(node.name);
            const auto [id, added] =
                try_number(node.name, first_node + static_cast<std::uint32_t>(node_names.size()));
            if (!added && id < first_node) {
                throw input_error(place(definition, node),
                                  std::string(name) + " names both a node and a component");
            }
            if (!added) {
                throw input_error(place(definition, node),
                                  "variable " + std::string(name) + ".T is defined twice");
            }
            new_node(node.name);
        }
    }

    // A node a port names is a node too, in [nodes] or not; each port's node is known by its
    // number from here on. No name is both a node's and a component's.
    void name_port_nodes() {
        std::size_t ports = 0;
        for (const auto& c : definition.components) ports += c.ports.size;
        port_node.reserve(ports);
        const std::size_t n = definition.components.size();
        for (std::size_t ci = 0; ci < n; ++ci) {
            const auto& c = definition.components[ci];
            for (const auto& port : definition.ports(c)) {
                const auto [id, added] = try_number(
                    port.value, first_node + static_cast<std::uint32_t>(node_names.size()));
                if (id < first_node) {
                    throw input_error(place(definition, port, c),
                                      "component " + name_of(c) + " port " +
                                          std::string(definition.name(port.name)) + ": " +
                                          std::string(definition.name(port.value)) +
                                          " is a component, not a node");
                }
                if (added) new_node(port.value);
                port_node.push_back(id - first_node);
            }
        }
    }

    // Every node's temperature, the nodes in natural order whether [nodes] names them or only a
    // port does; the nodes [nodes] gives come first among the ids, with their values.
    void add_node_temperatures() {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> order(node_names.size());
        for (std::uint32_t id = 0; id < order.size(); ++id) {
            order[id] = {natural_key(node_name(id)), id};
        }
        const auto less = [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return natural_less(node_name(a.second), node_name(b.second));
        };
        if (!std::is_sorted(order.begin(), order.end(), less)) {
            std::sort(order.begin(), order.end(), less);
        }
        for (const auto& [key, id] : order) node_temperature[id] = add(node_owner(id), temperature);
        for (std::size_t ni = 0; ni < definition.nodes.size(); ++ni) {
            const auto& node = definition.nodes[ni];
            const int v = node_temperature[ni];
            if (node.fixed) {
                variables_.set_status(v, variable_status::fixed);
                variables_.set_value(v, *node.fixed);
            } else if (node.start) {
                variables_.set_value(v, *node.start);
                mark_started(v);
            }
        }
    }

    // A node of [nodes] that no port names and no link ends at is read by nothing: a name given
    // by mistake, as a misspelt one is everywhere else.
    void check_nodes_used() const {
        if (definition.nodes.empty()) return;
        std::vector<bool> used(node_names.size(), false);
        for (const auto node : port_node) used[node] = true;
        std::vector<bool> read(variables_.size(), false);
        for (const int v : m.gather) {
            if (v >= 0) read[static_cast<std::size_t>(v)] = true;
        }
        for (std::size_t ni = 0; ni < definition.nodes.size(); ++ni) {
            if (used[ni] || read[static_cast<std::size_t>(node_temperature[ni])]) continue;
            std::vector<std::string> others;
            for (std::size_t id = 0; id < node_names.size(); ++id) {
                if (used[id]) others.emplace_back(node_name(static_cast<std::uint32_t>(id)));
            }
            const std::string_view name = node_name(static_cast<std::uint32_t>(ni));
            throw input_error(place(definition, definition.nodes[ni]),
                              "node " + printable(name) +
                                  ": no port names it and no link ends at it" +
                                  suggestion(name, others));
        }
    }

    // The variable <node>.<name>, made when first asked for.
    int node_variable(std::uint32_t node, std::string_view name) {
        if (name == "T") return node_temperature[node];
        const std::string full = dotted(node_name(node), name);
        const auto at = other_node_variables.find(full);
        if (at != other_node_variables.end()) return at->second;
        const int v = add(node_owner(node), variables_.names().suffix(name));
        other_node_variables.emplace(full, v);
        return v;
    }
    // The same, where it may not exist: -1 then.
    int existing_node_variable(std::uint32_t node, std::string_view name) const {
        if (name == "T") return node_temperature[node];
        const auto at = other_node_variables.find(dotted(node_name(node), name));
        return at == other_node_variables.end() ? -1 : at->second;
    }

    // Whether `name` is an element variable of the component's own: one at no port, or at a
    // port the file leaves unbound.
    bool is_own(const component_spec& c, const built_network::component_type& t,
                std::string_view name) const {
        if (std::binary_search(t.portless_names.begin(), t.portless_names.end(), name)) return true;
        std::string_view port, at_port;
        return is_port_variable(name, port, at_port) && !definition.ports(c).count(port) &&
               std::find(t.slot_names.begin(), t.slot_names.end(), name) != t.slot_names.end();
    }

    std::vector<std::string> own_variables(const component_spec& c,
                                           const built_network::component_type& t) const {
        std::vector<std::string> own;
        for (const auto& name : t.slot_names) {
            if (is_own(c, t, name)) own.push_back(name);
        }
        std::sort(own.begin(), own.end());
        return own;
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
            std::uint32_t suffix = 0;   // of the own variable's name
        };
        const component_spec* made_for = nullptr;
        std::vector<step> steps;
        std::size_t own_count = 0;
    };
    std::vector<binding_plan> plans;  // by type

    template <class Entry>
    static bool same_names(const given_entries<Entry>& a, const given_entries<Entry>& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](const auto& x, const auto& y) { return x.name == y.name; });
    }
    bool same_names(const component_spec& a, const component_spec& b) const {
        const auto& d = definition;
        return same_names(d.ports(a), d.ports(b)) && same_names(d.fixed(a), d.fixed(b)) &&
               same_names(d.start(a), d.start(b)) && same_names(d.links(a), d.links(b));
    }

    binding_plan::step step_for(const component_spec& c, const built_network::component_type& t,
                                const built_network::component_type::input& in,
                                std::vector<bool>& used) const {
        using kind = binding_plan::kind;
        const auto only = [](kind what) {
            binding_plan::step step;
            step.what = what;
            return step;
        };
        if (in.is_time) return only(kind::time);
        const auto port =
            in.port < 0 ? -1
                        : definition.ports(c).index_of(t.ports[static_cast<std::size_t>(in.port)]);
        if (port >= 0) {
            std::string_view port_name, at_port;
            is_port_variable(in.var, port_name, at_port);
            return {
                .what = kind::port, .index = static_cast<std::uint32_t>(port), .variable = at_port};
        }
        if (definition.links(c).count(in.var)) return only(kind::link);
        const auto slot = static_cast<std::size_t>(in.own);
        const bool first = !used[slot];
        used[slot] = true;
        return {.what = kind::own,
                .first_use = first,
                .index = static_cast<std::uint32_t>(slot),
                .fixed = definition.fixed(c).index_of(in.var),
                .start = definition.start(c).index_of(in.var),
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
        plan.own_count = t.slot_names.size();
        std::vector<bool> used(t.slot_names.size(), false);
        for (const auto& in : t.inputs) {
            plan.steps.push_back(step_for(c, t, in, used));
            auto& step = plan.steps.back();
            if (step.what == binding_plan::kind::own) {
                step.suffix = variables_.names().suffix(step.variable);
            }
        }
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
        const auto owner = static_cast<std::uint32_t>(&c - definition.components.data());
        const int v = add(owner, step.suffix);
        if (step.fixed >= 0) {
            variables_.set_status(v, variable_status::fixed);
            variables_.set_value(v,
                                 definition.fixed(c)[static_cast<std::size_t>(step.fixed)].value);
        } else if (step.start >= 0) {
            variables_.set_value(v,
                                 definition.start(c)[static_cast<std::size_t>(step.start)].value);
            mark_started(v);
        }
        return v;
    }

    // What the file gives a component by name is a port, or a variable of its own.
    void check_given_names(const component_spec& c, const built_network::component_type& t) const {
        const auto& d = definition;
        const std::string type(d.type_of(c));
        for (const auto& port : d.ports(c)) {
            const std::string_view name = d.name(port.name);
            if (t.port_index(name) < 0) {
                throw input_error(
                    place(d, port, c),
                    "component " + name_of(c) + ": unknown port " + printable(name) + ": " + type +
                        (t.ports.empty() ? " has no ports" : " has ports " + listing(t.ports)) +
                        did_you_mean(name, t.ports));
            }
        }
        for (const auto& given : {d.fixed(c), d.start(c)}) {
            for (const auto& entry : given) {
                const std::string_view name = d.name(entry.name);
                if (is_own(c, t, name)) continue;
                std::string_view port, at_port;
                const auto* bound =
                    is_port_variable(name, port, at_port) ? d.ports(c).find(port) : nullptr;
                throw input_error(place(d, entry, c),
                                  "component " + name_of(c) + ": " + type +
                                      " has no element variable \"" + printable(name) +
                                      "\" of its own" +
                                      (bound ? std::string(" (port ")
                                                   .append(port)
                                                   .append(" binds it to node ")
                                                   .append(d.name(bound->value))
                                                   .append("; give the node its value)")
                                             : suggestion(name, own_variables(c, t))));
            }
        }
        for (const auto& link : d.links(c)) {
            const std::string_view name = d.name(link.name);
            if (!is_own(c, t, name)) {
                throw input_error(place(d, link, c), "component " + name_of(c) + ": " + type +
                                                         " has no element variable \"" +
                                                         printable(name) + "\" of its own to link" +
                                                         suggestion(name, own_variables(c, t)));
            }
        }
    }

    // Every component's type registered, and its inputs bound to variables.
    void register_components() {
        const std::size_t n = definition.components.size();
        m.type_number.reserve(n);
        m.first_input.reserve(n + 1);
        std::vector<int> own_variable;
        for (const auto& c : definition.components) {
            const std::uint32_t number = type_of(definition, plugin_path, m, c);
            m.type_number.push_back(number);
            m.first_input.push_back(static_cast<std::uint32_t>(m.gather.size()));
            bind_inputs(c, plan_for(c, number), own_variable);
            first_port += c.ports.size;
        }
        m.first_input.push_back(static_cast<std::uint32_t>(m.gather.size()));
    }

    // The number of a component's or node's name, or -1.
    std::int64_t number_of(std::string_view name) const {
        const auto id = definition.names.find(name);
        if (!id || names[*id] == unnamed) return -1;
        return std::int64_t{names[*id]};
    }

    // "<component>.<variable>" of an input, for a message.
    std::string input_name(std::size_t ci, std::size_t p) const {
        return dotted(definition.name_of(definition.components[ci]), m.type_at(ci).inputs[p].var);
    }

    // Where a link's target is an input of a component of its own: "pump.Gm" is the input
    // Gm of pump, if pump is a component with such a variable of its own. -1 if not.
    int own_input(std::string_view target, std::size_t& component) const {
        const auto dot = target.find('.');
        if (dot == std::string_view::npos) return -1;
        const auto owner = number_of(target.substr(0, dot));
        if (owner < 0 || owner >= first_node) return -1;
        component = static_cast<std::size_t>(owner);
        const auto& c = definition.components[component];
        const auto& t = m.type_at(component);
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
        const auto node = number_of(target.substr(0, dot));
        return node < first_node
                   ? -1
                   : existing_node_variable(static_cast<std::uint32_t>(node) - first_node,
                                            target.substr(dot + 1));
    }

    [[noreturn]] void no_such_variable(std::size_t ci, std::size_t p, std::string_view target,
                                       bool followed) const {
        const auto& c = definition.components[ci];
        const auto& name = m.type_at(ci).inputs[p].var;
        std::vector<std::string> known;
        known.reserve(variables_.size());
        for (const auto& v : variables_) known.push_back(v.name.str());
        for (const auto& k : definition.components) {
            for (const auto& link : definition.links(k)) {
                known.push_back(dotted(definition.name_of(k), definition.name(link.name)));
            }
        }
        std::sort(known.begin(), known.end());
        const auto* link = definition.links(c).find(name);
        throw input_error(place(definition, *link, c),
                          "component " + name_of(c) + ": link " + name + " = \"" +
                              printable(definition.name(link->value)) + "\": no such variable" +
                              (followed ? " (followed to " + printable(target) + ")"
                                        : suggestion(target, known)));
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
            for (std::size_t p = 0, n = m.type_at(ci).inputs.size(); p < n; ++p) {
                if (m.gather[m.first_input[ci] + p] != link_pending) continue;
                chain.assign(1, {ci, p});
                int end = -1;
                for (;;) {
                    const auto [lc, lp] = chain.back();
                    // An input pending a link is one its component's links name.
                    const std::string_view target =
                        definition.name(definition.links(definition.components[lc])
                                            .find(m.type_at(lc).inputs[lp].var)
                                            ->value);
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
                        const auto* link = definition.links(c).find(m.type_at(ci).inputs[p].var);
                        throw input_error(place(definition, *link, c),
                                          "links form a cycle: " + cycle +
                                              (chain.size() > 8 ? "... -> " : "") +
                                              printable(target));
                    }
                    chain.push_back(next);
                }
                for (const auto& [lc, lp] : chain) m.gather[m.first_input[lc] + lp] = end;
            }
        }
    }
};

}  // namespace

network::network(const network_spec& definition,
                 const std::vector<std::filesystem::path>& plugin_path, const build_stages& stages)
    : impl_(std::make_unique<built_network>()) {
    impl_->names = &variables_.names();
    {
        construction c(definition, plugin_path, *impl_, variables_);
        c.check_plugin_folders();
        c.name_nodes();
        c.name_port_nodes();
        c.add_node_temperatures();
        c.register_components();
        c.resolve_links();
        c.check_nodes_used();
    }
    if (stages.inputs_bound) stages.inputs_bound();
    built_network& m = *impl_;
    set_up_parameters(definition, m);
    if (stages.parameters_set) stages.parameters_set();
    {
        const adjacency_list depends_on = list_equations(m);
        const std::vector<int> column_of = choose_unknowns(depends_on, m, variables_);
        matching found = check_structure(definition, depends_on, column_of, m, variables_);
        if (stages.structure_checked) stages.structure_checked();
        order_blocks(std::move(found), m);
        lay_out_jacobian(column_of, m);
        plan_blocks(m);
        plan_evaluation(m, variables_.size());
        m.started.resize(variables_.size(), 0);
        find_flows(column_of, m);
    }
    start_values_.reserve(variables_.size());
    for (const auto& v : variables_) start_values_.push_back(v.value);

    // What a sweep sets must be a fixed variable or a parameter; said here, where the file's
    // line is known.
    if (definition.sweep) {
        for (const auto& [name, values] : definition.sweep->values) {
            std::string why;
            if (find_setting(name, why)) continue;
            const sweep_spec& sweep = *definition.sweep;
            if (const auto at = sweep.places.find(name); at != sweep.places.end()) {
                throw input_error(at->second, "sweep: " + why);
            }
            const auto at = sweep.lines.find(name);
            const auto [line, column] =
                at == sweep.lines.end() ? std::pair(sweep.line, sweep.column) : at->second;
            throw input_error(
                location{sweep.file.empty() ? definition.file : sweep.file, line, column},
                "sweep: " + why);
        }
    }
    restart();
}

}  // namespace refhost
