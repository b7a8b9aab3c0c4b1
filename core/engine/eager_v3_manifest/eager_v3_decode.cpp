#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "core/eager_runtime/eager_container_writer.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/foundations/utf8.hpp"
#include "core/qelbin/eager_section.hpp"

namespace corvesta::eager_v3 {

namespace {

std::uint64_t load_u64(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 8);
    return v;  // the host is little-endian, as the container
}

Result<std::uint64_t> single_record(const QelbinContainer& container, std::string_view path, std::uint16_t kind,
                                    std::uint32_t width, std::string_view name, EagerMemberRecords& out) {
    out = CORVESTA_TRY(read_eager_member(container, path, kind, width));
    if (out.count != 1)
        return fail(CorvestaError::integrity(fmt::format("{} has {} records, expected {}", name, out.count, 1)));
    return out.count;
}

std::pair<std::string, std::string> catalog_paths(std::string_view prefix) {
    const bool dashed = prefix == "metadata/identity" || prefix == "retained/name";
    const std::string p(prefix);
    return dashed ? std::pair{p + "-ranges.bin", p + "-bytes.bin"} : std::pair{p + "/ranges.bin", p + "/bytes.bin"};
}

Result<std::uint64_t> record_count(const QelbinContainer& container, std::string_view path) {
    const EagerExpectedMember* m = find_eager_expected_member(path);
    const EagerMemberRecords r = CORVESTA_TRY(read_eager_member(container, path, m->section_kind, m->record_width));
    return r.count;
}

// The tables behind the twenty summary fields, in field order.
constexpr std::string_view kSummaryTables[20] = {
    "tables/currents.bin",     "tables/values.bin",       "tables/momenta.bin",
    "tables/sources.bin",      "tables/parameters.bin",   "tables/stages.bin",
    "tables/couplings.bin",    "tables/invocations.bin",  "tables/attachments.bin",
    "tables/finalizations.bin", "tables/closures.bin",    "tables/direct-coefficients.bin",
    "selectors/domains.bin",   "selectors/memberships.bin", "selectors/helicities.bin",
    "selectors/colors.bin",    "reductions/groups.bin",   "reductions/entries.bin",
    "catalogs/exact-factors.bin", "retained/tables.bin"};

}  // namespace

Result<EagerMemberRecords> read_eager_member(const QelbinContainer& container, std::string_view path,
                                             std::uint16_t section_kind, std::uint32_t width) {
    const std::span<const std::uint8_t> payload = CORVESTA_TRY(container.member_payload(path));
    const EagerRuntimeSection section = CORVESTA_TRY(EagerRuntimeSectionHeader::parse(payload));
    if (section.kind != section_kind || section.record_size != width)
        return fail(CorvestaError::integrity(fmt::format("eager member {} has section kind {} with {}-byte records, expected kind {} with {}-byte records",
                                                         path, section.kind, section.record_size, section_kind, width)));
    // The header parse guarantees count × width bytes of records.
    return EagerMemberRecords{section.payload, section.record_count, width};
}

Status check_catalog_count(std::string_view name, std::uint64_t decoded, std::uint64_t declared) {
    if (decoded == declared) return {};
    return fail(CorvestaError::integrity(
        fmt::format("{} count {} does not match declared count {}", name, decoded, declared)));
}

Status check_reserved_zero_bytes(std::span<const std::uint8_t> record, std::size_t begin, std::size_t end,
                                 std::string_view name) {
    if (begin > end || end > record.size()) return fail(CorvestaError::integrity(fmt::format("truncated {}", name)));
    for (std::size_t i = begin; i < end; ++i)
        if (record[i] != 0) return fail(CorvestaError::integrity(fmt::format("{} must be zero", name)));
    return {};
}

Result<std::uint32_t> read_fixed_u32(std::span<const std::uint8_t> record, std::size_t offset) {
    if (offset > record.size() || record.size() - offset < 4)
        return fail(CorvestaError::integrity("truncated eager fixed-width record"));
    std::uint32_t v = 0;
    std::memcpy(&v, record.data() + offset, 4);
    return v;
}

