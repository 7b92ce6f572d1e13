// What every plug-in shares: a component file states its lists and formulas, and this header
// turns them into kovFunction, register_component, the shared methods and the parameter record.
//
// Nothing here holds state. Names, positions, index lists and coefficient rows are compile-time
// constants, so registration and the methods reach them as immediate values rather than through
// tables that the loader would have to relocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "frame/records.h"
#include "host/lor_api.h"
#include "host/vanta_base_util.h"

namespace frame {

// The double nearest to 1e-16, bit pattern 0x3C9CD2B297D889BC.
inline constexpr double DIVISOR_FLOOR = 1e-16;

// The guard tests for equality under IEEE 754 rules and nothing else: both zeros become +1e-16,
// NaN compares unequal and passes, and there is no magnitude test, so subnormals pass unchanged.
inline double safe_divisor(double d) {
    return d == 0.0 ? DIVISOR_FLOOR : d;
}

inline void LOR_CALL empty_index_list(const eval_record*, void* out) {
    *static_cast<std::int32_t*>(out) = INDEX_LIST_END;
}

inline void LOR_CALL flag_true(const eval_record*, void* out) {
    *static_cast<unsigned char*>(out) = 1;
}

// Never defined: looking up a name that the list does not hold stops the build.
void name_is_not_in_the_list();

template <std::size_t N, std::size_t Longest>
consteval int find(const char (&names)[N][Longest], std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name == std::string_view(names[i])) return static_cast<int>(i);
    }
    name_is_not_in_the_list();
    return -1;
}

template <std::size_t... L>
consteval std::size_t longest() {
    std::size_t n = 0;
    ((n = L > n ? L : n), ...);
    return n;
}

// Names are held as characters in a plain aggregate, not as pointers to literals: a table of
// pointers, or an object with a constructor, would be writable data that the loader fills in.
template <class List, std::size_t... L>
consteval List make_list(const char (&... name)[L]) {
    List list{};
    std::size_t i = 0;
    auto copy = [&](const char* from, std::size_t length) {
        for (std::size_t k = 0; k < length; ++k) list.names[i][k] = from[k];
        ++i;
    };
    (copy(name, L), ...);
    return list;
}

// One coefficient of a linear equation; every input it does not name gets +0.0.
struct term {
    int input;
    double coefficient;
};

template <std::size_t Count>
struct coefficient_row {
    double values[Count]{};
};

void coefficient_outside_the_inputs();
void coefficient_given_twice();
void coefficient_on_time();

// The element variables of a component, in registration order. Time is input 0, so the k-th
// name is input k; every name is registered whether or not an equation reads it, since leaving
// one out would move every input after it.
template <std::size_t N, std::size_t Longest>
struct input_list {
    char names[N][Longest];

    static constexpr std::size_t count = N + 1;

    consteval int operator[](std::string_view name) const { return 1 + find(names, name); }

    consteval coefficient_row<count> row(std::initializer_list<term> terms) const {
        coefficient_row<count> r;
        bool given[count]{};
        for (const term& t : terms) {
            if (t.input < 0 || static_cast<std::size_t>(t.input) >= count) {
                coefficient_outside_the_inputs();
            }
            if (t.input == 0) coefficient_on_time();
            if (given[t.input]) coefficient_given_twice();
            given[t.input] = true;
            r.values[t.input] = t.coefficient;
        }
        return r;
    }
};
template <std::size_t... L>
consteval auto inputs(const char (&... name)[L]) {
    return make_list<input_list<sizeof...(L), longest<L...>()>>(name...);
}

// The named parameters of a component, in the order of its parameter record.
template <std::size_t N, std::size_t Longest>
struct param_list {
    char names[N][Longest];

    static constexpr std::size_t count = N;

    consteval int operator[](std::string_view name) const { return find(names, name); }
};
template <>
struct param_list<0, 0> {
    static constexpr std::size_t count = 0;
};
template <std::size_t... L>
consteval auto params(const char (&... name)[L]) {
    return make_list<param_list<sizeof...(L), longest<L...>()>>(name...);
}

inline constexpr param_list<0, 0> no_params{};

template <int... P>
consteval int last_of() {
    int last = 0;
    for (int p : {P...}) last = p;
    return last;
}

template <int... P>
consteval bool ascending_after_time() {
    int previous = 0;
    for (int p : {P...}) {
        if (p <= previous) return false;
        previous = p;
    }
    return true;
}

// The inputs for which a nonlinear equation supplies partial derivatives.
template <int... P>
struct pattern {
    static_assert(sizeof...(P) > 0, "a nonlinear equation depends on at least one input");
    static_assert(ascending_after_time<P...>(),
                  "pattern positions are ascending and never time (input 0)");
    static constexpr std::size_t length = sizeof...(P);
    static constexpr int last = last_of<P...>();

