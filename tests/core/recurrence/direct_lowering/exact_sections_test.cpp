// The exact sections of a published plan and their Python dictionary.  The
// digest goldens were computed with Python's hashlib and struct.
#include <gtest/gtest.h>

#include "core/recurrence/direct_lowering/exact_sections.hpp"
#include "python/recurrence_exact_sections.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/core/recurrence/input/embedded_generator.hpp"

namespace corvesta::recurrence {
namespace {

using corvesta::testing::EmbeddedGenerator;
using python::PyRef;

// Only the id and the kernel differ between test executors. The other values are fixed because the
// expected repr of the dict's executors entry spells them out: [4, 4], 4 and 2.
DirectTemplateExecutor executor(std::uint32_t id, std::optional<std::uint32_t> kernel) {
    DirectTemplateExecutor e;
    e.role = "contribution";
    e.destination_operation = "add";
    e.parent_component_counts = {4, 4};
    e.prepared_kernel_id = kernel;
    e.direct_executor_id = id;
    e.destination_component_count = 4;
    e.momentum_operand_count = 2;
    return e;
}

// Takes a borrowed reference and owns only the temporary string object, whose text is copied into
// the result before it is released. A null argument, such as a lookup of an absent key, prints as
// <NULL>, so the comparison fails with readable text instead of crashing.
std::string repr(PyObject* object) {
    PyRef text = PyRef::steal(PyObject_Repr(object));
    return text ? PyUnicode_AsUTF8(text.get()) : "<repr failed>";
}

class ExactSectionsDict : public EmbeddedGenerator {};

// Takes one plan of each strategy through both steps, plan to sections and sections to dictionary,
// because the flow ids and the dispatch rows depend on the strategy.
TEST_F(ExactSectionsDict, KeysRowsAndLayoutDependentFlows) {
    auto plan = DirectRecurrencePlan::from_parts(corvesta::test::topology_replay_parts());
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    RecurrenceExactSections s =
        build_recurrence_exact_sections(*plan, "gg_2g", {executor(0, std::nullopt), executor(1, 10)});
    EXPECT_EQ(s.strategy, "topology-replay");
    EXPECT_EQ(s.runtime_layout_digest, to_hex(plan->runtime_layout_digest()));
    // A replay plan has one public flow per replay target. The union plan further down has one per
    // amplitude destination instead, named by the destination's sector.
    ASSERT_EQ(s.public_flow_ids.size(), plan->parts().replay_targets.size());
    ASSERT_EQ(s.exact_factors.size(), 3u);
    // A factor is four decimal strings, numerator and denominator of the real part and then of the
    // imaginary part, so this one is -3/2 + i/3.
    EXPECT_EQ(s.exact_factors[1], (std::array<std::string, 4>{"-3", "2", "1", "3"}));

    // The sections are moved into the dictionary builder, so every check on s has to come before
    // this line.
    PyRef dict = python::build_recurrence_exact_sections_dict(std::move(s));
    ASSERT_TRUE(dict);
    PyRef keys = PyRef::steal(PyDict_Keys(dict.get()));
    // Python dictionaries keep insertion order, so this comparison fixes the order of the keys as
    // well as their names.
    EXPECT_EQ(repr(keys.get()),
              "['abi', 'runtime_layout_abi', 'process_id', 'strategy', 'semantic_digest', 'runtime_layout_digest', "
              "'counts', 'currents', 'sources', 'contributions', 'finalizations', 'closures', 'row_groups', "
              "'momentum_forms', 'momentum_terms', 'replay_targets', 'source_permutations', 'replay_momentum_signs', "
              "'replay_helicity_map', 'source_state_assignments', 'source_dispatch_variants', 'source_embeddings', "
              "'source_projections', 'resolved_source_selections', 'amplitude_destinations', 'resolved_helicities', "
              "'public_helicities', 'exact_factors', 'public_flow_ids', 'executors']");
    // PyDict_GetItemString returns a borrowed reference. The result is therefore not wrapped in a
    // PyRef, and is valid only while dict holds the entry.
    EXPECT_TRUE(PyTuple_Check(PyDict_GetItemString(dict.get(), "counts")));
    EXPECT_EQ(PyTuple_Size(PyDict_GetItemString(dict.get(), "counts")), 4);
    EXPECT_EQ(
        repr(PyDict_GetItemString(dict.get(), "executors")),
        "[(0, 'contribution', 'add', [4, 4], 4, 2, None, None), (1, 'contribution', 'add', [4, 4], 4, 2, 10, None)]");
    EXPECT_EQ(repr(PyDict_GetItemString(dict.get(), "exact_factors")),
              "[('1', '1', '0', '1'), ('-3', '2', '1', '3'), ('0', '1', '-7', '5')]");
    // The key is present even when the plan has no dispatch variants; its value is then an empty
    // list.
    EXPECT_EQ(PyList_Size(PyDict_GetItemString(dict.get(), "source_dispatch_variants")), 0);
    const PyObject* currents = PyDict_GetItemString(dict.get(), "currents");
    EXPECT_EQ(PyTuple_Size(PyList_GetItem(const_cast<PyObject*>(currents), 0)), 12);

    auto union_plan = DirectRecurrencePlan::from_parts(corvesta::test::all_flow_union_parts());
    ASSERT_TRUE(union_plan.has_value()) << union_plan.error().message;
    RecurrenceExactSections u = build_recurrence_exact_sections(*union_plan, "gg_2g", {});
    EXPECT_EQ(u.strategy, "all-flow-union");
    ASSERT_EQ(u.public_flow_ids.size(), union_plan->parts().amplitude_destinations.size());
    EXPECT_EQ(u.public_flow_ids[0], union_plan->parts().amplitude_destinations[0].sector);
    PyRef udict = python::build_recurrence_exact_sections_dict(std::move(u));
    ASSERT_TRUE(udict);
    // Signed fields sign-extend, unsigned fields stay positive.
    EXPECT_EQ(repr(PyList_GetItem(PyDict_GetItemString(udict.get(), "source_dispatch_variants"), 0)),
              "[0, 0, 0, 0, 0, 1, 0, 1, 0, -1, 3, 1, 4, 3]");
    // 4294967295 is 2^32 - 1, which would print as -1 if the field were read as a signed 32-bit
    // value. The brackets count too: an embedding is a tuple, while a dispatch variant above is a
    // list.
    EXPECT_EQ(repr(PyList_GetItem(PyDict_GetItemString(udict.get(), "source_embeddings"), 1)), "(1, 4294967295, 3)");
}

// The offsets are unsigned 64-bit in the variant but signed in the row, so 2^63 - 1 is the largest
// that can be passed on and 2^63 is the first refused.
TEST_F(ExactSectionsDict, DispatchOffsetsBeyondI64AreRefused) {
    SourceDispatchVariant v;
    std::vector<std::array<std::int64_t, 14>> rows;
    v.embedding_start = 0x7FFFFFFFFFFFFFFFull;
    v.projection_start = 0x7FFFFFFFFFFFFFFFull;
    ASSERT_TRUE(python::source_dispatch_variant_rows({v}, rows));
    EXPECT_EQ(rows[0][0], INT64_MAX);
    struct Case {
        std::uint64_t embedding, projection;
        const char* message;
    };
    // The first case breaks both offsets and expects the embedding message, which fixes the order
    // of the two checks. The second breaks the projection alone.
    for (const Case& c : {Case{1ull << 63, 1ull << 63, "recurrence source embedding offset exceeds i64"},
                          Case{0, 1ull << 63, "recurrence source projection offset exceeds i64"}}) {
        SCOPED_TRACE(c.message);
        v.embedding_start = c.embedding;
        v.projection_start = c.projection;
        ASSERT_FALSE(python::source_dispatch_variant_rows({v}, rows));
        EXPECT_EQ(take_exception_text(), std::string("ValueError: ") + c.message);
    }
}

TEST(ExactSectionHelpers, DigestsAndHelicityRanges) {
    HashingWriter h;
    h.put_counted_text("");
    // A golden digest fixes the exact bytes the writer feeds to the hash. A change to the encoding
    // must come with goldens recomputed outside this code.
    EXPECT_EQ(to_hex(h.finish_hash()), "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
    EXPECT_EQ(relation_certificate_set_sha256({}), "bbdc336cbb85ee0bec2db21b2026b20525d35aba9816e6cb043ae919d7e6c844");
    RelationCertificate c;
    c.current_id = 3;
    c.representative_id = 2;
    c.factor = {ExactRational::new_normalized(-5, 1).value(), ExactRational::zero()};
    c.current_term_vector_sha256 = std::string(64, 'a');
    c.representative_term_vector_sha256 = std::string(64, 'b');
    c.proof_sha256 = std::string(64, 'c');
    EXPECT_EQ(relation_certificate_set_sha256({&c, 1}),
              "ddaf763ca5216b3bfec38d41a5c93bdbf539865cf4858c8c4a24f6458572a673");
    // A digest that is passed in is returned unchanged: "stored" is not even hexadecimal, and the
    // certificate is not hashed again.
    EXPECT_EQ(relation_certificate_set_sha256({&c, 1}, std::string("stored")), "stored");

    auto plan = DirectRecurrencePlan::from_parts(corvesta::test::topology_replay_parts());
    ASSERT_TRUE(plan.has_value());
    auto ranges = collect_direct_resolved_helicity_ranges(*plan);
    ASSERT_TRUE(ranges.has_value());
    ASSERT_EQ(ranges->size(), plan->parts().resolved_helicities.size());
    const auto& h0 = plan->parts().resolved_helicities[0];
    // There is one range per resolved helicity, in the plan's order, as long as that helicity's
    // public_value_count.
    EXPECT_EQ((*ranges)[0].size(), h0.public_value_count);
}

}  // namespace
}  // namespace corvesta::recurrence
