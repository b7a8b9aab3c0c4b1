// The row phases of a direct lowering on the generator's processes and
// catalogues: Bhabha scattering and g g -> g g pass the binding checks and
// give one source row per external current, one contribution row per
// contribution and one finalization row per finalization that does more
// than multiply by one, each row naming its current's arena interval,
// momentum form and exact factor.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/direct_lowering/arena.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "core/recurrence/direct_lowering/lowering_driver.hpp"
#include "core/recurrence/direct_lowering/replay_targets.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/template/process_authentication.hpp"
#include "python/recurrence_tables.hpp"
#include "python/recurrence_template.hpp"
#include "tests/core/recurrence/input/embedded_generator.hpp"

namespace corvesta::recurrence {
namespace {

using corvesta::testing::EmbeddedGenerator;

// Everything one process needs for lowering, held by value. The test takes plain references into
// it, so it must stay alive for the whole loop pass.
struct Built {
    RecurrenceProgram program;
    RecurrenceTemplateCatalog templates;
    DirectTemplateCatalog executors;
};

class DirectLoweringProgramTest : public EmbeddedGenerator {
protected:
    // Runs a short Python script that leaves three objects in its globals, then takes them through
    // reading, checking, authentication and construction. `rows` is spliced in as a Python
    // expression and may use the modules the script imports. `model` goes between single quotes,
    // so it must not contain one. The first step that fails ends the build with its own error.
    static Result<Built> build(const std::string& rows, const std::string& model) {
        python::PyRef globals =
            run("from tests.support.recurrence import template_input as ti, processes, direct_templates as dt\n"
                "builder = (" +
                rows + ").build()\ntemplates = ti.template_rows('" + model +
                "').build()\n"
                "direct = dt.canonical(dt.model_catalog('" +
                model + "')).decode()\n");
        if (!globals) return fail(CorvestaErrorKind::Internal, "generator failed");
        // PyDict_GetItemString returns a borrowed reference, so `globals` has to stay in scope
        // while the objects fetched from it are in use.
        auto builder = python::read_builder_input_v2(PyDict_GetItemString(globals.get(), "builder"));
        if (!builder) return fail(CorvestaErrorKind::Internal, "Python: " + take_exception_text());
        auto templates = python::read_template_input_object(PyDict_GetItemString(globals.get(), "templates"));
        if (!templates) return fail(CorvestaErrorKind::Internal, "Python: " + take_exception_text());
        // The pointer refers to UTF-8 text cached inside the Python string. It stays valid only
        // while `globals` keeps that string alive, which it must do until the direct catalogue is
        // read below.
        const char* direct = PyUnicode_AsUTF8(PyDict_GetItemString(globals.get(), "direct"));
        auto tables = CORVESTA_TRY(read_builder_tables(*builder));
        auto process = CORVESTA_TRY(build_recurrence_process(std::move(tables)));
        auto catalog = CORVESTA_TRY(check_recurrence_template_input(std::move(*templates)));
        // Both halves are moved in and come back as one pair. From here on only `pair.process` and
        // `pair.catalog` may be used.
        auto pair = CORVESTA_TRY(authenticate_recurrence_process(std::move(process), std::move(catalog)));
        auto construction = CORVESTA_TRY(construct_recurrence_program(pair.process, pair.catalog, {}, true));
        // Construction can succeed as a call and still hold no program, so this is tested apart
        // from the error path.
        if (!construction.program) return fail(CorvestaErrorKind::Internal, "no program");
        // A reference into `pair.catalog`, which is moved out in the return statement. The digests
        // must therefore be read before that line.
        const RecurrenceTemplateInput& in = pair.catalog.input;
        // The expected digests come from the authenticated catalogue and not from the Python side,
        // so the executors are read against the same kernel pack, catalogue and model as the
        // program.
        auto executors = CORVESTA_TRY(read_direct_template_catalog(direct, in.prepared_kernel_pack_digest,
                                                                   in.catalog_digest, in.compiled_model_digest));
        return Built{std::move(*construction.program), std::move(pair.catalog), std::move(executors)};
    }
};

TEST_F(DirectLoweringProgramTest, GeneratorProcessesLowerToCheckedRows) {
    // Each pair is a Python expression for the builder rows and the name of the model used for
    // both the template rows and the direct catalogue.
    const char* cases[][2] = {{"processes.bhabha().builder_rows()", "qed"},
                              {"processes.gluons(4).builder_rows()", "qcd"}};
    for (const auto& process : cases) {
        SCOPED_TRACE(process[0]);
        auto built = build(process[0], process[1]);
        ASSERT_TRUE(built) << built.error().message;
        const RecurrenceProgram& p = built->program;
        const RecurrenceTemplateInput& in = built->templates.input;
        Sha256Digest schedule{};
        schedule.fill(0x5c);
        // The kernel pack and catalogue digests are taken from the objects just built, so the
        // binding check below compares matching values.
        const DirectLoweringOptions options{schedule, in.prepared_kernel_pack_digest, built->executors.catalog_digest,
                                            64, 16};
        const Status bound = check_direct_lowering_bindings(p, built->templates, built->executors.prepared, options);
        ASSERT_TRUE(bound) << bound.error().message;

        // The tables depend on each other in order: component counts fix the width of each arena
        // interval, the source domain size is needed for the momentum forms, and all of them are
        // gathered in `inputs` for the row phases.
        const auto counts = current_component_counts(p, in);
        ASSERT_TRUE(counts) << counts.error().message;
        const auto arena = build_direct_arena_layout(p, *counts);
        ASSERT_TRUE(arena) << arena.error().message;
        const std::uint32_t sources = external_source_domain_size(p.currents).value();
        const auto forms = build_momentum_form_table(p, sources);
        ASSERT_TRUE(forms) << forms.error().message;
        const auto domains = compute_selector_domains(p);
        ASSERT_TRUE(domains) << domains.error().message;
        // Not const, because the closure lowering further down is handed the factor vector itself
        // along with the block index.
        auto factors = seed_exact_factor_table(p);
        ASSERT_TRUE(factors) << factors.error().message;
        // One set of inputs serves the source, contribution, finalization and closure phases, so
        // arena bases and factor indices mean the same thing in all their rows.
        const RowLoweringInputs inputs{in, built->executors.prepared, *arena, *forms, *factors, domains->per_current};

        const auto source_rows = lower_source_rows(p, inputs);
        ASSERT_TRUE(source_rows) << source_rows.error().message;
        std::size_t source_currents = 0;
        // A current with `non_source` equal to 0 is an external source; the comparison adds 1 for
        // each of these and 0 for the others.
        for (const ProgramCurrent& current : p.currents) source_currents += current.key.non_source == 0;
        EXPECT_EQ(source_rows->size(), source_currents);
        for (const LoweredSourceRow& row : *source_rows) {
            const ProgramCurrent& current = p.currents[row.current];
            EXPECT_EQ(row.stage, 0u);
            // A source's slot is the first entry of its support, the external leg it stands on.
            EXPECT_EQ(row.row.slot, current.key.support[0]);
            EXPECT_EQ(row.row.destination, arena->intervals[row.current].base);
            // The row stores an index into the factor table. The test looks the factor up and
            // compares values, so it doesn't depend on where the table put it.
            EXPECT_EQ(factors->factors[row.row.exact_factor], *current.source_factor);
            EXPECT_EQ(built->executors.prepared.executor_roles()[row.executor], corvesta::DirectExecutorRole::Source);
        }

        const auto contribution_rows = lower_contribution_rows(p, inputs);
        ASSERT_TRUE(contribution_rows) << contribution_rows.error().message;
        ASSERT_EQ(contribution_rows->size(), p.contributions.size());
        // Rows are matched through `row.contribution` and not by position, so their order is free
        // here.
        for (const LoweredContributionRow& row : *contribution_rows) {
            const ProgramContribution& c = p.contributions[row.contribution];
            EXPECT_EQ(row.row.destination, arena->intervals[c.result].base);
            EXPECT_EQ(factors->factors[row.row.exact_factor], p.contribution_factors.at(c.factor));
            // The stage follows from how many external legs the result covers: two legs give stage
            // 1, three give stage 2. Sources, with one leg, sit at stage 0, so parents with
            // smaller support are finished before the stage that reads them.
            EXPECT_EQ(row.stage + 1u, p.currents[c.result].key.support.size());
            // The row reads its parents' intervals, in either order.
            std::set<std::uint32_t> want, got = {row.row.parent0, row.row.parent1};
            for (std::uint32_t parent : c.parents) want.insert(arena->intervals[parent].base);
            // A contribution with one parent still has two parent fields in its row; the unused
            // one must hold `kDirectAbsent`, so the expected set includes it.
            if (c.parents.size() == 1) want.insert(kDirectAbsent);
            EXPECT_EQ(got, want);
            EXPECT_EQ(built->executors.prepared.executor_roles()[row.executor],
                      corvesta::DirectExecutorRole::Contribution);
        }

        // What the last contribution records of its transition, each field
        // broken in turn.
        struct Broken {
            const char* name;
            // The edit gets the program as well as the contribution, because a changed digest
            // needs a new row in the program's digest table.
            std::function<void(RecurrenceProgram&, ProgramContribution&)> edit;
            // The complete error text, compared for equality, so the case also pins which check
            // refuses the row.
            std::string message;
        };
        // Refers to the unedited program, so the ids, transition and flow in the expected messages
        // are the original values even when an edit changes one of them.
        const ProgramContribution& last = p.contributions.back();
        const std::string id = std::to_string(last.id), transition = std::to_string(last.transition);
        const std::string prefix = "recurrence direct lowering: contribution " + id;
        const std::string coupling_mismatch =
            prefix + " runtime coupling digest does not match quantum flow " + std::to_string(last.field1);
        // A digest row the others share: its flow was checked on an earlier
        // contribution, so only the changed digest can refuse the last one.
        ASSERT_GT(std::ranges::count(p.contributions, last.coupling, &ProgramContribution::coupling), 1);
        const std::vector<Broken> broken = {
            {"quantum flow", [](RecurrenceProgram&, ProgramContribution& c) { c.field1 += 1; },
             prefix + " quantum-flow witness does not match transition " + transition},
            {"coupling digest",
             [](RecurrenceProgram& q, ProgramContribution& c) {
                 // Works on a copy with one bit flipped. The shared digest row stays as it was, so
                 // the earlier contributions that use it still pass.
                 Sha256Digest changed = q.coupling_digests.at(c.coupling);
                 changed[0] ^= 1;
                 // The index is taken before the push: with n digests in the table the new row is
                 // number n. Taking it afterwards would point one past the end, which is the next
                 // case.
                 c.coupling = static_cast<std::uint32_t>(q.coupling_digests.size());
                 q.coupling_digests.push_back(changed);
             },
             coupling_mismatch},
            {"coupling digest row absent",
             [](RecurrenceProgram& q, ProgramContribution& c) {
                 // The same index as in the previous case, but nothing is appended, so it points
                 // just past the last digest.
                 c.coupling = static_cast<std::uint32_t>(q.coupling_digests.size());
             },
             "recurrence contribution " + id + " coupling digest " + std::to_string(p.coupling_digests.size()) +
                 " is absent"},
            {"output projection", [](RecurrenceProgram&, ProgramContribution& c) { c.field2 += 1; },
             prefix + " output projection does not match transition " + transition},
            {"colour contraction", [](RecurrenceProgram&, ProgramContribution& c) { c.field3 += 1; },
             prefix + " color witness does not belong to transition " + transition},
            {"witness ordinal", [](RecurrenceProgram&, ProgramContribution& c) { c.witness = 7; },
             prefix + " color-witness ordinal is out of bounds"}};
        for (const Broken& b : broken) {
            SCOPED_TRACE(b.name);
            // A fresh copy for each case keeps the edits from adding up. `inputs` still describes
            // the original program, which works because no edit touches the currents or factors it
            // was built from.
            RecurrenceProgram edited = p;
            b.edit(edited, edited.contributions.back());
            const auto refused = lower_contribution_rows(edited, inputs);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message, b.message);
        }

        const auto finalization_rows = lower_finalization_rows(p, inputs);
        ASSERT_TRUE(finalization_rows) << finalization_rows.error().message;
        // A finalization needs a row if it has a propagator that applies or if its factor isn't
        // one. A factor of one with no propagator, or with one whose `applies` is 0, leaves the
        // current unchanged and gets no row.
        std::size_t expected = 0;
        for (const ProgramFinalization& f : p.finalizations)
            expected += (f.propagator.has_value() && p.currents[f.current].key.propagator->applies != 0) ||
                        !(f.factor == ExactComplexRational::one());
        EXPECT_EQ(finalization_rows->size(), expected);
        // Without this, a process with nothing to finalize would pass the count above with zero on
        // both sides.
        EXPECT_GT(finalization_rows->size(), 0u);

        const auto stage = closure_stage(p);
        ASSERT_TRUE(stage) << stage.error().message;
        // Starts empty and is filled while the closure rows are lowered; its size is checked after
        // the loop.
        ComponentFactorBlockIndex blocks;
        const auto closure_rows = lower_closure_rows(p, inputs, domains->per_closure, *stage, factors->factors, blocks);
        ASSERT_TRUE(closure_rows) << closure_rows.error().message;
        ASSERT_EQ(closure_rows->size(), p.closure_terms.size());
        for (const LoweredClosureRow& row : *closure_rows) {
            const RuntimeClosureTerm& term = p.closure_terms[row.closure];
            EXPECT_EQ(row.stage, *stage);
            // A closure runs over the components of its first parent, so the count must equal that
            // interval's width.
            EXPECT_EQ(row.row.component_count, arena->intervals[term.parents[0]].width);
            // The row reads a run of consecutive factors. With a start of 10 and four components
            // the table needs at least 14 entries; equality is allowed because the end is
            // exclusive.
            EXPECT_LE(row.row.component_factor_start + row.row.component_count, factors->factors.size());
        }
        // Every closure of one template shares one coefficient block.
        EXPECT_LE(blocks.size(), 2u);

        // The whole lowering validates as a plan, and the codec round-trips it.
        const auto plan =
            lower_direct_plan_with_default_policy(p, built->templates, built->executors.prepared, options);
        ASSERT_TRUE(plan) << plan.error().message;
        EXPECT_EQ(plan->parts().closures.size(), p.closure_terms.size());
        EXPECT_EQ(plan->parts().amplitude_destinations.size(), p.destinations.size());
        const auto bytes = encode_direct_plan_bytes(*plan);
        ASSERT_TRUE(bytes) << bytes.error().message;
        const auto decoded = decode_direct_plan(*bytes);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, *plan);

        // A lowering that spends its program makes the same plan and leaves
        // the program's tables empty.
        RecurrenceProgram spent = p;
        const RelationDiscoveryPolicy off{};
        auto taken =
            lower_direct_plan_with_policy(std::move(spent), built->templates, built->executors.prepared, options, off);
        ASSERT_TRUE(taken) << taken.error().message;
        EXPECT_EQ(taken->first, *plan);
        // `spent` is read after the move on purpose: that these tables are empty is the result
        // under test.
        EXPECT_TRUE(spent.contributions.empty());
        EXPECT_TRUE(spent.currents.empty());
        EXPECT_TRUE(spent.finalizations.empty());
        EXPECT_TRUE(spent.proofs.contributions.empty());
    }
}

}  // namespace
}  // namespace corvesta::recurrence
