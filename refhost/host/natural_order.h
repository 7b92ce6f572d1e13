// The order people read names in: a run of digits compares as the number it spells, so that
// n2 comes before n10 and c9 before c10; names that spell the same numbers ("n02", "n2")
// compare by their bytes. Every output lists names in this order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace refhost {

namespace natural_detail {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The digits of the run at `at`, without its leading zeros; `at` moves past the run.
inline std::string_view number_at(std::string_view s, std::size_t& at) {
    while (at < s.size() && s[at] == '0') ++at;
    const std::size_t first = at;
    while (at < s.size() && is_digit(s[at])) ++at;
    return s.substr(first, at - first);
}

}  // namespace natural_detail

// Whether `a` comes before `b`. Read as bytes where each run of digits is '0', the count of
// its digits without leading zeros, then those digits: a digit compares with any other byte
// as '0' does, a shorter number comes first, and numbers of one length compare digit by digit.
inline bool natural_less(std::string_view a, std::string_view b) {
    using natural_detail::is_digit;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            const auto x = natural_detail::number_at(a, i), y = natural_detail::number_at(b, j);
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            continue;
        }
        const auto x = static_cast<unsigned char>(is_digit(a[i]) ? '0' : a[i]);
        const auto y = static_cast<unsigned char>(is_digit(b[j]) ? '0' : b[j]);
        if (x != y) return x < y;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size()) return j < b.size();
    return a < b;
}

// natural_less as the order of a map's keys, which may be looked up by a string_view.
struct natural_order {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return natural_less(a, b); }
};

// A name's sort key, made once: the first 64 bits of what natural_less reads, as one number,
// a digit of a number in four bits, so that "c1000000" fits whole. A smaller key is a name that
// comes first; of equal keys natural_less decides. Two keys that agree up to a bit have read
// the same bytes and numbers of the same lengths up to it, so a field of either width is
// compared with a field of its own width.
inline std::uint64_t natural_key(std::string_view s) {
    std::uint64_t key = 0;
    int room = 64;
    const auto put = [&](unsigned value, int bits) {
        if (room < bits) {
            key = key << room | value >> (bits - room);
            room = 0;
            return;
        }
        key = key << bits | value;
        room -= bits;
    };
    for (std::size_t at = 0; at < s.size() && room > 0;) {
        if (!natural_detail::is_digit(s[at])) {
            put(static_cast<unsigned char>(s[at++]), 8);
            continue;
        }
        const auto digits = natural_detail::number_at(s, at);
        put('0', 8);
        // Numbers of 255 digits and more end the key: natural_less orders them.
        if (digits.size() >= 255) {
            put(255, 8);
            break;
        }
        put(static_cast<unsigned>(digits.size()), 8);
        for (std::size_t d = 0; d < digits.size() && room > 0; ++d) {
            put(static_cast<unsigned>(digits[d] - '0'), 4);
        }
    }
    return room == 64 ? 0 : key << room;
}

}  // namespace refhost
