// Which unknowns are flows: those that some equation divides by. A Newton step on a quotient
// overshoots through its pole, so the solve keeps a flow on its side of zero (newton.cpp).
#include <cmath>
#include <limits>
#include <vector>

#include "refhost/network/equations.h"

namespace refhost {

namespace {

// An input is a divisor of an equation where its residual, probed with every input at 1 and
// that one near zero on either side, leaps a thousandfold to opposite signs: the mark of a pole
// at zero. A product or a sum moves by no more than its terms, a guarded quotient by 10⁶ here.
constexpr double near_zero = 1e-6;
constexpr double leap = 1e3;

bool divides_by(built_network& m, std::uint32_t e, int position) {
    const auto& ev = m.plan[e];
    const auto c = ev.component;
    double* in = m.inputs.data();
    const std::size_t n = m.first_input[c + 1] - m.first_input[c];
    auto residual_at = [&](double x) {
        for (std::size_t k = 0; k < n; ++k) in[k] = 1.0;
        in[position] = x;
        double r = 0.0;
        const eval_record record{in, nullptr, nullptr, ev.params};
        const calling running("residual", name_in_layout, &m, c);
        ev.methods->residual(&record, &r);
        return r;
    };
    const double at_one = residual_at(1.0);
    const double above = residual_at(near_zero) - at_one;
    const double below = residual_at(-near_zero) - at_one;
    const double bar = leap * (1.0 + std::fabs(at_one));
    return std::fabs(above) > bar && std::fabs(below) > bar && (above > 0) != (below > 0);
}

}  // namespace

// Each type's equations are probed at each input they depend on, on its components in turn
// until one shows the pole: a component whose parameters hide it (a heater of no power)
// says nothing of its type. Few components of a type are probed where none shows one.
void find_flows(const std::vector<int>& column_of, built_network& m) {
    constexpr std::size_t probed_of_a_type = 4;
    m.flow.assign(m.variable_of.size(), 0);
    // By type, by equation number, by input position: 1 a divisor, 0 not yet seen to be.
    std::vector<std::vector<std::vector<char>>> divisor(m.types.size());
    std::vector<std::size_t> probed(m.types.size(), 0);
    // A component's equations lie side by side in the plan.
    std::uint32_t component = std::numeric_limits<std::uint32_t>::max();
    bool probing = false;
    for (std::uint32_t e = 0; e < m.plan.size(); ++e) {
        const auto& ev = m.plan[e];
        const auto t = m.type_number[ev.component];
        auto& seen = divisor[t];
        if (ev.component != component) {
            component = ev.component;
            const auto c = component;
            if (seen.empty()) {
                seen.assign(m.types[t]->equations.size(),
                            std::vector<char>(m.first_input[c + 1] - m.first_input[c], 0));
            }
            probing = probed[t] < probed_of_a_type;
            if (probing) ++probed[t];
        }
        if (!probing || ev.linear()) continue;
        auto& marks = seen[ev.number - 1];
        for (std::uint32_t k = 0; k < ev.entries(); ++k) {
            const int position = ev.position(k);
            if (!marks[static_cast<std::size_t>(position)] && divides_by(m, e, position)) {
                marks[static_cast<std::size_t>(position)] = 1;
            }
        }
    }
    for (std::uint32_t e = 0; e < m.plan.size(); ++e) {
        const auto& ev = m.plan[e];
        if (ev.linear()) continue;
        const auto& marks = divisor[m.type_number[ev.component]][ev.number - 1];
        for (std::uint32_t k = 0; k < ev.entries(); ++k) {
            if (!marks[static_cast<std::size_t>(ev.position(k))]) continue;
            const int v = m.variable_at(ev, k);
            const int column = static_cast<std::size_t>(v) < column_of.size()
                                   ? column_of[static_cast<std::size_t>(v)]
                                   : -1;
            if (column >= 0) {
                m.flow[static_cast<std::size_t>(column)] = 1;
            }
        }
    }
    m.flow_blocks.assign(m.blocks.size(), 0);
    for (std::size_t b = 0; b < m.blocks.size(); ++b) {
        const auto& block = m.blocks[b];
        for (std::uint32_t n = 0; n < block.size && !block.linear; ++n) {
            if (m.flow[m.order[block.first + n].column]) m.flow_blocks[b] = 1;
        }
    }
}

}  // namespace refhost
