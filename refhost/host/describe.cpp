#include "refhost/host/describe.h"

#include <map>

namespace refhost {

bool read_index_list(lor_method method, std::vector<std::int32_t>& list) {
    // Filled with a guard that is not a terminator, so that an unwritten list never ends.
    std::vector<std::int32_t> out(max_index_list + 1, 0x7eadbeef);
    // The method is told no capacity, so its list and terminator must fit these 257 entries.
    method(nullptr, out.data());
    list.clear();
    for (std::size_t i = 0; i < max_index_list; ++i) {
        if (out[i] == INDEX_LIST_END) return true;
        list.push_back(out[i]);
    }
    return false;
}

const char* slot_role(bool param, std::int32_t slot, bool linear) {
    for (const auto& s : slots_of(linear)) {
        if (s.param == param && s.slot == slot) return s.role;
    }
    return "unknown slot";
}

component_description describe(const plugin& p) {
    component_description d;
    d.name = p.name();
    const registration reg(p.register_function());
    const lor_group& g = reg.registered();
    d.inputs = reg.input_names();

    std::map<lor_method, int> numbers;
    for (const auto& e : g.equations) {
        equation_description eq;
        eq.linear = e->is_linear();
        for (const auto& a : e->attachments) {
            // The size is taken before the insertion, so functions A, B, A are numbered 1, 2, 1.
            auto [it, added] = numbers.try_emplace(a.method, static_cast<int>(numbers.size()) + 1);
            eq.slots.push_back({a.param, a.slot, a.method, it->second});
        }
        if (lor_method m = e->method(SLOT_PATTERN)) read_index_list(m, eq.pattern);
        if (lor_method m = e->param_method(PARAM_SLOT_COEFFICIENTS)) {
            eq.row.assign(g.inputs.size(), 0.0);
            m(nullptr, eq.row.data());
        }
        d.equations.push_back(std::move(eq));
    }

    d.has_setup = g.setup != nullptr;
    if (d.has_setup) {
        standin::start_call_log();
        {
            // The inner block destroys the record before logging stops, so its cleanup runs while
            // the log is open; parameter_lookups then keeps just the lookups.
            parameters none;
            const param_record record(g, none);
        }
        d.params = parameter_lookups(standin::stop_call_log());
    }
    return d;
}

}  // namespace refhost