    static void LOR_CALL jacobian_pattern(const eval_record*, void* out) {
        auto* list = static_cast<std::int32_t*>(out);
        std::size_t k = 0;
        ((list[k++] = P), ...);
        list[k] = INDEX_LIST_END;
    }
};

template <lor_method Residual, class Pattern, lor_method JacobianValues>
struct nonlinear {
    template <std::size_t InputCount>
    static void attach(equation_handle e) {
        static_assert(static_cast<std::size_t>(Pattern::last) < InputCount,
                      "pattern position past the last input");
        lor_eqn_set_method(e, SLOT_INDEX_LIST, &empty_index_list);
        lor_eqn_set_method(e, SLOT_RESIDUAL, Residual);
        lor_eqn_set_method(e, SLOT_FLAG, &flag_true);
        lor_eqn_set_method(e, SLOT_PATTERN, &Pattern::jacobian_pattern);
        lor_eqn_set_method(e, SLOT_VALUES, JacobianValues);
    }
};

template <const auto& Row, class = std::make_index_sequence<std::size(Row.values)>>
struct linear;

// Every entry is written on every call, zeros included; the row is constant, so the equation
// has neither a residual nor derivative values of its own and both its index lists are empty.
template <const auto& Row, std::size_t... I>
struct linear<Row, std::index_sequence<I...>> {
    static void LOR_CALL coefficients(const eval_record*, void* out) {
        auto* row = static_cast<double*>(out);
        ((row[I] = Row.values[I]), ...);
    }

    template <std::size_t InputCount>
    static void attach(equation_handle e) {
        static_assert(sizeof...(I) == InputCount, "a coefficient row has one entry per input");
        lor_eqn_set_param_method(e, PARAM_SLOT_COEFFICIENTS, &coefficients);
        lor_eqn_set_method(e, SLOT_INDEX_LIST, &empty_index_list);
        lor_eqn_set_method(e, SLOT_PATTERN, &empty_index_list);
    }
};

template <const auto& Inputs, std::size_t I>
void add_element_variable(builder b, group g) {
    constexpr const char* name = Inputs.names[I];
    lor_eqn_group_add_input(g, lor_builder_get_element_variable(b, name, 0));
}

template <const auto& Params, std::size_t I>
void look_up_parameter(param_context context, double* record) {
    constexpr const char* name = Params.names[I];
    // Absent: the member keeps the +0.0 that kel_calloc left. Present: copied bit for bit,
    // so the sign of a zero and the payload of a NaN survive.
    if (const double* value = lor_eqn_get_parameter(context, name)) {
        std::memcpy(record + I, value, sizeof(double));
    }
}

template <const auto& Params, std::size_t... I>
void* LOR_CALL setup_params(param_context context) {
    void* storage = kel_calloc(1, sizeof(double) * sizeof...(I));
    // No storage: return no record and look nothing up.
    if (storage == nullptr) return nullptr;
    auto* record = static_cast<double*>(storage);
    (look_up_parameter<Params, I>(context, record), ...);
    return record;
}

inline void LOR_CALL cleanup_params(void* record) {
    kel_free(record);
}

template <const auto& Inputs, const auto& Params, class... Equations>
struct component {
    static constexpr std::size_t input_count = Inputs.count;
    static constexpr std::size_t param_count = Params.count;

    template <std::size_t... I>
    static void add_element_variables(builder b, group g, std::index_sequence<I...>) {
        (add_element_variable<Inputs, I>(b, g), ...);
    }

    template <std::size_t... I>
    static void attach_setup_cleanup(group g, std::index_sequence<I...>) {
        lor_eqn_group_set_setup_cleanup_fcn(g, &setup_params<Params, I...>, &cleanup_params);
    }

    // No result of the host is tested: the plug-in goes on with whatever handle it receives.
    static group LOR_CALL register_component(builder b) {
        const group g = lor_builder_add_group(b);
        lor_eqn_group_add_input(g, lor_builder_get_time(b));
        add_element_variables(b, g, std::make_index_sequence<Inputs.count - 1>{});
        // Each equation gets all its methods before the next one is added.
        (Equations::template attach<input_count>(lor_eqn_group_add_equation(g)), ...);
        if constexpr (param_count > 0) {
            attach_setup_cleanup(g, std::make_index_sequence<param_count>{});
        }
        return g;
    }
};

}  // namespace frame

// The plug-in's one export. It stores the address of register_component in the third member
// of the host's record and does nothing else.
//
// Compiled into another binary with KOV_TWIN defined (the benchmarks' in-binary copies of each
// component), it is instead an accessor of that name for register_component.
#ifdef KOV_TWIN
#define KOV_PLUGIN(component) \
    lor_register_fn KOV_TWIN() { return &component::register_component; }
#else
#define KOV_PLUGIN(component)                                               \
    extern "C" KOV_EXPORT void LOR_CALL kovFunction(entry_record* record) { \
        record->register_component = &component::register_component;        \
    }
#endif
