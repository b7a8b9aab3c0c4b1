// Resolved physics: the validated physics record of a loaded runtime with the
// lookups evaluation needs (positions by id, the classes of helicities that
// share a representative) and its reduction groups keyed by the evaluator's
// numeric group id, each with normalised helicity, colour and member weights.
//
// A ResolvedPhysics is built once per runtime by `resolve_physics`, wrapped in
// a shared pointer by its caller and never changed; a new resolution makes a
// new object with a new `resolution_serial`. The small load-time services
// around it (input crossing check, SIMD lane count, id and row lookups, the
// colour pair-term iterator) live here too; the operations on the runtime
// tree live with the runtime (core/engine/physics_install.hpp).
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/error.hpp"
#include "core/physics/records.hpp"

namespace corvesta::physics {

struct HelicityWeight {
    std::uint64_t helicity_index = 0;
    double weight = 0.0;
    friend bool operator==(const HelicityWeight&, const HelicityWeight&) = default;
};

struct ColorWeight {
    std::uint64_t color_index = 0;
    double weight = 0.0;
    friend bool operator==(const ColorWeight&, const ColorWeight&) = default;
};

struct ReductionMember {
    std::uint64_t helicity_index = 0;
    std::uint64_t color_index = 0;
    double weight = 0.0;
    friend bool operator==(const ReductionMember&, const ReductionMember&) = default;
};

// The weights of one reduction group; positions refer to the physics lists.
struct ResolvedReductionGroup {
    std::vector<std::uint64_t> helicity_indices;  // physical_helicity_ids, in order
    std::vector<std::uint8_t> helicity_mask;      // one flag per helicity: 1 at helicity_indices
    std::vector<HelicityWeight> helicity_weights;  // coefficient / group sum
    std::vector<ColorWeight> color_weights;        // colour weight / group sum
    std::vector<ReductionMember> members;          // helicity-major; product / sum of products

    friend bool operator==(const ResolvedReductionGroup&, const ResolvedReductionGroup&) = default;
};

struct ResolvedPhysics {
    ProcessPhysics physics;
    // Per helicity position r: ascending positions of the non-zero helicities
    // whose representative is r.
    std::vector<std::vector<std::uint64_t>> helicity_classes;
    std::uint64_t resolution_serial = 0;
    std::map<std::string, std::uint64_t> helicity_index_by_id;
    std::map<std::string, std::uint64_t> color_index_by_id;
    std::map<std::int64_t, ReductionGroup> reduction_groups_by_evaluator_id;
    std::map<std::int64_t, ResolvedReductionGroup> resolved_reduction_groups;

