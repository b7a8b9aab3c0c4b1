// An open-addressing index from a key's hash to the key's position in a
// table its owner keeps: probes compare the stored hash before the owner's
// key is touched, and no key is hashed again when the index grows. At most
// half full, so every probe ends at an empty slot.
//
//   if (auto at = index.find(hash, [&](std::size_t p) { return keys[p] == key; })) return *at;
//   keys.push_back(key);
//   index.insert(hash, keys.size() - 1);  // may throw std::bad_alloc
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace corvesta {

class HashPositionIndex {
public:
    // The position of the first recorded key with `hash` for which
    // `same(position)` holds.
    template <class Same>
    [[nodiscard]] std::optional<std::size_t> find(std::size_t hash, Same&& same) const {
        if (slots_.empty()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask; slots_[i].position_plus_one != 0; i = (i + 1) & mask)
            if (slots_[i].hash == hash && same(slots_[i].position_plus_one - 1)) return slots_[i].position_plus_one - 1;
        return std::nullopt;
    }

    // Records `position` under `hash`, growing first where the index would
    // pass half full.
    void insert(std::size_t hash, std::size_t position) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].position_plus_one != 0) i = (i + 1) & mask;
        slots_[i] = Slot{hash, position + 1};
        ++count_;
    }

    void clear() noexcept {
        slots_ = {};
        count_ = 0;
    }

private:
    struct Slot {
        std::size_t hash = 0;
        std::size_t position_plus_one = 0;  // 0: empty
    };

    void grow() {
        std::vector<Slot> slots(std::max<std::size_t>(64, 2 * slots_.size()));
        const std::size_t mask = slots.size() - 1;
        for (const Slot& s : slots_) {
            if (s.position_plus_one == 0) continue;
            std::size_t i = s.hash & mask;
            while (slots[i].position_plus_one != 0) i = (i + 1) & mask;
            slots[i] = s;
        }
        slots_ = std::move(slots);
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace corvesta
