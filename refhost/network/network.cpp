/*
 * Looks up a built network's fixed variables and parameters by name, changes them by number, and
 * evaluates its equations. Names are resolved by linear scans, and a failed look-up builds its
 * message from the names it could have meant; a caller that sets the same thing repeatedly can
 * keep the number and skip the scan. A variable has one number in two places: variables_, the list
 * of names, and impl_->value, which the equations read. set_fixed writes both, restart writes only
 * the second, and each marks the list stale until publish copies the values across. A parameter
 * change instead has the plug-in make a new record, to which the component's equations are then
 * pointed.
 */
#include "refhost/network/network.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "refhost/host/message_text.h"
#include "refhost/network/network_impl.h"

namespace refhost {
namespace {

// "name (type T)", cut to `size` bytes, a control character shown as '?': what a signal handler
// writes to a terminal.
std::size_t name_and_type(std::string_view name, std::string_view type, char* out,
                          std::size_t size) {
    // The text is cut silently once `size` characters are out, and no terminating zero is written:
    // the returned count is its length. With size 14 and the name "pump1", the result is
    // "component pump" and 14.
    std::size_t at = 0;
    const auto put = [&](std::string_view text) {
        for (const char ch : text) {
            if (at == size) return;
            // The cast matters where char is signed: bytes of 0x80 and above would compare as
            // negative and turn into '?', spoiling UTF-8 names.
            out[at++] = static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? '?' : ch;
        }
    };
    put("component ");
    put(name);
    put(" (type ");
    put(type);
    put(")");
    return at;
}

}  // namespace

// `layout` must point to a built_network and `item` be a component's number in it; neither is
// checked. It shares its signature with name_in_definition, so whoever passes one of them on must
// pair it with the right kind of pointer.
std::size_t name_in_layout(const void* layout, std::uint32_t item, char* out, std::size_t size) {
    const auto& m = *static_cast<const built_network*>(layout);
    return name_and_type(m.component_name(item), m.type_at(item).name, out, size);
}

// The same text from the definition, for which `definition` must point to a network_spec.
std::size_t name_in_definition(const void* definition, std::uint32_t item, char* out,
                               std::size_t size) {
    const auto& d = *static_cast<const network_spec*>(definition);
    const auto& c = d.components[item];
    return name_and_type(d.name_of(c), d.type_of(c), out, size);
}

// Owners' names lie end to end in owners_, and starts_ holds where each begins, plus the end of
// the last. The new end is pushed after the name, so the owner just added is the last entry but
// one: with starts_ at {0}, adding "pump" makes it {0, 4} and returns 0.
std::uint32_t variable_names::add_owner(std::string_view name) {
    owners_.append(name);
    starts_.push_back(static_cast<std::uint32_t>(owners_.size()));
    return static_cast<std::uint32_t>(starts_.size() - 2);
}

// Both counts are of what is still to come, on top of what is already held.
void variable_names::reserve_owners(std::size_t owners, std::size_t chars) {
    starts_.reserve(starts_.size() + owners);
    owners_.reserve(owners_.size() + chars);
}

// The name is split at its first dot: "tank.wall.T" has the owner "tank" and the suffix "wall.T".
// Each call appends an owner, even when an earlier variable had the same one.
std::size_t variable_list::add(std::string_view name, variable_status status, double value) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) {
        return add(names_->add_owner(name), variable_names::no_suffix, status, value);
    }
    const auto owner = names_->add_owner(name.substr(0, dot));
    return add(owner, names_->suffix(name.substr(dot + 1)), status, value);
}

bool has_klu() {
    return KOV_HAVE_KLU != 0;
}

void check_available(linear_solver which, std::string_view asked_by) {
    if (which == linear_solver::klu && !has_klu()) {
        throw input_error(std::string(asked_by) +
                          ": this build of refhost has no KLU; its solves use SparseLU");
    }
}

network::~network() = default;

std::size_t network::equation_count() const {
    return impl_->plan.size();
}
std::size_t network::unknown_count() const {
    return impl_->variable_of.size();
}

// A name that exists but is not fixed ends the search with its own message, since suggesting other
// names would mislead. `why` is written only on failure.
std::optional<std::size_t> network::find_fixed(const std::string& name, std::string& why) const {
    std::vector<std::string> fixed;
    for (std::size_t v = 0; v < variables_.size(); ++v) {
        const variable_status status = variables_.status(v);
        if (variables_[v].name == name) {
            if (status == variable_status::fixed) return v;
            why = printable(name) + " is not a fixed variable, so it cannot be set";
            return std::nullopt;
        }
        if (status == variable_status::fixed) fixed.push_back(variables_[v].name.str());
    }
    why = printable(name) + ": no such fixed variable" + suggestion(name, fixed);
    return std::nullopt;
}

