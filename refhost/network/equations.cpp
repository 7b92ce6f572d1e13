// From components bound to their variables to what a solve walks: parameters set up, equations
// listed, unknowns chosen, the structure checked, the blocks put in order, the Jacobian laid out
// and the evaluation planned. Each step is a function of what it reads and what it makes.
#include "refhost/network/equations.h"

#include <algorithm>
#include <span>
#include <string>

#include <boost/unordered/unordered_flat_set.hpp>

#include "refhost/host/message_text.h"
#include "refhost/network/singular_structure.h"

namespace refhost {

namespace {

[[noreturn]] void no_record(const network_spec& definition, const component_spec& c) {
    throw input_error(place(definition, c),
                      "component " + std::string(definition.name_of(c)) +
                          ": the plug-in's setup gave no parameter record (out of storage?); "
                          "its equations cannot be evaluated");
}

bool as_asked(const network_spec& definition, const component_spec& c,
              const built_network::component_type& t) {
    const auto given = definition.parameters(c);
    return given.size() == t.looked_up_by_name.size() &&
           std::equal(given.begin(), given.end(), t.looked_up_by_name.begin(),
                      [&](const given_number& p, const std::string& name) {
                          return definition.name(p.name) == name;
                      });
}

// Every component's record, in order. Parameters by type: set up with the type's names
// once, then given each one's values.
void make_records(const network_spec& definition, built_network& m, std::size_t records) {
    std::vector<parameters> values(m.types.size());
    std::vector<bool> named(m.types.size(), false);
    m.records.reserve(records);
    m.first_parameter.reserve(definition.components.size() + 1);
    std::size_t values_given = 0;
    for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
        if (m.record_of[ci] >= 0) values_given += definition.components[ci].parameters.size;
    }
    m.parameter_values.reserve(values_given);
    for (std::size_t ci = 0; ci < definition.components.size(); ++ci) {
        m.first_parameter.push_back(static_cast<std::uint32_t>(m.parameter_values.size()));
        if (m.record_of[ci] < 0) continue;
        const component_spec& c = definition.components[ci];
        for (const auto& p : definition.parameters(c)) m.parameter_values.push_back(p.value);
        const auto type = m.type_number[ci];
        parameters& given = values[type];
        if (!named[type]) {
            for (const auto& p : definition.parameters(c)) {
                given.set(std::string(definition.name(p.name)), p.value);
            }
            named[type] = true;
        }
        std::size_t k = 0;
        for (const auto& p : definition.parameters(c)) given.set_value(k++, p.value);
        const calling naming(nullptr, name_in_definition, &definition,
                             static_cast<std::uint32_t>(ci));
        param_record record(m.types[type]->reg->registered(), given);
        if (record.values() == nullptr) no_record(definition, c);
        m.records.push_back(std::move(record));
    }
    m.first_parameter.push_back(static_cast<std::uint32_t>(m.parameter_values.size()));
}

[[noreturn]] void wrong_parameters(const network_spec& definition, const component_spec& c,
                                   const built_network::component_type& t) {
    const std::string type(definition.type_of(c)), name(definition.name_of(c));
    const std::string looks_up = t.looked_up.empty()
                                     ? type + " has no parameters"
                                     : type + " looks up " + listing(t.looked_up, 64);
    const auto given = definition.parameters(c);
    for (const auto& p : given) {
        const std::string_view n = definition.name(p.name);
        if (!std::binary_search(t.looked_up_by_name.begin(), t.looked_up_by_name.end(), n)) {
            throw input_error(place(definition, p, c),
                              "component " + name + ": parameter \"" + printable(n) +
                                  "\" is not one of its parameters" + did_you_mean(n, t.looked_up) +
                                  "; " + looks_up);
        }
    }
    for (const auto& k : t.looked_up) {
        if (!given.count(k)) {
            // Where the parameters are given, or where they should be.
            throw input_error(c.parameters_line
                                  ? place(definition, c.parameters_line, c.parameters_column)
                                  : place(definition, c),
                              "component " + name + ": parameter \"" + printable(k) +
                                  "\" is not given; " + looks_up);
        }
    }
    throw input_error(place(definition, c),
                      "component " + name + ": its parameters are not those " + type + " looks up");
}

}  // namespace

