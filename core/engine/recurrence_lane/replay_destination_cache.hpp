// The memo of restricted replay programs of a topology-replay lane.
//
// A helicity selection reaches only some amplitude destinations of a colour
// flow's representative; the rows those destinations need are traced once
// (select_replay_destinations) and kept here. Two maps: by (helicity
// selection, public colour index), the program a call uses; and by
// (representative, destination list), the program itself, which colour flows
// of one representative reaching the same destinations share.
//
// Both keys are chosen by callers (any subset of helicity ids, any colour),
// so a memo that only grew would let a long session of varying selections
// hold every program it ever traced. Each map therefore keeps at most its
// capacity of entries and drops the least recently used one to admit a new
// key; a dropped program is traced again when it is next needed, and a
// program still held by the other map (or by a running call) stays alive
// through its shared count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/recurrence/direct_runtime/plan_runtime.hpp"

namespace corvesta::recurrence_lane {

// A map of at most `capacity` entries (at least 1) that forgets the least
// recently found or inserted key first.
template <class Key, class Value>
class LeastRecentlyUsedMap {
public:
    explicit LeastRecentlyUsedMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // The value of `key`, now the most recently used; null when absent.
    [[nodiscard]] const Value* find(const Key& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }

    // Inserts or replaces `key` as the most recently used entry, dropping the
    // least recently used one when the map is full.
    void insert(Key key, Value value) {
        if (const auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        if (index_.size() == capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(std::move(key), order_.begin());
    }

    [[nodiscard]] bool contains(const Key& key) const { return index_.contains(key); }
    [[nodiscard]] std::size_t size() const noexcept { return index_.size(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    void clear() noexcept {
        index_.clear();
        order_.clear();
    }

private:
    using Entry = std::pair<Key, Value>;
    std::size_t capacity_;
    std::list<Entry> order_;  // most recently used first
    std::map<Key, typename std::list<Entry>::iterator> index_;
};

using RestrictedReplayProgram = std::shared_ptr<const recurrence::direct_runtime::DirectReplayDestinationSelection>;

// (selected helicity ids in byte order, public colour index).
using ReplaySelectionKey = std::pair<std::vector<std::string>, std::uint64_t>;
// (representative, ascending destination ids).
using ReplayProgramKey = std::pair<std::uint32_t, std::vector<std::uint32_t>>;

// Entries each map keeps: enough for every colour flow of a seven-gluon
// process under a few selections at once, small against the lane's arena.
inline constexpr std::size_t kReplayDestinationCacheCapacity = 1024;

struct ReplayDestinationCache {
    explicit ReplayDestinationCache(std::size_t capacity = kReplayDestinationCacheCapacity)
        : selections(capacity), programs(capacity) {}
    LeastRecentlyUsedMap<ReplaySelectionKey, RestrictedReplayProgram> selections;
    LeastRecentlyUsedMap<ReplayProgramKey, RestrictedReplayProgram> programs;
};

}  // namespace corvesta::recurrence_lane