std::size_t network::fixed_variable(const std::string& name) const {
    std::string why;
    if (const auto v = find_fixed(name, why)) return *v;
    throw input_error(why);
}

// The number is checked for range alone; that it belongs to a fixed variable is up to the caller,
// who gets it from find_fixed or fixed_variable.
void network::set_fixed(std::size_t variable, double value) {
    if (variable >= variables_.size()) {
        throw std::out_of_range("set_fixed: no variable " + std::to_string(variable));
    }
    variables_.set_value(variable, value);
    impl_->value[variable] = value;
    values_stale_ = true;
}

void network::set_fixed(const std::string& name, double value) {
    set_fixed(fixed_variable(name), value);
}

namespace {

// The parameter `name` of component `c`, or unset with why.
std::optional<std::size_t> parameter_of(const built_network& m, std::size_t c,
                                        std::string_view name, std::string& why) {
    // A parameter's number is its component's first number plus its rank among the type's sorted
    // names, which the binary search relies on. If the component's numbers begin at 5 and the
    // names are area, k and length, "k" is 6. A component without a record has no parameter to
    // set, whatever its type looks up.
    const auto& type = m.type_at(c);
    const auto& names = type.looked_up_by_name;
    const auto at = std::lower_bound(names.begin(), names.end(), name);
    if (at != names.end() && *at == name && m.record_of[c] >= 0) {
        return m.first_parameter[c] + static_cast<std::size_t>(at - names.begin());
    }
    why = "component " + std::string(m.component_name(c)) + ": parameter \"" + printable(name) +
          "\" is not one of its parameters" + did_you_mean(name, type.looked_up) + "; " +
          (type.looked_up.empty() ? type.name + " has no parameters"
                                  : type.name + " looks up " + listing(type.looked_up, 64));
    return std::nullopt;
}

std::optional<std::size_t> component_named(const built_network& m, std::string_view name,
                                           std::string& why) {
    const std::size_t n = m.type_number.size();
    for (std::size_t c = 0; c < n; ++c) {
        if (m.component_name(c) == name) return c;
    }
    // The names are copied only once the search has failed, for the suggestion.
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t c = 0; c < n; ++c) names.emplace_back(m.component_name(c));
    why = printable(name) + ": no such component" + suggestion(name, names);
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> network::find_parameter(const std::string& name,
                                                   std::string& why) const {
    const auto dot = name.find('.');
    if (dot == std::string::npos) {
        why = printable(name) + " names no parameter (\"<component>.<parameter>\")";
        return std::nullopt;
    }
    const auto c = component_named(*impl_, std::string_view(name).substr(0, dot), why);
    if (!c) return std::nullopt;
    return parameter_of(*impl_, *c, std::string_view(name).substr(dot + 1), why);
}

// Fixed variables and parameters are numbered separately, so the flag tells which numbering the
// result is in: false a variable, true a parameter. A fixed variable wins over a parameter of the
// same name.
std::optional<network::setting> network::find_setting(const std::string& name,
                                                      std::string& why) const {
    std::string not_fixed;
    if (const auto v = find_fixed(name, not_fixed)) return setting{false, *v};
    std::string not_parameter;
    if (const auto p = find_parameter(name, not_parameter)) return setting{true, *p};
    // A variable that is not fixed, or a component's name with no such parameter, says so; a
    // name that is neither comes with the nearest of both kinds.
    const built_network& m = *impl_;
    const auto dot = name.find('.');
    std::string unused;
    const bool names_component =
        dot != std::string::npos &&
        component_named(m, std::string_view(name).substr(0, dot), unused).has_value();
    const bool is_variable = std::any_of(variables_.begin(), variables_.end(),
                                         [&](const variable& v) { return v.name == name; });
    // The test reads the message's own wording, so rewording "did you mean" changes which error is
    // given here. A known component with no parameter of a similar name falls through to the
    // combined list below.
    if (is_variable ||
        (names_component && not_parameter.find("did you mean") != std::string::npos)) {
        why = is_variable ? not_fixed : not_parameter;
        return std::nullopt;
    }
    std::vector<std::string> known;
    for (const auto& v : variables_) {
        if (v.status == variable_status::fixed) known.push_back(v.name.str());
    }
    for (std::size_t c = 0; c < m.type_number.size(); ++c) {
        for (const auto& p : m.type_at(c).looked_up_by_name) {
            if (m.record_of[c] >= 0) {
                known.push_back(std::string(m.component_name(c)).append(".").append(p));
            }
        }
    }
    why = printable(name) + ": no such fixed variable or parameter" + suggestion(name, known);
    return std::nullopt;
}

void network::set_parameter(const std::string& component, const std::string& name, double value) {
    std::string why;
    const auto c = component_named(*impl_, component, why);
    if (!c) throw input_error(why);
    const auto p = parameter_of(*impl_, *c, name, why);
    if (!p) throw input_error(why);
    set_parameter(*p, value);
}

// The component's values, with the one changed, given to its type's setup as the network's
// construction gave them; the new record replaces the old only once it is made.
void network::set_parameter(std::size_t parameter, double value) {
    built_network& m = *impl_;
    if (parameter >= m.parameter_values.size()) {
        throw std::out_of_range("set_parameter: no parameter " + std::to_string(parameter));
    }
    // The component whose range holds it: the last that begins at or before it.
    const auto c = static_cast<std::size_t>(
        std::upper_bound(m.first_parameter.begin(), m.first_parameter.end(), parameter) -
        m.first_parameter.begin() - 1);
    // With first_parameter at {0, 2, 2}, parameter 2 belongs to component 2: component 1 begins
    // there too, but its range is empty.
    const auto& type = m.type_at(c);
    // The new value goes in first because the loop below reads all of the component's values from
    // this array; the old one is kept to put back if no record is made.
    const double was = std::exchange(m.parameter_values[parameter], value);
    if (m.setup_values.size() < m.types.size()) m.setup_values.resize(m.types.size());
    // One set of values is kept for each type and shared by its components. Nothing of another
    // component remains in it, as the loop overwrites every value. The first change gives the
    // names; later ones go by position, which relies on looked_up_by_name keeping its order.
    parameters& given = m.setup_values[m.type_number[c]];
    for (std::size_t k = 0; k < type.looked_up_by_name.size(); ++k) {
        const double v = m.parameter_values[m.first_parameter[c] + k];
        if (!given.named()) {
            given.set(type.looked_up_by_name[k], v);
        } else {
            given.set_value(k, v);
        }
    }
    given.name_all();
    param_record fresh(type.reg->registered(), given);
    if (fresh.values() == nullptr) {
        m.parameter_values[parameter] = was;
        throw input_error("component " + std::string(m.component_name(c)) +
                          ": the plug-in's setup gave no parameter record (out of storage?)");
    }
    // The cast needs a record number that is not negative, which parameter_of checks before it
    // gives out a parameter's number.
    param_record& record = m.records[static_cast<std::size_t>(m.record_of[c])];
    record.replace(std::move(fresh));
    // A component's equations lie side by side in the plan, in order of component, so a binary
    // search finds the first. Each holds a bare pointer to the parameter values and would go on
    // using the replaced record's if it were not updated here.
    const auto first = std::partition_point(m.plan.begin(), m.plan.end(),
                                            [c](const auto& ev) { return ev.component < c; });
    for (auto e = first; e != m.plan.end() && e->component == c; ++e) e->params = record.values();
}

// Every residual and derivative at the current values, the methods only: what a solve's walks
// cost an equation.
std::span<const double> network::evaluate() {
    built_network& m = *impl_;
    // Time is read by the equations like any other value, from the last slot.
    m.value.back() = time_;
    m.evaluated.resize(m.plan.size());
    const naming_components naming(m);
    for (std::size_t e = 0; e < m.plan.size(); ++e) {
        // Every equation is given the same `outs`, so derivatives do not outlast the next step;
        // only `evaluated` is handed back, as a view that the next call overwrites.
        evaluate_equation(m.plan[e], m.gather_inputs(e), m.outs.data(), &m.evaluated[e]);
    }
    return {m.evaluated.data(), m.plan.size()};
}

std::size_t network::block_count() const {
    return impl_->blocks.size();
}
std::size_t network::largest_block() const {
    return impl_->largest_block;
}
// A block is a run of `order`, whose entries lead to the plan: one with first 3 and size 2 covers
// order[3] and order[4]. Each pair is a component's number and its equation's, the latter counted
// from 1. A block number out of range throws std::out_of_range.
std::vector<std::pair<std::size_t, int>> network::block_equations(std::size_t b) const {
    const built_network& m = *impl_;
    const auto& block = m.blocks.at(b);
    std::vector<std::pair<std::size_t, int>> equations;
    for (std::uint32_t k = block.first; k < block.first + block.size; ++k) {
        const auto& ev = m.plan[m.order[k].equation];
        equations.emplace_back(ev.component, static_cast<int>(ev.number));
    }
    return equations;
}

void network::restart() {
    built_network& m = *impl_;
    std::copy(start_values_.begin(), start_values_.end(), m.value.begin());
    values_stale_ = true;
}

// Const, though it refreshes the list and clears the mark, so that a reader of a const network can
// bring the list up to date.
void network::publish() const {
    for (std::size_t v = 0; v < variables_.size(); ++v) variables_.set_value(v, impl_->value[v]);
    values_stale_ = false;
}

}  // namespace refhost
