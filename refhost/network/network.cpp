#include "refhost/network/network.h"

#include <algorithm>

#include "refhost/host/words.h"
#include "refhost/network/network_impl.h"

namespace refhost {
namespace {

// "name (type T)", cut to `size` bytes, a control character shown as '?': what a signal handler
// writes to a terminal.
std::size_t name_and_type(std::string_view name, std::string_view type, char* out,
                          std::size_t size) {
    std::size_t at = 0;
    const auto put = [&](std::string_view text) {
        for (const char ch : text) {
            if (at == size) return;
            out[at++] = static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? '?' : ch;
        }
    };
    put(name);
    put(" (type ");
    put(type);
    put(")");
    return at;
}

}  // namespace

std::size_t name_in_layout(const void* layout, std::uint32_t item, char* out, std::size_t size) {
    const auto& m = *static_cast<const network_layout*>(layout);
    return name_and_type(m.component_names[item], m.types[m.type_number[item]]->name, out, size);
}

std::size_t name_in_definition(const void* components, std::uint32_t item, char* out,
                               std::size_t size) {
    const auto& c = static_cast<const component_spec*>(components)[item];
    return name_and_type(c.name, c.type, out, size);
}

bool has_klu() {
    return KOV_HAVE_KLU != 0;
}

network::~network() = default;

std::size_t network::equation_count() const {
    return impl_->plan.size();
}
std::size_t network::unknown_count() const {
    return impl_->variable_of.size();
}

std::optional<std::size_t> network::find_fixed(const std::string& name, std::string& why) const {
    std::vector<std::string> fixed;
    for (std::size_t v = 0; v < variables_.size(); ++v) {
        if (variables_[v].name == name) {
            if (variables_[v].status == variable_status::fixed) return v;
            why = printable(name) + " is not a fixed variable, so it cannot be set";
            return std::nullopt;
        }
        if (variables_[v].status == variable_status::fixed) fixed.push_back(variables_[v].name);
    }
    why = printable(name) + ": no such fixed variable" + suggestion(name, fixed);
    return std::nullopt;
}

std::size_t network::fixed_variable(const std::string& name) const {
    std::string why;
    if (const auto v = find_fixed(name, why)) return *v;
    throw input_error(why);
}

void network::set_fixed(std::size_t variable, double value) {
    variables_.at(variable).value = value;
    impl_->value[variable] = value;
    values_stale_ = true;
}

void network::set_fixed(const std::string& name, double value) {
    set_fixed(fixed_variable(name), value);
}

// Every residual and derivative at the current values, the methods only: what a solve's walks
// cost an equation.
std::span<const double> network::evaluate() {
    network_layout& m = *impl_;
    m.value.back() = time_;
    for (std::size_t k = 0; k < m.gather.size(); ++k) {
        m.inputs[k] = m.value[static_cast<std::size_t>(m.gather[k])];
    }
    const naming_components naming(m);
    for (std::size_t e = 0; e < m.plan.size(); ++e) evaluate_equation(m.plan[e], &m.residuals[e]);
    return {m.residuals.data(), m.plan.size()};
}

std::size_t network::block_count() const {
    return impl_->blocks.size();
}
std::size_t network::largest_block() const {
    return impl_->largest_block;
}
std::vector<std::pair<std::size_t, int>> network::block_equations(std::size_t b) const {
    const network_layout& m = *impl_;
    const auto& block = m.blocks.at(b);
    std::vector<std::pair<std::size_t, int>> equations;
    for (std::uint32_t k = block.first; k < block.first + block.size; ++k) {
        const auto& ev = m.plan[m.order[k].equation];
        equations.emplace_back(ev.component, static_cast<int>(ev.number));
    }
    return equations;
}

void network::restart() {
    network_layout& m = *impl_;
    std::copy(start_values_.begin(), start_values_.end(), m.value.begin());
    values_stale_ = true;
}

void network::publish() const {
    for (std::size_t v = 0; v < variables_.size(); ++v) variables_[v].value = impl_->value[v];
    values_stale_ = false;
}

}  // namespace refhost
