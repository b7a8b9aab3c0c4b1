// The reduction groups of an eager process read from the selector and
// reduction members of its container alone. Every other table is checked by
// its header and row count against the inspection summary, the summary
// against the metadata record and the execution manifest, and of the
// sequence catalogues only the sequences the selectors name are copied.
#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "core/engine/eager_plan/reduction_loading.hpp"
#include "core/engine/eager_lane/eager_exact_sections.hpp"
#include "core/engine/eager_lane/eager_lane_entry_points.hpp"
#include "core/engine/eager_v3_manifest/eager_manifest_checks.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::eager_lane {
namespace {

// The projected sequences laid out as a flat catalogue indexed by sequence
// id, so that the selector checks of the full load read them unchanged. An
// id that was not projected gets a range past the values, which those
// checks refuse.
template <class T>
struct FlatSequences {
    // Offset and length into `values`, indexed by sequence id. The vector stops at the largest
    // projected id, so a larger id has no entry at all, while an unprojected id below it has a
    // filler entry.
    std::vector<EagerSequenceRange> ranges;
    std::vector<T> values;
};

// The map is walked in ascending id order, so the values end up packed by id without gaps. For
// example, {1: [5, 7], 3: [2]} gives four ranges: id 1 is {0, 2}, id 3 is {2, 1}, ids 0 and 2 keep
// the filler {max, 0}, and the values are 5, 7, 2.
template <class T>
FlatSequences<T> flatten(const std::map<std::uint32_t, std::vector<T>>& projected) {
    FlatSequences<T> out;
    // The largest id is read through rbegin() below, which is undefined on an empty map. With
    // nothing projected, both vectors stay empty.
    if (projected.empty()) return out;
    // The largest id lies inside the range catalogue the decoder checked.
    out.ranges.assign(static_cast<std::size_t>(projected.rbegin()->first) + 1,
                      EagerSequenceRange{std::numeric_limits<std::uint64_t>::max(), 0});
    for (const auto& [id, sequence] : projected) {
        // The offset has to be taken before the insert below, while the size of `values` is still
        // the start of this sequence.
        out.ranges[id] = {out.values.size(), sequence.size()};
        out.values.insert(out.values.end(), sequence.begin(), sequence.end());
    }
    return out;
}

// The summary is positional: field i declares the row count of the table at paths[i], so the path
// list and the summary must keep the same order. Each table is opened with the section kind and
// record width registered for its member, and the first count that differs ends the check.
Status check_section_rows(const QelbinContainer& container, const eager_v3::EagerSummaryFields& summary) {
    const auto paths = eager_v3::eager_inspection_table_paths();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const eager_v3::EagerExpectedMember* member = eager_v3::find_eager_expected_member(paths[i]);
        // Both the path list and the member table belong to the program, so a path without a
        // member is reported as an internal error and not as a damaged artifact.
        if (member == nullptr) return fail_internal("eager inspection table is not a container member");
        const auto records =
            CORVESTA_TRY(eager_v3::read_eager_member(container, paths[i], member->section_kind, member->record_width));
        if (records.count != summary[i])
            return fail_integrity(
                fmt::format("reduction-only plan section {} has {} rows, inspection field {} declares {}",
                            quoted_text(paths[i]), records.count, i, summary[i]));
    }
    return {};
}

// Works in two steps that meet at the metadata words. The catalogues' row counts are first
// compared with the metadata, then the metadata's table counts are compared with the inspection
// summary, so metadata that disagrees with either side is refused.
Status check_catalog_sizes(const QelbinContainer& container, const eager_v3::EagerMetadataWords& metadata) {
    // Each entry holds the label for messages, the member path, the record width in bytes and the
    // index of the metadata word that declares the row count. A wrong index would compare a
    // catalogue with another table's count.
    constexpr std::tuple<std::string_view, std::string_view, std::uint32_t, std::size_t> kCatalogs[] = {
        {"string catalog", "catalogs/strings/ranges.bin", 16, 6},
        {"exact IR catalog", "catalogs/exact-ir/ranges.bin", 16, 7},
        {"semantic limitation catalog", "catalogs/semantic-limitations/ranges.bin", 16, 8},
        {"retained column catalog", "retained/columns.bin", 40, 0}};
    for (const auto& [label, path, width, word] : kCatalogs) {
        const auto records =
            CORVESTA_TRY(eager_v3::read_eager_member(container, path, EagerRuntimeSectionKind::Metadata, width));
        if (records.count != metadata[word])
            return fail_integrity(fmt::format("reduction-only {} has {} rows, metadata declares {}", label,
                                              records.count, metadata[word]));
    }
    const auto summary = CORVESTA_TRY(eager_v3::read_eager_inspection_summary(container));
    // `word` indexes the metadata and `field` indexes the summary. The two records order their
    // counts differently, so the indices are passed separately and must not be swapped.
    const auto check = [&](std::string_view label, std::size_t word, std::size_t field) -> Status {
        if (metadata[word] != summary[field])
            return fail_integrity(fmt::format("reduction-only metadata {} count {} disagrees with inspection count {}",
                                              label, metadata[word], summary[field]));
        return {};
    };
    for (const EagerMetadataCountedTable& table : kEagerMetadataCountedTables)
        CORVESTA_TRY(check(table.name, table.word, table.field));
    // The retained tables' count follows the plan tables' in the summary.
    return check("retained tables", EagerMetadataRecord::kRetainedTableCount, kEagerPlanTableCount);
}

}  // namespace

