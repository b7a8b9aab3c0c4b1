// Opening a recurrence runtime container in a small artifact directory: the
// fixture plan of the direct-plan tests published as the shared container,
// and the generator's native sample binding (its runtime-layout digest set to
// the plan's) as the process binding.  Each case changes one declaration or
// one file and expects the step that notices it.
#include <gtest/gtest.h>

#include "tests/core/engine/recurrence_load/recurrence_world.hpp"

namespace corvesta::test_container {
namespace {

TEST(RecurrenceRuntimeContainer, OpensBindsAndCompactsTheSharedSchedule) {
    World w;
    const auto opened = w.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_FALSE(opened->plan.has_closure_proof_rows());
    // the sample binding swaps the two slots and the two state templates
    EXPECT_EQ(opened->plan.parts().sources[0].slot, 1u);
    EXPECT_EQ(opened->plan.parts().currents[2].state_template, 0u);
    EXPECT_EQ(opened->executors.executors.size(), 4u);
}

TEST(RecurrenceRuntimeContainer, CertificateMemberIsMatchedAndItsBodyChecked) {
    {
        World w(true);
        const auto opened = w.open();
        EXPECT_TRUE(opened.has_value()) << opened.error().message;
    }
    {
        World w(true);
        w.certificate->sha256 = std::string(64, 'c');
        const auto opened = w.open();
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().message, "recurrence color-projection certificate disagrees with execution.json");
    }
    {
        World w(true);  // the container holds a certificate that the manifest does not declare
        w.certificate.reset();
        const auto opened = w.open();
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().message, "process-ready recurrence QELBIN member inventory is inconsistent");
    }
}

TEST(RecurrenceRuntimeContainer, TheOpenedFileIsTheDeclaredOne) {
    // The record and the inventory agree, but the file on disk was changed
    // after both were written: the digest-checked read of the open sees it.
    World w;
    auto bytes = read_bytes(w.root / w.container.path);
    bytes[bytes.size() / 2] ^= 1;
    write_bytes(w.root / w.container.path, bytes);
    const auto opened = w.open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, K::Integrity);
    EXPECT_NE(opened.error().message.find("sha256 mismatch"), std::string::npos) << opened.error().message;
}

struct ContainerCase {
    const char* name;
    std::function<void(World&)> mutate;
    K kind;
    const char* message;
    bool with_certificate = false;
};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The container rewritten with the fixture plan and, when given, a
// certificate member of that kind and body.
void republish(World& w, QelbinMemberKind plan_kind, std::optional<std::vector<std::uint8_t>> plan = std::nullopt,
               std::optional<std::pair<QelbinMemberKind, std::vector<std::uint8_t>>> certificate = std::nullopt) {
    std::vector<World::Member> members{
        {std::string(kDirectPlanMemberPath), plan_kind, plan ? *plan : World::plan_bytes()}};
    if (certificate)
        members.push_back({std::string(kColorProjectionMemberPath), certificate->first, certificate->second});
    w.republish(members);
}

