// Opening a recurrence runtime container in a small artifact directory: the
// fixture plan of the direct-plan tests published as the shared container,
// and the generator's native sample binding (its runtime-layout digest set to
// the plan's) as the process binding.  Each case changes one declaration or
// one file and expects the step that notices it.
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "core/artifact/artifact_directory.hpp"
#include "core/engine/recurrence_load/recurrence_container.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"
#include "core/json/record.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta::test_container {

struct BindingFixture {
    std::string process_id;
    std::string compiled_model_digest;
    std::string recurrence_template_catalog_digest;
    std::string prepared_kernel_pack_digest;
    std::string direct_template_catalog_digest;
    std::string artifact_triple;
    std::vector<std::uint64_t> record_offsets;
    std::vector<std::uint64_t> jit_list_offsets;
    RecurrenceProcessBinding binding;
};

inline const json::Record<BindingFixture>& json_record(json::Tag<BindingFixture>) {
    static const json::Record<BindingFixture> r(
        "BindingFixture",
        {json::required("process_id", &BindingFixture::process_id),
         json::required("compiled_model_digest", &BindingFixture::compiled_model_digest),
         json::required("recurrence_template_catalog_digest", &BindingFixture::recurrence_template_catalog_digest),
         json::required("prepared_kernel_pack_digest", &BindingFixture::prepared_kernel_pack_digest),
         json::required("direct_template_catalog_digest", &BindingFixture::direct_template_catalog_digest),
         json::required("artifact_triple", &BindingFixture::artifact_triple),
         json::required("record_offsets", &BindingFixture::record_offsets),
         json::required("jit_list_offsets", &BindingFixture::jit_list_offsets),
         json::required("binding", &BindingFixture::binding)});
    return r;
}