// Parameters: set up by name as a host does. A plug-in reads a name the host does not know
// as +0.0, so the file must give every name the plug-in looks up, and no other: a missing
// or misspelt parameter would otherwise solve quietly with a zero. Every component's names
// are checked first, in order; then the setups are made, in order.
void set_up_parameters(const network_spec& definition, built_network& m) {
    const std::size_t n = definition.components.size();
    m.record_of.assign(n, -1);
    std::size_t records = 0;
    for (std::size_t ci = 0; ci < n; ++ci) {
        const component_spec& c = definition.components[ci];
        const auto& t = m.type_at(ci);
        if (t.has_setup && !t.lookups_known) no_record(definition, c);
        if (!as_asked(definition, c, t)) wrong_parameters(definition, c, t);
        if (t.has_setup) m.record_of[ci] = static_cast<std::int32_t>(records++);
    }
    make_records(definition, m, records);
}

// Equations, one an equation of each component's type, and the variables each reads.
adjacency_list list_equations(built_network& m) {
    adjacency_list depends_on;
    std::size_t count = 0, entries = 0, outs = 0;
    for (std::size_t ci = 0; ci < m.type_number.size(); ++ci) {
        for (const auto& eq : m.type_at(ci).equations) {
            ++count;
            entries += eq.positions.size();
            outs = std::max(outs, eq.out_size);
        }
    }
    m.plan.reserve(count);
    depends_on.start.reserve(count + 1);
    depends_on.items.reserve(entries);
    m.outs.assign(outs, 0.0);
    entries = 0;
    for (std::size_t ci = 0; ci < m.type_number.size(); ++ci) {
        const auto& t = m.type_at(ci);
        const int* binding = m.gather.data() + m.first_input[ci];
        for (std::size_t k = 0; k < t.equations.size(); ++k) {
            const auto& eq = t.equations[k];
            built_network::evaluation ev{};
            ev.first_entry = static_cast<std::uint32_t>(entries);
            entries += eq.positions.size();
            ev.methods = &eq;
            ev.component = static_cast<std::uint32_t>(ci);
            ev.number = static_cast<std::uint32_t>(k + 1);
            m.plan.push_back(ev);
            for (int p : eq.positions) depends_on.items.push_back(binding[p]);
            depends_on.add_row();
        }
    }
    return depends_on;
}

// Unknowns: what is not fixed and some equation depends on. The rest is undetermined.
std::vector<int> choose_unknowns(const adjacency_list& depends_on, built_network& m,
                                 variable_list& variables) {
    std::vector<bool> needed(variables.size(), false);
    for (int v : depends_on.items) needed[static_cast<std::size_t>(v)] = true;
    std::size_t unknowns = 0;
    for (std::size_t v = 0; v < variables.size(); ++v) {
        if (variables.status(v) == variable_status::fixed) {
            needed[v] = false;
        } else if (!needed[v]) {
            variables.set_status(v, variable_status::undetermined);
        } else {
            ++unknowns;
        }
    }
    std::vector<int> column_of(variables.size(), -1);
    m.variable_of.reserve(unknowns);
    for (std::size_t v = 0; v < variables.size(); ++v) {
        if (!needed[v]) continue;
        column_of[v] = static_cast<int>(m.variable_of.size());
        m.variable_of.push_back(static_cast<int>(v));
    }
    return column_of;
}

// For an unknown of a component's own that no equation determines ("htr.Gm"), where another
// component has a variable of that name that is determined ("pump.Gm"): the link it may lack.
template <class Determined>
std::string forgotten_link(const network_spec& definition, const variable_list& variables,
                           const std::vector<std::string>& missing, const Determined& determined) {
    std::string hints;
    boost::unordered_flat_set<std::string_view> components;
    for (const auto& c : definition.components) components.insert(definition.name_of(c));
    const auto is_component = [&](std::string_view n) { return components.contains(n); };
    for (std::size_t k = 0; k < missing.size() && k < 3; ++k) {
        const std::string& name = missing[k];
        const auto dot = name.find('.');
        if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos) continue;
        const std::string owner = name.substr(0, dot), own = name.substr(dot);
        if (!is_component(owner)) continue;
        for (std::size_t v = 0; v < variables.size(); ++v) {
            const std::string other = variables[v].name.str();
            if (other == name || other.size() <= own.size() ||
                other.compare(other.size() - own.size(), own.size(), own) != 0 ||
                other.find('.') != other.size() - own.size() ||
                !is_component(std::string_view(other).substr(0, other.size() - own.size())) ||
                !determined(v)) {
                continue;
            }
            hints += "; " + name + " is neither fixed nor linked: did you mean links = { " +
                     own.substr(1) + " = \"" + other + "\" } in [components." + owner + "]?";
            break;
        }
    }
    return hints;
}

