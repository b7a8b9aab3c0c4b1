/*
 * Decodes an opened container into a DecodedEagerPlanV3 through one fixed chain of steps, each
 * returning its failure at once, so the local result is dropped on error. The header is read first
 * because its metadata words are the expected counts for the tables read after it. The filled plan
 * is then recounted and its references checked before the derived values are computed. Header
 * strings and totals are moved or copied into the plan ahead of the reference check, which sees
 * only the plan, one bound and the kernel specs.
 */
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"

#include <algorithm>
#include <optional>
#include <ranges>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::eager_v3 {

namespace {

// Below 2^44 MiB the byte count fits 64 bits.
constexpr std::uint64_t kWorkspaceMibLimit = std::uint64_t{1} << 44;
// The largest accepted setting, 2^44 - 1 MiB, gives 2^64 - 2^20 bytes, which still fits.
constexpr std::uint64_t kMib = 1048576;

// Row order is kept and repeats stay, so entry i belongs to row i: widths 4, 1, 4 give {4, 1, 4}.
template <class Row>
std::vector<std::uint32_t> component_counts(const std::vector<Row>& rows) {
    std::vector<std::uint32_t> out;
    out.reserve(rows.size());  // one per decoded row
    for (const Row& row : rows) out.push_back(row.component_count);
    return out;
}

}  // namespace

std::set<std::uint32_t> collect_referenced_kernel_ids(std::span<const EagerPlanInvocationRow> invocations,
                                                      std::span<const EagerPlanFinalizationRow> finalizations,
                                                      std::span<const EagerPlanClosureRow> closures) {
    std::set<std::uint32_t> ids;
    const auto add = [&](std::uint32_t id) {
        // The absent id marks a row without a kernel; inserted, it would look like a reference to
        // a real one. Kernel ids 7, absent, 2, 7 give {2, 7}.
        if (id != kEagerAbsentId) ids.insert(id);
    };
    for (const EagerPlanInvocationRow& r : invocations) add(r.kernel_id);
    for (const EagerPlanFinalizationRow& r : finalizations) add(r.propagator_kernel_id);
    for (const EagerPlanClosureRow& r : closures) add(r.kernel_id);
    return ids;
}

Result<DecodedEagerPlanV3> decode_eager_plan_v3_container(const QelbinContainer& container,
                                                          const EagerV3ExecutionManifest& manifest,
                                                          const PreparedKernelPackManifest& pack) {
    DecodedEagerPlanV3 out;
    EagerPlanV3& p = out.plan;

    // Metadata, summary, identity and the text catalogues with their counts.
    EagerCatalogHeader header = CORVESTA_TRY(read_eager_catalog_header(container, manifest));
    // A reference into the header, still read after other header members are moved out below, so
    // the header must stay alive to the end.
    const EagerMetadataWords& metadata = header.metadata;

    out.retained_tables = CORVESTA_TRY(decode_retained_tables(container));
    // Metadata word 9 holds the number of retained tables and word 0 the sum of their columns:
    // tables of 2, 5 and 1 columns need word 0 to be 8.
    CORVESTA_TRY(check_catalog_count("retained table catalog", out.retained_tables.size(), metadata[9]));
    const std::uint64_t retained_columns = CORVESTA_TRY(sum_retained_column_counts(
        out.retained_tables |
        std::views::transform([](const RetainedEagerTable& t) -> std::uint64_t { return t.columns.size(); })));
    CORVESTA_TRY(check_catalog_count("retained column catalog", retained_columns, metadata[0]));

    CORVESTA_TRY(decode_eager_plan_tables(container, p));

    p.bitset_ranges = CORVESTA_TRY(decode_eager_range_records(container, "catalogs/bitsets/ranges.bin"));
    p.bitset_populations = CORVESTA_TRY(decode_eager_u64_records(container, "catalogs/bitsets/populations.bin"));
    p.bitset_words = CORVESTA_TRY(decode_eager_u64_records(container, "catalogs/bitsets/words.bin"));
    p.u32_sequence_ranges = CORVESTA_TRY(decode_eager_range_records(container, "catalogs/u32-sequences/ranges.bin"));
    p.u32_sequence_values = CORVESTA_TRY(decode_eager_u32_records(container, "catalogs/u32-sequences/values.bin"));
    p.i32_sequence_ranges = CORVESTA_TRY(decode_eager_range_records(container, "catalogs/i32-sequences/ranges.bin"));
    p.i32_sequence_values = CORVESTA_TRY(decode_eager_i32_records(container, "catalogs/i32-sequences/values.bin"));

    // The counts are taken again from the decoded rows and compared with the stored ones. The
    // retained table count is passed separately because the plan's own list stays empty.
    const EagerSummaryFields decoded = eager_inspection_counts(p, out.retained_tables.size());
    CORVESTA_TRY(check_inspection_counts(manifest, metadata, header.summary, decoded));

    CORVESTA_TRY(check_eager_sequence_values({p.bitset_ranges, p.bitset_populations, p.bitset_words,
                                              p.u32_sequence_ranges, p.u32_sequence_values.size(),
                                              p.i32_sequence_ranges, p.i32_sequence_values.size()}));

    std::vector<PreparedKernelSpec> specs = CORVESTA_TRY(collect_prepared_kernel_specs(pack));

    p.string_catalog = std::move(header.strings);
    p.canonical_ir_catalog = std::move(header.exact_ir);
    p.semantic_limitations = std::move(header.semantic_limitations);
    p.current_component_count = metadata[1];
    p.value_component_count = metadata[2];
    p.momentum_component_count = metadata[3];
    p.color_contraction_entry_start = metadata[4];
    p.color_contraction_entry_count = metadata[5];
    // Needs the whole pack's specs, so the list is narrowed only afterwards.
    CORVESTA_TRY(check_eager_plan_references(p, manifest.dag_summary.interaction_count, specs));

    const std::set<std::uint32_t> referenced =
        collect_referenced_kernel_ids(p.invocations, p.finalizations, p.closures);
    // Removal keeps the pack order: ids 0, 1, 2, 3 with {1, 3} referenced leave 1, 3.
    std::erase_if(specs, [&](const PreparedKernelSpec& s) { return !referenced.contains(s.kernel_id); });
    out.kernel_specs = std::move(specs);

    // Empty means no closure at all, which differs from a largest id of 0. Root ids 0, 2, 2 give 2
    // and so an amplitude count of 3.
    std::optional<std::uint32_t> largest;
    for (const EagerPlanClosureRow& c : p.closures) largest = std::max(largest.value_or(0), c.amplitude_root_id);
    out.amplitude_count = CORVESTA_TRY(count_eager_amplitudes_checked(largest));
    if (out.amplitude_count == 0) return fail_integrity("eager plan-v3 has no amplitude closures");

    out.value_component_counts = component_counts(p.values);
    out.momentum_component_counts = component_counts(p.momenta);
    out.current_component_counts = component_counts(p.currents);
    out.parameter_count = CORVESTA_TRY(narrow_count_to_u32(p.parameters.size(), "parameter count"));

    // Tested before the multiplication, since 2^44 times 2^20 would wrap to 0 in unsigned
    // arithmetic.
    if (manifest.runtime_options.workspace_mib >= kWorkspaceMibLimit)
        return fail_artifact("eager workspace byte count exceeds usize");
    out.workspace_bytes = manifest.runtime_options.workspace_mib * kMib;
    out.point_tile_size = manifest.runtime_options.point_tile_size;

    p.process_key = std::move(header.identity[5]);  // the identity check saw seven entries
    p.model_name = std::move(header.identity[6]);
    return out;
}

}  // namespace corvesta::eager_v3