    [[nodiscard]] std::size_t helicity_count() const noexcept { return physics.helicities.size(); }
    [[nodiscard]] std::size_t color_count() const noexcept { return physics.color_components.size(); }
};

// The evaluator's numeric id of a reduction group: the id read as a signed
// 64-bit decimal (optional sign, digits, nothing else), else the text after
// its last ':' read the same way; nothing when neither reads.
[[nodiscard]] std::optional<std::int64_t> evaluator_group_id(std::string_view group_id) noexcept;

// The largest number of (helicity, colour) entries one resolution builds:
// the reduction members of all groups and the LC replay's per-slot target
// lists. Real processes stay below it (g g > 7 g at leading colour has
// 512 x 40320 = 20,643,840 pairs); a document whose counts multiply past it is
// refused before any such table exists, since a refused reservation is no
// safeguard where memory is overcommitted.
inline constexpr std::uint64_t kMaxResolvedHelicityColorEntries = std::uint64_t{1} << 25;
// The largest number of one-byte entries of the per-group helicity masks
// (groups x helicities), 64 MiB.
inline constexpr std::uint64_t kMaxResolvedHelicityMaskEntries = std::uint64_t{1} << 26;

// Validates the record and resolves it. The reduction members of all groups
// together may not exceed the (helicity, colour) pairs the record lists, nor
// the first limit above; the helicity masks of all groups may not exceed the
// second (Artifact errors naming the table). A successful resolution takes the
// next value of the process-wide resolution counter (from 1); a failed one
// takes none.
[[nodiscard]] Result<ResolvedPhysics> resolve_physics(ProcessPhysics physics);

// The group's normalised helicity (respectively member) weights against an
// existing resolution; the output list is cleared first. A group of more
// members than the first limit above is an Artifact error naming the group.
[[nodiscard]] Status normalized_helicity_weights(const ResolvedPhysics& resolved, const ReductionGroup& group,
                                                 std::vector<HelicityWeight>& out);
[[nodiscard]] Status reduction_group_member_weights(const ResolvedPhysics& resolved, const ReductionGroup& group,
                                                    std::vector<ReductionMember>& out);

// The ids at the given positions, in the order given. A position outside the
// list is an InvalidArgument error.
[[nodiscard]] Result<std::vector<std::string>> helicity_ids_at(const ResolvedPhysics& resolved,
                                                               std::span<const std::uint64_t> positions);
[[nodiscard]] Result<std::vector<std::string>> color_ids_at(const ResolvedPhysics& resolved,
                                                            std::span<const std::uint64_t> positions);

// A copy of rows[p] for each position p, in list order. A position outside
// the table is an InvalidArgument error.
template <class Row>
[[nodiscard]] Result<std::vector<Row>> select_rows_by_index(std::vector<std::uint64_t> positions,
                                                            std::span<const Row> rows);

// One entry of the input crossing map: leg `position` reads the momentum of
// leg `target` times `factor`.
struct InputCrossingEntry {
    std::uint64_t position = 0;
    std::uint64_t target = 0;
    double factor = 1.0;
    friend bool operator==(const InputCrossingEntry&, const InputCrossingEntry&) = default;
};
using InputCrossingMap = std::vector<InputCrossingEntry>;

// Consumes the map and returns it sorted by position once it is a complete
// lookup (entry i has position i and a target below the leg count); no map
// stays no map.
[[nodiscard]] Result<std::optional<InputCrossingMap>> check_input_crossing_map(std::optional<InputCrossingMap> map,
                                                                               std::uint64_t leg_count);

// binary64 lanes of the host's widest usable SIMD registers: 8 with AVX-512F,
// else 4 with AVX2, else 2.
[[nodiscard]] std::uint64_t host_simd_f64_lanes() noexcept;

// One colour pair term: two amplitude slots, a complex weight and a factor.
struct PairTerm {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::complex<double> weight;
    double factor = 0.0;
    friend bool operator==(const PairTerm&, const PairTerm&) = default;
};

// The walk over the pair terms of a colour contraction. Plain mode yields the
// terms as stored. Lane mode reads the two slots of each term from a value
// table of `lanes` words per slot (slot s, lane l at s * lanes + l), lanes
// outer and terms inner. The table and the terms come from artifacts, so a
// lane walk is only made after every slot of every term was checked against
// the table; iteration itself cannot fail.
class PairTermLaneIter {
public:
    [[nodiscard]] static PairTermLaneIter plain(std::span<const PairTerm> terms) noexcept;
    // Integrity error "color pair term slot {} is outside the lane table of
    // {} slots" when a term names a slot beyond the table (which holds
    // table.size() / lanes whole slots). With no lanes or no terms the walk
    // yields nothing.
    [[nodiscard]] static Result<PairTermLaneIter> lanes(std::span<const std::uint64_t> table, std::uint64_t lanes,
                                                        std::span<const PairTerm> terms);

    [[nodiscard]] std::optional<PairTerm> next() noexcept;

private:
    PairTermLaneIter() = default;
    std::span<const PairTerm> terms_;
    std::span<const std::uint64_t> table_;
    std::uint64_t lane_count_ = 0;
    bool lane_mode_ = false;
    std::uint64_t lane_ = 0;
    std::size_t term_ = 0;
};

template <class Row>
Result<std::vector<Row>> select_rows_by_index(std::vector<std::uint64_t> positions, std::span<const Row> rows) {
    std::vector<Row> out;
    out.reserve(positions.size());
    for (std::uint64_t p : positions) {
        if (p >= rows.size())
            return fail_invalid_argument(
                fmt::format("row position {} is outside the table of {} rows", p, rows.size()));
        out.push_back(rows[p]);
    }
    return out;
}

}  // namespace corvesta::physics