Result<std::uint64_t> read_fixed_u64(std::span<const std::uint8_t> record, std::size_t offset) {
    if (offset > std::numeric_limits<std::size_t>::max() - 8)
        return fail(CorvestaError::integrity("eager fixed-width record offset overflow"));
    if (offset + 8 > record.size()) return fail(CorvestaError::integrity("truncated eager fixed-width record"));
    return load_u64(record, offset);
}

Result<std::uint32_t> narrow_count_to_u32(std::uint64_t count, std::string_view name) {
    if (count > std::numeric_limits<std::uint32_t>::max())
        return fail(CorvestaError::artifact(fmt::format("{} exceeds u32", name)));
    return static_cast<std::uint32_t>(count);
}

Status check_contiguous_ranges(std::string_view name, const EagerMemberRecords& ranges, std::uint64_t value_count) {
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < ranges.count; ++i) {
        const std::span<const std::uint8_t> r = ranges.record(i);
        const std::uint64_t start = load_u64(r, 0), length = load_u64(r, 8);
        if (start != end) return fail(CorvestaError::integrity(fmt::format("{} ranges are not contiguous", name)));
        if (length > std::numeric_limits<std::uint64_t>::max() - start)
            return fail(CorvestaError::artifact(fmt::format("{} range exceeds u64", name)));
        end = start + length;
    }
    if (end != value_count)
        return fail(CorvestaError::integrity(fmt::format("{} ranges do not cover their value catalog", name)));
    return {};
}

Result<EagerMetadataWords> read_eager_metadata(const QelbinContainer& container) {
    EagerMemberRecords m;
    CORVESTA_TRY(single_record(container, "metadata/core.bin", 1, 224, "eager metadata", m));
    const std::span<const std::uint8_t> r = m.record(0);
    const std::uint32_t schema = CORVESTA_TRY(read_fixed_u32(r, 0));
    const std::uint16_t revision = static_cast<std::uint16_t>(r[4] | r[5] << 8);
    if (schema != 1 || revision != 1)
        return fail(CorvestaError::compatibility("unsupported eager plan-v3 serialization schema"));
    CORVESTA_TRY(check_reserved_zero_bytes(r, 6, 8, "metadata reserved bytes"));
    for (std::uint32_t k = 0; k < 7; ++k)
        if (CORVESTA_TRY(read_fixed_u32(r, 8 + 4 * k)) != k)
            return fail(CorvestaError::integrity("eager metadata identity catalog mapping is not canonical"));
    if (CORVESTA_TRY(read_fixed_u32(r, 36)) != 7)
        return fail(CorvestaError::integrity("eager metadata identity catalog mapping is not canonical"));
    EagerMetadataWords words{};
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = CORVESTA_TRY(read_fixed_u64(r, 40 + 8 * i));
    CORVESTA_TRY(check_reserved_zero_bytes(r, 208, 224, "metadata trailing reserved bytes"));
    return words;
}

Result<EagerSummaryFields> read_eager_inspection_summary(const QelbinContainer& container) {
    EagerMemberRecords m;
    CORVESTA_TRY(single_record(container, "inspection/summary.bin", 18, 160, "eager inspection summary", m));
    EagerSummaryFields fields{};
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = CORVESTA_TRY(read_fixed_u64(m.record(0), 8 * i));
    return fields;
}

Result<std::vector<std::string>> read_eager_text_catalog(const QelbinContainer& container, std::string_view prefix) {
    const auto [ranges_path, bytes_path] = catalog_paths(prefix);
    const EagerMemberRecords ranges = CORVESTA_TRY(read_eager_member(container, ranges_path, 1, 16));
    const EagerMemberRecords bytes = CORVESTA_TRY(read_eager_member(container, bytes_path, 1, 1));
    CORVESTA_TRY(check_contiguous_ranges(prefix, ranges, bytes.count));
    // Bounded by the ranges member: each entry holds 16 bytes of it.
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(ranges.count));
    for (std::uint64_t i = 0; i < ranges.count; ++i) {
        const std::uint64_t start = load_u64(ranges.record(i), 0), length = load_u64(ranges.record(i), 8);
        if (length > std::numeric_limits<std::uint64_t>::max() - start)
            return fail(CorvestaError::artifact(fmt::format("{} range exceeds usize", prefix)));
        if (start + length > bytes.count)
            return fail(CorvestaError::integrity(
                fmt::format("{} range {}..{} exceeds length {}", prefix, start, start + length, bytes.count)));
        const std::string_view text(reinterpret_cast<const char*>(bytes.records.data() + start),
                                    static_cast<std::size_t>(length));
        if (!is_valid_utf8(text))
            return fail(CorvestaError::integrity(
                fmt::format("{} contains invalid UTF-8: invalid utf-8 sequence in entry {}", prefix, i)));
        texts.emplace_back(text);
    }
    return texts;
}

