// The set of blocks the stand-in allocator has given out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace standin {

// A set of pointers, for the storage an allocator has given out: open addressing over one flat
// array, so that the records of a million components cost no allocation each to keep count of.
// An entry taken out has the entries after it moved back into place, so no slot is left dead.
class pointer_set {
  public:
    // False when p is in the set already.
    bool insert(void* p) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        std::size_t at = home(p);
        for (; slots_[at] != nullptr; at = next(at)) {
            if (slots_[at] == p) return false;
        }
        slots_[at] = p;
        ++size_;
        return true;
    }
    bool contains(void* p) const { return find(p) != npos; }
    // False, and nothing changed, when p is not in the set.
    bool erase(void* p) {
        std::size_t hole = find(p);
        if (hole == npos) return false;
        // Each entry after the hole whose home is not past the hole moves into it: one whose
        // home lies between the hole and itself stays, or it would sit before its home.
        for (std::size_t at = next(hole); slots_[at] != nullptr; at = next(at)) {
            const std::size_t h = home(slots_[at]);
            const bool stays = hole <= at ? (h > hole && h <= at) : (h > hole || h <= at);
            if (stays) continue;
            slots_[hole] = slots_[at];
            hole = at;
        }
        slots_[hole] = nullptr;
        --size_;
        return true;
    }
    std::size_t size() const { return size_; }

  private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::size_t find(void* p) const {
        if (size_ == 0) return npos;
        for (std::size_t at = home(p);; at = next(at)) {
            if (slots_[at] == p) return at;
            if (slots_[at] == nullptr) return npos;
        }
    }
    std::size_t home(void* p) const {
        // Blocks are 16-byte aligned: the low bits say nothing; a multiply spreads the rest.
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p) >> 4);
        return static_cast<std::size_t>((bits * 0x9e3779b97f4a7c15u) >> 32) & (slots_.size() - 1);
    }
    std::size_t next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }
    void grow() {
        std::vector<void*> old(std::max<std::size_t>(64, 2 * slots_.size()), nullptr);
        old.swap(slots_);
        size_ = 0;
        for (void* p : old) {
            if (p != nullptr) insert(p);
        }
    }

    std::vector<void*> slots_;
    std::size_t size_ = 0;
};

}  // namespace standin
