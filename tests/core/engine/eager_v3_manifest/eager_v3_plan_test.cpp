// The whole-container decode of an eager plan and its reference checks: a
// consistent plan passes; one edit of one table field gives the check's own
// kind and message (the order of checks shows where two edits meet); the
// decoder keeps only the kernels the plan names and derives its counts;
// every byte of every member of the plan's container flipped is decoded
// without leaving its member (the sanitizer build watches), every flip of a
// section header refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/eager_runtime/eager_container_writer.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "tests/core/engine/eager_v3_manifest/consistent_plan.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"

namespace corvesta {
namespace {

using namespace qelbin_test;
using eager_v3::PreparedKernelRole;
using eager_v3::PreparedKernelSpec;
using eager_test::consistent_plan;
using eager_test::kVertexKernel;
using K = CorvestaErrorKind;

// Held as 32 bits to match the id fields it is written to; it shows up as 4294967295 in the
// message for an absent group.
constexpr std::uint32_t kAbsent = kEagerAbsentId;

// Describes kernel 5, the one kernel the consistent plan refers to. The id and role alone are set;
// since the consistent plan passes with this spec, the reference checks need nothing more from it.
std::vector<PreparedKernelSpec> vertex_spec() {
    PreparedKernelSpec spec;
    spec.kernel_id = kVertexKernel;
    spec.role = PreparedKernelRole::Vertex;
    return {spec};
}

// The bound is the number of evaluation groups the plan may use. With the default of 1 only group
// 0 is inside, which is why the cases below that set a group to 1 or to the absent id are refused.
Status check_plan(const EagerPlanV3& plan, std::vector<PreparedKernelSpec> specs = vertex_spec(),
                  std::uint64_t bound = 1) {
    return eager_v3::check_eager_plan_references(plan, bound, specs);
}

// The empty plan passes even with no specs and a bound of 0, so the reference checks ask for no
// minimum content. The demand for at least one closure belongs to the decoder and is tested
// further down.
TEST(EagerPlanReferences, AConsistentPlanAndAnEmptyPlanPass) {
    const Status s = check_plan(consistent_plan());
    EXPECT_TRUE(s) << s.error().message;
    const Status empty = check_plan(EagerPlanV3{}, {}, 0);
    EXPECT_TRUE(empty) << empty.error().message;
}

// One row of the table below. The edit receives a fresh plan and fresh specs, which it may change
// freely; the name appears in the trace of a failing row. When the message is empty the kind is
// not looked at.
struct Edit {
    const char* name;
    std::function<void(EagerPlanV3&, std::vector<PreparedKernelSpec>&)> apply;
    K kind;
    const char* message;  // empty: still passes
};

// The rows roughly follow the parts of a plan: component layouts, sources and parameters, stages,
// invocations, finalizations, closures, selectors and reductions. Where one edit would trip an
// earlier check, the row also repairs the related fields, so that the intended check is the one
// that answers.
TEST(EagerPlanReferences, EachOneEditIsRefusedWithItsOwnMessage) {
    using P = EagerPlanV3&;
    using S = std::vector<PreparedKernelSpec>&;
    // The expected texts carry numbers of the consistent plan: two momenta, two strings, two IR
    // texts, one parameter, one exact factor, three reduction entries. If that plan grows,
    // messages such as "2 is outside a catalog of length 2" and the indices used in the edits must
    // be changed with it.
    const Edit edits[] = {
        {"current count 0 with matching totals",
         [](P p, S) {
             // A width of 0 must be refused by the layout check itself. The total is lowered to 8,
             // the sum of the first two currents, so that a mere disagreement between rows and
             // total cannot be what triggers the refusal.
             p.currents[2].component_count = 0;
             p.current_component_count = 8;
         },
         K::Integrity, "current component layout is not dense and contiguous"},
        {"current start gap", [](P p, S) { p.currents[1].component_start = 5; }, K::Integrity,
         "current component layout is not dense and contiguous"},
        {"value total", [](P p, S) { p.value_component_count = 13; }, K::Integrity,
         "value component layout total disagrees with metadata"},
        {"momentum id", [](P p, S) { p.momenta[1].slot_id = 0; }, K::Integrity,
         "momentum component layout is not dense and contiguous"},
        {"current momentum", [](P p, S) { p.currents[2].momentum_slot = 2; }, K::Integrity,
         "current momentum slot 2 is outside a catalog of length 2"},
        {"current flags 2", [](P p, S) { p.currents[2].is_source = 2; }, K::Compatibility,
         "unknown eager current flags"},
        {"value of another width",
         [](P p, S) {
             // The last value shrinks from 4 components to 3 while the layout stays dense: it
             // starts at 8 and the total becomes 8 + 3 = 11. The layout check is thus satisfied,
             // and what remains is the difference from its current, which still has 4.
             p.values[2].component_count = 3;
             p.values[2].component_start = 8;
             p.value_component_count = 11;
         },
         K::Integrity, "value/current component counts disagree"},
        {"momentum bitset", [](P p, S) { p.momenta[0].bitset_id = 2; }, K::Integrity,
         "momentum bitset 2 is outside a catalog of length 2"},
        {"source ids", [](P p, S) { p.sources[1].source_id = 0; }, K::Integrity, "source IDs are not dense"},
        {"source crossing IR", [](P p, S) { p.sources[0].crossing_ir_id = 2; }, K::Integrity,
         "source crossing IR 2 is outside a catalog of length 2"},
        {"source on a current slot", [](P p, S) { p.sources[0].value_slot = 2; }, K::Integrity,
         "source row does not reference source current/value slots"},
        {"source on a propagated slot", [](P p, S) { p.values[0].kind = EagerValueSlotKind::Propagated; }, K::Integrity,
         "source row does not reference source current/value slots"},
        {"source current without the flag", [](P p, S) { p.currents[1].is_source = 0; }, K::Integrity,
         "source row does not reference source current/value slots"},
        {"parameter -1 derived", [](P p, S) { p.parameters[0].derived = 1; }, K::Internal, ""},
        {"parameter component 1", [](P p, S) { p.parameters[0].complex_component = 1; }, K::Internal, ""},
        {"parameter component 2", [](P p, S) { p.parameters[0].complex_component = 2; }, K::Compatibility,
         "unsupported eager parameter component or flags"},
        {"parameter runtime name", [](P p, S) { p.parameters[0].runtime_name_string_id = 2; }, K::Integrity,
         "parameter runtime name 2 is outside a catalog of length 2"},
        {"first stage index 2", [](P p, S) { p.stages[0].stage_index = 2; }, K::Integrity,
         "eager stage descriptors are not canonical and contiguous"},
        {"stage subset size 0", [](P p, S) { p.stages[0].stage_subset_size = 0; }, K::Integrity,
         "eager stage descriptors are not canonical and contiguous"},
        {"repeated subset size", [](P p, S) { p.stages.push_back({2, 2, 1, 0, 1, 0, 1, 0}); }, K::Integrity,
         "eager stage descriptors are not canonical and contiguous"},
        {"stage short of its table", [](P p, S) { p.stages[0].finalization_count = 0; }, K::Integrity,
         "eager stage ranges do not cover their complete tables"},
        {"stage range end overflow", [](P p, S) { p.stages.push_back({2, 3, 1, 0, 1, UINT64_MAX, 1, 0}); }, K::Artifact,
         "stage attachments range exceeds u64"},
        {"coupling imaginary part", [](P p, S) { p.couplings[0].imaginary_parameter_id = 1; }, K::Integrity,
         "coupling imaginary parameter 1 is outside a catalog of length 1"},
        {"repeated kernel spec", [](P, S s) { s.push_back(s[0]); }, K::Integrity,
         "prepared kernel specs repeat a kernel ID"},
        {"group at the bound", [](P p, S) { p.invocations[0].group_id = 1; }, K::Integrity,
         "invocation evaluation group ID 1 is outside its authenticated domain"},
        {"group absent", [](P p, S) { p.invocations[0].group_id = kAbsent; }, K::Integrity,
         "invocation evaluation group ID 4294967295 is outside its authenticated domain"},
        {"two invocations in one group",
         [](P p, S) {
             // The copy keeps group 0, so the groups run 0, 0 and are not strictly increasing.
             p.invocations.push_back(p.invocations[0]);
             // The stage must claim the added row as well, or its ranges would no longer cover the
             // invocation table and the stage check would answer instead.
             p.stages[0].invocation_count = 2;
         },
         K::Integrity, "invocation evaluation group IDs are not strictly increasing and unique"},
        {"missing kernel", [](P, S s) { s.clear(); }, K::Integrity, "eager plan references missing prepared kernel 5"},
        {"kernel of another role", [](P, S s) { s[0].role = PreparedKernelRole::Closure; }, K::Integrity,
         "prepared kernel 5 has role Closure, expected Vertex"},
        {"invocation left momentum", [](P p, S) { p.invocations[0].first_momentum_slot = 9; }, K::Integrity,
         "invocation left momentum 9 is outside a catalog of length 2"},
        {"source 1 without coupling", [](P p, S) { p.invocations[0].coupling_id = kAbsent; }, K::Compatibility,
         "unsupported eager output-factor source"},
        {"source 0 without coupling",
         [](P p, S) {
             // The counterpart of the row above, where the coupling is also absent but the factor
             // source stays 1 and is refused. With source 0 an invocation may do without a
             // coupling, so this row passes.
             p.invocations[0].coupling_id = kAbsent;
             p.invocations[0].output_factor_source = 0;
         },
         K::Internal, ""},
        {"source 3", [](P p, S) { p.invocations[0].output_factor_source = 3; }, K::Compatibility,
         "unsupported eager output-factor source"},
        {"attachments past the table", [](P p, S) { p.invocations[0].attachment_count = 5; }, K::Integrity,
         "invocation attachments range 0..5 exceeds length 1"},
        {"attachments overflowing", [](P p, S) { p.invocations[0].attachment_start = UINT64_MAX; }, K::Artifact,
         "invocation attachments range exceeds usize"},
        {"attachment representative", [](P p, S) { p.attachments[0].representative_evaluation_factor_id = 1; },
         K::Integrity, "attachment representative factor 1 is outside a catalog of length 1"},
        {"propagated without kernel", [](P p, S) { p.finalizations[0].propagated_value_slot = 2; }, K::Integrity,
         "propagated finalization lacks a prepared kernel"},
        {"finalization by a vertex", [](P p, S) { p.finalizations[0].propagator_kernel_id = kVertexKernel; },
         K::Integrity, "prepared kernel 5 has role Vertex, expected Finalization"},
        {"closure ids", [](P p, S) { p.closures[0].root_id = 1; }, K::Integrity, "closure root IDs are not dense"},
        {"direct closure without coefficients", [](P p, S) { p.closures[0].coefficient_count = 0; }, K::Integrity,
         "direct eager closure has no coefficients"},
        {"closure by a vertex", [](P p, S) { p.closures[0].kernel_id = kVertexKernel; }, K::Integrity,
         "prepared kernel 5 has role Vertex, expected Closure"},
        {"prepared closure with coefficients",
         [](P p, S s) {
             // The closure now names a prepared kernel but keeps its direct coefficients, and a
             // closure may have one or the other, not both.
             p.closures[0].kernel_id = 8;
             // Kernel 8 is added with the Closure role so that looking it up succeeds; without
             // this the lookup would have a missing kernel to complain about.
             s.push_back({{}, 8, 0, 1, false, PreparedKernelRole::Closure});
         },
         K::Integrity, "prepared eager closure also has direct coefficients"},
        {"closure selector", [](P p, S) { p.closures[0].selector_domain_id = 1; }, K::Integrity,
         "closure selector 1 is outside a catalog of length 1"},
        {"amplitude indices 0, 0, 2",
         [](P p, S) {
             // Three closures with dense root ids 0, 1, 2 so that the root check passes. Their
             // amplitude indices are 0, 0 and 2; index 1 is skipped, and that gap is what gets
             // refused.
             p.closures.push_back(p.closures[0]);
             p.closures.push_back(p.closures[0]);
             p.closures[1].root_id = 1;
             p.closures[2].root_id = 2;
             p.closures[2].amplitude_root_id = 2;
         },
         K::Integrity, "closure amplitude indices are not dense"},
        {"amplitude indices 0, 0",
         [](P p, S) {
             // Two closures that share amplitude 0 are accepted: an amplitude index may repeat as
             // long as none is skipped. The root id still has to be raised to 1, because root ids
             // must be dense and cannot repeat.
             p.closures.push_back(p.closures[0]);
             p.closures[1].root_id = 1;
         },
         K::Internal, ""},
        {"direct coefficient IR", [](P p, S) { p.direct_coefficients[0].contraction_ir_id = 2; }, K::Integrity,
         "direct coefficient IR 2 is outside a catalog of length 2"},
        {"repeated coherent group", [](P p, S) { p.reduction_groups.push_back(p.reduction_groups[0]); }, K::Integrity,
         "reduction groups repeat coherent-group IDs"},
        {"domain gap", [](P p, S) { p.selector_domains[0].member_start = 1; }, K::Integrity,
         "selector-domain ranges are not contiguous"},
        {"domain short of memberships", [](P p, S) { p.selector_memberships.push_back(7); }, K::Integrity,
         "selector-domain ranges do not cover the membership catalog"},
        {"unknown member group", [](P p, S) { p.selector_memberships[0] = 8; }, K::Integrity,
         "selector domain references an unknown coherent group"},
        {"helicity sequence", [](P p, S) { p.helicity_selectors[0].representative_sequence_id = 1; }, K::Integrity,
         "helicity representative sequence 1 is outside a catalog of length 1"},
        {"colour selector ids", [](P p, S) { p.color_selectors[0].id = 1; }, K::Integrity,
         "color selector IDs are not dense"},
        {"amplitude entry of another owner", [](P p, S) { p.reduction_entries[0].group_id = 8; }, K::Integrity,
         "amplitude reduction entries have inconsistent tags/owners"},
        {"selector entry range on the amplitude entry", [](P p, S) { p.reduction_groups[0].member_entry_start = 0; },
         K::Integrity, "selector reduction entries have inconsistent tags/owners"},
        {"contraction range on a selector entry",
         [](P p, S) {
             // The three entries are, in order, an amplitude entry, a selector entry and a
             // contraction entry. Start 1 with count 2 covers entries 1 and 2, which lies within
             // the table, so the range check passes and the kind of entry 1 is what gets refused.
             p.color_contraction_entry_start = 1;
             p.color_contraction_entry_count = 2;
         },
         K::Integrity, "color contraction range contains another entry kind"},
        {"contraction range past the entries", [](P p, S) { p.color_contraction_entry_count = 2; }, K::Integrity,
         "color contraction entries range 2..4 exceeds length 3"},
        {"contraction of an unknown group", [](P p, S) { p.reduction_entries[2].operand_1 = 8; }, K::Integrity,
         "color contraction references an unknown coherent group"},
        {"contraction symmetry factor", [](P p, S) { p.reduction_entries[2].operand_3 = 1; }, K::Integrity,
         "color contraction symmetry factor 1 is outside a catalog of length 1"},
        {"unowned entry", [](P p, S) { p.color_contraction_entry_count = 0; }, K::Integrity,
         "reduction entry catalog contains unowned rows"},
        {"exact factor ids", [](P p, S) { p.exact_factors[0].id = 3; }, K::Integrity, "exact factor IDs are not dense"},
        {"exact factor source IR", [](P p, S) { p.exact_factors[0].source_ir_id = 2; }, K::Integrity,
         "exact factor source IR 2 is outside a catalog of length 2"},
    };
    // Each row starts from a new plan and new specs, so edits do not add up and the rows can be
    // reordered.
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        EagerPlanV3 plan = consistent_plan();
        std::vector<PreparedKernelSpec> specs = vertex_spec();
        e.apply(plan, specs);
        // The bound keeps its default of 1; no row changes it.
        const Status s = check_plan(plan, specs);
        // Tests for an empty text by its first character; such rows are edits that must stay
        // legal.
        if (*e.message == '\0') {
            EXPECT_TRUE(s) << s.error().message;
        } else {
            // Both the kind and the full message have to match, so rewording a message or moving a
            // check ahead of another shows up here.
            expect_failure(s, e.kind, e.message);
        }
    }
}

// Runs the sequence checks on hand-made spans, without a plan around them, so the numbers can be
// followed by eye.
TEST(EagerPlanReferences, BitsetPopulationsAreCountedOverTheirWords) {
    // One bitset that starts at word 0 and is two words long.
    const std::vector<EagerSequenceRange> ranges = {{0, 2}};
    // 0x3 has two set bits and 0x1 has one, so the bitset's population is 3.
    const std::vector<std::uint64_t> words = {0x3, 0x1};
    // The right population and a wrong one. The wrong value 2 is what counting the first word
    // alone would give, so it also shows that the second word is counted.
    const std::vector<std::uint64_t> three = {3}, two = {2};
    // The order is ranges, populations, words; the four remaining members are left empty or zero.
    EXPECT_TRUE(eager_v3::check_eager_sequence_values({ranges, three, words, {}, 0, {}, 0}));
    expect_failure(eager_v3::check_eager_sequence_values({ranges, two, words, {}, 0, {}, 0}), K::Integrity,
                   "bitset 0 population 2 does not match its 3 set bits");
    // One range without any population: the lengths 1 and 0 differ, which is reported as such
    // instead of reading a population that is not there.
    expect_failure(eager_v3::check_eager_sequence_values({ranges, {}, words, {}, 0, {}, 0}), K::Integrity,
                   "bitset range and population catalogs have different lengths");
    // Start 1 and count 2 would end at 3, one past the two words.
    expect_failure(eager_v3::bitset_words_slice(words, 1, 2), K::Integrity, "bitset words range 1..3 exceeds length 2");
    // 1 + UINT64_MAX would wrap round to 0 and look like a range inside the table. It is refused
    // as an overflow, with the Artifact kind, where a range that is merely too long gives
    // Integrity.
    expect_failure(eager_v3::bitset_words_slice(words, 1, UINT64_MAX), K::Artifact, "bitset words range exceeds usize");
}

// The reduction half alone, as the reduction-only loader runs it: sequence
// ids must be ones it projected, and selector entries name selectors.
TEST(EagerReductionReferences, EachOneEditIsRefusedWithItsOwnMessage) {
    // Like Edit above, but the edit receives two sets in place of the kernel specs: the i32
    // sequence ids first, the u32 ids second. They stand for the sequences the caller has loaded.
    struct Case {
        const char* name;
        std::function<void(EagerPlanV3&, std::set<std::uint32_t>&, std::set<std::uint32_t>&)> apply;
        K kind;
        const char* message;  // empty: still passes
    };
    using S = std::set<std::uint32_t>;
    // Many messages are the same as in the full check, with two differences: a sequence id is
    // looked up in the given sets and not compared with a catalogue length, and the helicity and
    // colour operands of selector entries are checked against the selectors.
    const std::vector<Case> cases = {
        {"the consistent plan", [](EagerPlanV3&, S&, S&) {}, K::Integrity, ""},
        {"no selectors, groups or entries",
         [](EagerPlanV3& p, S&, S&) {
             // All of these have to go together. Entries left behind without their groups would
             // have no owner, and groups without entries would have ranges pointing past the
             // table.
             p.helicity_selectors.clear();
             p.color_selectors.clear();
             p.reduction_groups.clear();
             p.reduction_entries.clear();
             // The consistent plan's contraction range is entry 2 alone, so it has to be emptied
             // too or it would reach past the cleared table.
             p.color_contraction_entry_start = p.color_contraction_entry_count = 0;
         },
         K::Integrity, ""},
        {"helicity values not projected", [](EagerPlanV3&, S& i32, S&) { i32.clear(); }, K::Integrity,
         "helicity values sequence 0 is absent from the referenced catalog projection"},
        {"helicity representative not projected",
         [](EagerPlanV3& p, S&, S&) { p.helicity_selectors[0].representative_sequence_id = 1; }, K::Integrity,
         "helicity representative sequence 1 is absent from the referenced catalog projection"},
        {"helicity ids not dense", [](EagerPlanV3& p, S&, S&) { p.helicity_selectors[0].id = 1; }, K::Integrity,
         "helicity selector IDs are not dense"},
        {"colour word not projected", [](EagerPlanV3&, S&, S& u32) { u32.clear(); }, K::Integrity,
         "color word sequence 0 is absent from the referenced catalog projection"},
        {"colour coefficient factor", [](EagerPlanV3& p, S&, S&) { p.color_selectors[0].coefficient_factor_id = 1; },
         K::Integrity, "color coefficient factor 1 is outside a catalog of length 1"},
        {"repeated group", [](EagerPlanV3& p, S&, S&) { p.reduction_groups.push_back(p.reduction_groups[0]); },
         K::Integrity, "reduction groups repeat coherent-group IDs"},
        {"selector entry names helicity selector 1 of 1",
         [](EagerPlanV3& p, S&, S&) { p.reduction_entries[1].operand_0 = 1; }, K::Integrity,
         "reduction helicity selector 1 is outside a catalog of length 1"},
        {"selector entry names colour selector 1 of 1",
         [](EagerPlanV3& p, S&, S&) { p.reduction_entries[1].operand_1 = 1; }, K::Integrity,
         "reduction color selector 1 is outside a catalog of length 1"},
        {"selector range overflows",
         [](EagerPlanV3& p, S&, S&) { p.reduction_groups[0].member_entry_count = UINT64_MAX; }, K::Artifact,
         "selector reduction entries range exceeds usize"},
        {"an amplitude entry in the selector range",
         [](EagerPlanV3& p, S&, S&) { p.reduction_groups[0].member_entry_start = 0; }, K::Integrity,
         "selector reduction entries have inconsistent tags/owners"},
        {"all-sector weight factor",
         [](EagerPlanV3& p, S&, S&) { p.reduction_groups[0].all_sector_weight_factor_id = 5; }, K::Integrity,
         "reduction all-sector weight 5 is outside a catalog of length 1"},
        {"contraction range past the entries", [](EagerPlanV3& p, S&, S&) { p.color_contraction_entry_count = 2; },
         K::Integrity, "color contraction entries range 2..4 exceeds length 3"},
        {"contraction range on a selector entry",
         [](EagerPlanV3& p, S&, S&) { p.color_contraction_entry_start = 1, p.color_contraction_entry_count = 2; },
         K::Integrity, "color contraction range contains another entry kind"},
        {"contraction with an unknown group", [](EagerPlanV3& p, S&, S&) { p.reduction_entries[2].operand_1 = 8; },
         K::Integrity, "color contraction references an unknown coherent group"},
        {"contraction symmetry factor", [](EagerPlanV3& p, S&, S&) { p.reduction_entries[2].operand_3 = 1; },
         K::Integrity, "color contraction symmetry factor 1 is outside a catalog of length 1"},
        {"an unowned entry", [](EagerPlanV3& p, S&, S&) { p.color_contraction_entry_count = 0; }, K::Integrity,
         "reduction entry catalog contains unowned rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EagerPlanV3 p = consistent_plan();
        // Sequence 0 of each type is taken as loaded, and that is all the consistent plan's
        // selectors refer to. Both sets are made anew for each case because some cases clear them.
        std::set<std::uint32_t> i32 = {0}, u32 = {0};
        c.apply(p, i32, u32);
        // Only the number of exact factors is passed, not the factors themselves, since factor ids
        // are merely compared with it. The two sets must stay in this order; they have the same
        // type, and a swap would compile.
        const Status s = eager_v3::check_eager_reduction_references(
            {p.color_contraction_entry_start, p.color_contraction_entry_count, p.exact_factors.size(),
             p.helicity_selectors, p.color_selectors, p.reduction_groups, p.reduction_entries, i32, u32});
        // As in the first table, an empty message marks a case that must pass, and its kind is not
        // read.
        if (std::string_view(c.message).empty()) {
            EXPECT_TRUE(s) << s.error().message;
        } else {
            expect_failure(s, c.kind, c.message);
        }
    }
}

// ---------------------------------------------------------------------------
// The whole decode

struct WrittenPlan {
    // The container taken apart into paths, kinds and payloads, so that a test can change bytes
    // and seal it again. The manifest was made for the unchanged plan and stays as it is, so it
    // also serves as the fixed point that changed members are compared with.
    std::vector<MemberData> members;
    eager_v3::EagerV3ExecutionManifest manifest;
};

// Builds a new container from the members and opens it. It takes its own copy of the list because
// it sorts it by path, and the specs are made after the sort so that they follow the same order.
// Both value() calls expect success: a changed payload is meant to be caught by the plan decoder,
// not by the container reader.
QelbinContainer open_plan_members(std::vector<MemberData> members) {
    std::ranges::sort(members, {}, &MemberData::path);
    std::vector<QelbinMemberSpec> specs = byte_specs(members);
    return parse_bytes(write_to_memory(specs).value(), true).value();
}

// Writes the plan with the real container writer and reads the file back, so the tests work on the
// writer's own bytes. The file name is fixed, so a test that needs two plans gives each its own
// directory.
WrittenPlan write_plan(const ScratchDir& dir, const EagerPlanV3& plan) {
    const auto destination = dir / "eager-runtime.qelbin";
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(write_eager_plan_v3_container(eager_plan_v3_view(plan), destination).has_value());
    const QelbinContainer c = parse_bytes(read_file(destination), true).value();
    WrittenPlan w;
    for (const QelbinMemberEntry& e : c.entries()) {
        const auto payload = c.member_payload(e.logical_path).value();
        // The payload is copied into bytes of its own, since the container it was read from ends
        // with this function.
        w.members.push_back({e.logical_path, e.member_kind, Bytes(payload.begin(), payload.end())});
    }
    w.manifest = eager_test::manifest_of(c, plan);
    return w;
}

// Goes the whole way from plan to writer, container and decoder, then compares what came back.
// Some expectations are taken from the original plan, the others are figures that the decoder
// derives or takes from the manifest and the pack.
TEST(EagerPlanDecode, TheConsistentPlanDecodesWithItsNamedKernelsAndDerivedCounts) {
    ScratchDir dir;
    const EagerPlanV3 plan = consistent_plan();
    const WrittenPlan w = write_plan(dir, plan);
    const auto d = eager_v3::decode_eager_plan_v3_container(open_plan_members(w.members), w.manifest,
                                                            eager_test::consistent_pack());
    ASSERT_TRUE(d) << d.error().message;
    // The unnamed propagator and the model-parameter kernel are not kept.
    ASSERT_EQ(d->kernel_specs.size(), 1u);
    // The index is covered by the ASSERT on the size just before, which stops the test if the list
    // has another length.
    EXPECT_EQ(d->kernel_specs[0].kernel_id, kVertexKernel);
    // The block size comes from the pack: the kept spec is the full one read there, not just the
    // id and role the plan needs.
    EXPECT_EQ(d->kernel_specs[0].block_size, 4u);
    // The plan has one closure, with amplitude index 0, hence one amplitude.
    EXPECT_EQ(d->amplitude_count, 1u);
    EXPECT_EQ(d->parameter_count, 1u);
    // Three values of 4 components each, which add up to the plan's total of 12.
    EXPECT_EQ(d->value_component_counts, (std::vector<std::uint32_t>{4, 4, 4}));
    EXPECT_EQ(d->momentum_component_counts, (std::vector<std::uint32_t>{4, 4}));
    EXPECT_EQ(d->point_tile_size, 64u);
    // The manifest gives the workspace in MiB and the decoder returns bytes: 64 times 1048576 is
    // 67108864.
    EXPECT_EQ(d->workspace_bytes, 64u << 20);
    EXPECT_EQ(d->plan.process_key, "ee_mumu");
    EXPECT_EQ(d->plan.model_name, "qed");
    EXPECT_EQ(d->plan.string_catalog, plan.string_catalog);
    EXPECT_EQ(d->plan.canonical_ir_catalog, plan.canonical_ir_catalog);
    EXPECT_EQ(d->plan.semantic_limitations, plan.semantic_limitations);
    // The contraction range is entry 2 alone, the last of the three reduction entries.
    EXPECT_EQ(d->plan.color_contraction_entry_start, 2u);
    EXPECT_EQ(d->plan.color_contraction_entry_count, 1u);
    EXPECT_EQ(d->plan.i32_sequence_values, plan.i32_sequence_values);
    // Decoded retained tables are handed back beside the plan, and the plan's own list stays
    // empty. Code that wants them has to read the other member.
    EXPECT_TRUE(d->plan.retained_tables.empty());
    ASSERT_EQ(d->retained_tables.size(), 1u);
    EXPECT_EQ(d->retained_tables[0].name, "metadata");
}

// Covers refusals that come from the decoder and not from the reference checks, plus the limit
// that it passes on to them. The steps share the container, and each changes one thing in a copy
// of the manifest, the pack or the members.
TEST(EagerPlanDecode, TheDecodersOwnChecksFollowTheReferenceChecks) {
    const kernel_pack::PreparedKernelPackManifest pack = eager_test::consistent_pack();
    ScratchDir dir;
    const WrittenPlan w = write_plan(dir, consistent_plan());
    const QelbinContainer c = open_plan_members(w.members);

    // A copy, so that w.manifest stays as written and later steps can start from it again.
    eager_v3::EagerV3ExecutionManifest m = w.manifest;
    // The largest size that still fits: (2^44 - 1) MiB is 2^64 - 2^20 bytes, that is
    // 18446744073708503040. One MiB more makes exactly 2^64, which no longer fits in 64 bits and
    // must be refused instead of wrapping to 0.
    m.runtime_options.workspace_mib = (std::uint64_t{1} << 44) - 1;
    const auto largest = eager_v3::decode_eager_plan_v3_container(c, m, pack);
    ASSERT_TRUE(largest) << largest.error().message;
    EXPECT_EQ(largest->workspace_bytes, ((std::uint64_t{1} << 44) - 1) * 1048576);
    m.runtime_options.workspace_mib = std::uint64_t{1} << 44;
    expect_failure(eager_v3::decode_eager_plan_v3_container(c, m, pack), K::Artifact,
                   "eager workspace byte count exceeds usize");

    // The reference checks accept a plan without closures; the decoder does not.
    EagerPlanV3 open = consistent_plan();
    open.closures.clear();
    // A second directory, because write_plan uses the same file name each time.
    ScratchDir other;
    const WrittenPlan without = write_plan(other, open);
    expect_failure(eager_v3::decode_eager_plan_v3_container(open_plan_members(without.members), without.manifest, pack),
                   K::Integrity, "eager plan-v3 has no amplitude closures");

    // The DAG's interaction count bounds the evaluation groups.
    m = w.manifest;
    // Starts from the written manifest again, otherwise the oversized workspace set above would
    // still be in place. With no interactions the bound is 0, so even group 0 lies outside.
    m.dag_summary.interaction_count = 0;
    expect_failure(eager_v3::decode_eager_plan_v3_container(c, m, pack), K::Integrity,
                   "invocation evaluation group ID 0 is outside its authenticated domain");

    // A pack kernel whose contract the specs do not know fails there.
    kernel_pack::PreparedKernelPackManifest odd = pack;
    // Only this copy of the pack is changed. The call below uses w.manifest and not m, whose
    // interaction count is still 0.
    odd.kernels[1].contract_kind = "gauge";
    expect_failure(eager_v3::decode_eager_plan_v3_container(c, w.manifest, odd), K::Artifact,
                   "unsupported prepared kernel contract kind gauge");

    // Catalogue counts are compared before any table is read.
    std::vector<MemberData> members = w.members;
    // The search result is dereferenced without a test, so the member must exist under this path.
    // The reference stays valid because the list itself is not resized.
    Bytes& core = std::ranges::find(members, std::string("metadata/core.bin"), &MemberData::path)->payload;
    // 64 bytes of section header, then byte 88 of the record, which is 40 + 8 * 6, word 6 of the
    // metadata words. Raising the lowest byte turns the stored count of 2 into 3.
    core[64 + 88] += 1;  // string count
    // A second change, made in a table on purpose. The answer expected below is still the string
    // count, which shows that the counts are compared before this table is looked at.
    std::ranges::find(members, std::string("tables/values.bin"), &MemberData::path)->payload[64 + 20] = 9;
    expect_failure(eager_v3::decode_eager_plan_v3_container(open_plan_members(members), w.manifest, pack), K::Integrity,
                   "string catalog count 2 does not match declared count 3");
}

// A container resealed (fresh digests) with one stored count raised by one
// is refused by the count cross-check of that count, naming it with the
// decoded and the stored value. The decoded counts are the plan's own row
// counts; the stored ones sit at fixed offsets of the two records.
TEST(EagerPlanDecode, AResealedContainerWithOneCountChangedIsRefusedByItsCrossCheck) {
    const EagerPlanV3 plan = consistent_plan();
    ScratchDir dir;
    const WrittenPlan w = write_plan(dir, plan);
    const kernel_pack::PreparedKernelPackManifest pack = eager_test::consistent_pack();
    // Raises one stored 64-bit count by one in a copy of the members, seals the container again
    // and decodes it. The manifest stays the same, so the changed count is the only disagreement.
    const auto bump = [&](const char* path, std::size_t offset) {
        std::vector<MemberData> members = w.members;
        Bytes& payload = std::ranges::find(members, std::string(path), &MemberData::path)->payload;
        std::uint64_t v = 0;
        // memcpy moves the eight bytes without asking for alignment. It takes them in the host's
        // byte order, so this assumes a host that stores integers as the container does.
        std::memcpy(&v, payload.data() + offset, 8);
        ++v;
        std::memcpy(payload.data() + offset, &v, 8);
        return eager_v3::decode_eager_plan_v3_container(open_plan_members(members), w.manifest, pack);
    };
    // The order is that of the summary fields, because the loop below uses the index both as field
    // number and as place of the expected count. The metadata table further down picks from it by
    // index as well, so a row inserted in the middle would shift both.
    const std::uint64_t rows[20] = {plan.currents.size(),
                                    plan.values.size(),
                                    plan.momenta.size(),
                                    plan.sources.size(),
                                    plan.parameters.size(),
                                    plan.stages.size(),
                                    plan.couplings.size(),
                                    plan.invocations.size(),
                                    plan.attachments.size(),
                                    plan.finalizations.size(),
                                    plan.closures.size(),
                                    plan.direct_coefficients.size(),
                                    plan.selector_domains.size(),
                                    plan.selector_memberships.size(),
                                    plan.helicity_selectors.size(),
                                    plan.color_selectors.size(),
                                    plan.reduction_groups.size(),
                                    plan.reduction_entries.size(),
                                    plan.exact_factors.size(),
                                    1};  // the one retained table
    // The stored value is n + 1 because bump adds exactly one. With three currents, field 0 gives
    // "inspection field 0 count 3 does not match declared count 4".
    const auto mismatch = [](const std::string& name, std::uint64_t n) {
        return fmt::format("{} count {} does not match declared count {}", name, n, n + 1);
    };
    // The summary record: twenty u64 fields from byte 0 of its record.
    for (std::size_t i = 0; i < 20; ++i) {
        SCOPED_TRACE(fmt::format("summary field {}", i));
        expect_failure(bump("inspection/summary.bin", 64 + 8 * i), K::Integrity,
                       mismatch(fmt::format("inspection field {}", i), rows[i]));
    }
    // The metadata record: 21 u64 words from byte 40 of its record.
    struct Word {
        // Ties a metadata word to the name its error uses and to the count the decoder finds in
        // the container.
        std::size_t word;
        std::string name;
        std::uint64_t decoded;
    };
    // Words 1 to 3 are left out because they fail with a message of another form and have a loop
    // of their own below.
    const Word words[] = {
        {0, "retained column catalog", 1},  // the metadata table's one column
        {6, "string catalog", plan.string_catalog.size()},
        {7, "exact IR catalog", plan.canonical_ir_catalog.size()},
        {8, "semantic limitation catalog", plan.semantic_limitations.size()},
        {9, "retained table catalog", 1},
        {10, "metadata currents", rows[0]},
        {11, "metadata values", rows[1]},
        {12, "metadata momenta", rows[2]},
        {13, "metadata sources", rows[3]},
        {14, "metadata stages", rows[5]},
        {15, "metadata invocations", rows[7]},
        {16, "metadata closures", rows[10]},
        {17, "metadata direct coefficients", rows[11]},
        {18, "metadata helicity selectors", rows[14]},
        {19, "metadata color selectors", rows[15]},
        {20, "metadata exact factors", rows[18]},
    };
    for (const Word& c : words) {
        SCOPED_TRACE(c.name);
        // Word 6, for example, lies at 64 + 40 + 48 = 152, and word 20, the last, at 264.
        expect_failure(bump("metadata/core.bin", 64 + 40 + 8 * c.word), K::Integrity, mismatch(c.name, c.decoded));
    }
    // These three words hold component totals, which are compared with the execution manifest and
    // not with a number of rows. One shared message covers them, without naming the count that
    // differs.
    for (std::size_t word = 1; word <= 3; ++word) {
        SCOPED_TRACE(fmt::format("component word {}", word));
        expect_failure(bump("metadata/core.bin", 64 + 40 + 8 * word), K::Integrity,
                       "execution-manifest component counts disagree with QELBIN metadata");
    }
}

// Decodes one container for each payload byte of each member. What counts in most positions is
// that decoding ends in an orderly way, with success or refusal; a definite refusal is asked for
// in the section headers only.
TEST(EagerPlanDecode, EveryByteOfEveryMemberFlippedIsDecodedSafely) {
    ScratchDir dir;
    const WrittenPlan w = write_plan(dir, consistent_plan());
    const kernel_pack::PreparedKernelPackManifest pack = eager_test::consistent_pack();
    // Yields the image of the whole container with one byte of one member changed. The images
    // still have to open as containers, so that the damage gets as far as the plan decoder.
    const FlippableContainer container(w.members);
    // Counts refusals at byte 64 or later, that is, in the records behind the section header.
    std::size_t refused_records = 0;
    for (const MemberData& m : w.members) {
        for (std::size_t at = 0; at < m.payload.size(); ++at) {
            // The mask 0x81 flips the highest and the lowest bit of the byte: 0x00 becomes 0x81
            // and 0x01 becomes 0x80. A changed byte can therefore never equal the old one, and
            // small counts jump to large ones.
            const Bytes image = container.flipped(m.path, at, 0x81);
            // Once for each member the image is compared with one written out in full from changed
            // members. This ties the flipped images to what the writer itself would produce; the
            // other positions rely on it.
            if (at == 0) {  // the writer's bytes for the flipped member
                std::vector<MemberData> members = w.members;
                // The same mask as in the flipped image, or the two could not be equal.
                std::ranges::find(members, m.path, &MemberData::path)->payload[at] ^= 0x81;
                ASSERT_TRUE(image == written_image(members)) << m.path;
            }
            // The image is opened with value(), so a flip that broke the container itself would
            // not count as a refusal; only the decoder's answer does.
            const bool refused =
                !eager_v3::decode_eager_plan_v3_container(parse_bytes(image, true).value(), w.manifest, pack);
            // Every byte of a section header is checked; a record byte may
            // land on a value that only later stages read (a binary64, a
            // sequence value, an operand its entry kind does not use).
            if (at < 64) EXPECT_TRUE(refused) << m.path << " byte " << at;
            else refused_records += refused;
        }
    }
    // A record flip may be accepted, so no single position is required to fail, but at least one
    // must. Without this the test would still pass if the decoder stopped checking records
    // altogether.
    EXPECT_GT(refused_records, 0u);
}

}  // namespace
}  // namespace corvesta
