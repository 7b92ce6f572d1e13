// Names to numbers, for the names of a network's components and nodes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace refhost {

// Names to numbers, for names that live elsewhere (in the definition) and are numbered in the
// order they are added: open addressing over a flat array of slots, each with the hash of its
// name, its length and its first eight bytes, so that a look-up touches one slot and, only for
// a name longer than that whose slot matches, the name itself.
class name_index {
  public:
    explicit name_index(std::size_t expected) {
        std::size_t size = 16;
        while (size < 2 * expected) size *= 2;
        slots_.assign(size, entry{});
        names_.reserve(expected);
    }

    // Fetches ahead the slot where a look-up of `name` starts: a table of millions of names is
    // far larger than the caches, and look-ups that each wait for memory in turn go no faster
    // than memory answers. Callers name the name they will look up some way ahead.
    void prefetch(std::string_view name) const {
        __builtin_prefetch(&slots_[key_of(name).tag & mask()]);
    }

    // The number of `name`, or the one it is given now: `next`, when it was not there.
    std::pair<std::uint32_t, bool> insert(std::string_view name, std::uint32_t next) {
        if (2 * (names_.size() + 1) > slots_.size()) grow();
        const key k = key_of(name);
        for (std::size_t at = k.tag & mask();; at = (at + 1) & mask()) {
            auto& slot = slots_[at];
            if (slot.id == empty) {
                slot = {k.tag, next, k.head};
                if (names_.size() <= next) names_.resize(next + 1);
                names_[next] = name;
                return {next, true};
            }
            if (matches(slot, k, name)) return {slot.id, false};
        }
    }
    // The number of `name`, or -1.
    std::int64_t find(std::string_view name) const {
        const key k = key_of(name);
        for (std::size_t at = k.tag & mask();; at = (at + 1) & mask()) {
            const auto& slot = slots_[at];
            if (slot.id == empty) return -1;
            if (matches(slot, k, name)) return slot.id;
        }
    }

  private:
    static constexpr std::uint32_t empty = 0xffffffffu;
    // The hash in the low 28 bits, whose lowest bits place the name; the length, up to 15, above
    // them. With the first eight bytes, that is the whole of a name of eight bytes or fewer.
    struct key {
        std::uint32_t tag;
        std::uint64_t head;
    };
    struct entry {
        std::uint32_t tag = 0;
        std::uint32_t id = empty;
        std::uint64_t head = 0;
    };

    static key key_of(std::string_view name) {
        std::uint64_t head = 0;
        std::memcpy(&head, name.data(), std::min<std::size_t>(name.size(), 8));
        const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(name));
        const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), 15));
        return {(hash & 0x0fffffffu) | length << 28, head};
    }
    bool matches(const entry& slot, const key& k, std::string_view name) const {
        return slot.tag == k.tag && slot.head == k.head &&
               (name.size() <= 8 || names_[slot.id] == name);
    }
    std::size_t mask() const { return slots_.size() - 1; }

    void grow() {
        std::vector<entry> old(2 * slots_.size());
        old.swap(slots_);
        for (const auto& s : old) {
            if (s.id == empty) continue;
            std::size_t at = s.tag & mask();
            while (slots_[at].id != empty) at = (at + 1) & mask();
            slots_[at] = s;
        }
    }

    std::vector<entry> slots_;
    std::vector<std::string_view> names_;  // by number
};

}  // namespace refhost
