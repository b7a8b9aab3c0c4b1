/*
 * Locates a process's runtime container file and proves it against two descriptions, the
 * artifact's payload declaration and the execution manifest's record. Control runs from path
 * resolution to the declared payload, then to the open file and its digest, and last to the
 * members inside. A fixed table of expected members drives that last step: an entry must be in the
 * table, and the table must be fully covered. The later entry points can be called alone, but they
 * then skip the steps before them.
 */
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/utf8.hpp"
#include "core/qelbin/eager_section.hpp"

namespace corvesta::eager_v3 {

namespace fs = std::filesystem;

namespace {

constexpr auto M = QelbinMemberKind::EagerRuntimeMetadata;
constexpr auto T = QelbinMemberKind::EagerRuntimeTable;
using S = EagerRuntimeSectionKind;

// The rows must stay in ascending byte order of path because the lookup below is a binary search;
// a misplaced row could become unfindable. The order is by bytes, not by number, so
// "values-u64.bin" comes before "values-u8.bin". The record width is not compared in the checks
// below.
constexpr EagerExpectedMember kMembers[] = {
    {"catalogs/bitsets/populations.bin", T, S::Metadata, 8},
    {"catalogs/bitsets/ranges.bin", T, S::Metadata, 16},
    {"catalogs/bitsets/words.bin", T, S::Metadata, 8},
    {"catalogs/exact-factors.bin", T, S::ExactFactors, 40},
    {"catalogs/exact-ir/bytes.bin", M, S::Metadata, 1},
    {"catalogs/exact-ir/ranges.bin", M, S::Metadata, 16},
    {"catalogs/i32-sequences/ranges.bin", T, S::Metadata, 16},
    {"catalogs/i32-sequences/values.bin", T, S::Metadata, 4},
    {"catalogs/semantic-limitations/bytes.bin", M, S::Metadata, 1},
    {"catalogs/semantic-limitations/ranges.bin", M, S::Metadata, 16},
    {"catalogs/strings/bytes.bin", M, S::Metadata, 1},
    {"catalogs/strings/ranges.bin", M, S::Metadata, 16},
    {"catalogs/u32-sequences/ranges.bin", T, S::Metadata, 16},
    {"catalogs/u32-sequences/values.bin", T, S::Metadata, 4},
    {"inspection/summary.bin", M, S::InspectionSummary, 160},
    {"metadata/core.bin", M, S::Metadata, 224},
    {"metadata/identity-bytes.bin", M, S::Metadata, 1},
    {"metadata/identity-ranges.bin", M, S::Metadata, 16},
    {"reductions/entries.bin", T, S::ReductionEntries, 24},
    {"reductions/groups.bin", T, S::ReductionGroups, 48},
    {"retained/columns.bin", T, S::Metadata, 40},
    {"retained/name-bytes.bin", M, S::Metadata, 1},
    {"retained/name-ranges.bin", M, S::Metadata, 16},
    {"retained/tables.bin", T, S::Metadata, 40},
    {"retained/values-f64-bits.bin", T, S::Metadata, 8},
    {"retained/values-i32.bin", T, S::Metadata, 4},
    {"retained/values-u32.bin", T, S::Metadata, 4},
    {"retained/values-u64.bin", T, S::Metadata, 8},
    {"retained/values-u8.bin", T, S::Metadata, 1},
    {"selectors/colors.bin", T, S::SelectorDomains, 24},
    {"selectors/domains.bin", T, S::SelectorDomains, 16},
    {"selectors/helicities.bin", T, S::SelectorDomains, 24},
    {"selectors/memberships.bin", T, S::SelectorMemberships, 4},
    {"tables/attachments.bin", T, S::Attachments, 28},
    {"tables/closures.bin", T, S::Closures, 64},
    {"tables/couplings.bin", T, S::Couplings, 16},
    {"tables/currents.bin", T, S::CurrentLayout, 24},
    {"tables/direct-coefficients.bin", T, S::Closures, 16},
    {"tables/finalizations.bin", T, S::Finalizations, 28},
    {"tables/invocations.bin", T, S::Invocations, 56},
    {"tables/momenta.bin", T, S::MomentumLayout, 24},
    {"tables/parameters.bin", T, S::ParameterLayout, 32},
    {"tables/sources.bin", T, S::SourceFill, 40},
    {"tables/stages.bin", T, S::Stages, 56},
    {"tables/values.bin", T, S::ValueLayout, 24},
};
// Ties the table's length to the count that the container record must declare. It does not check
// the order of the rows.
static_assert(std::size(kMembers) == kContainerMemberCount);

std::string kind_name(QelbinMemberKind::Value kind) { return std::string(QelbinMemberKind(kind).name()); }

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run.
std::span<const EagerExpectedMember> eager_expected_members() noexcept { return kMembers; }

const EagerExpectedMember* find_eager_expected_member(std::string_view path) noexcept {
    // The search yields the first row not less than the path, which may be a different row or the
    // end. "tables/x.bin" sorts after the last row and gives the end, so the end is tested before
    // the path is compared.
    const auto it = std::ranges::lower_bound(kMembers, path, {}, &EagerExpectedMember::path);
    return it != std::end(kMembers) && it->path == path ? &*it : nullptr;
}

// Turns the record's path into a payload key, requires the declaration under that key to agree
// with the record, and only then opens the file.
Result<QelbinContainer> resolve_eager_runtime_container_path(const artifact::LoadedArtifact& artifact,
                                                             const fs::path& process_directory,
                                                             const EagerV3ExecutionManifest& manifest) {
    const EagerV3RuntimeContainer& record = manifest.plan.runtime_container;
    // Joining with an absolute record path discards the process directory, so the comparison with
    // the root has to be made on the joined result.
    const fs::path joined = process_directory / record.path;
    // By whole components: a sibling directory sharing the root's prefix is outside.
    auto j = joined.begin();
    for (auto r = artifact.root.begin(); r != artifact.root.end(); ++r, ++j) {
        if (r->empty()) continue;  // the trailing empty name of a root ending in '/'
        if (j == joined.end() || *j != *r)
            return fail_security("eager runtime container escapes the verified artifact root");
    }
    // The components that remain are rebuilt with '/' into the key under which the artifact
    // declares the payload, whatever separator the platform uses.
    std::string key;
    bool first = true;
    for (; j != joined.end(); ++j) {
        const std::string name = j->string();
        const bool is_first = first;
        first = false;
        // Empty names are dropped, and so is "." after the first position: "p/./f" gives the key
        // "p/f". A leading "." falls through to the refusal below.
        if (name.empty() || (name == "." && !is_first)) continue;
        // ".." is refused wherever it stands rather than resolved, so the key cannot climb out of
        // the root.
        if (j->has_root_directory() || j->has_root_name() || name == "." || name == "..")
            return fail_security("eager runtime container path is not canonical");
        if (!is_valid_utf8(name)) return fail_security("eager runtime container path is not valid UTF-8");
        if (!key.empty()) key += '/';
        key += name;
    }
    const artifact::Payload* payload = CORVESTA_TRY(artifact::find_declared_payload(artifact, key));
    // The payload has to be non-executable evaluator state owned by this very process. The
    // optional owner is tested before it is dereferenced.
    if (payload->role != artifact::PayloadRole::EvaluatorState || payload->media_type != "application/octet-stream" ||
        !payload->process_id || *payload->process_id != manifest.key || payload->executable)
        return fail_integrity("eager runtime container has an invalid outer payload declaration");
    // Links the two descriptions: once they agree on size and digest, checking the file against
    // the record also checks it against the artifact's declaration.
    if (payload->size_bytes != record.size_bytes || payload->sha256 != record.sha256)
        return fail_integrity("eager runtime container metadata disagrees with its authenticated outer payload");
    // Opened by the same key that was just checked, not by the joined path, which serves only as
    // text for messages.
    artifact::OpenPayloadFile opened = CORVESTA_TRY(artifact::open_declared_payload(artifact, key));
    return check_eager_runtime_container(std::move(opened.file), joined.string(), manifest);
}

Result<QelbinContainer> check_eager_runtime_container(OwnedFd file, std::string_view display_path,
                                                      const EagerV3ExecutionManifest& manifest) {
    const EagerV3RuntimeContainer& record = manifest.plan.runtime_container;
    CORVESTA_TRY(check_eager_runtime_container_record(record));  // the file closes with `file`
    const Sha256Digest digest = CORVESTA_TRY(parse_eager_sha256_hex(record.sha256, "eager runtime container"));
    // The whole-file digest goes into the opening call, so the member checks below run only on a
    // container that this call accepted.
    QelbinContainer container = CORVESTA_TRY(QelbinContainer::open_verified(std::move(file), display_path, digest));
    CORVESTA_TRY(check_eager_runtime_container_members(container, record));
    return container;
}

// Compares sizes, digest and counts with the record, then walks the entries. The cheap comparisons
// come first, so a mismatch there ends the check before a payload is read.
Status check_eager_runtime_container_members(const QelbinContainer& container, const EagerV3RuntimeContainer& record) {
    if (container.file_size() != record.size_bytes)
        return fail_integrity("eager runtime QELBIN size does not match execution manifest");
    const Sha256Digest index = CORVESTA_TRY(parse_eager_sha256_hex(record.index_sha256, "eager runtime index"));
    if (container.index_sha256() != index) return fail_integrity("eager runtime QELBIN index digest mismatch");
    if (container.member_count() != record.member_count)
        return fail_integrity("eager runtime QELBIN member count does not match execution manifest");
    std::uint64_t total = 0;
    // Holds views of the table's own paths, which outlive the container's entries, and counts
    // distinct members.
    std::set<std::string_view> seen;
    for (const QelbinMemberEntry& entry : container.entries()) {
        const EagerExpectedMember* expected = find_eager_expected_member(entry.logical_path);
        if (expected == nullptr)
            return fail_security(
                fmt::format("unexpected eager runtime QELBIN member path {}", quoted_text(entry.logical_path)));
        // The kind is declared twice, in the container's index and in the payload's section
        // header. Both are held to the table row.
        if (entry.member_kind.value() != expected->member_kind)
            return fail_integrity(fmt::format("eager runtime QELBIN member {} has kind {}, expected {}",
                                              quoted_text(entry.logical_path), entry.member_kind.name(),
                                              kind_name(expected->member_kind)));
        const std::span<const std::uint8_t> payload = CORVESTA_TRY(container.member_payload(entry.logical_path));
        const EagerRuntimeSection section = CORVESTA_TRY(EagerRuntimeSectionHeader::parse(payload));
        if (section.kind != expected->section_kind)
            return fail_integrity(fmt::format("eager runtime QELBIN member {} has section kind {}, expected {}",
                                              quoted_text(entry.logical_path),
                                              eager_runtime_section_kind_name(section.kind),
                                              eager_runtime_section_kind_name(expected->section_kind)));
        // Sums whole payloads, section headers included. An overflow is an error, because a
        // wrapped sum could happen to equal the declared size.
        const auto next = checked_add<std::uint64_t>(total, payload.size());
        if (!next) return fail_integrity("eager runtime QELBIN unpacked size exceeds u64");
        total = *next;
        seen.insert(expected->path);
    }
    // The entry count alone would not notice a repeat: 45 entries with one path twice give 44
    // distinct paths and fail here. Since unknown paths were refused, 45 distinct ones cover the
    // table.
    if (seen.size() != kContainerMemberCount)
        return fail_integrity("eager runtime QELBIN is missing a required member");
    if (total != record.unpacked_size_bytes)
        return fail_integrity("eager runtime QELBIN unpacked size does not match execution manifest");
    return {};
}

}  // namespace corvesta::eager_v3