TEST(RecurrenceRuntimeContainer, EveryDisagreementIsNamedByTheStepThatSeesIt) {
    const std::vector<ContainerCase> table = {
        {"1 container kind", [](World& w) { w.container.kind = "other"; }, K::Compatibility,
         "unsupported process-ready recurrence schedule contract"},
        {"1 plan member path", [](World& w) { w.container.plan_member_path = "schedule/x.bin"; }, K::Compatibility,
         "unsupported process-ready recurrence schedule contract"},
        {"2 container path", [](World& w) { w.container.path = "recurrence/schedules/x/recurrence-runtime.qelbin"; },
         K::Integrity, "process-ready recurrence schedule metadata is inconsistent"},
        {"2 unpacked beyond size", [](World& w) { w.container.unpacked_size_bytes = w.container.size_bytes + 1; },
         K::Integrity, "process-ready recurrence schedule metadata is inconsistent"},
        {"3 index digest encoding", [](World& w) { w.container.index_sha256 = "AB"; }, K::Integrity,
         "recurrence SHA-256 has an invalid encoded length"},
        {"4 binding file of a selector plan", [](World& w) { w.ids.binding.path = "helicity-selector-binding.bin"; },
         K::Integrity, "process-ready recurrence binding metadata is inconsistent"},
        {"4 two supported processes", [](World& w) { w.ids.binding.process_support_words = {1, 8}; }, K::Integrity,
         "process-ready recurrence binding metadata is inconsistent"},
        {"5 remap", [](World& w) { w.ids.binding.remap.source_slots = {1, 1}; }, K::Integrity,
         "process-ready recurrence source slots repeats an index"},
        {"6 member beyond the container", [](World& w) { w.member.container_size_bytes += 1; }, K::Integrity,
         "process-ready recurrence plan-member metadata is inconsistent"},
        {"8 member inventory", [](World& w) { w.container.member_count = 2; }, K::Integrity,
         "process-ready recurrence QELBIN member inventory is inconsistent"},
        {"9 dispatch on a plain plan",
         [](World& w) {
             w.dispatch = RecurrenceHelicityDispatchReference{
                 "pyvorantel-recurrence-helicity-dispatch-v1", "x", 1, std::string(64, 'a'), std::string(64, 'a'), 1};
         },
         K::Integrity, "process-ready recurrence plan has the wrong helicity-dispatch role"},
        {"10 undeclared container", [](World& w) { w.inventory.erase(w.container.path); }, K::Security,
         "is not a declared payload"},
        {"10 container declared for a process", [](World& w) { w.inventory[w.container.path].process_id = "p"; },
         K::Integrity, "recurrence root schedule disagrees with its authenticated payload"},
        {"11 binding inventory size",
         [](World& w) { w.inventory["processes/p/recurrence-binding.bin"].size_bytes += 1; }, K::Integrity,
         "recurrence process-binding payload disagrees with execution.json"},
        {"11 binding payload",
         [](World& w) {
             w.binding_bytes[42] = 32;
             w.publish_binding();
         },
         K::Compatibility, "recurrence process executors require a 64-bit little-endian target"},
        {"13 index digest", [](World& w) { w.container.index_sha256 = std::string(64, '0'); }, K::Integrity,
         "recurrence runtime QELBIN metadata disagrees with execution.json"},
        {"14 plan member digest", [](World& w) { w.member.sha256 = std::string(64, 'f'); }, K::Integrity,
         "recurrence DirectPlan member disagrees with execution.json"},
        {"7 certificate of another proof kind",
         [](World& w) {
             w.certificate = RecurrenceColorProjectionCertificate{
                 std::string(kColorProjectionMemberPath), 1, "other", true, 68, std::string(64, 'a')};
         },
         K::Compatibility, "unsupported process-ready recurrence projection certificate"},
        {"17 native semantic digest",
         [](World& w) { w.ids.binding.native_schedule_semantic_digest = std::string(64, 'e'); }, K::Integrity,
         "recurrence native schedule semantic digest disagrees with its process binding"},
        {"3 upper-case container digest", [](World& w) { w.container.sha256 = upper(w.container.sha256); },
         K::Integrity, "recurrence SHA-256 is not lowercase hexadecimal"},
        {"4 trailing zero support word", [](World& w) { w.ids.binding.process_support_words.push_back(0); },
         K::Integrity, "process-ready recurrence binding metadata is inconsistent"},
        {"8 member sizes overflow", [](World& w) { w.certificate->size_bytes = UINT64_MAX; }, K::Artifact,
         "recurrence member sizes overflow u64", true},
        {"9 selector dispatch with more helicities than u32 holds",
         [](World& w) {
             w.helicity_selector_plan = true;
             w.ids.binding.path = "helicity-selector-binding.bin";
             w.dispatch = RecurrenceHelicityDispatchReference{
                 "pyvorantel-recurrence-helicity-dispatch-v1",
                 "recurrence/schedules/" + w.ids.binding.schedule_digest + "/recurrence-helicity-dispatch-v1.bin",
                 1,
                 std::string(64, 'a'),
                 std::string(64, 'a'),
                 std::uint64_t{1} << 32};
         },
         K::Compatibility, "unsupported process-ready recurrence helicity dispatch"},
        {"14 plan member of another kind", [](World& w) { republish(w, QelbinMemberKind::NativeLibrary); },
         K::Compatibility, "recurrence runtime QELBIN contains an incompatible plan member"},
        {"15 certificate member of another kind",
         [](World& w) {
             republish(w, QelbinMemberKind::RecurrenceDirectPlan, std::nullopt,
                       std::pair{QelbinMemberKind::SymbolicaExactState, World::certificate_body()});
         },
         K::Compatibility, "recurrence runtime QELBIN contains an incompatible projection certificate", true},
        {"15 certificate body one byte short",
         [](World& w) {
             auto body = World::certificate_body();
             body.resize(67);
             republish(w, QelbinMemberKind::RecurrenceDirectPlan, std::nullopt,
                       std::pair{QelbinMemberKind::RecurrenceColorProjectionCertificate, body});
         },
         K::Integrity, "recurrence color-projection certificate body has invalid framing", true},
        {"15 certificate body digest",
         [](World& w) {
             auto body = World::certificate_body();
             body[36] ^= 1;
             republish(w, QelbinMemberKind::RecurrenceDirectPlan, std::nullopt,
                       std::pair{QelbinMemberKind::RecurrenceColorProjectionCertificate, body});
         },
         K::Integrity, "recurrence color-projection certificate body digest mismatch", true},
        {"16 plan member that does not decode under matching digests",
         [](World& w) {
             auto plan = World::plan_bytes();
             plan.resize(plan.size() - 1);
             republish(w, QelbinMemberKind::RecurrenceDirectPlan, plan);
         },
         K::InvalidArgument, "recurrence direct-plan codec: truncated "},
        {"17 plan published for another prepared pack",
         [](World& w) {
             std::fill(w.binding_bytes.begin() + 216, w.binding_bytes.begin() + 248, std::uint8_t{0x5a});
             w.ids.prepared_kernel_pack_digest = std::string(32, '5') + std::string(32, 'a');
             for (std::size_t i = 0; i < 64; i += 2) w.ids.prepared_kernel_pack_digest.replace(i, 2, "5a");
             w.publish_binding();
         },
         K::Integrity, "direct recurrence plan authentication digests disagree with execution.json"},
        {"21 executors built for another root layout",
         [](World& w) {
             std::fill(w.binding_bytes.begin() + 280, w.binding_bytes.begin() + 312, std::uint8_t{7});
             w.publish_binding();
         },
         K::Integrity, "recurrence process-executor identities disagree with the remapped plan"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        World w(c.with_certificate);
        c.mutate(w);
        const auto opened = w.open();
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, c.kind);
        // The inventory names the path and the codec the byte offset: those
        // rows give the fixed part of the message.
        if (c.kind == K::Security || c.kind == K::InvalidArgument)
            EXPECT_NE(opened.error().message.find(c.message), std::string::npos) << opened.error().message;
        else EXPECT_EQ(opened.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::test_container

namespace corvesta::test_container {
namespace {

// The executor pack against the fixture plan (executors 0 source,
// 1 contribution, 2 finalization, 3 closure).
TEST(RecurrenceExecutorPacks, PackMustCoverExactlyThePlansExecutorsInTheirRoles) {
    const auto plan = *DirectRecurrencePlan::from_parts(test::topology_replay_parts());
    const auto& parts = plan.parts();
    const Sha256Digest layout = plan.runtime_layout_digest();
    const auto pack_of = [&](std::vector<std::pair<std::uint32_t, DirectExecutorRole>> ids) {
        RecurrenceProcessExecutorPack pack;
        pack.executor_domain = parts.direct_executors;
        pack.prepared_kernel_pack_digest = parts.prepared_pack_digest;
        pack.direct_template_catalog_digest = parts.direct_template_catalog_digest;
        pack.runtime_layout_digest = layout;
        for (const auto& [id, role] : ids) pack.executors.push_back({id, role, false, 4, {}});
        return pack;
    };
    using R = DirectExecutorRole;
    const std::vector<std::pair<std::uint32_t, R>> complete = {
        {0, R::Source}, {1, R::Contribution}, {2, R::Finalization}, {3, R::Closure}};
    struct ContainerCase {
        const char* name;
        RecurrenceProcessExecutorPack pack;
        const char* message;  // nullptr: accepted
    };
    auto foreign = pack_of(complete);
    foreign.runtime_layout_digest[0] ^= 1;
    const std::vector<ContainerCase> table = {
        {"complete", pack_of(complete), nullptr},
        {"foreign layout", foreign, "recurrence process-executor identities disagree with the remapped plan"},
        {"repeated id",
         pack_of({{0, R::Source}, {1, R::Contribution}, {1, R::Contribution}, {2, R::Finalization}, {3, R::Closure}}),
         "recurrence process-executor pack repeats an executor ID"},
        {"id outside",
         pack_of({{0, R::Source}, {1, R::Contribution}, {2, R::Finalization}, {3, R::Closure}, {4, R::Closure}}),
         "recurrence process-executor pack contains an out-of-range executor ID"},
        {"missing closure", pack_of({{0, R::Source}, {1, R::Contribution}, {2, R::Finalization}}),
         "recurrence process-executor pack has a missing or extra required executor"},
        {"wrong role", pack_of({{0, R::Source}, {1, R::Contribution}, {2, R::Closure}, {3, R::Closure}}),
         "recurrence executor 2 has the wrong role"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const auto result = check_recurrence_executor_packs(c.pack, plan, parts.prepared_pack_digest,
                                                            parts.direct_template_catalog_digest, layout);
        if (c.message == nullptr) {
            EXPECT_TRUE(result.has_value()) << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace corvesta::test_container