Status check_eager_identity_catalog(std::span<const std::string> identity, const EagerV3ExecutionManifest& manifest) {
    if (identity.size() != 7)
        return fail(CorvestaError::integrity("eager identity catalog must contain exactly seven entries"));
    const std::string_view expected[7] = {kEagerLoweringInputAbi, kEagerPlanV3Abi, kEagerRuntimeLayoutAbi,
                                          kEagerRuntimeLayoutCapability, kEagerRuntimeContainerKind, manifest.key,
                                          manifest.plan.inspection_summary.model_name};
    for (std::size_t i = 0; i < 7; ++i)
        if (identity[i] != expected[i])
            return fail(CorvestaError::integrity(
                fmt::format("eager identity entry {} does not match its manifest contract", i)));
    return {};
}

Status check_inspection_counts(const EagerV3ExecutionManifest& manifest, const EagerMetadataWords& metadata,
                               const EagerSummaryFields& summary, const EagerSummaryFields& decoded) {
    for (std::size_t i = 0; i < summary.size(); ++i)
        CORVESTA_TRY(check_catalog_count(fmt::format("inspection field {}", i), decoded[i], summary[i]));
    // (name, decoded summary field, metadata word)
    constexpr std::tuple<std::string_view, std::size_t, std::size_t> kMetadata[] = {
        {"metadata currents", 0, 10},          {"metadata values", 1, 11},       {"metadata momenta", 2, 12},
        {"metadata sources", 3, 13},           {"metadata stages", 5, 14},       {"metadata invocations", 7, 15},
        {"metadata closures", 10, 16},         {"metadata direct coefficients", 11, 17},
        {"metadata helicity selectors", 14, 18}, {"metadata color selectors", 15, 19},
        {"metadata exact factors", 18, 20}};
    for (const auto& [name, field, word] : kMetadata)
        CORVESTA_TRY(check_catalog_count(name, decoded[field], metadata[word]));
    const EagerV3InspectionSummary& s = manifest.plan.inspection_summary;
    const std::pair<std::uint64_t, std::size_t> kManifest[] = {
        {s.current_count, 0},       {s.value_count, 1},           {s.momentum_count, 2},
        {s.source_count, 3},        {s.parameter_count, 4},       {s.stage_count, 5},
        {s.coupling_count, 6},      {s.invocation_count, 7},      {s.attachment_count, 8},
        {s.finalization_count, 9},  {s.closure_count, 10},        {s.selector_domain_count, 12},
        {s.reduction_group_count, 16}, {s.reduction_entry_count, 17}, {s.retained_table_count, 19}};
    for (const auto& [count, field] : kManifest)
        if (count != summary[field])
            return fail(CorvestaError::integrity(
                fmt::format("execution-manifest inspection count disagrees with QELBIN field {}", field)));
    if (s.current_component_count != metadata[1] || s.value_component_count != metadata[2] ||
        s.momentum_component_count != metadata[3])
        return fail(CorvestaError::integrity("execution-manifest component counts disagree with QELBIN metadata"));
    return {};
}

