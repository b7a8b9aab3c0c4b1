/*
 * Describes the LC and contracted-colour replay configurations to the JSON reader through static
 * member tables, from the outer configuration down to groups, proofs and sector permutations. Both
 * configurations use the same group table, so a change to it alters both formats. Types that may
 * be null are read as std::optional of themselves, which keeps null apart from an object with no
 * keys. The tables give names, readers and defaults, not how sector lists and counts must agree.
 */
#include "core/engine/generic_plan/topology_replay_config.hpp"

namespace corvesta::generic_plan {

using Proof = LcTopologyReplayProofManifest;
using SectorPermutation = LcTopologyReplaySectorPermutationManifest;
using Group = LcTopologyReplayGroupManifest;
using LcReplay = LcTopologyReplayManifest;
using ColorReplay = ColorTopologyReplayManifest;

const json::Record<Proof>& json_record(json::Tag<Proof>) {
    // With every member defaulted, {} gives a proof that is present but has an empty status and no
    // algorithm or digest, whereas null gives no proof at all.
    static const json::Record<Proof> r("LcTopologyReplayProofManifest",
                                       {
                                           json::defaulted("status", &Proof::status),
                                           json::defaulted("algorithm", &Proof::algorithm),
                                           json::defaulted("digest", &Proof::digest),
                                       });
    return r;
}

const json::Record<SectorPermutation>& json_record(json::Tag<SectorPermutation>) {
    // Only the sector id has no default. The entry {"sector_id": 3} reads with weight 1.0 and sign
    // 1, no factor and an empty permutation. These two defaults repeat the struct's own
    // initialisers, so change them together; the sign is spelled std::int8_t{1} to give it the
    // member's type.
    static const json::Record<SectorPermutation> r(
        "LcTopologyReplaySectorPermutationManifest",
        {
            json::required("sector_id", &SectorPermutation::sector_id),
            json::defaulted("weight", &SectorPermutation::weight, 1.0),
            json::defaulted("sign", &SectorPermutation::sign, std::int8_t{1}),
            json::defaulted("factor", &SectorPermutation::factor),
            json::defaulted("label_permutation", &SectorPermutation::label_permutation),
        });
    return r;
}

const json::Record<Group>& json_record(json::Tag<Group>) {
    // Both sector ids are required, since a default of 0 could be mistaken for a sector that
    // really has that id.
    static const json::Record<Group> r("LcTopologyReplayGroupManifest",
                                       {
                                           json::required("representative_sector_id", &Group::representative_sector_id),
                                           json::required("materialized_sector_id", &Group::materialized_sector_id),
                                           json::defaulted("active_sector_ids", &Group::active_sector_ids),
                                           json::defaulted("proof", &Group::proof),
                                           json::defaulted("sector_permutations", &Group::sector_permutations),
                                       });
    return r;
}

const json::Record<LcReplay>& json_record(json::Tag<LcReplay>) {
    // An absent physical count stays distinct from a count of 0, while an absent replayed count
    // reads as 0. The third argument of defaulted_with is a reader, unlike that of defaulted,
    // which is the default value, as for the weight of a sector permutation.
    static const json::Record<LcReplay> r(
        "LcTopologyReplayManifest",
        {
            json::defaulted("enabled", &LcReplay::enabled),
            json::defaulted("mode", &LcReplay::mode),
            json::defaulted("contract_version", &LcReplay::contract_version),
            json::defaulted_with("physical_sector_count", &LcReplay::physical_sector_count, optional_usize_member()),
            json::defaulted_with("replayed_sector_count", &LcReplay::replayed_sector_count, usize_member()),
            json::defaulted("materialized_sector_ids", &LcReplay::materialized_sector_ids),
            json::defaulted("residual_sector_ids", &LcReplay::residual_sector_ids),
            json::defaulted("groups", &LcReplay::groups),
        });
    return r;
}

const json::Record<ColorReplay>& json_record(json::Tag<ColorReplay>) {
    // Order matters here as well as names: a configuration may also be written as an array, so
    // color_accuracy has to stay in fourth place, and inserting a member would shift those after
    // it.
    static const json::Record<ColorReplay> r(
        "ColorTopologyReplayManifest",
        {
            json::defaulted("enabled", &ColorReplay::enabled),
            json::defaulted("mode", &ColorReplay::mode),
            json::defaulted("contract_version", &ColorReplay::contract_version),
            json::defaulted("color_accuracy", &ColorReplay::color_accuracy),
            json::defaulted_with("physical_sector_count", &ColorReplay::physical_sector_count, optional_usize_member()),
            json::defaulted_with("replayed_sector_count", &ColorReplay::replayed_sector_count, usize_member()),
            json::defaulted("materialized_sector_ids", &ColorReplay::materialized_sector_ids),
            json::defaulted("residual_sector_ids", &ColorReplay::residual_sector_ids),
            json::defaulted("groups", &ColorReplay::groups),
        });
    return r;
}

ReadResult<std::optional<Proof>> Proof::deserialize(json::Deserializer& d) {
    return json::read<std::optional<Proof>>(d);
}
ReadResult<SectorPermutation> SectorPermutation::deserialize(json::Deserializer& d) {
    return json::read<SectorPermutation>(d);
}
ReadResult<Group> Group::deserialize(json::Deserializer& d) { return json::read<Group>(d); }
ReadResult<std::optional<LcReplay>> LcReplay::deserialize(json::Deserializer& d) {
    return json::read<std::optional<LcReplay>>(d);
}
ReadResult<std::optional<ColorReplay>> ColorReplay::deserialize(json::Deserializer& d) {
    return json::read<std::optional<ColorReplay>>(d);
}

}  // namespace corvesta::generic_plan
