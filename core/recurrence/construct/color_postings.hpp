// The colour words a current may carry, posted by the physical sectors of
// the group being constructed: every contiguous piece of an open word, every
// arc of a trace and every whole trace, each with the sectors it occurs in.
// A colour target is accepted when the postings of all its words share a
// sector. Postings are sparse lists or dense bitsets, whichever is smaller;
// accepted targets are cached.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/color/color.hpp"

namespace corvesta::recurrence {

struct ColorWord {
    std::vector<std::uint32_t> slots;
    std::uint8_t kind = 0;  // 0 open string, 1 adjoint segment, 2 trace
    friend auto operator<=>(const ColorWord&, const ColorWord&) = default;
};

struct ColorPosting {
    std::vector<std::uint32_t> sparse;  // ascending sector positions, when not dense
    std::vector<std::uint64_t> dense;   // bitset over the group's sectors, when dense
    bool is_dense = false;
    std::uint64_t incidence = 0;
    [[nodiscard]] bool contains(std::uint32_t position) const;
};

struct ColorPostingSummary {
    std::uint64_t bucket_count = 0, cache_hits = 0, cache_misses = 0, accepted_targets = 0, rejected_targets = 0,
                  fragment_lookups = 0, incidence_count = 0, sparse_bucket_count = 0, dense_bucket_count = 0,
                  sparse_bytes = 0, dense_bytes = 0;
};

class MaterializedLcSectorIndex {
public:
    // `sectors`: the component words of each sector of the group, in
    // ascending sector-id order.
    [[nodiscard]] static Result<MaterializedLcSectorIndex> build(std::span<const std::vector<ColorWord>> sectors,
                                                                 bool telemetry);

    [[nodiscard]] bool accepts(std::span<const ColorWord> target);
    // A single adjoint segment whose ports are its two ends is also tried reversed.
    [[nodiscard]] Result<bool> accepts_color_state(const LcColorForest& state);
    [[nodiscard]] Result<ColorPostingSummary> summarize() const;

    [[nodiscard]] const std::map<std::vector<std::uint32_t>, ColorPosting>& fragments() const noexcept {
        return fragments_;
    }
    [[nodiscard]] const std::map<std::vector<std::uint32_t>, ColorPosting>& traces() const noexcept { return traces_; }

private:
    std::map<std::vector<std::uint32_t>, ColorPosting> fragments_, traces_;
    std::set<std::vector<ColorWord>> accepted_;
    std::uint64_t cache_hits_ = 0, cache_misses_ = 0, accepted_targets_ = 0, rejected_targets_ = 0,
                  fragment_lookups_ = 0;
    bool telemetry_ = false;
};

// The words of a dynamic colour state, in component order.
[[nodiscard]] std::vector<ColorWord> color_state_words(const LcColorForest& state);

}  // namespace corvesta::recurrence
