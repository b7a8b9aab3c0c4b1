// A small recurrence artifact directory for the loading tests: the fixture
// plan of the direct-plan tests published as the shared runtime container,
// and the generator's native sample binding (its runtime-layout digest set
// to the plan's) as the process binding of process directory "processes/p".
#pragma once

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "core/artifact/artifact_directory.hpp"
#include "core/engine/recurrence_load/recurrence_container.hpp"
#include "tests/core/engine/recurrence_load/binding_fixture.hpp"
#include "core/json/record.hpp"
#include "core/qelbin/qelbin_writer.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::test_container {

using test_binding::BindingFixture;

namespace fs = std::filesystem;
using K = CorvestaErrorKind;

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) { return test_support::read_whole_file(p); }
inline void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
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
        container = {"pyvorantel-recurrence-runtime-container",
                     1,
                     "qelbin-v1",
                     dir + "/recurrence-runtime.qelbin",
                     std::string(kDirectPlanMemberPath),
                     qelbin.size(),
                     sha256_hex(qelbin),
                     published.member_count,
                     published.unpacked_size_bytes,
                     to_hex(published.index_sha256)};
        member = {std::string(kDirectPlanMemberPath), published.plan.size_bytes, to_hex(published.plan.sha256),
                  qelbin.size()};
        declare(container.path, qelbin, std::nullopt);
        if (with_certificate)
            certificate = RecurrenceColorProjectionCertificate{std::string(kColorProjectionMemberPath),
                                                               1,
                                                               "exact-rectangular-sum-projection",
                                                               true,
                                                               published.color_projection_certificate->size_bytes,
                                                               to_hex(published.color_projection_certificate->sha256)};
        ids.binding.native_schedule_semantic_digest = to_hex(plan.parts().semantic_digest);
        binding_bytes = read_bytes(fs::path(CORVESTA_RECURRENCE_FIXTURES) / "native.binding.bin");
        std::copy(plan.runtime_layout_digest().begin(), plan.runtime_layout_digest().end(),
                  binding_bytes.begin() + 280);
        publish_binding();
    }
    ~World() { fs::remove_all(root); }

    void publish_binding() {
        write_bytes(root / "processes/p" / ids.binding.path, binding_bytes);
        ids.binding.size_bytes = binding_bytes.size();
        ids.binding.sha256 = sha256_hex(binding_bytes);
        declare("processes/p/" + ids.binding.path, binding_bytes, ids.process_id);
    }

    // Rewrites the shared container from the given member payloads and
    // declares it again, every record agreeing with the new file, so that
    // only what the container holds can be refused.
    struct Member {
        std::string path;
        QelbinMemberKind kind;
        std::vector<std::uint8_t> bytes;
    };
    void republish(const std::vector<Member>& members) {
        std::vector<QelbinMemberSpec> specs;
        for (const Member& m : members) specs.push_back(*new_qelbin_member_spec(m.path, m.kind, m.bytes));
        const auto written = publish_qelbin_container(root / container.path, std::move(specs));
        if (!written) throw std::runtime_error(written.error().message);
        const auto qelbin = read_bytes(root / container.path);
        container.size_bytes = qelbin.size();
        container.sha256 = sha256_hex(qelbin);
        container.member_count = members.size();
        container.unpacked_size_bytes = 0;
        for (const Member& m : members) container.unpacked_size_bytes += m.bytes.size();
        container.index_sha256 = to_hex(written->index_sha256);
        member.container_size_bytes = qelbin.size();
        for (const Member& m : members) {
            if (m.path == kDirectPlanMemberPath) {
                member.size_bytes = m.bytes.size();
                member.sha256 = sha256_hex(m.bytes);
            } else if (certificate) {
                certificate->size_bytes = m.bytes.size();
                certificate->sha256 = sha256_hex(m.bytes);
            }
        }
        declare(container.path, qelbin, std::nullopt);
    }
    static std::vector<std::uint8_t> plan_bytes() {
        return *encode_direct_plan_bytes(*DirectRecurrencePlan::from_parts(test::topology_replay_parts()));
    }

    artifact::LoadedArtifact loaded() const {
        artifact::LoadedArtifact loaded;
        loaded.root = root;
        loaded.payloads = std::make_shared<const artifact::PayloadMap>(inventory.begin(), inventory.end());
        loaded.directory = *artifact::ArtifactDirectory::open(root);
        loaded.manifest.producer.target = {"x86_64-unknown-linux-gnu", {}};
        return loaded;
    }

    Result<ProcessBoundRecurrenceSchedule> open() {
        const artifact::LoadedArtifact loaded = this->loaded();
        const RecurrenceRuntimeContainerRequest request{ids.process_id,
                                                        ids.compiled_model_digest,
                                                        ids.recurrence_template_catalog_digest,
                                                        ids.prepared_kernel_pack_digest,
                                                        ids.direct_template_catalog_digest,
                                                        &container,
                                                        &ids.binding,
                                                        &member,
                                                        certificate ? &*certificate : nullptr,
                                                        dispatch ? &*dispatch : nullptr,
                                                        helicity_selector_plan};
        return open_recurrence_runtime_container(loaded, root / "processes/p", request);
    }
};

}  // namespace corvesta::test_container