// The alternating paths of a matching that is not whole: from an unknown no equation
// determines, through each equation that reads it to the unknown that equation determines, and
// so on; from an equation in excess, through each unknown it reads to the equation that
// determines it, and so on. What such a path reaches can trade places with where it began.
struct alternating_paths {
    const matching& found;
    std::vector<int> equation_of;                     // by column, or -1
    std::vector<std::vector<std::uint32_t>> read_by;  // by column, the equations reading it

    explicit alternating_paths(const matching& f, std::size_t columns)
        : found(f), equation_of(columns, -1), read_by(columns) {
        for (std::size_t e = 0; e < found.matched.size(); ++e) {
            if (found.matched[e] >= 0) equation_of[found.matched[e]] = static_cast<int>(e);
            for (int c : found.columns[e]) read_by[c].push_back(static_cast<std::uint32_t>(e));
        }
    }

    // The unknowns any of which, fixed or linked to a value, lets unknown u be determined.
    std::vector<std::size_t> unknowns_from(std::size_t u) const {
        std::vector<bool> seen(equation_of.size(), false);
        std::vector<std::size_t> reached{u};
        seen[u] = true;
        for (std::size_t k = 0; k < reached.size(); ++k) {
            for (const auto e : read_by[reached[k]]) {
                const int c = found.matched[e];
                if (c < 0 || seen[c]) continue;
                seen[c] = true;
                reached.push_back(static_cast<std::size_t>(c));
            }
        }
        std::sort(reached.begin(), reached.end());
        return reached;
    }

    // The equations that share with equation e0 the unknowns they determine.
    std::vector<std::size_t> equations_from(std::size_t e0) const {
        std::vector<bool> seen(found.matched.size(), false);
        std::vector<std::size_t> reached{e0};
        seen[e0] = true;
        for (std::size_t k = 0; k < reached.size(); ++k) {
            for (int c : found.columns[reached[k]]) {
                const int e = equation_of[c];
                if (e < 0 || seen[e]) continue;
                seen[e] = true;
                reached.push_back(static_cast<std::size_t>(e));
            }
        }
        std::sort(reached.begin(), reached.end());
        return reached;
    }
};

// What equations hold that the file sets: the fixed variables they read ("pump.S (fixed)") and
// the inputs a link binds ("load.Gm (linked to pump.Gm)").
std::vector<std::string> fixed_or_linked(const network_spec& definition,
                                         const adjacency_list& depends_on, const built_network& m,
                                         const variable_list& variables,
                                         const std::vector<std::size_t>& equations) {
    std::vector<std::string> held;
    std::vector<bool> named(variables.size(), false);
    for (const auto e : equations) {
        for (int v : depends_on[e]) {
            if (variables[v].status != variable_status::fixed || named[v]) continue;
            named[v] = true;
            held.push_back(variables[v].name.str() + " (fixed)");
        }
        const auto ci = m.plan[e].component;
        const auto& c = definition.components[ci];
        const auto& t = m.type_at(ci);
        for (int p : t.equations[m.plan[e].number - 1].positions) {
            const auto& var = t.inputs[static_cast<std::size_t>(p)].var;
            const auto* link = definition.links(c).find(var);
            if (link == nullptr) continue;
            std::string linked = std::string(definition.name_of(c)) + "." + var + " (linked to " +
                                 std::string(definition.name(link->value)) + ")";
            if (std::find(held.begin(), held.end(), linked) == held.end()) {
                held.push_back(std::move(linked));
            }
        }
    }
    return held;
}

// What would make the matching whole, for the first few unknowns and equations left out: an
// unknown is determined once one it trades with is fixed or linked; an equation in excess
// has something to determine once one of the fixed or linked variables it trades with is free.
std::string what_to_change(const network_spec& definition, const adjacency_list& depends_on,
                           const matching& found, const built_network& m,
                           const variable_list& variables) {
    constexpr std::size_t most = 3;
    const alternating_paths paths(found, m.variable_of.size());
    std::string hints;
    std::size_t told = 0;
    for (std::size_t u = 0; u < paths.equation_of.size() && told < most; ++u) {
        if (paths.equation_of[u] >= 0) continue;
        ++told;
        std::vector<std::string> names;
        for (const auto c : paths.unknowns_from(u))
            names.push_back(variables[m.variable_of[c]].name.str());
        const std::string name = variables[m.variable_of[u]].name.str();
        hints += names.size() == 1
                     ? "; to determine " + name + ", fix it or link it"
                     : "; to determine " + name + ", fix or link one of " + listing(names, 8);
    }
    told = 0;
    for (std::size_t e = 0; e < found.matched.size() && told < most; ++e) {
        if (found.matched[e] >= 0) continue;
        ++told;
        const auto held =
            fixed_or_linked(definition, depends_on, m, variables, paths.equations_from(e));
        if (held.empty()) continue;
        hints += "; " + m.equation_name(e) + " is one equation too many for what it holds: " +
                 (held.size() == 1 ? "free " + held.front() : "free one of " + listing(held, 8));
    }
    return hints;
}

