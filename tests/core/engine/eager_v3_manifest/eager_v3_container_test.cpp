// Verification of the eager runtime container against its execution
// manifest record, on containers written by the container writer from the
// deterministic sample plan: a faithful record passes; every single-byte flip
// of the file is refused by the whole-file digest; the same flips with the
// record resealed to the damaged file (so the crafted bytes reach the index,
// member and section-header readers) never read out of bounds and are refused
// wherever they change what the manifest describes; member lists rebuilt with
// one change are refused with the specified message.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/eager_runtime/eager_container_writer.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/foundations/digest.hpp"
#include "tests/core/eager_runtime/sample_plan.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"

namespace corvesta {
namespace {

using namespace qelbin_test;
using eager_v3::EagerV3ExecutionManifest;

struct Written {
    Bytes image;
    EagerV3ExecutionManifest manifest;
};

// The memory file the checks read their images from.
ReusedMemoryFile& image_file() {
    static ReusedMemoryFile file;
    return file;
}

// The record the generator would write for these bytes.
EagerV3ExecutionManifest manifest_for(const Bytes& image) {
    EagerV3ExecutionManifest m;
    m.key = "ee_mumu";
    eager_v3::EagerV3RuntimeContainer& r = m.plan.runtime_container;
    r.kind = "pyvorantel-eager-runtime-container";
    r.schema_version = 1;
    r.storage_abi = "qelbin-v1";
    r.path = "eager-runtime.qelbin";
    r.size_bytes = image.size();
    r.member_count = 45;
    const Result<QelbinContainer> parsed = parse_bytes(image, false, &image_file());
    // The snapshot the parse took holds the file's digest already: the flip
    // table writes a record for every damaged file, one pass over its bytes
    // fewer each.
    r.sha256 = to_hex(parsed ? parsed->file_sha256() : sha256(image));
    if (parsed) {
        r.member_count = parsed->member_count();
        r.unpacked_size_bytes = parsed->total_payload_length();
        r.index_sha256 = to_hex(parsed->index_sha256());
    } else {
        r.unpacked_size_bytes = 1;
        r.index_sha256 = std::string(64, '0');
    }
    return m;
}

Written sample_container(const ScratchDir& dir) {
    const EagerPlanV3 plan = eager_test::sample_plan();
    const auto destination = dir / "eager-runtime.qelbin";
    EXPECT_TRUE(write_eager_plan_v3_container(eager_plan_v3_view(plan), destination).has_value());
    Bytes image = read_file(destination);
    EagerV3ExecutionManifest m = manifest_for(image);
    return {std::move(image), std::move(m)};
}

Result<QelbinContainer> check(const Bytes& image, const EagerV3ExecutionManifest& m) {
    return eager_v3::check_eager_runtime_container(image_file().holding(image),
                                                   "processes/ee_mumu/eager-runtime.qelbin", m);
}

TEST(EagerRuntimeContainer, ExpectedMembersAreSortedAndMatchTheWriter) {
    const auto members = eager_v3::eager_expected_members();
    ASSERT_EQ(members.size(), 45u);
    for (std::size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1].path, members[i].path);
    ScratchDir dir;
    const Written w = sample_container(dir);
    const QelbinContainer c = check(w.image, w.manifest).value();
    for (const QelbinMemberEntry& e : c.entries()) {
        const auto* expected = eager_v3::find_eager_expected_member(e.logical_path);
        ASSERT_NE(expected, nullptr) << e.logical_path;
        const auto section = EagerRuntimeSectionHeader::parse(c.member_payload(e.logical_path).value()).value();
        EXPECT_EQ(section.record_size, expected->record_width) << e.logical_path;
    }
    EXPECT_EQ(eager_v3::find_eager_expected_member("tables/value.bin"), nullptr);
}

TEST(EagerRuntimeContainer, RecordDisagreementsAreRefusedInOrder) {
    ScratchDir dir;
    const Written w = sample_container(dir);
    struct Case {
        const char* name;
        void (*edit)(eager_v3::EagerV3RuntimeContainer&);
        CorvestaErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"size", [](auto& r) { r.size_bytes += 1; }, CorvestaErrorKind::Integrity,
         "eager runtime QELBIN size does not match execution manifest"},
        {"index digest", [](auto& r) { r.index_sha256[0] = r.index_sha256[0] == '0' ? '1' : '0'; },
         CorvestaErrorKind::Integrity, "eager runtime QELBIN index digest mismatch"},
        {"member count", [](auto& r) { r.member_count = 44; }, CorvestaErrorKind::Integrity,
         "eager runtime container must declare exactly 45 members"},
        {"unpacked with padding", [](auto& r) { r.unpacked_size_bytes += 8; }, CorvestaErrorKind::Integrity,
         "eager runtime QELBIN unpacked size does not match execution manifest"},
        {"digest in capitals",
         [](auto& r) {
             for (char& ch : r.sha256) ch = static_cast<char>(std::toupper(ch));
         },
         CorvestaErrorKind::Artifact, "eager runtime container SHA-256 must be 64 lowercase hexadecimal characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EagerV3ExecutionManifest m = w.manifest;
        c.edit(m.plan.runtime_container);
        expect_failure(check(w.image, m), c.kind, c.message);
    }
    // A file digest that differs is the container's own message.
    EagerV3ExecutionManifest m = w.manifest;
    m.plan.runtime_container.sha256 = std::string(64, 'a');
    const auto r = check(w.image, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_NE(r.error().message.find("payload digest mismatch"), std::string::npos) << r.error().message;
}

TEST(EagerRuntimeContainer, EverySingleByteFlipIsRefused) {
    ScratchDir dir;
    const Written w = sample_container(dir);
    std::size_t resealed_accepted = 0;
    for (std::size_t at = 0; at < w.image.size(); ++at) {
        Bytes damaged = w.image;
        damaged[at] ^= 0x01;
        ASSERT_FALSE(check(damaged, w.manifest)) << "flip at " << at;
        // With the record rewritten for the damaged bytes the readers see
        // the crafted index and headers; they must refuse or accept without
        // reading outside the file (the sanitizer build watches).
        Bytes resealed = damaged;
        const std::uint64_t index_offset = get_u64(resealed, 24);
        if (index_offset <= resealed.size() - 64) reseal_index(resealed);  // the helper trusts the offset
        const auto r = check(resealed, manifest_for(resealed));
        if (r) ++resealed_accepted;
    }
    // A flip inside a payload's records leaves every container-level fact
    // intact; what it breaks is for the member decoders to find.
    EXPECT_GT(resealed_accepted, 0u);
}

TEST(EagerRuntimeContainer, RebuiltMemberListsAreRefused) {
    ScratchDir dir;
    const Written w = sample_container(dir);
    const QelbinContainer c = parse_bytes(w.image, true).value();
    std::vector<MemberData> members;
    for (const QelbinMemberEntry& e : c.entries()) {
        const auto payload = c.member_payload(e.logical_path).value();
        members.push_back({e.logical_path, e.member_kind, Bytes(payload.begin(), payload.end())});
    }
    const auto rebuilt = [&](auto edit) {
        std::vector<MemberData> copy = members;
        edit(copy);
        std::ranges::sort(copy, {}, &MemberData::path);
        std::vector<QelbinMemberSpec> specs = byte_specs(copy);
        const Bytes image = write_to_memory(specs).value();
        return check(image, manifest_for(image));
    };
    EXPECT_TRUE(rebuilt([](auto&) {}));
    expect_failure(rebuilt([](auto& m) {
                       for (auto& x : m)
                           if (x.path == "metadata/core.bin") x.kind = QelbinMemberKind::EagerRuntimeTable;
                           else if (x.path == "tables/values.bin") x.kind = QelbinMemberKind::EagerRuntimeMetadata;
                   }),
                   CorvestaErrorKind::Integrity,
                   "eager runtime QELBIN member \"metadata/core.bin\" has kind EagerRuntimeTable, expected "
                   "EagerRuntimeMetadata");
    expect_failure(
        rebuilt([](auto& m) { m.push_back({"tables/extra.bin", QelbinMemberKind::EagerRuntimeTable, m[0].payload}); }),
        CorvestaErrorKind::Integrity, "eager runtime container must declare exactly 45 members");
    expect_failure(rebuilt([](auto& m) { m.back().path = "tables/zz.bin"; }), CorvestaErrorKind::Security,
                   "unexpected eager runtime QELBIN member path \"tables/zz.bin\"");
    // The currents' records under the values' path: a section kind mismatch.
    expect_failure(rebuilt([](auto& m) {
                       for (auto& x : m)
                           if (x.path == "tables/values.bin") {
                               for (auto& y : m)
                                   if (y.path == "tables/currents.bin") x.payload = y.payload;
                           }
                   }),
                   CorvestaErrorKind::Integrity,
                   "eager runtime QELBIN member \"tables/values.bin\" has section kind CurrentLayout, expected "
                   "ValueLayout");
}

}  // namespace
}  // namespace corvesta
