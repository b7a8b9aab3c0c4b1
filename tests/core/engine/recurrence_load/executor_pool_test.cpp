// The executor pool of a process pack over the fixture plan (executors 0
// source, 1 contribution, 2 finalization, 3 closure): what each record binds,
// the refusals of records that cannot be bound, and a native contribution
// whose library constructor writes a marker file that must stay absent until
// the record has proven which function it names.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/artifact/artifact_directory.hpp"
#include "core/engine/recurrence_load/executor_pool.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/core/engine/recurrence_load/native_contribution.hpp"

namespace corvesta {
namespace {

namespace fs = std::filesystem;
using R = DirectExecutorRole;
using K = CorvestaErrorKind;

// Bit pattern of the double 1.0: sign 0, biased exponent 0x3FF = 1023 and a zero mantissa, so 2^0.
// The scale travels as raw bits, and the first test checks that it arrives in the bound context as
// 1.0.
constexpr std::uint64_t kOne = 0x3FF0000000000000ull;
// All exponent bits set with a zero mantissa is positive infinity, which the infinite scale row
// puts in the imaginary part.
constexpr std::uint64_t kInfinity = 0x7FF0000000000000ull;
constexpr std::string_view kThreeVector = "corvesta.recurrence-intrinsic.color-ordered-three-vector.v1";
constexpr std::string_view kLibrary = "model/eager-kernels/recurrence.so";

struct PoolWorld {
    DirectRecurrencePlan plan = *DirectRecurrencePlan::from_parts(test::topology_replay_parts());
    RecurrenceProcessExecutorPack pack;
    fs::path root;
    fs::path marker;
    std::map<std::string, artifact::Payload, std::less<>> inventory;

    PoolWorld() {
        pack.target = {"x86_64-unknown-linux-gnu", {}, false, RecurrenceExecutorBackend::Cpp};
        // The pack claims the plan's executor count and digests. bind() refuses a pack whose count
        // or catalogue digest differs, so a test that replaces the plan has to bring these fields
        // back into line.
        pack.executor_domain = plan.parts().direct_executors;
        pack.direct_template_catalog_digest = plan.parts().direct_template_catalog_digest;
        pack.prepared_kernel_pack_digest = plan.parts().prepared_pack_digest;
        // Each record's position equals its id, which lets the tests write executors[i] for
        // executor i. The source carries no binding, and of the three intrinsics the contribution
        // alone has a scale: real bits 1.0, imaginary bits 0, parameter slot 2.
        pack.executors = {
            {0, R::Source, false, 4, std::monostate{}},
            {1, R::Contribution, true, 4,
             RecurrenceIntrinsicBinding{std::string(kThreeVector), RecurrenceIntrinsicScale{kOne, 0, 2}}},
            {2, R::Finalization, false, 4,
             RecurrenceIntrinsicBinding{"corvesta.recurrence-intrinsic.vector-propagator-feynman.v1", std::nullopt}},
            {3, R::Closure, false, 4, RecurrenceIntrinsicBinding{"corvesta.closure-reduce.v1:vector", std::nullopt}},
        };
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal. canonical() then resolves symbolic links in the
        // result.
        char pattern[] = "/tmp/recurrence_pool_XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        marker = root / "constructor-ran";
    }
    ~PoolWorld() { fs::remove_all(root); }

    // Executor 1 becomes a native contribution of kernel 17.
    bool use_native_contribution() {
        // Compiling happens before the pack is touched, so a failed compile, seen as empty bytes,
        // leaves the intrinsic record in place and returns false for the caller to skip on.
        const auto native = test_support::native_contribution_library(root, marker, "recurrence.so");
        if (native.bytes.empty()) return false;
        inventory[std::string(kLibrary)] = native.payload;
        pack.executors[1].binding = RecurrenceNativeBinding{17, std::nullopt, std::string(kLibrary), native.symbol};
        return true;
    }

