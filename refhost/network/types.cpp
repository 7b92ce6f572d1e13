// A network's component types, each registered once a process as a host does it when it first
// meets the type: its plug-in loaded from the first folder that holds it, its inputs, ports and
// equations read from its registration, and the parameters its setup looks up.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "refhost/host/describe.h"
#include "refhost/host/message_text.h"
#include "refhost/host/plugin_files.h"
#include "refhost/network/equations.h"
#include "refhost/network/loaded_types.h"

namespace refhost {

namespace {

// Where a component's type is given, or the component where it is not.
location type_place(const network_spec& definition, const component_spec& c) {
    return c.type_line ? place(definition, c.type_line, c.type_column) : place(definition, c);
}

// The plug-in file of a component's type: the first plug-in folder's that holds it.
std::filesystem::path plugin_file(const network_spec& definition,
                                  const std::vector<std::filesystem::path>& plugin_path,
                                  const component_spec& c) {
    const std::string type(definition.type_of(c)), name(definition.name_of(c));
    std::vector<std::string> looked;
    for (const auto& folder : plugin_path) {
        const auto candidate = folder / (type + plugin_suffix);
        std::error_code ec;
        const auto status = std::filesystem::status(candidate, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw input_error(type_place(definition, c),
                              "component " + name + ": in the plug-in folder " +
                                  printable(folder.string()) + ", " + type + plugin_suffix +
                                  " cannot be looked at: " + ec.message());
        }
        if (std::filesystem::exists(status)) return candidate;
        looked.push_back(candidate.string());
    }
    throw input_error(type_place(definition, c), "component " + name + ": unknown component type " +
                                                     type + " (no " + listing(looked, 4) + ")" +
                                                     suggestion(type, types_in(plugin_path)));
}

// What tells one plug-in file from another: where it is, once links are followed, and its size
// and time, so that a file built again in its place is loaded again.
struct file_identity {
    std::string type;  // as the network names it: a link may give one file two names
    std::string path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    auto operator<=>(const file_identity&) const = default;
};

file_identity identity_of(const std::string& type, const std::filesystem::path& file) {
    std::error_code ec;
    file_identity id;
    id.type = type;
    const auto canonical = std::filesystem::canonical(file, ec);
    id.path = (ec ? std::filesystem::absolute(file, ec) : canonical).string();
    id.size = std::filesystem::file_size(file, ec);
    id.written = std::filesystem::last_write_time(file, ec);
    return id;
}

// Made once, never destroyed: a network that a host keeps in a static outlives any static of
// this file, and its records are cleaned up by the plug-ins' own code.
struct type_registry {
    std::mutex mutex;
    std::map<file_identity, std::shared_ptr<const built_network::component_type>> types;
    std::size_t loaded = 0;
};

type_registry& registry() {
    static type_registry& r = *new type_registry;
    return r;
}

// A type's equations, and which inputs each depends on.
void list_type_equations(const network_spec& definition, built_network::component_type& t,
                         const lor_group& g, const component_spec& c) {
    for (std::size_t k = 0; k < g.equations.size(); ++k) {
        const lor_equation& e = *g.equations[k];
        const std::string name = std::string(definition.name_of(c)) + " (" +
                                 std::string(definition.type_of(c)) + ") equation " +
                                 std::to_string(k + 1);
        built_network::component_type::equation eq;
        eq.linear = e.is_linear();
        if (eq.linear) {
            // A coefficient row is constant: what it depends on shows at any point.
            eq.coefficients = e.param_method(PARAM_SLOT_COEFFICIENTS);
            std::vector<double> row(g.inputs.size(), 0.0);
            {
                const calling running("coefficients");
                eq.coefficients(nullptr, row.data());
            }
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
                throw input_error(location{definition.file},
                                  name + " is not a usable nonlinear equation");
            }
            for (std::int32_t p : pattern) {
                if (p <= 0 || static_cast<std::size_t>(p) >= g.inputs.size()) {
                    throw input_error(
                        location{definition.file},
                        name + " lists input " + std::to_string(p) + ", which it does not have");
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
void learn_parameters(built_network::component_type& t, const lor_group& g) {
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
    t.looked_up_by_name = t.looked_up;
    std::sort(t.looked_up_by_name.begin(), t.looked_up_by_name.end());
}

// A component type as a host registers it when it first meets the type: its plug-in loaded,
// its inputs, ports, equations and the parameters its setup looks up. `c` is the first
// component of the type, named where the plug-in is at fault.
std::shared_ptr<const built_network::component_type> load_type(const network_spec& definition,
                                                               const std::filesystem::path& file,
                                                               const component_spec& c) {
    const std::string what = "component " + std::string(definition.name_of(c));
    const calling naming(nullptr, name_in_definition, &definition,
                         static_cast<std::uint32_t>(&c - definition.components.data()));
    auto t = std::make_shared<built_network::component_type>();
    try {
        t->code = plugin::load(file);
        t->reg = std::make_unique<registration>(t->code->register_function());
        t->reg->registered();
    } catch (const load_error& e) {
        throw load_error(place(definition, c), what + ": " + e.what());
    }
    t->name = definition.type_of(c);
    const lor_group& g = t->reg->registered();
    std::set<std::string> ports, portless_names;
    std::map<std::string, int, std::less<>> own_slot;
    for (const lor_input* in : g.inputs) {
        built_network::component_type::input input;
        if (in == nullptr || in->is_time) {
            input.is_time = true;
            t->inputs.push_back(input);
            continue;
        }
        std::string_view port, at_port;
        if (is_port_variable(in->name, port, at_port)) {
            ports.emplace(port);
        } else {
            portless_names.insert(in->name);
        }
        const auto slot = own_slot.emplace(in->name, static_cast<int>(own_slot.size()));
        if (slot.second) t->slot_names.push_back(in->name);
        input.own = slot.first->second;
        input.var = in->name;
        t->inputs.push_back(std::move(input));
    }
    t->ports.assign(ports.begin(), ports.end());
    t->portless_names.assign(portless_names.begin(), portless_names.end());
    for (auto& input : t->inputs) {
        std::string_view port, at_port;
        if (!input.is_time && is_port_variable(input.var, port, at_port)) {
            input.port = t->port_index(port);
        }
    }
    list_type_equations(definition, *t, g, c);
    learn_parameters(*t, g);
    return t;
}

}  // namespace

// A component's type, registered once a process: from the types loaded, where its plug-in file
// is one of theirs, else loaded now. The type's number in this network.
std::uint32_t type_of(const network_spec& definition,
                      const std::vector<std::filesystem::path>& plugin_path, built_network& m,
                      const component_spec& c) {
    const std::string type_name(definition.type_of(c));
    if (const auto at = m.type_index.find(type_name); at != m.type_index.end()) {
        return static_cast<std::uint32_t>(at->second);
    }
    const auto file = plugin_file(definition, plugin_path, c);
    auto id = identity_of(type_name, file);
    type_registry& r = registry();
    std::shared_ptr<const built_network::component_type> type;
    {
        // Held while a type loads: two networks that meet a new type at once load it once.
        const std::lock_guard<std::mutex> hold(r.mutex);
        auto& loaded = r.types[std::move(id)];
        if (loaded == nullptr) {
            loaded = load_type(definition, file, c);
            ++r.loaded;
        }
        type = loaded;
    }
    m.type_index.emplace(type_name, m.types.size());
    m.types.push_back(std::move(type));
    return static_cast<std::uint32_t>(m.types.size() - 1);
}

std::size_t loaded_types::libraries_loaded() {
    type_registry& r = registry();
    const std::lock_guard<std::mutex> hold(r.mutex);
    return r.loaded;
}

void loaded_types::release() {
    type_registry& r = registry();
    std::map<file_identity, std::shared_ptr<const built_network::component_type>> gone;
    {
        const std::lock_guard<std::mutex> hold(r.mutex);
        gone.swap(r.types);
    }
}

}  // namespace refhost