// Square and structurally regular, or a message saying what is in excess or missing.
matching check_structure(const network_spec& definition, const adjacency_list& depends_on,
                         const std::vector<int>& column_of, built_network& m,
                         const variable_list& variables) {
    matching found;
    adjacency_list& columns = found.columns;
    std::vector<int>& matched = found.matched;
    columns.start.reserve(depends_on.start.size());
    columns.items.reserve(depends_on.items.size());
    for (std::size_t e = 0; e < depends_on.size(); ++e) {
        const auto begin = columns.items.size();
        for (int v : depends_on[e]) {
            if (column_of[v] >= 0) columns.items.push_back(column_of[v]);
        }
        const auto first = columns.items.begin() + static_cast<std::ptrdiff_t>(begin);
        std::sort(first, columns.items.end());
        columns.items.erase(std::unique(first, columns.items.end()), columns.items.end());
        columns.add_row();
    }
    matched = match(columns, m.variable_of.size());
    std::vector<bool> column_matched(m.variable_of.size(), false);
    std::vector<std::string> excess, missing;
    std::vector<singular_structure::equation> excess_at;
    for (std::size_t e = 0; e < matched.size(); ++e) {
        if (matched[e] >= 0) {
            column_matched[matched[e]] = true;
        } else {
            excess.push_back(m.equation_name(e));
            excess_at.push_back({m.plan[e].component, static_cast<int>(m.plan[e].number)});
        }
    }
    for (std::size_t c = 0; c < column_matched.size(); ++c) {
        if (!column_matched[c]) missing.push_back(variables[m.variable_of[c]].name.str());
    }
    if (!excess.empty() || !missing.empty()) {
        std::string why;
        if (m.plan.size() != m.variable_of.size()) {
            why += "the system is not square: " + count(m.plan.size(), "equation") + " for " +
                   count(m.variable_of.size(), "unknown");
        } else {
            why += "the system is structurally singular";
        }
        if (!excess.empty()) why += "; equations in excess: " + listing(excess, 20);
        if (!missing.empty()) why += "; unknowns no equation determines: " + listing(missing, 20);
        std::vector<bool> known(variables.size(), false);
        for (std::size_t v = 0; v < variables.size(); ++v) {
            known[v] = variables.status(v) == variable_status::fixed;
        }
        for (std::size_t c = 0; c < column_matched.size(); ++c) {
            if (column_matched[c]) known[static_cast<std::size_t>(m.variable_of[c])] = true;
        }
        why += what_to_change(definition, depends_on, found, m, variables);
        why += forgotten_link(definition, variables, missing,
                              [&](std::size_t v) -> bool { return known[v]; });
        throw singular_structure(place(definition, 0, 0), why, std::move(excess_at),
                                 std::move(missing));
    }
    return found;
}