    // Reads the pack, plan and inventory afresh on each call, so a test can edit them between two
    // calls and see the effect.
    Result<PreparedExecutorPool> bind() const {
        artifact::LoadedArtifact loaded;
        loaded.root = root;
        loaded.payloads = std::make_shared<const artifact::PayloadMap>(inventory.begin(), inventory.end());
        loaded.directory = *artifact::ArtifactDirectory::open(root);
        return bind_process_direct_arena_packs(pack, loaded, plan);
    }
};

TEST(ProcessExecutorPool, BindsEveryRecordToItsKernelAndLeavesUnprovidedIdsEmpty) {
    PoolWorld w;
    const auto pool = w.bind();
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    EXPECT_EQ(pool->roles, (std::vector<std::uint16_t>{0, 1, 2, 3}));
    // Executor 0 has a role but nothing to call, so it counts as unbound while the three
    // intrinsics are bound.
    EXPECT_EQ(pool->bound, (std::vector<bool>{false, true, true, true}));
    EXPECT_FALSE(pool->entries[0].has_value());
    ASSERT_TRUE(pool->shapes[1].has_value());
    EXPECT_EQ(*pool->shapes[1], (ContributionShape{4, true}));
    EXPECT_FALSE(pool->shapes[2].has_value());
    // The three-vector vertex has the colour-ordered fused form; its
    // parameter slot 2 is stored plus one.
    EXPECT_EQ(pool->fused[1].kind_class, 1);
    EXPECT_EQ(pool->fused[1].parameter_slot_plus_one, 3u);
    EXPECT_EQ(pool->fused[1].destination_components, 4u);
    EXPECT_EQ(pool->fused[2].kind_class, 2);
    const auto* scale = static_cast<const direct_arena::intrinsics::IntrinsicScale*>(pool->entries[1]->context);
    EXPECT_EQ(scale->real, 1.0);
    EXPECT_EQ(scale->kind, 1u);
    EXPECT_EQ(pool->backend, "cpp");
    EXPECT_EQ(pool->catalog_digest, to_hex(w.plan.parts().direct_template_catalog_digest));

    w.pack.executors.pop_back();  // the closure record is not provided
    const auto partial = w.bind();
    ASSERT_TRUE(partial.has_value()) << partial.error().message;
    // The vectors keep the plan's length, so index 3 still exists. bound is false for the source
    // as well; the role value is what tells an id without a record from a source that has no
    // kernel.
    EXPECT_EQ(partial->roles[3], kUnprovidedExecutorRole);
    EXPECT_FALSE(partial->bound[3]);
}

TEST(ProcessExecutorPool, NamesTheBackendOfTheBindingHeader) {
    // The binding header's backend byte: the portable JIT, then the native
    // code compiled from C++ and from assembly.
    const std::pair<std::uint8_t, std::string_view> names[] = {{0, "jit"}, {1, "cpp"}, {2, "asm"}};
    for (const auto& [byte, name] : names) {
        SCOPED_TRACE(name);
        PoolWorld w;
        const auto backend = decode_recurrence_executor_backend(byte);
        ASSERT_TRUE(backend.has_value()) << backend.error().message;
        w.pack.target.backend = *backend;
        const auto pool = w.bind();
        ASSERT_TRUE(pool.has_value()) << pool.error().message;
        EXPECT_EQ(pool->backend, name);
    }
}

TEST(ProcessExecutorPool, RecordsThatCannotBeBoundAreRefused) {
    struct Case {
        const char* name;
        std::function<void(PoolWorld&)> mutate;
        K kind;
        const char* message;
    };
    // Returns a reference into the pack so that the rows can edit a record in place. std::get
    // throws when the record holds another alternative, so this fits executors 1 to 3 and not the
    // source.
    const auto intrinsic = [](PoolWorld& w, std::size_t i) -> RecurrenceIntrinsicBinding& {
        return std::get<RecurrenceIntrinsicBinding>(w.pack.executors[i].binding);
    };
    // With four executors the valid ids are 0 to 3, so id 4 is the first one outside, while the
    // ids 0, 1, 2, 2 stay in range but repeat. The closure row drops the ":vector" suffix to show
    // that the prefix by itself does not select a kernel.
    const std::vector<Case> table = {
        {"foreign catalogue", [](PoolWorld& w) { w.pack.direct_template_catalog_digest[0] ^= 1; }, K::Integrity,
         "process Direct-Arena pack does not belong to the recurrence plan"},
        {"another executor count", [](PoolWorld& w) { ++w.pack.executor_domain; }, K::Integrity,
         "process Direct-Arena pack does not belong to the recurrence plan"},
        {"id beyond the catalogue", [](PoolWorld& w) { w.pack.executors[3].id = 4; }, K::Integrity,
         "process Direct-Arena executor is outside the complete catalog"},
        {"repeated id", [](PoolWorld& w) { w.pack.executors[3].id = 2; }, K::Integrity,
         "process Direct-Arena pack repeats an executor"},
        {"contribution without a scale", [intrinsic](PoolWorld& w) { intrinsic(w, 1).scale.reset(); }, K::Integrity,
         "process contribution intrinsic has no certified scale"},
        {"infinite scale", [intrinsic](PoolWorld& w) { intrinsic(w, 1).scale->imaginary_bits = kInfinity; },
         K::InvalidArgument, "Direct-Arena recurrence intrinsic scale must be finite"},
        {"sentinel parameter", [intrinsic](PoolWorld& w) { intrinsic(w, 1).scale->parameter = 0xFFFFFFFFu; },
         K::InvalidArgument, "Direct-Arena recurrence intrinsic parameter index uses the reserved sentinel"},
        {"unknown contribution", [intrinsic](PoolWorld& w) { intrinsic(w, 1).runtime_template = "x"; },
         K::Compatibility, "unsupported Direct-Arena recurrence contribution intrinsic \"x\""},
        {"unknown finalization", [intrinsic](PoolWorld& w) { intrinsic(w, 2).runtime_template = "x"; },
         K::Compatibility, "unsupported process Direct-Arena intrinsic x for Finalization"},
        {"closure prefix alone",
         [intrinsic](PoolWorld& w) { intrinsic(w, 3).runtime_template = "corvesta.closure-reduce.v1"; },
         K::Compatibility, "unsupported process Direct-Arena intrinsic corvesta.closure-reduce.v1 for Closure"},
        {"intrinsic source",
         [](PoolWorld& w) {
             w.pack.executors[0].binding = RecurrenceIntrinsicBinding{"corvesta.identity-finalize-in-place.v1", {}};
         },
         K::Compatibility,
         "unsupported process Direct-Arena intrinsic corvesta.identity-finalize-in-place.v1 for Source"},
        {"zero destination components", [](PoolWorld& w) { w.pack.executors[1].destination_components = 0; },
         K::Integrity, "direct contribution executor has zero destination components"},
        {"plane application the inventory does not declare",
         [](PoolWorld& w) {
             // The inventory is empty in this world, so the path counts as undeclared and the
             // refusal is of kind Security, not a report of a missing file.
             RecurrenceJitBinding jit;
             jit.source_path = "kernels/absent.tnx";
             w.pack.executors[2].binding = jit;
         },
         K::Security, "artifact path \"kernels/absent.tnx\" is not a declared payload"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        PoolWorld w;
        c.mutate(w);
        const auto pool = w.bind();
        ASSERT_FALSE(pool.has_value());
        EXPECT_EQ(pool.error().kind, c.kind);
        EXPECT_EQ(pool.error().message, c.message);
    }
}

// A library constructor runs while the loader brings the library in, before a symbol is looked up,
// so the marker file is evidence that loading took place. The first two blocks expect a refusal
// and no marker, the last one a bound kernel with the marker present.
TEST(ProcessExecutorPool, ANativeContributionLoadsOnlyOnceItsRecordIsProven) {
    {
        PoolWorld w;
        if (!w.use_native_contribution()) GTEST_SKIP() << "no C compiler";
        // The symbol spells the kernel id in hexadecimal: 17 is 0x11, while this name says 0x12 =
        // 18. The record contradicts itself and can be refused without opening the library.
        std::get<RecurrenceNativeBinding>(w.pack.executors[1].binding).entry_point =
            "pyvorantel_recurrence_direct_contribution_k00000012_v1";
        const auto pool = w.bind();
        ASSERT_FALSE(pool.has_value());
        EXPECT_EQ(pool.error().kind, K::Integrity);
        EXPECT_FALSE(fs::exists(w.marker));
    }
    {
        PoolWorld w;
        ASSERT_TRUE(w.use_native_contribution());
        // The file on disk stays intact; its declared digest is what no longer matches, and that
        // has to stop the load before the constructor can run.
        w.inventory.begin()->second.sha256 = std::string(64, 'a');
        EXPECT_FALSE(w.bind().has_value());
        EXPECT_FALSE(fs::exists(w.marker));
    }
    PoolWorld w;
    ASSERT_TRUE(w.use_native_contribution());
    const auto pool = w.bind();
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    EXPECT_TRUE(fs::exists(w.marker));
    ASSERT_TRUE(pool->entries[1].has_value());
    EXPECT_EQ(pool->entries[1]->entry, nullptr);
    ASSERT_NE(pool->entries[1]->native, nullptr);
    EXPECT_NE(pool->entries[1]->native->entry, nullptr);
    EXPECT_EQ(pool->native_executors.size(), 1u);
    // Class 2 here against class 1 in the first test: the same executor no longer has the
    // colour-ordered fused form once a native kernel replaces the three-vector intrinsic.
    EXPECT_EQ(pool->fused[1].kind_class, 2);
}

TEST(ProcessExecutorPool, AnExecutorCountBeyondTheBoundIsRefusedBeforeThePoolIsSized) {
    PoolWorld w;
    auto parts = test::topology_replay_parts();
    // One above the bound: 1048576 is 2^20, so this gives 1048577. The pack's domain is raised
    // with it, because a pack that disagreed with the plan on the count would be refused for that
    // instead.
    parts.direct_executors = kMaxDirectExecutors + 1;
    w.plan = *DirectRecurrencePlan::from_parts(parts);
    w.pack.executor_domain = parts.direct_executors;
    const auto pool = w.bind();
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().message,
              "recurrence plan declares 1048577 direct executors, more than the 1048576 a runtime binds");
}

TEST(ProcessExecutorPool, RecordsNamingOneLibraryShareOneSnapshot) {
    PoolWorld w;
    if (!w.use_native_contribution()) GTEST_SKIP() << "no C compiler";
    // A second contribution executor of the same kernel in the same library.
    w.plan = [&] {
        auto parts = test::topology_replay_parts();
        parts.direct_executors = 5;
        return *DirectRecurrencePlan::from_parts(parts);
    }();
    w.pack.executor_domain = 5;
    w.pack.direct_template_catalog_digest = w.plan.parts().direct_template_catalog_digest;
    RecurrenceProcessExecutor twin = w.pack.executors[1];
    twin.id = 4;
    w.pack.executors.push_back(twin);
    const auto pool = w.bind();
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    ASSERT_EQ(pool->native_executors.size(), 2u);
    // Two executors but one library object: equal library members mean that both records use the
    // same loaded copy.
    EXPECT_EQ(pool->native_executors[0]->library, pool->native_executors[1]->library);
}

}  // namespace
}  // namespace corvesta
