// Loading a helicity-selector plan's dispatch: the inventory entry vouches for
// the payload before a byte is read, the decoded dispatch must fit its plan
// and the reference's bounded summary.
#include <gtest/gtest.h>

#include "core/engine/recurrence_load/helicity_dispatch_load.hpp"
#include "tests/core/engine/recurrence_load/recurrence_world.hpp"
#include "tests/core/recurrence/direct_helicity_dispatch/helicity_dispatch_fixture.hpp"

namespace corvesta::test_container {
namespace {

// A plan, the encoded dispatch for it, and a reference that agrees with both. Members are
// initialised in declaration order, so plan has to stay above bytes, which is encoded from it.
struct DispatchWorld : World {
    DirectRecurrencePlan plan = *DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    std::vector<std::uint8_t> bytes = encode_helicity_dispatch_bytes(test::all_flow_union_dispatch(plan));
    std::optional<RecurrenceHelicityDispatchReference> reference;
    std::string path = "recurrence/schedules/d/recurrence-helicity-dispatch-v1.bin";

    DispatchWorld() {
        // Size and digest are taken from the encoded bytes and the layout digest from the plan, so
        // an unedited world loads. The last field is the resolved helicity count, 1 for this
        // fixture.
        reference = RecurrenceHelicityDispatchReference{
            std::string(kHelicityDispatchAbi),    path, bytes.size(), sha256_hex(bytes),
            to_hex(plan.runtime_layout_digest()), 1};
    }
    Result<DirectHelicityDispatch> load(const std::function<void(DispatchWorld&, artifact::Payload&)>& edit) {
        write_bytes(root / path, bytes);
        artifact::Payload& entry = declare(path, bytes, std::nullopt);
        // The edit runs after the file is written and its entry declared but before loaded() is
        // called, so it can put the file, entry, reference or plan at odds with the rest.
        edit(*this, entry);
        return load_recurrence_helicity_dispatch(loaded(), plan, reference);
    }
};

TEST(RecurrenceHelicityDispatchLoad, TheDispatchMustMatchItsEntryItsPlanAndItsSummary) {
    using Edit = std::function<void(DispatchWorld&, artifact::Payload&)>;
    struct Case {
        const char* name;
        Edit edit;
        K kind;
        std::string message;  // empty: accepted
    };
    // One message covers two kinds of mismatch: an entry with the wrong role, media type, owner or
    // executable flag, and a reference whose size or digest differs from the entry.
    const std::string payload = "recurrence helicity dispatch disagrees with its authenticated payload";
    const std::string summary = "decoded recurrence helicity dispatch disagrees with its bounded summary";
    // The count row adds 2^32 to 1, giving 4294967297, whose low 32 bits are still 1; a comparison
    // after narrowing to u32 would accept it. The kind in the sound row is not looked at, since
    // its empty message ends the case earlier.
    const std::vector<Case> cases = {
        {"sound", [](DispatchWorld&, artifact::Payload&) {}, K::Internal, ""},
        {"no reference", [](DispatchWorld& w, artifact::Payload&) { w.reference.reset(); }, K::Integrity,
         "recurrence helicity-selector plan has no exact helicity dispatch"},
        {"undeclared", [](DispatchWorld& w, artifact::Payload&) { w.reference->path += "x"; }, K::Security,
         "artifact path \"recurrence/schedules/d/recurrence-helicity-dispatch-v1.binx\" is not a declared payload"},
        {"manifest role",
         [](DispatchWorld&, artifact::Payload& e) { e.role = artifact::PayloadRole::EvaluatorManifest; }, K::Integrity,
         payload},
        {"json media", [](DispatchWorld&, artifact::Payload& e) { e.media_type = "application/json"; }, K::Integrity,
         payload},
        {"owned by a process", [](DispatchWorld&, artifact::Payload& e) { e.process_id = "p"; }, K::Integrity, payload},
        {"executable", [](DispatchWorld&, artifact::Payload& e) { e.executable = true; }, K::Integrity, payload},
        {"size", [](DispatchWorld& w, artifact::Payload&) { ++w.reference->size_bytes; }, K::Integrity, payload},
        {"digest", [](DispatchWorld& w, artifact::Payload&) { w.reference->sha256 = std::string(64, 'a'); },
         K::Integrity, payload},
        {"count above u32",
         [](DispatchWorld& w, artifact::Payload&) { w.reference->resolved_helicity_count += 1ull << 32; }, K::Integrity,
         summary},
        {"other layout",
         [](DispatchWorld& w, artifact::Payload&) { w.reference->base_runtime_layout_digest = std::string(64, 'b'); },
         K::Integrity, summary},
        {"replay plan",
         [](DispatchWorld& w, artifact::Payload&) {
             // The payload, its entry and the reference still match each other, so the refusal
             // comes from pairing the dispatch with a plan of the wrong kind.
             w.plan = *DirectRecurrencePlan::from_parts(test::topology_replay_parts());
         },
         K::InvalidArgument, "recurrence helicity dispatch: helicity dispatch requires an all-flow-union direct plan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DispatchWorld world;
        const auto result = world.load(c.edit);
        if (c.message.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, test::all_flow_union_dispatch(world.plan));
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST(RecurrenceHelicityDispatchLoad, AFileChangedAfterDeclarationIsRefusedByTheVerifiedReader) {
    DispatchWorld world;
    const auto result = world.load([](DispatchWorld& w, artifact::Payload&) {
        std::vector<std::uint8_t> changed = w.bytes;
        // Flipping one bit keeps the length, so a size comparison still passes and the content has
        // to give the change away.
        changed.back() ^= 1;
        write_bytes(w.root / w.path, changed);
    });
    ASSERT_FALSE(result);
    // InvalidArgument is the kind that the replay plan row gets once the payload has been
    // accepted, so excluding it shows that the changed bytes were stopped earlier. The exact kind
    // is left open.
    EXPECT_NE(result.error().kind, K::InvalidArgument) << result.error().message;
}

}  // namespace
}  // namespace corvesta::test_container