Status check_eager_container_counts(const QelbinContainer& container, const EagerV3ExecutionManifest& manifest) {
    const EagerMetadataWords metadata = CORVESTA_TRY(read_eager_metadata(container));
    const EagerSummaryFields summary = CORVESTA_TRY(read_eager_inspection_summary(container));
    const std::vector<std::string> identity = CORVESTA_TRY(read_eager_text_catalog(container, "metadata/identity"));
    CORVESTA_TRY(check_eager_identity_catalog(identity, manifest));
    const std::pair<std::string_view, std::string_view> kCatalogs[] = {
        {"catalogs/strings", "string catalog"},
        {"catalogs/exact-ir", "exact IR catalog"},
        {"catalogs/semantic-limitations", "semantic limitation catalog"}};
    for (std::size_t i = 0; i < std::size(kCatalogs); ++i) {
        const std::vector<std::string> texts = CORVESTA_TRY(read_eager_text_catalog(container, kCatalogs[i].first));
        CORVESTA_TRY(check_catalog_count(kCatalogs[i].second, texts.size(), metadata[6 + i]));
    }
    // Retained tables: their number, then the total of their column counts.
    const EagerMemberRecords tables = CORVESTA_TRY(read_eager_member(container, "retained/tables.bin", 1, 40));
    CORVESTA_TRY(check_catalog_count("retained table catalog", tables.count, metadata[9]));
    std::uint64_t columns = 0;
    for (std::uint64_t i = 0; i < tables.count; ++i) {
        const std::uint64_t n = CORVESTA_TRY(read_fixed_u64(tables.record(i), 24));
        if (n > std::numeric_limits<std::uint64_t>::max() - columns)
            return fail(CorvestaError::artifact("decoded retained column count exceeds usize"));
        columns += n;
    }
    CORVESTA_TRY(check_catalog_count("retained column catalog", columns, metadata[0]));
    EagerSummaryFields decoded{};
    for (std::size_t i = 0; i < decoded.size(); ++i) decoded[i] = CORVESTA_TRY(record_count(container, kSummaryTables[i]));
    return check_inspection_counts(manifest, metadata, summary, decoded);
}

Status check_eager_sequence_catalogs(const QelbinContainer& container) {
    const EagerMemberRecords ranges = CORVESTA_TRY(read_eager_member(container, "catalogs/bitsets/ranges.bin", 1, 16));
    const EagerMemberRecords populations =
        CORVESTA_TRY(read_eager_member(container, "catalogs/bitsets/populations.bin", 1, 8));
    const EagerMemberRecords words = CORVESTA_TRY(read_eager_member(container, "catalogs/bitsets/words.bin", 1, 8));
    CORVESTA_TRY(check_contiguous_ranges("bitset", ranges, words.count));
    if (populations.count != ranges.count)
        return fail(CorvestaError::integrity("bitset range and population catalogs have different lengths"));
    for (std::uint64_t j = 0; j < ranges.count; ++j) {
        // Contiguous and covering: every range lies inside the words.
        const std::uint64_t start = load_u64(ranges.record(j), 0), length = load_u64(ranges.record(j), 8);
        std::uint64_t bits = 0;
        for (std::uint64_t w = start; w < start + length; ++w) bits += std::popcount(load_u64(words.record(w), 0));
        const std::uint64_t population = load_u64(populations.record(j), 0);
        if (bits != population)
            return fail(CorvestaError::integrity(
                fmt::format("bitset {} population {} does not match its {} set bits", j, population, bits)));
    }
    const EagerMemberRecords u32_ranges =
        CORVESTA_TRY(read_eager_member(container, "catalogs/u32-sequences/ranges.bin", 1, 16));
    const EagerMemberRecords u32_values =
        CORVESTA_TRY(read_eager_member(container, "catalogs/u32-sequences/values.bin", 1, 4));
    CORVESTA_TRY(check_contiguous_ranges("u32 sequence", u32_ranges, u32_values.count));
    const EagerMemberRecords i32_ranges =
        CORVESTA_TRY(read_eager_member(container, "catalogs/i32-sequences/ranges.bin", 1, 16));
    const EagerMemberRecords i32_values =
        CORVESTA_TRY(read_eager_member(container, "catalogs/i32-sequences/values.bin", 1, 4));
    return check_contiguous_ranges("i32 sequence", i32_ranges, i32_values.count);
}

}  // namespace corvesta::eager_v3