// The Jacobian's structure, once; each evaluation only refills its values. It holds the
// derivatives a block's iteration reads, those of its equations by its own unknowns: one by an
// unknown an earlier block determined is never read, and has no place. It is laid out column
// by column directly: a count of each column's rows, then the rows in order, each derivative
// learning where its value goes as it is placed. Two inputs of one equation bound to one
// unknown share an entry, and their derivatives are summed there.
void lay_out_jacobian(const std::vector<int>& column_of, built_network& m) {
    const std::size_t n = m.variable_of.size();
    // Made here, not with the list of equations: the structure's check, where the build holds
    // most, need not hold it beside its own (24 MB at 10^6 components). An entry no block's
    // Jacobian has stays -1.
    m.value_at.assign(m.plan.empty() ? 0 : m.plan.back().first_entry + m.plan.back().entries(), -1);
    std::vector<int> start(n + 1, 0), last_row(n, -1);
    std::vector<std::uint32_t> block_of_equation(m.plan.size()), block_of_column(n);
    for (std::size_t b = 0; b < m.blocks.size(); ++b) {
        const auto& block = m.blocks[b];
        for (std::uint32_t k = block.first; k < block.first + block.size; ++k) {
            block_of_equation[m.order[k].equation] = static_cast<std::uint32_t>(b);
            block_of_column[m.order[k].column] = static_cast<std::uint32_t>(b);
        }
    }
    auto each_entry = [&](auto&& visit) {
        for (std::size_t e = 0; e < m.plan.size(); ++e) {
            const auto& ev = m.plan[e];
            for (std::uint32_t k = 0; k < ev.entries(); ++k) {
                const int v = m.variable_at(ev, k);
                const int column = v >= 0 && static_cast<std::size_t>(v) < column_of.size()
                                       ? column_of[static_cast<std::size_t>(v)]
                                       : -1;
                if (column < 0 ||
                    block_of_column[static_cast<std::size_t>(column)] != block_of_equation[e]) {
                    continue;
                }
                visit(static_cast<int>(e), column, m.value_at[ev.first_entry + k]);
            }
        }
    };
    each_entry([&](int e, int column, int) {
        if (last_row[column] == e) return;
        last_row[column] = e;
        ++start[column + 1];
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
    each_entry([&](int e, int column, int& value_at) {
        if (last_row[column] != e) {
            last_row[column] = e;
            rows[start[column]++] = e;
        } else {
            m.plan[static_cast<std::size_t>(e)].shares_entries = true;
        }
        value_at = start[column] - 1;
    });
}

// The blocks in the order they are solved, each equation beside the unknown it determines.
void order_blocks(matching found, built_network& m) {
    const adjacency_list& columns = found.columns;
    const std::vector<int>& matched = found.matched;
    const adjacency_list blocks = blocks_in_order(columns, matched);
    m.order.reserve(blocks.items.size());
    m.blocks.reserve(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        built_network::block block;
        block.first = static_cast<std::uint32_t>(m.order.size());
        block.size = static_cast<std::uint32_t>(blocks[b].size());
        block.linear = true;
        for (int e : blocks[b]) {
            const auto eq = static_cast<std::size_t>(e);
            m.order.push_back(
                {static_cast<std::uint32_t>(e), static_cast<std::uint32_t>(matched[eq])});
            block.linear = block.linear && m.plan[eq].linear();
        }
        m.largest_block = std::max<std::size_t>(m.largest_block, block.size);
        m.blocks.push_back(block);
    }
    const std::size_t n = m.largest_block;
    m.residuals.assign(n, 0.0);
    m.scales.assign(n, 1.0);
    m.base_scales.assign(n, 1.0);
    m.step.assign(n, 0.0);
    m.base.assign(n, 0.0);
    m.attempt_start.assign(n, 0.0);
}

// Where each block finds its derivatives in the Jacobian: a one-equation block, the place
// of its one derivative; a larger one, a matrix of its own over its equations and unknowns,
// column by column as the Jacobian is.
void plan_blocks(built_network& m) {
    const auto& J = m.jacobian;
    const int* outer = J.outerIndexPtr();
    const int* inner = J.innerIndexPtr();
    auto place = [&](std::uint32_t column, std::uint32_t equation) {
        const int* first = inner + outer[column];
        const int* last = inner + outer[column + 1];
        const int* at = std::lower_bound(first, last, static_cast<int>(equation));
        return at != last && *at == static_cast<int>(equation) ? static_cast<int>(at - inner) : -1;
    };
    std::vector<int> local_row(m.plan.size(), -1);
    for (std::size_t b = 0; b < m.blocks.size(); ++b) {
        built_network::block& block = m.blocks[b];
        const auto members = std::span(m.order).subspan(block.first, block.size);
        if (block.size == 1) {
            block.at = place(members[0].column, members[0].equation);
            continue;
        }
        auto system = std::make_unique<built_network::block_system>();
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
        system->x.resize(n);
        for (const auto& member : members) local_row[member.equation] = -1;
        block.at = static_cast<int>(m.systems.size());
        m.systems.push_back(std::move(system));
    }
}

// Where each equation's inputs come from and its parameters are.
void plan_evaluation(built_network& m, std::size_t variables) {
    const int time_slot = static_cast<int>(variables);
    m.value.assign(variables + 1, 0.0);
    for (int& b : m.gather) {
        if (b == time_input) b = time_slot;
    }
    std::size_t inputs = 0;
    for (std::size_t c = 0; c + 1 < m.first_input.size(); ++c) {
        inputs = std::max<std::size_t>(inputs, m.first_input[c + 1] - m.first_input[c]);
    }
    m.inputs.assign(inputs, 0.0);
    for (auto& ev : m.plan) {
        const auto record = m.record_of[ev.component];
        ev.params = record >= 0 ? m.records[static_cast<std::size_t>(record)].values() : nullptr;
    }
}

}  // namespace refhost
