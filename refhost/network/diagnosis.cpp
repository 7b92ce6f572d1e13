#include "refhost/network/diagnosis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <span>

#include "refhost/host/message_text.h"

namespace refhost {

namespace {

std::span<const built_network::ordered> members(const built_network& m,
                                                const built_network::block& block) {
    return std::span(m.order).subspan(block.first, block.size);
}

std::string name_of(const built_network& m, const variable_list& variables, std::uint32_t column) {
    return variables[static_cast<std::size_t>(m.variable_of[column])].name.str();
}

// f(i, j, d) for each derivative d of block b's own, of its i-th equation with respect to its
// j-th unknown.
template <class F>
void each_entry(const built_network& m, std::size_t b, F&& f) {
    const built_network::block& block = m.blocks[b];
    const double* jacobian = m.jacobian.valuePtr();
    if (block.size == 1) {
        f(std::size_t{0}, std::size_t{0}, jacobian[block.at]);
        return;
    }
    const auto& system = *m.systems[block.system()];
    const int* outer = system.matrix.outerIndexPtr();
    const int* inner = system.matrix.innerIndexPtr();
    for (std::size_t j = 0; j < block.size; ++j) {
        for (int v = outer[j]; v < outer[j + 1]; ++v) {
            f(static_cast<std::size_t>(inner[v]), j,
              jacobian[system.from[static_cast<std::size_t>(v)]]);
        }
    }
}

}  // namespace

// Which method gave a derivative that is not finite, of what, and at which inputs.
std::string not_finite_derivative(const built_network& m, const variable_list& variables,
                                  std::size_t b) {
    const auto own = members(m, m.blocks[b]);
    std::string why;
    each_entry(m, b, [&](std::size_t i, std::size_t j, double d) {
        if (!why.empty() || std::isfinite(d)) return;
        const auto e = own[i].equation;
        const auto& ev = m.plan[e];
        const auto& type = m.type_at(ev.component);
        why = "the derivative of " + m.equation_name(e) + " with respect to " +
              name_of(m, variables, own[j].column) + " is not finite (" + shortest(d) + "): its " +
              (ev.linear() ? "coefficients" : "jacobian_values") + " gave it at inputs ";
        // The values it was evaluated at are the current ones.
        const int* binding = m.gather.data() + m.first_input[ev.component];
        for (std::size_t p = 0; p < type.inputs.size(); ++p) {
            why += (p ? ", " : "") + (type.inputs[p].is_time ? "time" : type.inputs[p].var) +
                   " = " + shortest(m.value[static_cast<std::size_t>(binding[p])]);
        }
    });
    return why;
}

// Why a block's matrix does not factorise, where it can be seen: an unknown that none of its
// equations' derivatives reaches, or an equation whose derivatives are all zero, at these values.
// A derivative that vanishes because a product's other factor is zero (a flow that starts at 0)
// is the usual cause, so the variables at zero beside it are named.
std::string singular_reason(const built_network& m, const variable_list& variables, std::size_t b) {
    const built_network::block& block = m.blocks[b];
    const auto own = members(m, block);
    std::vector<bool> column_zero(block.size, true), row_zero(block.size, true);
    each_entry(m, b, [&](std::size_t i, std::size_t j, double d) {
        if (d != 0.0) column_zero[j] = row_zero[i] = false;
    });
    // The variables at zero that equation e reads, but for the unknown being explained.
    std::set<std::string> own_at_zero, others_at_zero;
    auto zeros_beside = [&](std::uint32_t e, int except) {
        const auto& ev = m.plan[e];
        for (std::uint32_t n = 0; n < ev.entries(); ++n) {
            const auto v = m.variable_at(ev, n);
            if (v == except || static_cast<std::size_t>(v) >= variables.size()) continue;
            if (m.value[static_cast<std::size_t>(v)] != 0.0) continue;
            const int column = m.column_of(v);
            const bool in_block = std::any_of(own.begin(), own.end(), [&](const auto& member) {
                return static_cast<int>(member.column) == column;
            });
            (in_block ? own_at_zero : others_at_zero).insert(variables[v].name.str());
        }
    };
    std::vector<std::string> columns, rows;
    for (std::size_t j = 0; j < block.size; ++j) {
        if (!column_zero[j]) continue;
        columns.push_back(name_of(m, variables, own[j].column));
        each_entry(m, b, [&](std::size_t i, std::size_t jj, double) {
            if (jj == j) zeros_beside(own[i].equation, m.variable_of[own[j].column]);
        });
    }
    // A zero column explains itself better than a zero row: the row's zeros follow from it.
    const bool explained = !own_at_zero.empty() || !others_at_zero.empty();
    for (std::size_t i = 0; i < block.size; ++i) {
        if (!row_zero[i]) continue;
        rows.push_back(m.equation_name(own[i].equation));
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
std::string block_label(const built_network& m, const variable_list& variables, std::size_t b) {
    const built_network::block& block = m.blocks[b];
    std::vector<std::string> equations, unknowns;
    for (std::uint32_t n = 0; n < block.size && n < 5; ++n) {
        const auto& member = m.order[block.first + n];
        equations.push_back(m.short_equation_name(member.equation));
        unknowns.push_back(
            variables[static_cast<std::size_t>(m.variable_of[member.column])].name.str());
    }
    auto names = [&](std::vector<std::string>& list) {
        if (block.size > list.size()) list.push_back("...");
        std::string s;
        for (std::size_t n = 0; n < list.size(); ++n) s += (n ? ", " : "") + list[n];
        return s;
    };
    return "block " + std::to_string(b + 1) + " of " + std::to_string(m.blocks.size()) + " (" +
           (block.size > 1 ? std::to_string(block.size) + " equations: " : "") + names(equations) +
           ", for " + names(unknowns) + ")";
}

// The block where a solve stopped: its equations, its unknowns and the earlier blocks' values
// its equations read, with their values there.
block_report report_block(const built_network& m, const variable_list& variables, std::size_t b) {
    const built_network::block& block = m.blocks[b];
    block_report report;
    report.number = b + 1;
    std::vector<bool> own(m.variable_of.size(), false);
    for (std::uint32_t n = 0; n < block.size; ++n) own[m.order[block.first + n].column] = true;
    std::vector<bool> listed(m.variable_of.size(), false);
    for (std::uint32_t n = 0; n < block.size; ++n) {
        const auto& member = m.order[block.first + n];
        report.equations.push_back(m.equation_name(member.equation));
        const auto v = static_cast<std::size_t>(m.variable_of[member.column]);
        report.unknowns.emplace_back(variables[v].name.str(), m.value[v]);
    }
    for (std::uint32_t n = 0; n < block.size; ++n) {
        const auto& ev = m.plan[m.order[block.first + n].equation];
        for (std::uint32_t j = 0; j < ev.entries(); ++j) {
            const int column = m.column_of(m.variable_at(ev, j));
            if (column < 0 || own[static_cast<std::size_t>(column)] ||
                listed[static_cast<std::size_t>(column)]) {
                continue;
            }
            listed[static_cast<std::size_t>(column)] = true;
            const auto v =
                static_cast<std::size_t>(m.variable_of[static_cast<std::size_t>(column)]);
            report.used.emplace_back(variables[v].name.str(), m.value[v]);
        }
    }
    return report;
}

// The block's equations furthest from solved, at most five, each with the unknowns it reads:
// NaN first, then the largest scaled residuals, then the order of the equations.
std::vector<equation_report> worst_equations(const built_network& m, const variable_list& variables,
                                             std::size_t b) {
    const built_network::block& block = m.blocks[b];
    std::vector<std::pair<double, std::size_t>> order;
    for (std::uint32_t n = 0; n < block.size; ++n) {
        const auto e = m.order[block.first + n].equation;
        order.emplace_back(std::fabs(m.residuals[n]) / m.scales[n], e);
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
        for (std::uint32_t j = 0; j < ev.entries(); ++j) {
            const int col = m.column_of(m.variable_at(ev, j));
            if (col < 0) continue;
            const auto v = static_cast<std::size_t>(m.variable_of[static_cast<std::size_t>(col)]);
            report.unknowns.emplace_back(variables[v].name.str(), m.value[v]);
        }
        worst.push_back(std::move(report));
    }
    return worst;
}

}  // namespace refhost