// Runs from cheap agreement checks to decoding: container, metadata, summary and identity first,
// then the row counts, then the four selector and reduction tables, and last the sequences they
// name. `physics` is taken by value because the reduction groups are loaded into it. The caller
// receives only the manifest key and the written group record, and the first failing step ends the
// load.
Result<EagerReductionGroupsSection> load_eager_reduction_groups(const artifact::LoadedArtifact& artifact,
                                                                const std::filesystem::path& process_directory,
                                                                const eager_v3::EagerV3ExecutionManifest& manifest,
                                                                physics::ProcessPhysics physics) {
    // The pack is checked as for a load, though nothing of it is used here.
    CORVESTA_TRY(load_eager_kernel_pack(artifact, manifest));
    const QelbinContainer container =
        CORVESTA_TRY(eager_v3::resolve_eager_runtime_container_path(artifact, process_directory, manifest));
    const auto metadata = CORVESTA_TRY(eager_v3::read_eager_metadata(container));
    const auto summary = CORVESTA_TRY(eager_v3::read_eager_inspection_summary(container));
    const auto identity = CORVESTA_TRY(eager_v3::read_eager_text_catalog(container, "metadata/identity"));
    CORVESTA_TRY(eager_v3::check_eager_identity_catalog(identity, manifest));
    // These three checks tie the container, the metadata, the summary and the manifest together
    // before any table is decoded, so the later comparisons can rely on the summary's counts.
    CORVESTA_TRY(check_section_rows(container, summary));
    CORVESTA_TRY(check_catalog_sizes(container, metadata));
    CORVESTA_TRY(eager_v3::check_manifest_inspection_counts(manifest, metadata, summary));

    const auto helicity_selectors =
        CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::helicity_selectors>(container));
    const auto color_selectors = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::color_selectors>(container));
    const auto groups = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::reduction_groups>(container));
    const auto entries = CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::reduction_entries>(container));
    // The decoded sizes are compared with the same summary whose counts were checked against the
    // section headers, so a decoder that yields a different number of rows is caught here.
    CORVESTA_TRY(
        eager_v3::check_catalog_count("reduction-only helicity selector", helicity_selectors.size(), summary[14]));
    CORVESTA_TRY(eager_v3::check_catalog_count("reduction-only color selector", color_selectors.size(), summary[15]));
    CORVESTA_TRY(eager_v3::check_catalog_count("reduction-only reduction group", groups.size(), summary[16]));
    CORVESTA_TRY(eager_v3::check_catalog_count("reduction-only reduction entry", entries.size(), summary[17]));

    // The ids are gathered before the catalogues are decoded, because they decide which sequences
    // are copied. Sets drop repeats: a selector whose own and representative sequence are both 7
    // asks for sequence 7 once.
    std::set<std::uint32_t> i32_ids, u32_ids;
    for (const auto& h : helicity_selectors) i32_ids.insert({h.values_sequence_id, h.representative_sequence_id});
    for (const auto& c : color_selectors) u32_ids.insert({c.word_sequence_id, c.representative_word_sequence_id});
    const auto i32_sequences = CORVESTA_TRY(eager_v3::decode_i32_sequence_catalog(container, i32_ids));
    const auto u32_sequences = CORVESTA_TRY(eager_v3::decode_u32_sequence_catalog(container, u32_ids));
    // The references are checked on the compact tables together with the projected id sets, before
    // the sequences are flattened and the selectors are compared with the physics.
    CORVESTA_TRY(eager_v3::check_eager_reduction_references({metadata[4], metadata[5], summary[18], helicity_selectors,
                                                             color_selectors, groups, entries, i32_ids, u32_ids}));

    const FlatSequences<std::int32_t> helicity_values = flatten(i32_sequences);
    CORVESTA_TRY(eager_plan::check_compact_native_helicity_selectors(helicity_selectors, helicity_values.ranges,
                                                                     helicity_values.values, physics.helicities));
    const FlatSequences<std::uint32_t> color_words = flatten(u32_sequences);
    // The colour selectors must be resolved before the groups are loaded, since
    // load_native_reduction_groups takes the resulting ids along with the group and entry rows.
    const std::vector<std::string> color_ids = CORVESTA_TRY(eager_plan::resolve_eager_color_selectors(
        color_selectors, color_words.ranges, color_words.values, physics.color_components));
    CORVESTA_TRY(eager_plan::load_native_reduction_groups(physics, groups, entries, color_ids));
    return EagerReductionGroupsSection{manifest.key,
                                       runtime_load::write_eager_reduction_group_record(physics.reduction.groups)};
}

}  // namespace corvesta::eager_lane