namespace {

namespace fs = std::filesystem;
using K = CorvestaErrorKind;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct World {
    fs::path root;
    BindingFixture ids;
    RecurrenceRuntimeContainer container;
    RecurrenceRuntimeContainerMember member;
    std::map<std::string, artifact::Payload, std::less<>> inventory;
    std::vector<std::uint8_t> binding_bytes;
    bool helicity_selector_plan = false;
    std::optional<RecurrenceHelicityDispatchReference> dispatch;
    std::optional<RecurrenceColorProjectionCertificate> certificate;

    artifact::Payload& declare(const std::string& path, std::span<const std::uint8_t> bytes,
                               std::optional<std::string> process) {
        artifact::Payload p;
        p.path = path;
        p.role = artifact::PayloadRole::EvaluatorState;
        p.media_type = "application/octet-stream";
        p.size_bytes = bytes.size();
        p.sha256 = sha256_hex(bytes);
        p.process_id = std::move(process);
        p.target = artifact::Target{"x86_64-unknown-linux-gnu", {}};
        return inventory[path] = p;
    }

    // A colour-projection certificate body: the padded tag, version 1, a few
    // content bytes and the SHA-256 of everything before it.
    static std::vector<std::uint8_t> certificate_body() {
        std::vector<std::uint8_t> body(32, 0);
        const std::string_view tag = "PYVOR-COLOR-PROJECTION-BODY-V1";
        std::copy(tag.begin(), tag.end(), body.begin());
        body.insert(body.end(), {1, 0, 0, 0, 9, 8, 7});
        const Sha256Digest digest = sha256(std::span<const std::uint8_t>(body));
        body.insert(body.end(), digest.begin(), digest.end());
        return body;
    }

    explicit World(bool with_certificate = false) {
        char pattern[] = "/tmp/recurrence_container_XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        const auto text = read_bytes(fs::path(CORVESTA_RECURRENCE_FIXTURES) / "native.binding.json");
        auto fixture = json::read_record<BindingFixture>(text);
        if (!fixture) throw std::runtime_error(fixture.error().message);
        ids = *fixture;
        const auto plan = *DirectRecurrencePlan::from_parts(test::topology_replay_parts());
        const std::string dir = "recurrence/schedules/" + ids.binding.schedule_digest;
        fs::create_directories(root / dir);
        const auto body = certificate_body();
        const auto publication = publish_direct_plan_container(
            root / dir / "recurrence-runtime.qelbin", plan,
            with_certificate ? std::optional<std::span<const std::uint8_t>>(body) : std::nullopt);
        if (!publication) throw std::runtime_error(publication.error().message);
        const PublishedDirectPlanContainer& published = *publication;
        const auto qelbin = read_bytes(root / dir / "recurrence-runtime.qelbin");
        container = {"pyvorantel-recurrence-runtime-container", 1, "qelbin-v1", dir + "/recurrence-runtime.qelbin",
                     std::string(kDirectPlanMemberPath), qelbin.size(), sha256_hex(qelbin),
                     published.member_count, published.unpacked_size_bytes, to_hex(published.index_sha256)};
        member = {std::string(kDirectPlanMemberPath), published.plan.size_bytes, to_hex(published.plan.sha256),
                  qelbin.size()};
        declare(container.path, qelbin, std::nullopt);
        if (with_certificate)
            certificate = RecurrenceColorProjectionCertificate{std::string(kColorProjectionMemberPath), 1,
                                                               "exact-rectangular-sum-projection", true,
                                                               published.color_projection_certificate->size_bytes,
                                                               to_hex(published.color_projection_certificate->sha256)};
        ids.binding.native_schedule_semantic_digest = to_hex(plan.parts().semantic_digest);
        binding_bytes = read_bytes(fs::path(CORVESTA_RECURRENCE_FIXTURES) / "native.binding.bin");
        std::copy(plan.runtime_layout_digest().begin(), plan.runtime_layout_digest().end(), binding_bytes.begin() + 280);
        publish_binding();
    }
    ~World() { fs::remove_all(root); }

    void publish_binding() {
        write_bytes(root / "processes/p" / ids.binding.path, binding_bytes);
        ids.binding.size_bytes = binding_bytes.size();
        ids.binding.sha256 = sha256_hex(binding_bytes);
        declare("processes/p/" + ids.binding.path, binding_bytes, ids.process_id);
    }

    Result<ProcessBoundRecurrenceSchedule> open() {
        artifact::LoadedArtifact loaded;
        loaded.root = root;
        loaded.payloads = std::make_shared<const artifact::PayloadMap>(inventory.begin(), inventory.end());
        loaded.directory = *artifact::ArtifactDirectory::open(root);
        loaded.manifest.producer.target = {"x86_64-unknown-linux-gnu", {}};
        const RecurrenceRuntimeContainerRequest request{
            ids.process_id, ids.compiled_model_digest, ids.recurrence_template_catalog_digest,
            ids.prepared_kernel_pack_digest, ids.direct_template_catalog_digest, &container, &ids.binding, &member,
            certificate ? &*certificate : nullptr, dispatch ? &*dispatch : nullptr, helicity_selector_plan};
        return open_recurrence_runtime_container(loaded, root / "processes/p", request);
    }
};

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

struct Case {
    const char* name;
    std::function<void(World&)> mutate;
    K kind;
    const char* message;
};

TEST(RecurrenceRuntimeContainer, EveryDisagreementIsNamedByTheStepThatSeesIt) {
    const std::vector<Case> table = {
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
             w.dispatch = RecurrenceHelicityDispatchReference{"pyvorantel-recurrence-helicity-dispatch-v1", "x", 1,
                                                              std::string(64, 'a'), std::string(64, 'a'), 1};
         },
         K::Integrity, "process-ready recurrence plan has the wrong helicity-dispatch role"},
        {"10 undeclared container", [](World& w) { w.inventory.erase(w.container.path); }, K::Security,
         "is not a declared payload"},
        {"10 container declared for a process", [](World& w) { w.inventory[w.container.path].process_id = "p"; },
         K::Integrity, "recurrence root schedule disagrees with its authenticated payload"},
        {"11 binding inventory size", [](World& w) { w.inventory["processes/p/recurrence-binding.bin"].size_bytes += 1; },
         K::Integrity, "recurrence process-binding payload disagrees with execution.json"},
        {"11 binding payload", [](World& w) {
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
             w.certificate = RecurrenceColorProjectionCertificate{std::string(kColorProjectionMemberPath), 1, "other",
                                                                  true, 68, std::string(64, 'a')};
         },
         K::Compatibility, "unsupported process-ready recurrence projection certificate"},
        {"17 native semantic digest", [](World& w) { w.ids.binding.native_schedule_semantic_digest = std::string(64, 'e'); },
         K::Integrity, "recurrence native schedule semantic digest disagrees with its process binding"},
        {"21 executors built for another root layout",
         [](World& w) {
             std::fill(w.binding_bytes.begin() + 280, w.binding_bytes.begin() + 312, std::uint8_t{7});
             w.publish_binding();
         },
         K::Integrity, "recurrence process-executor identities disagree with the remapped plan"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        World w;
        c.mutate(w);
        const auto opened = w.open();
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, c.kind);
        if (c.kind == K::Security)
            EXPECT_NE(opened.error().message.find(c.message), std::string::npos) << opened.error().message;
        else
            EXPECT_EQ(opened.error().message, c.message);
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
    struct Case {
        const char* name;
        RecurrenceProcessExecutorPack pack;
        const char* message;  // nullptr: accepted
    };
    auto foreign = pack_of(complete);
    foreign.runtime_layout_digest[0] ^= 1;
    const std::vector<Case> table = {
        {"complete", pack_of(complete), nullptr},
        {"foreign layout", foreign, "recurrence process-executor identities disagree with the remapped plan"},
        {"repeated id", pack_of({{0, R::Source}, {1, R::Contribution}, {1, R::Contribution}, {2, R::Finalization}, {3, R::Closure}}),
         "recurrence process-executor pack repeats an executor ID"},
        {"id outside", pack_of({{0, R::Source}, {1, R::Contribution}, {2, R::Finalization}, {3, R::Closure}, {4, R::Closure}}),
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
