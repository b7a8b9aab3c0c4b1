/*
 * Validates topology replay manifests and turns them into the label permutations and entries that
 * become sector routes. An LC manifest passes version and mode checks, then each group and
 * permutation, then the residual and coverage checks, before its entries are assembled by moved
 * labels. The colour entry point checks its own binding and rewrites its manifest as an LC one, so
 * both share that path. The first failed check returns its error and no partial contract. The
 * leg-role check works on a finished contract and needs the process's incoming flags.
 */
#include "core/engine/vocabulary/replay_contracts.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvesta::engine {

namespace {

using generic_plan::LcTopologyReplayManifest;
using PairKey = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Upper-case digits are refused, so a digest has exactly one accepted spelling.
bool is_lower_hex_digest(const std::string& text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One sector permutation of a group, checked: its weight and sign, its
// signed factor (required from contract v2 on), and its label permutation,
// one-based and one-to-one on its support. Gives the permutation's moved
// labels (zero-based, sorted) and its replay entry.
Result<std::pair<PairKey, LcTopologyReplayEntry>> read_replay_permutation(
    const generic_plan::LcTopologyReplaySectorPermutationManifest& permutation, std::int64_t materialized_sector_id,
    bool v2) {
    // Both tests are needed: infinity is greater than 0 but not finite, and zero or a negative
    // weight is finite but not positive.
    if (!(std::isfinite(permutation.weight) && permutation.weight > 0.0))
        return fail_invalid_argument("LC topology replay sector permutation weights must be positive finite numbers");
    if (permutation.sign != 1 && permutation.sign != -1)
        return fail_invalid_argument("LC topology replay permutation signs must be -1 or 1");
    // Stands in for the factor when a version 1 permutation has none: weight 2.0 with sign -1
    // gives -2.0 + 0i.
    const double signed_weight = permutation.weight * static_cast<double>(permutation.sign);
    double re = signed_weight;
    double im = 0.0;
    if (!permutation.factor) {
        if (v2) return fail_invalid_argument("LC topology replay contract v2 permutation is missing its signed factor");
    } else {
        // A factor that is present is checked in either version, and its size must be known before
        // the two components are read.
        if (permutation.factor->size() != 2)
            return fail_invalid_argument("LC topology replay signed factor must contain real and imaginary components");
        re = (*permutation.factor)[0];
        im = (*permutation.factor)[1];
        // The comparison is exact, with no tolerance: weight 0.5 with sign -1 needs the components
        // -0.5 and 0. A NaN imaginary part is refused too, because NaN compares unequal to 0.
        if (!std::isfinite(re) || im != 0.0 || re != signed_weight)
            return fail_invalid_argument("LC topology replay signed factor does not match its weight and sign");
    }
    std::set<std::uint64_t> from;
    std::set<std::uint64_t> to;
    PairKey key;
    for (const auto& pair : permutation.label_permutation) {
        // Labels are unsigned, so a 0 has to be refused before the subtractions below, where it
        // would wrap to a huge label.
        if (pair.representative_label < 1 || pair.sector_label < 1)
            return fail_invalid_argument("LC topology replay label permutations must use one-based labels");
        if (!from.insert(pair.representative_label - 1).second || !to.insert(pair.sector_label - 1).second)
            return fail_invalid_argument("LC topology replay label permutation is not one-to-one");
        // Fixed labels count towards the support but stay out of the key. The pairs (1,2), (2,1),
        // (3,3) give the key (0,1), (1,0), the same as without (3,3), and an identity gives the
        // empty key.
        if (pair.representative_label != pair.sector_label)
            key.emplace_back(pair.representative_label - 1, pair.sector_label - 1);
    }
    // One-to-one alone is not enough: the single pair (1,2) repeats no label, yet maps the support
    // {0} onto {1}.
    if (from != to)
        return fail_invalid_argument("LC topology replay label permutation is not a permutation of its support");
    // Makes the key independent of the order in which the manifest lists the pairs, so equal
    // permutations meet in one map slot.
    std::ranges::sort(key);
    if (static_cast<double>(permutation.sign) * re != permutation.weight)
        return fail_invalid_argument("LC topology replay signed factor has inconsistent squared reduction semantics");
    // The entry is filled by position, so the order here has to follow the struct's fields. The
    // final false marks it as coming from a group, not from a residual sector.
    return std::pair{std::move(key), LcTopologyReplayEntry{re, im, permutation.sector_id, materialized_sector_id,
                                                           permutation.weight, permutation.sign, false}};
}

// The coverage a contract declares beside its groups and residuals: from
// contract v2 on, the materialized sectors and every physical sector once;
// before it, none of those fields.
Status check_declared_coverage(const LcTopologyReplayManifest& manifest, bool v2, const std::set<std::int64_t>& covered,
                               const std::set<std::int64_t>& residual, const std::set<std::int64_t>& materialized) {
    if (v2) {
        // Compared as sets, so the order of the declared list does not matter, while a repeated or
        // negative id is still an error.
        const std::set<std::int64_t> declared = CORVESTA_TRY(
            collect_sector_id_set(manifest.materialized_sector_ids, "LC topology replay materialized sector ids"));
        if (declared != materialized)
            return fail_invalid_argument(
                "LC topology replay materialized coverage does not match groups and residuals");
        if (!manifest.physical_sector_count)
            return fail_invalid_argument("LC topology replay contract v2 is missing physical_sector_count");
        // covered and residual are disjoint sets of non-negative ids, so
        // their union is {0, ..., count - 1} exactly when its size is count
        // and its largest id is count - 1.
        std::set<std::int64_t> all = covered;
        all.insert(residual.begin(), residual.end());
        const std::uint64_t count = *manifest.physical_sector_count;
        // With count 3, {0, 1, 2} passes, while {0, 1, 3} has the right size but the wrong largest
        // id. The test for count 0 comes before rbegin(), which must not be dereferenced on an
        // empty set.
        const bool exact =
            all.size() == count && (count == 0 || static_cast<std::uint64_t>(*all.rbegin()) == count - 1);
        if (!exact)
            return fail_invalid_argument(
                "LC topology replay contract v2 does not cover every physical sector exactly once");
    } else if (!manifest.materialized_sector_ids.empty() || !manifest.residual_sector_ids.empty() ||
               manifest.physical_sector_count) {
        // As a result, a version 1 contract that is accepted has no residual entries.
        return fail_invalid_argument("legacy LC topology replay contract contains contract-v2 coverage fields");
    }
    return {};
}

// The replay entries by label permutation (each list by sector id) and the
// materialized sectors, as the runtime keeps them.
LcTopologyReplayContract assemble_contract(std::map<PairKey, std::vector<LcTopologyReplayEntry>> by_permutation,
                                           std::set<std::int64_t> materialized) {
    LcTopologyReplayContract contract;
    // The map iterates in lexicographic key order, and the empty key sorts before every other.
    // That puts the identity first and makes the result independent of the order of groups in the
    // manifest.
    for (auto& [key, entries] : by_permutation) {
        physics::PublicLabelMapping mapping;
        mapping.reserve(key.size());
        for (const auto& [from, to] : key) mapping.push_back({from, to});
        std::ranges::stable_sort(entries, {}, &LcTopologyReplayEntry::sector_id);
        // The two lists are appended together, so index m names a permutation in one and its
        // entries in the other.
        contract.label_permutations.push_back(std::move(mapping));
        contract.replay_entries.push_back(std::move(entries));
    }
    contract.materialized_sectors = std::move(materialized);
    return contract;
}

}  // namespace

physics::LcReplaySectorRoute lc_replay_sector_route(const LcTopologyReplayEntry& entry) noexcept {
    return physics::LcReplaySectorRoute{
        std::complex<double>(entry.factor_re, entry.factor_im),
        entry.sector_id,
        entry.materialized_sector_id,
        entry.weight,
        entry.sign,
        entry.residual,
    };
}

Result<std::set<std::int64_t>> collect_sector_id_set(std::span<const std::int64_t> ids, std::string_view label) {
    // Building the set drops repeats, so {4, 2, 4} shrinks from 3 ids to 2 and is refused. The set
    // is sorted, so checking its first id covers negatives; an empty list is accepted.
    std::set<std::int64_t> set(ids.begin(), ids.end());
    if (set.size() != ids.size() || (!set.empty() && *set.begin() < 0))
        return fail_invalid_argument(fmt::format("{} contain duplicates or negative ids", label));
    return set;
}

Status check_lc_replay_proof_metadata(const std::optional<generic_plan::LcTopologyReplayProofManifest>& proof) {
    if (!proof) return fail_invalid_argument("LC topology replay contract v2 group is missing proof metadata");
    // The order of the tests matters: each optional field is known to hold a value before it is
    // dereferenced.
    const bool proven = proof->status == "proven" && proof->algorithm && !proof->algorithm->empty() && proof->digest &&
                        is_lower_hex_digest(*proof->digest);
    if (!proven)
        return fail_invalid_argument(
            "LC topology replay contract v2 requires a proven algorithm and lowercase SHA-256 digest");
    return {};
}

Result<LcTopologyReplayContract> read_lc_topology_replay_contract(const LcTopologyReplayManifest* manifest) {
    if (manifest == nullptr) return LcTopologyReplayContract{};
    // A manifest without a version is read as version 1. The version is checked before the enabled
    // flag, so an unsupported one is refused even when the replay is disabled.
    const std::uint32_t version = manifest->contract_version.value_or(1);
    if (version != 1 && version != 2)
        return fail_compatibility(fmt::format("unsupported LC topology replay contract version {}", version));
    const bool v2 = version == 2;
    if (!manifest->enabled) {
        if (v2 && (!manifest->groups.empty() || manifest->replayed_sector_count != 0 ||
                   !manifest->materialized_sector_ids.empty() || !manifest->residual_sector_ids.empty()))
            return fail_invalid_argument("disabled LC topology replay contract v2 contains active coverage");
        return LcTopologyReplayContract{};
    }
    if (manifest->mode != "external-label-permutation")
        return fail_invalid_argument(fmt::format("unsupported LC topology replay mode {}", manifest->mode));

    // These three collect over all groups, which is how overlaps between groups are found; the
    // active and seen sets start afresh in each group.
    std::set<std::int64_t> covered;
    std::set<std::int64_t> materialized;
    std::map<PairKey, std::vector<LcTopologyReplayEntry>> by_permutation;
    for (const generic_plan::LcTopologyReplayGroupManifest& group : manifest->groups) {
        if (group.materialized_sector_id != group.representative_sector_id)
            return fail_invalid_argument(
                "LC topology replay currently requires the materialized sector to be the representative sector");
        if (group.sector_permutations.empty())
            return fail_invalid_argument("enabled LC topology replay group contains no sector permutations");
        if (v2) CORVESTA_TRY(check_lc_replay_proof_metadata(group.proof));
        // Version 1 may leave the active list out, and it is then taken from the permutations. In
        // version 2 an empty list stays empty and fails the representative check below.
        std::vector<std::int64_t> active_list = group.active_sector_ids;
        if (!v2 && active_list.empty())
            for (const auto& p : group.sector_permutations) active_list.push_back(p.sector_id);
        const std::set<std::int64_t> active =
            CORVESTA_TRY(collect_sector_id_set(active_list, "LC topology replay active sector ids"));
        if (!active.contains(group.representative_sector_id))
            return fail_invalid_argument(
                "LC topology replay active sector ids do not include the representative sector");
        if (!materialized.insert(group.materialized_sector_id).second)
            return fail_invalid_argument("LC topology replay groups reuse a materialized representative sector");
        // A sector may belong to one group only: if one group has {0, 1} and a later one {1, 2},
        // the second insert of 1 fails.
        for (const std::int64_t id : active)
            if (!covered.insert(id).second)
                return fail_invalid_argument("LC topology replay groups overlap in physical sector coverage");

        std::set<std::int64_t> seen;
        for (const auto& permutation : group.sector_permutations) {
            if (!active.contains(permutation.sector_id))
                return fail_invalid_argument(
                    "LC topology replay sector permutation is not listed in active sector ids");
            if (!seen.insert(permutation.sector_id).second)
                return fail_invalid_argument("LC topology replay sector permutations contain duplicate sector ids");
            // Permutations from different groups that move the same labels land in the same list,
            // each entry keeping its own group's materialized sector.
            auto [key, entry] = CORVESTA_TRY(read_replay_permutation(permutation, group.materialized_sector_id, v2));
            by_permutation[std::move(key)].push_back(entry);
        }
        // Every id in seen is already known to be active, so a difference here means an active
        // sector without a permutation: active {0, 1, 2} with permutations for 0 and 1 alone is
        // refused. Together with the representative check, this gives each representative an entry
        // of its own.
        if (seen != active)
            return fail_invalid_argument(
                "LC topology replay sector permutations do not exactly cover the active sectors");
    }
    // Compared only after all groups are read. Each covered sector has exactly one permutation by
    // now, so the size of the set is also the number of permutations.
    if (manifest->replayed_sector_count != covered.size())
        return fail_invalid_argument(fmt::format("LC topology replay declares {} sectors but contains {} permutations",
                                                 manifest->replayed_sector_count, covered.size()));
    const std::set<std::int64_t> residual =
        CORVESTA_TRY(collect_sector_id_set(manifest->residual_sector_ids, "LC topology replay residual sector ids"));
    for (const std::int64_t s : residual)
        if (covered.contains(s))
            return fail_invalid_argument("LC topology replay residual sectors overlap replayed sectors");
    // A residual sector is its own materialized sector, with factor 1 + 0i, weight 1 and sign 1.
    // It goes under the empty key and so shares a list with any identity permutations from the
    // groups.
    for (const std::int64_t s : residual) by_permutation[PairKey{}].push_back({1.0, 0.0, s, s, 1.0, 1, true});
    // Has to happen before the coverage check, which compares the declared materialized ids with
    // groups and residuals together.
    materialized.insert(residual.begin(), residual.end());

    CORVESTA_TRY(check_declared_coverage(*manifest, v2, covered, residual, materialized));
    return assemble_contract(std::move(by_permutation), std::move(materialized));
}

Result<LcTopologyReplayContract> check_color_topology_replay_binding(
    const generic_plan::ColorTopologyReplayManifest* replay, std::string_view artifact_color_accuracy) {
    if (replay == nullptr) return LcTopologyReplayContract{};
    if (!replay->enabled) {
        if (!replay->groups.empty() || replay->replayed_sector_count != 0 || !replay->materialized_sector_ids.empty() ||
            !replay->residual_sector_ids.empty())
            return fail_artifact("disabled color topology replay contains active coverage");
        return LcTopologyReplayContract{};
    }
    const bool contracted_accuracy = artifact_color_accuracy == "nlc" || artifact_color_accuracy == "full";
    // Comparing with an engaged optional means that a missing contract version fails just as a
    // wrong one does.
    if (!contracted_accuracy || replay->color_accuracy != artifact_color_accuracy ||
        replay->mode != "external-label-permutation" || replay->contract_version != std::optional<std::uint32_t>(3))
        return fail_artifact("color topology replay is not bound to the NLC/full artifact accuracy");
    // The colour contract's version 3 becomes LC version 2, so proof metadata, signed factors and
    // full physical coverage are all required. Faults found from here on carry the LC reader's
    // messages and error kind.
    LcTopologyReplayManifest lc;
    lc.enabled = true;
    lc.mode = replay->mode;
    lc.contract_version = 2;
    lc.physical_sector_count = replay->physical_sector_count;
    lc.replayed_sector_count = replay->replayed_sector_count;
    lc.materialized_sector_ids = replay->materialized_sector_ids;
    lc.residual_sector_ids = replay->residual_sector_ids;
    lc.groups = replay->groups;
    return read_lc_topology_replay_contract(&lc);
}

Status check_replay_leg_roles(const LcTopologyReplayContract& contract, std::span<const std::uint8_t> incoming,
                              std::string_view lane, std::string_view replay) {
    const std::uint64_t legs = incoming.size();
    for (std::size_t m = 0; m < contract.label_permutations.size(); ++m) {
        for (const physics::PublicLabelPair& pair : contract.label_permutations[m]) {
            // Both labels are range-checked before either is used as an index into the incoming
            // flags below.
            for (const std::uint64_t leg : {pair.representative_label, pair.sector_label})
                if (leg >= legs)
                    return fail_artifact(
                        fmt::format("{} {} topology replay mapping {} references external leg {} of a {}-leg process",
                                    lane, replay, m, leg + 1, legs));
            // Comparing with 0 first makes any two nonzero flags equal. With flags {1, 1, 0, 0},
            // the pair (2, 3) stays among outgoing legs and passes, while (1, 2) is refused with a
            // message that leg 3 moves onto leg 2.
            if ((incoming[pair.representative_label] != 0) != (incoming[pair.sector_label] != 0))
                return fail_artifact(fmt::format(
                    "{} {} topology replay mapping {} moves external leg {} between incoming and outgoing legs "
                    "(onto leg {})",
                    lane, replay, m, pair.sector_label + 1, pair.representative_label + 1));
        }
    }
    return {};
}

}  // namespace corvesta::engine
