// Query-local construction of the on-the-fly lane on the generator's
// processes and catalogues: e+ e- -> mu+ mu- against helicity conservation
// and against the recursion builder's own closures of the same process, the
// colour-ordered g g -> g g query against its contiguous sub-words with and
// without reflection folding, determinism of the trace digests over runs and
// worker counts, and the boundary's refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/on_the_fly/coupling_policy/coupling_grammar.hpp"
#include "core/recurrence/template/process_authentication.hpp"
#include "python/recurrence_tables.hpp"
#include "tests/core/recurrence/on_the_fly/query_fixture.hpp"

namespace corvesta::on_the_fly {
namespace {

using test_fixture::load_process;
using test_fixture::ProcessInputs;

// The tests load two processes through the fixture, ee_ and gg_, turn a helicity ordinal and a
// colour ordinal into a decoded query, and hand it with the process's inputs to
// construct_query_local_recurrence. The outcome is an error, a success without a recurrence, or a
// recurrence holding currents, closures and a trace, and the tests check each of these. Expected
// values come from a second source: the recursion builder, hashes recomputed in Python, an
// enumeration of sub-words, or another construction of the same query. Tests that need altered
// inputs edit copies, so the loaded processes stay as they were for later checks. The last test
// needs no loaded process and works on hand-written source anchors.
class QueryConstructionTest : public test_fixture::EeAndGluonsTest {};

// The exact factor of the one tree a closure closes: its own factor times
// every contribution below it (each live current has exactly one here).
ExactComplexRational tree_factor(const QueryLiveCurrents& currents, std::uint32_t id) {
    const QueryLocalCurrent& c = currents.at(id);
    // A current with non_source equal to 0 is a source and ends the recursion. Its only factor is
    // the crossing phase, and a source without one counts as exactly one.
    if (c.key.non_source == 0) return c.crossing_phase.value_or(ExactComplexRational::one());
    // With two contributions the current would stand for a sum of trees, and the single product
    // formed below would no longer describe it.
    EXPECT_EQ(c.contributions.size(), 1u) << "current " << id;
    const auto& [key, factor] = *c.contributions.begin();
    ExactComplexRational out = factor;
    // The products stay exact rationals, so the results can be compared as text without any
    // tolerance.
    for (const std::uint32_t p : key.parents) out = *ExactComplexRational::checked_mul(out, tree_factor(currents, p));
    return out;
}

// The parts are wider than 64 bits and are narrowed for formatting, so the text is faithful only
// while each numerator and denominator fits a long long. The factor -1 prints as "-1/1 + 0/1 i",
// the form the photon-exchange test expects.
std::string factor_text(const ExactComplexRational& f) {
    return fmt::format("{}/{} + {}/{} i", static_cast<long long>(f.real.numerator),
                       static_cast<long long>(f.real.denominator), static_cast<long long>(f.imag.numerator),
                       static_cast<long long>(f.imag.denominator));
}

// The recursion builder's amplitude factors of the same process, one per
// closure group (each closes a single tree here).
std::vector<std::string> builder_amplitude_factors(const std::string& process, const std::string& model) {
    // Both arguments are pasted into Python source. The process argument therefore has to be a
    // call expression, such as ee_mumu_flavours(), that is valid after "processes.", while the
    // model is a bare name that ends up inside quotes.
    python::PyRef globals = corvesta::testing::EmbeddedGenerator::run(
        "from tests.support.recurrence import template_input as ti\n"
        "builder = processes." +
        process +
        ".builder_rows().build()\n"
        "templates = ti.template_rows('" +
        model + "').build()\n");
    EXPECT_TRUE(globals);
    // PyDict_GetItemString returns borrowed references, so globals has to stay alive until both
    // objects have been read into C++ tables.
    auto builder = python::read_builder_input_v2(PyDict_GetItemString(globals.get(), "builder"));
    auto templates = python::read_template_input_object(PyDict_GetItemString(globals.get(), "templates"));
    EXPECT_TRUE(builder && templates);
    // The stages have to run in this order: the builder rows become a process, the template rows
    // become a checked catalogue, and only the authenticated pair of the two can be constructed.
    // Each stage consumes the result of the one before it by move.
    auto tables = recurrence::read_builder_tables(*builder);
    auto built = recurrence::build_recurrence_process(std::move(*tables));
    auto catalog = recurrence::check_recurrence_template_input(std::move(*templates));
    auto pair = recurrence::authenticate_recurrence_process(std::move(*built), std::move(*catalog));
    EXPECT_TRUE(pair.has_value()) << pair.error().message;
    auto construction = recurrence::construct_recurrence_program(pair->process, pair->catalog, {}, false);
    EXPECT_TRUE(construction.has_value()) << construction.error().message;
    std::vector<std::string> out;
    const auto& currents = construction->currents;
    // The lambda calls itself, which a plain auto variable cannot do while its type is still being
    // deduced, hence the std::function. It mirrors tree_factor on the builder's currents, where a
    // source takes its factor from source_factor instead of crossing_phase.
    std::function<ExactComplexRational(std::uint32_t)> below = [&](std::uint32_t id) {
        const auto& c = currents[id];
        if (c.key.non_source == 0) return c.source_factor.value_or(ExactComplexRational::one());
        EXPECT_EQ(c.contributions.size(), 1u);
        const auto& [key, factor] = *c.contributions.begin();
        ExactComplexRational f = factor;
        for (const std::uint32_t p : key.parents) f = *ExactComplexRational::checked_mul(f, below(p));
        return f;
    };
    // A group's sum takes the place of the closure factor. Multiplying in the subtree of each
    // parent gives the full factor of the one tree that the group closes.
    for (const auto& [key, group] : construction->closures->groups) {
        ExactComplexRational f = group.sum;
        for (const std::uint32_t p : key.parents) f = *ExactComplexRational::checked_mul(f, below(p));
        out.push_back(factor_text(f));
    }
    // The builder lists its closures by key while the caller collects factors by helicity, so both
    // sides are sorted and compared as multisets.
    std::sort(out.begin(), out.end());
    return out;
}

// Walks every helicity ordinal at colour index 0 and checks the whole graph of each allowed one:
// one closure, the supports of its two sides, the particle exchanged, the counts and the exact
// factor. The factors collected on the way are compared with the builder's at the end.
TEST_F(QueryConstructionTest, EeMuMuClosesThroughOnePhotonExchange) {
    ASSERT_TRUE(ee_);
    const ProcessInputs& ee = *ee_;
    std::vector<std::string> factors;
    for (std::uint64_t h = 0; h < ee.domain.public_helicity_count; ++h) {
        const std::vector<std::int32_t> hel = *public_helicity_ordinal(ee.domain, h);
        SCOPED_TRACE(fmt::format("helicities {}", hel));
        auto outcome = construct_query_local_recurrence(ee.inputs(), ee.query(h, 0));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        // Massless vector exchange conserves helicity along each line: the
        // electron pair and the muon pair each have opposite helicities.
        const bool allowed = hel[0] == -hel[1] && hel[2] == -hel[3];
        // A forbidden helicity choice is a successful outcome without a recurrence, not an error,
        // which is why the outcome itself is asserted before this line.
        ASSERT_EQ(outcome->recurrence.has_value(), allowed);
        if (!allowed) continue;
        const QueryLocalRecurrence& r = *outcome->recurrence;
        // One closure joins the anchor, source 0, on its left with the current that carries all
        // the other sources, {1, 2, 3}, on its right.
        ASSERT_EQ(r.closures.size(), 1u);
        const QueryLocalClosure& closure = r.closures[0];
        const auto& left = r.currents.at(closure.identity.left_input).key;
        const auto& right = r.currents.at(closure.identity.right_input).key;
        EXPECT_EQ(left.support, std::vector<std::uint32_t>{0});
        EXPECT_EQ(right.support, (std::vector<std::uint32_t>{1, 2, 3}));
        // The complement current is the electron line with the s-channel photon of the muon pair.
        const auto& [contribution, factor] = *r.currents.at(closure.identity.right_input).contributions.begin();
        ASSERT_EQ(contribution.parents.size(), 2u);
        // The complement current has source 1 and the {2, 3} current as parents. Their order is
        // not assumed: the parent whose support has two slots is the exchanged one.
        const std::uint32_t photon = r.currents.at(contribution.parents[0]).key.support.size() == 2
                                         ? contribution.parents[0]
                                         : contribution.parents[1];
        EXPECT_EQ(r.currents.at(photon).key.support, (std::vector<std::uint32_t>{2, 3}));
        // 22 is the photon's code in the Particle Data Group numbering.
        EXPECT_EQ(ee.grammar.templates.catalog.states[r.currents.at(photon).key.current_state].particle, 22);
        // The six live currents are the four sources, the {2, 3} photon and the {1, 2, 3}
        // complement. Only the last two are built from parents, with one contribution each, which
        // gives the 2 in the counts below, and the single closure gives the 1.
        EXPECT_EQ(r.live.size(), 6u);
        EXPECT_EQ(r.selected_graph, (SelectedGraphCounts{6, 2, 1}));
        EXPECT_FALSE(outcome->projected);
        // The full factor of the amplitude is the closure's factor times the trees below both of
        // its inputs. The left input is a bare source here, so its tree adds only a crossing
        // phase.
        ExactComplexRational total =
            *ExactComplexRational::checked_mul(closure.factor, tree_factor(r.currents, closure.identity.right_input));
        total = *ExactComplexRational::checked_mul(total, tree_factor(r.currents, closure.identity.left_input));
        factors.push_back(factor_text(total));
    }
    std::sort(factors.begin(), factors.end());
    // The exact factor: the recursion builder's, tree by tree, and -1 for each helicity.
    EXPECT_EQ(factors, builder_amplitude_factors("ee_mumu_flavours()", "qed-flavours"));
    // Four entries remain because the electron pair and the muon pair each have two
    // opposite-helicity choices, and 2 times 2 is 4. A forbidden choice adds no entry.
    EXPECT_EQ(factors, std::vector<std::string>(4, "-1/1 + 0/1 i"));
}

// The process-wide coupling caps through the prepared grammar of the real
// catalogues. The currents of e+ e- -> mu+ mu- reach QED 2 (one photon
// exchange, two vertices) and a closure contracts them without a vertex of
// its own: cap 2, the order e^2 of the amplitude. The four-gluon amplitude
// is of order g^2 whether it goes through two three-gluon vertices or the
// contact term: cap 2. The explicit policy reads nothing but the seed.
// (Every construction test runs under the resolved caps, so they prune
// nothing an amplitude needs.)
TEST_F(QueryConstructionTest, CouplingPolicyCapsTheLowestOrderOfEachProcess) {
    ASSERT_TRUE(ee_ && gg_);
    struct Case {
        const char* name;
        const ProcessInputs* process;
        const char* order;
        std::uint32_t cap;
    };
    for (const Case& c : {Case{"e+ e- -> mu+ mu-", ee_, "QED", 2}, Case{"g g -> g g", gg_, "QCD", 2}}) {
        SCOPED_TRACE(c.name);
        const auto& names = c.process->grammar.templates.catalog.coupling_order_names;
        // Names and limits are parallel lists: the position of an order's name is also the
        // position of its cap, and the expected vector below relies on that.
        ASSERT_EQ(names.size(), c.process->seed.coupling_limits.size());
        const auto policy = resolve_on_the_fly_coupling_policy(c.process->catalog, c.process->grammar, c.process->seed);
        ASSERT_TRUE(policy.has_value()) << policy.error().message;
        EXPECT_EQ(policy->seed_digest, c.process->seed.semantic_digest);
        // Every order starts at a cap of 0 and only the process's own order is raised. If the
        // names were QCD and QED in that order, the electron case would expect (0, 2).
        std::vector<std::optional<std::uint32_t>> expected(names.size(), 0u);
        expected[std::find(names.begin(), names.end(), c.order) - names.begin()] = c.cap;
        EXPECT_EQ(policy->coupling_limits, expected);
        EXPECT_EQ(policy->minimal_coupling_order_count, 1u);
        // Non-zero counters show that the caps were derived by a search over topologies and
        // witnesses. The explicit policy further down has to leave the same counters at zero.
        EXPECT_GT(policy->source_topology_count, 0u);
        EXPECT_GT(policy->global_topology_count, policy->source_topology_count);
        EXPECT_GT(policy->transition_witness_attempt_count, 0u);
        EXPECT_GT(policy->closure_witness_attempt_count, 0u);

        // The explicit limits are unset everywhere except for a 7 in the last place, a value the
        // search does not give for these processes. Getting exactly this list back shows that the
        // limits were passed through and not resolved again.
        CompactProcessSeed explicit_seed = c.process->seed;
        explicit_seed.coupling_order_policy = CouplingOrderPolicy::Explicit;
        explicit_seed.coupling_limits.assign(names.size(), std::nullopt);
        explicit_seed.coupling_limits.back() = 7u;
        const auto given = resolve_on_the_fly_coupling_policy(c.process->catalog, c.process->grammar, explicit_seed);
        ASSERT_TRUE(given.has_value()) << given.error().message;
        EXPECT_EQ(given->coupling_limits, explicit_seed.coupling_limits);
        EXPECT_EQ(given->source_topology_count + given->global_topology_count +
                      given->transition_witness_attempt_count + given->closure_witness_attempt_count +
                      given->minimal_coupling_order_count,
                  0u);
    }
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }

// Produces a Python expression rather than a decimal number, because the text is pasted into a
// script. The value -5 becomes "-((0 << 64) | 5)", and the outer parentheses make the minus sign
// apply to both halves together.
std::string python_int(Int128 v) {
    // Int128 has no stream operator: its sign and magnitude in two halves.
    const bool negative = v < 0;
    // The smallest Int128 has no positive counterpart, so negating it directly would overflow.
    // Adding 1 before the negation and 1 again in unsigned arithmetic avoids that: for -5 it
    // computes 4, then 5.
    const unsigned __int128 m =
        negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    return fmt::format("{}(({} << 64) | {})", negative ? "-" : "", static_cast<std::uint64_t>(m >> 64),
                       static_cast<std::uint64_t>(m));
}

// The order of the four parts, real numerator and denominator, then imaginary numerator and
// denominator, is the order in which the script's factor() joins their bytes. Changing it here
// would change every contribution row digest.
std::string python_factor(const ExactComplexRational& f) {
    return fmt::format("({}, {}, {}, {})", python_int(f.real.numerator), python_int(f.real.denominator),
                       python_int(f.imag.numerator), python_int(f.imag.denominator));
}

// The executor rows of a trace and its digests recomputed in Python with
// hashlib from the byte layout the trace fixes: each contribution row digest
// from the key digests, the contribution's words and its summed factor (four
// signed 128-bit little-endian integers), their sorted multiset, the current
// multiset and the structural trace digest.
TEST_F(QueryConstructionTest, TraceRowsAndDigestsFollowTheirByteLayout) {
    ASSERT_TRUE(ee_ && gg_);
    for (const ProcessInputs* process : {ee_, gg_}) {
        const ProcessInputs& in = *process;
        std::optional<QueryConstructionOutcome> outcome;
        // The colour index stays at 0 and helicities are tried in order until one closes, since a
        // helicity choice may succeed without giving a recurrence to examine.
        for (std::uint64_t h = 0; h < in.domain.public_helicity_count && !(outcome && outcome->recurrence); ++h) {
            auto built = construct_query_local_recurrence(in.inputs(), in.query(h, 0));
            ASSERT_TRUE(built.has_value()) << built.error().message;
            outcome = std::move(*built);
        }
        ASSERT_TRUE(outcome && outcome->recurrence);
        const QueryLocalTrace& t = outcome->recurrence->trace;
        SCOPED_TRACE(fmt::format("{} live currents", t.live_current_count));
        // The per-current lists of the trace run in parallel, so one position names the same live
        // current in its keys, key digests, colour states and arena ranges. The contribution
        // identities below use such positions.
        ASSERT_EQ(t.live_current_color_states.size(), t.live_current_count);
        ASSERT_EQ(t.cold_contributions.size(), t.live_contribution_count);

        // Row order: sources, then per destination its contributions and its
        // finalization, then the closures; every key names the seed's direct catalogue.
        std::vector<std::size_t> roles;
        // The index of the row's variant says which kind it is: 0 for a source, 1 for a
        // contribution, 2 for a finalization and 3 for a closure. The operation key repeats this
        // number as its role and its binding role, and all three have to agree.
        for (const TraceRow& row : t.rows) {
            roles.push_back(row.fields.index());
            EXPECT_EQ(row.operation.template_catalog_digest, in.seed.direct_catalog_digest);
            EXPECT_EQ(static_cast<std::size_t>(row.operation.role), row.fields.index());
            EXPECT_EQ(row.operation.binding_role, row.fields.index());
        }
        // Only a composite current whose propagator applies gets a finalization row. A composite
        // without one, or with one that does not apply, is left out of this count, so
        // finalizations can be fewer than composites.
        std::size_t sources = 0, composites_with_propagator = 0;
        for (const RecurrenceKey& key : t.live_current_keys) {
            if (key.non_source == 0) ++sources;
            else if (key.propagator && key.propagator->applies) ++composites_with_propagator;
        }
        ASSERT_EQ(std::count(roles.begin(), roles.end(), 0u), static_cast<std::ptrdiff_t>(sources));
        ASSERT_EQ(std::count(roles.begin(), roles.end(), 1u), static_cast<std::ptrdiff_t>(t.live_contribution_count));
        ASSERT_EQ(std::count(roles.begin(), roles.end(), 2u), static_cast<std::ptrdiff_t>(composites_with_propagator));
        ASSERT_EQ(std::count(roles.begin(), roles.end(), 3u), static_cast<std::ptrdiff_t>(t.live_closure_count));
        EXPECT_TRUE(std::is_sorted(roles.begin(), roles.begin() + static_cast<std::ptrdiff_t>(sources)));
        EXPECT_EQ(roles.back(), 3u);
        // Two cursors move together from here: i over the trace rows after the sources, and k over
        // the contribution identities. Finalization rows lie between the contributions of
        // different destinations and are stepped over, so the loop also proves that both lists
        // have the same order.
        std::size_t i = sources;
        for (std::size_t k = 0; k < t.cold_contributions.size(); ++k) {
            while (roles[i] == 2) ++i;
            // std::get throws if the row is of another kind, so a misplaced row stops the test
            // here and is not read as a contribution.
            const auto& row = std::get<TraceContributionRow>(t.rows[i++].fields);
            const ColdContributionIdentity& cold = t.cold_contributions[k];
            // The row reads the parents' and writes the destination's arena ranges.
            EXPECT_EQ(row.first_offset, t.live_current_ranges.at(cold.first_parent).first);
            EXPECT_EQ(row.second_offset, t.live_current_ranges.at(cold.second_parent).first);
            EXPECT_EQ(row.destination_offset, t.live_current_ranges.at(cold.destination).first);
            // Rows hold an index into the shared factor table, not the factor itself, so the value
            // has to be looked up before it can be compared.
            EXPECT_EQ(t.exact_factors.at(row.exact_factor), cold.factor);
            // The order of the parents matters: first and second reach the row digest in that
            // order, so swapping them would give another digest.
            EXPECT_EQ(cold.contribution.parents, (std::vector<std::uint32_t>{cold.first_parent, cold.second_parent}));
        }
        std::size_t closure = 0;
        for (const TraceRow& row : t.rows) {
            if (const auto* f = std::get_if<TraceFinalizationRow>(&row.fields)) {
                EXPECT_EQ(f->exact_factor, 0u);
            }
            // A closure's coefficients sit, one per parent component, from its factor start.
            if (const auto* c = std::get_if<TraceClosureRow>(&row.fields)) {
                // The counter advances once per closure row, which requires the rows to follow the
                // order of the recurrence's closures.
                const QueryLocalClosure& selected = outcome->recurrence->closures.at(closure++);
                ASSERT_EQ(c->component_count, selected.component_coefficients.size());
                // Without at least one component the loop below would compare nothing. With a
                // factor start of 5 and a count of 4 it reads table entries 5, 6, 7 and 8.
                ASSERT_GT(c->component_count, 0u);
                for (std::uint32_t k = 0; k < c->component_count; ++k)
                    EXPECT_EQ(t.exact_factors.at(c->factor_start + k), selected.component_coefficients[k]);
                EXPECT_EQ(t.exact_factors.at(c->exact_factor), selected.factor);
            }
        }

        // The digests, recomputed in Python.
        const auto& transitions = in.grammar.templates.catalog.transitions;
        // The rows are written as a Python list literal, where a comma after the last element is
        // allowed, so each row can end in one. In the script each row hashes 216 bytes after its
        // tag: three digests of 32, five words of 4, a digest of 32, one word of 4 and four
        // integers of 16.
        std::string rows = "[";
        for (const ColdContributionIdentity& cold : t.cold_contributions) {
            // A contribution stores the transition's ID, not its position in the catalogue, so the
            // transition is searched for by ID. It supplies the flow template, the contraction,
            // the flow digest and the output projection of the row.
            const auto transition = std::find_if(transitions.begin(), transitions.end(),
                                                 [&](const auto& x) { return x.id == cold.contribution.transition; });
            ASSERT_NE(transition, transitions.end());
            // The eleven fields have to keep the order in which the script's for loop unpacks
            // them. Digests are quoted because the script reads them as hex strings, while the
            // numbers and the factor tuple are bare Python expressions.
            rows += fmt::format("('{}', '{}', '{}', {}, {}, {}, {}, {}, '{}', {}, {}),",
                                hex_of(t.live_current_key_digests[cold.destination]),
                                hex_of(t.live_current_key_digests[cold.first_parent]),
                                hex_of(t.live_current_key_digests[cold.second_parent]), cold.contribution.transition,
                                t.live_current_keys[cold.destination].current_state, cold.contribution.witness,
                                transition->quantum_flow_template, transition->color_contraction,
                                hex_of(transition->quantum_flow_digest), transition->output_projection,
                                python_factor(cold.factor));
        }
        rows += "]";
        std::string keys = "[";
        for (const Sha256Digest& d : t.live_current_key_digests) keys += fmt::format("'{}',", hex_of(d));
        keys += "]";
        // The script is a raw string, so each \0 reaches Python as an escape inside a bytes
        // literal and no real zero byte cuts the source text short. It is also a format string:
        // its ten placeholders are filled in order by the arguments below it, and a literal brace
        // would have to be doubled. Sorting the digests makes the multiset hashes independent of
        // row order, and "<" packs words little-endian without padding.
        python::PyRef globals =
            run(fmt::format(R"(
import hashlib, struct
def multiset(tag, digests):
    digests = sorted(bytes.fromhex(d) for d in digests)
    return hashlib.sha256(tag + b"\0" + struct.pack("<Q", len(digests)) + b"".join(digests)).hexdigest()
def factor(f):
    return b"".join(v.to_bytes(16, "little", signed=True) for v in f)
row_digests = []
for dest, first, second, transition, state, witness, flow, contraction, flow_digest, projection, f in {}:
    data = (b"pyvorantel-on-the-fly-contribution-row-v1\0" + bytes.fromhex(dest) + bytes.fromhex(first)
            + bytes.fromhex(second) + struct.pack("<5I", transition, state, witness, flow, contraction)
            + bytes.fromhex(flow_digest) + struct.pack("<I", projection) + factor(f))
    row_digests.append(hashlib.sha256(data).hexdigest())
contributions = multiset(b"pyvorantel-on-the-fly-contribution-multiset-v1", row_digests)
currents = multiset(b"pyvorantel-on-the-fly-current-multiset-v1", {})
trace = hashlib.sha256(b"pyvorantel-on-the-fly-structural-trace-v1\0" + bytes.fromhex('{}') + bytes.fromhex('{}')
                       + bytes.fromhex('{}') + struct.pack("<7I", {}, 4, {}, {}, 1, {}, {})).hexdigest()
)",
                            rows, keys, hex_of(t.source_frame_digest), hex_of(t.selected_query_digest),
                            hex_of(t.structural_proof_digest), t.selected_source_count, t.parameter_count,
                            t.current_component_count, t.momentum_form_count, t.exact_factor_count));
        ASSERT_TRUE(globals);
        // The UTF-8 buffer belongs to the Python string object, so the text is copied into a
        // std::string while globals still holds that object.
        const auto text = [&](const char* name) {
            return std::string(PyUnicode_AsUTF8(PyDict_GetItemString(globals.get(), name)));
        };
        EXPECT_EQ(text("contributions"), hex_of(t.contribution_multiset_digest));
        EXPECT_EQ(text("currents"), hex_of(t.current_multiset_digest));
        // The script recomputes only the outer hash here. The source frame, selected query and
        // structural proof digests that go into it are taken from the trace as given.
        EXPECT_EQ(text("trace"), hex_of(t.structural_trace_digest));
    }
}

// Propagator contracts: one per propagator template a current state applies,
// found by its template ID; an ID without a contract is refused.
TEST_F(QueryConstructionTest, PropagatorExecutorContractsAreFoundByTemplate) {
    ASSERT_TRUE(gg_);
    const ProcessInputs& gg = *gg_;
    const auto& propagators = gg.grammar.templates.executors.propagators;
    // An empty map would let the loop check nothing, and the rbegin() used further down needs at
    // least one entry.
    ASSERT_FALSE(propagators.empty());
    for (const auto& [state, binding] : gg.grammar.templates.catalog.propagators) {
        // Each state maps to a pair of a propagator template ID and a flag saying whether the
        // propagator applies. A state with the flag unset needs no contract, so none is looked up
        // for it.
        if (!binding.second) continue;
        const auto key = find_propagator_executor_contract(propagators, gg.seed, binding.first);
        ASSERT_TRUE(key.has_value()) << key.error().message;
        EXPECT_EQ(key->role, DirectExecutorRole::Finalization);
        EXPECT_EQ(key->binding_role, 2u);
        EXPECT_EQ(key->executor_template_id, propagators.at(binding.first).propagator_id);
        EXPECT_EQ(key->template_catalog_digest, gg.seed.direct_catalog_digest);
    }
    // The map is ordered by ID, so one more than its last key is certain to be missing.
    const auto absent = find_propagator_executor_contract(propagators, gg.seed, propagators.rbegin()->first + 1);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(absent.error().message, "on-the-fly recurrence: propagator executor contract is absent");
}

// The cyclic anchor: four gluons of one self-conjugate adjoint state with
// the catalogue's direct contraction are anchored at their smallest slot;
// a fermion, a pairing class or a second state template removes the anchor
// without an error, and e+ e- -> mu+ mu- has none. The contact-orbit index
// lists the certified transitions (the quartic scalar contact) by ID.
TEST_F(QueryConstructionTest, CyclicAnchorSlotAndContactOrbitIndex) {
    ASSERT_TRUE(ee_ && gg_);
    const ProcessInputs& gg = *gg_;
    EXPECT_EQ(gg.grammar.templates.cyclic_anchor_slot, std::optional<std::uint32_t>(0));
    EXPECT_EQ(ee_->grammar.templates.cyclic_anchor_slot, std::nullopt);
    const auto shared = recurrence::read_template_catalogs(gg.catalog.input);
    ASSERT_TRUE(shared.has_value());
    struct Case {
        const char* name;
        std::function<void(CompactProcessSeed&)> change;
        std::optional<std::uint32_t> slot;
    };
    const Case cases[] = {
        {"as prepared", [](CompactProcessSeed&) {}, 0u},
        {"slots from 2",
         [](CompactProcessSeed& s) {
             // Slots 0 to 3 become 2 to 5, and the expected answer becomes 2. This tells a slot
             // number apart from a position in the anchor list, which would still be 0.
             for (auto& a : s.source_anchors) a.source_slot += 2;
         },
         2u},
        {"a fermion", [](CompactProcessSeed& s) { s.source_anchors[1].is_fermion = true; }, std::nullopt},
        {"a pairing class", [](CompactProcessSeed& s) { s.pairing_classes.emplace_back(); }, std::nullopt},
        {"two state templates",
         [](CompactProcessSeed& s) { s.source_anchors[2].states[0].current_state_template_id += 1; }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits a fresh copy of the seed, so one case's change cannot carry over into
        // the next.
        CompactProcessSeed seed = gg.seed;
        c.change(seed);
        const auto slot = find_cyclic_anchor_slot(gg.catalog.input, *shared, seed);
        // The result has two layers. The outer one reports an error, and the inner optional is
        // empty when the seed has no anchor, so a removed anchor still has to pass this assertion.
        ASSERT_TRUE(slot.has_value()) << slot.error().message;
        EXPECT_EQ(*slot, c.slot);
    }

    EXPECT_TRUE(ee_->grammar.templates.contact_orbit_transitions.empty());
    EXPECT_TRUE(gg.grammar.templates.contact_orbit_transitions.empty());
    // The quartic scalar contact, certified step by step.
    const std::unique_ptr<ProcessInputs> phi = load_process("procs.phi4(4)", "phi4");
    ASSERT_TRUE(phi);
    EXPECT_EQ(phi->grammar.templates.cyclic_anchor_slot, std::nullopt);  // colourless
    const auto& index = phi->grammar.templates.contact_orbit_transitions;
    const auto& catalog = phi->grammar.templates.catalog;
    std::size_t certified = 0;
    // has_value() adds 0 or 1, which counts the certified transitions straight from the catalogue,
    // independently of the index under test.
    for (const auto& t : catalog.transitions) certified += t.contact_orbit.has_value();
    // Without a certified transition the index could be empty and the loop below would pass
    // without checking anything.
    ASSERT_GT(certified, 0u);
    ASSERT_EQ(index.size(), certified);
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (i > 0) {
            // Strictly rising IDs mean that the index is sorted and lists no transition twice.
            // Together with the equal sizes, it has to hold each certified transition exactly
            // once.
            EXPECT_LT(index[i - 1].transition, index[i].transition);
        }
        // An index entry does not point at its transition directly. Its state pair selects a list
        // in transition_index, its position selects an element of that list, and that element is
        // the place in the transitions vector. The ID found there has to match the ID in the
        // entry.
        const auto& listed = catalog.transition_index.at({index[i].left_state, index[i].right_state});
        const auto& t = catalog.transitions.at(listed.at(index[i].position));
        EXPECT_EQ(t.id, index[i].transition);
        EXPECT_TRUE(t.contact_orbit.has_value());
    }
}

// The catalogue rows read for executor contracts, the cyclic anchor and the
// closures' coupling orders come from the artifact: an ID out of range in
// any of them is refused with its own message, never read.
TEST_F(QueryConstructionTest, CraftedCatalogueReferencesAreRefused) {
    ASSERT_TRUE(gg_);
    const ProcessInputs& gg = *gg_;
    // In decimal this is 2147483632, the number that appears in the messages quoting the missing
    // ID.
    constexpr std::uint32_t kFar = 0x7FFFFFF0u;
    struct Case {
        const char* table;
        const char* column;
        const char* message;
    };
    const Case cases[] = {
        {"closures", "evaluator_binding_id", "on-the-fly recurrence: closure executor binding is absent"},
        {"transitions", "evaluator_binding_id", "on-the-fly recurrence: transition executor binding is absent"},
        {"transitions", "semantic_digest_id", "transition semantic digest 2147483632 is absent"},
        {"propagators", "evaluator_binding_id", "on-the-fly recurrence: propagator executor binding is absent"},
        {"closures", "component_coefficient_sequence_id", "closure component coefficients"},
        {"closures", "coupling_order_set_id", "on-the-fly recurrence: cyclic-anchor coupling-order set is absent"},
    };
    // The shared tables are read from the intact catalogue, so in the loop below only the crafted
    // input can cause a refusal.
    const auto shared = recurrence::read_template_catalogs(gg.catalog.input);
    ASSERT_TRUE(shared.has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}.{}", c.table, c.column));
        recurrence::RecurrenceTemplateCatalog crafted = gg.catalog;
        bool changed = false;
        for (auto& table : crafted.input.tables)
            if (table.name == c.table)
                for (auto& column : table.columns)
                    if (column.name == c.column) {
                        auto& values = std::get<std::vector<std::uint32_t>>(column.values);
                        // Every entry of the column is overwritten, so the reader meets a bad ID
                        // whichever row it looks at first.
                        for (auto& v : values) v = kFar;
                        // Guards the case itself: a misspelt table or column name, or an empty
                        // column, would leave the catalogue unchanged and prove nothing.
                        changed = !values.empty();
                    }
        ASSERT_TRUE(changed);
        // The cases are shared between two readers. Executor contracts cover the binding, digest
        // and coefficient columns, and the anchor search covers the coupling-order set. Both run
        // on each case, and the message of the contract reader is taken first if it fails.
        const auto contracts = read_on_the_fly_executor_contracts(crafted.input, gg.grammar.templates.catalog, gg.seed);
        const auto anchor = find_cyclic_anchor_slot(crafted.input, *shared, gg.seed);
        std::string message;
        if (!contracts) message = contracts.error().message;
        else if (!anchor) message = anchor.error().message;
        else FAIL() << "crafted reference accepted";
        // A substring is enough because one expected message is only the stable part of the full
        // text.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // The coupling grammar reads each closure's coupling-order set.
    recurrence::RecurrenceTemplateCatalog crafted = gg.catalog;
    for (auto& table : crafted.input.tables)
        if (table.name == "closures")
            for (auto& column : table.columns)
                if (column.name == "coupling_order_set_id")
                    for (auto& v : std::get<std::vector<std::uint32_t>>(column.values)) v = kFar;
    // The prepared grammar and the seed are intact here, so the refusal has to come from the
    // resolver's own reading of the crafted catalogue.
    const auto policy = resolve_on_the_fly_coupling_policy(crafted, gg.grammar, gg.seed);
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error().message, "coupling-order set 2147483632 is absent");
}

// The colour words of the live currents other than the anchor.
std::set<std::vector<std::uint32_t>> live_words(const QueryLocalRecurrence& r, std::uint32_t anchor) {
    std::set<std::vector<std::uint32_t>> out;
    for (const std::uint32_t id : r.live) {
        const auto& c = r.currents.at(id);
        // The anchor sits outside the open line, so the current whose support is the anchor alone
        // has no place among the line's words.
        if (c.key.support == std::vector<std::uint32_t>{anchor}) continue;
        const auto word = r.interner.state(c.key.color_state).adjoint_word();
        EXPECT_TRUE(word.has_value()) << "current " << id;
        // The set merges currents that share a word but differ in state, so the result shows which
        // words occur and not how many currents carry them.
        if (word) out.emplace(word->begin(), word->end());
    }
    return out;
}

TEST_F(QueryConstructionTest, SingleTraceGluonQueryBuildsTheContiguousSubwordsOfItsLine) {
    ASSERT_TRUE(gg_);
    const ProcessInputs& gg = *gg_;
    // Helicities (+, +, -, -) [ordinal of (idx 1, 1, 0, 0)] and the reference trace (0, 1, 2, 3).
    const DecodedLcQuery query = gg.query(12, 0);
    // The expected sub-words below are written out for the word 0 1 2 3 anchored at 0, so the
    // decoding is checked first. Another word would make the later comparison meaningless.
    ASSERT_EQ(query.selector.components.size(), 1u);
    ASSERT_EQ(std::vector<std::uint32_t>(query.selector.components[0].source_word().begin(),
                                         query.selector.components[0].source_word().end()),
              (std::vector<std::uint32_t>{0, 1, 2, 3}));
    ASSERT_EQ(query.selector.closure_anchor, 0u);
    // The same decoded query is built twice and only the folding flag differs, so any difference
    // in the counts below comes from folding.
    auto plain = construct_query_local_recurrence(gg.inputs(false), query);
    auto folded = construct_query_local_recurrence(gg.inputs(true), query);
    ASSERT_TRUE(plain.has_value() && folded.has_value());
    ASSERT_TRUE(plain->recurrence && folded->recurrence);
    // Anchored at slot 0, the line 1 2 3 has six contiguous sub-words.
    const std::set<std::vector<std::uint32_t>> subwords = {{1}, {2}, {3}, {1, 2}, {2, 3}, {1, 2, 3}};
    // A line of three has three words of length one, two of length two and one of length three.
    // Order inside a word counts: 3 2 is not accepted for 2 3, and neither is 1 3, which skips a
    // slot.
    EXPECT_EQ(live_words(*plain->recurrence, 0), subwords);
    EXPECT_EQ(live_words(*folded->recurrence, 0), subwords);
    // Folding drops the mirror image of every reversible line it proves.
    EXPECT_LT(folded->recurrence->constructed_current_count, plain->recurrence->constructed_current_count);
    EXPECT_GT(folded->recurrence->folded_reflection_count, 0u);
    // The books have to balance: each current that folding leaves out is counted once as a folded
    // reflection, so adding the two counts gives the unfolded construction's total.
    EXPECT_EQ(folded->recurrence->constructed_current_count + folded->recurrence->folded_reflection_count,
              plain->recurrence->constructed_current_count);
    // Without folding nothing carries a reflection proof.
    EXPECT_EQ(plain->recurrence->reflection_proof_count, 0u);
    EXPECT_EQ(plain->recurrence->folded_reflection_count, 0u);
    // Only the live currents are kept.
    for (const auto* r : {&*plain->recurrence, &*folded->recurrence}) {
        // IDs are lookup keys and need not be consecutive. Equal sizes together with each live ID
        // being present rule out leftover dead currents.
        ASSERT_EQ(r->currents.size(), r->live.size());
        for (const std::uint32_t id : r->live) EXPECT_TRUE(r->currents.contains(id));
    }
}

TEST_F(QueryConstructionTest, EveryTraceIsClosedWithTheSameFactorsWithAndWithoutFolding) {
    ASSERT_TRUE(gg_);
    const ProcessInputs& gg = *gg_;
    // Slot 0 is fixed at the front of the trace and the other three can be ordered in 3! = 6 ways,
    // which is the range of the loop below.
    ASSERT_EQ(gg.domain.unfolded_color_count, 6u);
    for (std::uint64_t color = 0; color < 6; ++color) {
        SCOPED_TRACE(fmt::format("colour index {}", color));
        const DecodedLcQuery query = gg.query(12, color);
        auto plain = construct_query_local_recurrence(gg.inputs(false), query);
        auto folded = construct_query_local_recurrence(gg.inputs(true), query);
        ASSERT_TRUE(plain.has_value()) << plain.error().message;
        ASSERT_TRUE(folded.has_value()) << folded.error().message;
        ASSERT_TRUE(plain->recurrence && folded->recurrence);
        const auto word = query.selector.components[0].source_word();
        // The word starts with the anchor, so leaving out its first entry gives the open line
        // whose sub-words are expected.
        std::vector<std::uint32_t> line(word.begin() + 1, word.end());
        std::set<std::vector<std::uint32_t>> subwords;
        // Each pair i < j is the half-open range from i to j. For a line of three the pairs are
        // (0,1), (0,2), (0,3), (1,2), (1,3) and (2,3), which gives the six contiguous words.
        for (std::size_t i = 0; i < line.size(); ++i)
            for (std::size_t j = i + 1; j <= line.size(); ++j) subwords.emplace(line.begin() + i, line.begin() + j);
        EXPECT_EQ(live_words(*plain->recurrence, 0), subwords);
        // A folded trace is closed on the canonical member of its mirror pair:
        // the closure's exact factors agree with the unfolded closure's.
        std::vector<std::string> a, b;
        for (const auto& c : plain->recurrence->closures) a.push_back(factor_text(c.factor));
        for (const auto& c : folded->recurrence->closures) b.push_back(factor_text(c.factor));
        // The lists are not sorted, so the number of closures and their order have to agree as
        // well as the factors.
        EXPECT_EQ(a, b);
    }
}

// Every query of the process, constructed on `workers` threads; each
// result's structural trace digest (or a marker for no closure), in query order.
std::vector<std::string> trace_digests(const ProcessInputs& p, bool fold, unsigned workers) {
    // Helicity is the outer loop and colour the inner one, so the query of helicity h and colour c
    // sits at h times the colour count plus c. With six colours, helicity 2 and colour 3 give
    // index 15.
    std::vector<DecodedLcQuery> queries;
    for (std::uint64_t h = 0; h < p.domain.public_helicity_count; ++h)
        for (std::uint64_t c = 0; c < p.domain.unfolded_color_count; ++c) queries.push_back(p.query(h, c));
    // The vector has its full size before a thread starts. Each thread writes only its own
    // elements and nothing is reallocated, so no lock is needed.
    std::vector<std::string> out(queries.size());
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
            // Worker w takes every workers-th query from w on. With two workers, one handles 0, 2,
            // 4 and the other 1, 3, 5, so no index is shared and none is left out.
            for (std::size_t i = w; i < queries.size(); i += workers) {
                auto outcome = construct_query_local_recurrence(p.inputs(fold), queries[i]);
                // Failures are recorded as text in the result list, which keeps the threads
                // running and leaves the caller to search the list for "error".
                if (!outcome) out[i] = "error: " + outcome.error().message;
                else if (!outcome->recurrence) out[i] = "empty";
                else out[i] = fmt::format("{:02x}", fmt::join(outcome->recurrence->trace.structural_trace_digest, ""));
            }
        });
    // The threads hold references to the local vectors, so all of them have to finish before the
    // function returns.
    for (auto& t : pool) t.join();
    return out;
}

TEST_F(QueryConstructionTest, TraceDigestsAreIdenticalOverRunsAndWorkerCounts) {
    ASSERT_TRUE(gg_);
    for (const bool fold : {false, true}) {
        SCOPED_TRACE(fold ? "folded" : "unfolded");
        const std::vector<std::string> reference = trace_digests(*gg_, fold, 1);
        // 96 is 16 helicity choices times 6 colour orders, so the whole query domain is covered.
        ASSERT_EQ(reference.size(), 96u);
        std::set<std::string> distinct(reference.begin(), reference.end());
        for (const std::string& d : reference) EXPECT_EQ(d.find("error"), std::string::npos) << d;
        // If every query gave the same digest, the equality checks below would hold trivially.
        // Queries without a closure all share the single entry "empty".
        EXPECT_GT(distinct.size(), 10u);  // the digest tells queries apart
        for (int run = 0; run < 10; ++run) EXPECT_EQ(trace_digests(*gg_, fold, 1), reference) << "run " << run;
        for (const unsigned workers : {2u, 8u}) EXPECT_EQ(trace_digests(*gg_, fold, workers), reference) << workers;
    }
}

// The colour flows of one helicity share one sweep; a query built on a
// shared sweep must come out as it does alone: the same trace rows, exact
// factors, live keys, counts and digests, whether its sweep was built for
// it, reused, evicted and rebuilt, or built by another worker it waited for.
TEST_F(QueryConstructionTest, SharedSweepsBuildTheQueriesTheirOwnSweepsBuild) {
    ASSERT_TRUE(gg_);
    const ProcessInputs& p = *gg_;
    // Consecutive queries share a helicity because colour is the inner loop. A single worker with
    // capacity 1 can therefore reuse one entry for a helicity's colours and has to replace it when
    // the helicity changes.
    std::vector<DecodedLcQuery> queries;
    for (std::uint64_t h = 0; h < p.domain.public_helicity_count; ++h)
        for (std::uint64_t c = 0; c < p.domain.unfolded_color_count; ++c) queries.push_back(p.query(h, c));
    for (const bool fold : {false, true}) {
        // These reference outcomes are built without setting a shared sweep store. They are kept
        // for all the configurations below, so each of those is compared with the same baseline.
        std::vector<QueryConstructionOutcome> alone;
        for (const DecodedLcQuery& q : queries) {
            auto outcome = construct_query_local_recurrence(p.inputs(fold), q);
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
            alone.push_back(std::move(*outcome));
        }
        // (capacity, workers): reuse in order, eviction on every helicity,
        // and workers that share entries and evict each other's.
        for (const auto& [capacity, workers] : {std::pair{64u, 1u}, {1u, 1u}, {1u, 8u}, {3u, 8u}}) {
            SCOPED_TRACE(fmt::format("fold {} capacity {} workers {}", fold, capacity, workers));
            // Each configuration starts with an empty store, so what an earlier one built cannot
            // hide a difference. The inputs hold only a pointer to it, and the store has to
            // outlive the threads joined below.
            SharedQuerySweeps sweeps(capacity);
            QueryConstructionInputs in = p.inputs(fold);
            in.sweeps = &sweeps;
            // The optional gives each query an empty place that its worker fills in. A place still
            // empty after the join fails the assertion below and is not taken for a result.
            std::vector<std::optional<Result<QueryConstructionOutcome>>> shared(queries.size());
            std::vector<std::thread> pool;
            for (unsigned w = 0; w < workers; ++w) {
                pool.emplace_back([&, w] {
                    for (std::size_t i = w; i < queries.size(); i += workers)
                        shared[i] = construct_query_local_recurrence(in, queries[i]);
                });
            }
            for (auto& t : pool) t.join();
            for (std::size_t i = 0; i < queries.size(); ++i) {
                ASSERT_TRUE(shared[i] && shared[i]->has_value()) << i;
                const QueryConstructionOutcome& a = alone[i];
                const QueryConstructionOutcome& b = **shared[i];
                // Sharing must not change whether a query closes at all. Where neither side closes
                // there is no trace to compare, and the loop moves on.
                ASSERT_EQ(a.recurrence.has_value(), b.recurrence.has_value()) << i;
                if (!a.recurrence) continue;
                const QueryLocalTrace& x = a.recurrence->trace;
                const QueryLocalTrace& y = b.recurrence->trace;
                EXPECT_EQ(x.structural_trace_digest, y.structural_trace_digest) << i;
                // The rows and the fields after them are compared although the digests already
                // were, so a mismatch shows which part of the trace differs.
                EXPECT_EQ(x.rows, y.rows) << i;
                EXPECT_EQ(x.exact_factors, y.exact_factors) << i;
                EXPECT_EQ(x.live_current_keys, y.live_current_keys) << i;
                EXPECT_EQ(x.live_current_color_states, y.live_current_color_states) << i;
                EXPECT_EQ(x.cold_contributions, y.cold_contributions) << i;
                // Counts of constructed currents belong to the query, not to the store: work that
                // a shared sweep does for other colours must not show up in them.
                EXPECT_EQ(x.constructed_current_count, y.constructed_current_count) << i;
                EXPECT_EQ(x.constructed_contribution_count, y.constructed_contribution_count) << i;
                EXPECT_EQ(a.projected, b.projected) << i;
                EXPECT_EQ(a.recurrence->reflection_proof_count, b.recurrence->reflection_proof_count) << i;
                EXPECT_EQ(a.recurrence->folded_reflection_count, b.recurrence->folded_reflection_count) << i;
            }
            // Unfolded, every colour flow of a helicity sweeps alike: one sweep per helicity.
            if (!fold && capacity == 64u) {
                // The capacity of 64 exceeds the 16 helicities, so nothing has to be evicted and
                // built again. The 96 queries then need exactly 16 sweeps, which shows that the
                // entries really are reused.
                EXPECT_EQ(sweeps.built_count(), p.domain.public_helicity_count);
            }
        }
    }
}

TEST_F(QueryConstructionTest, ClosureQuantumFlowsArePreparedAsTheBuilderPreparesThem) {
    for (ProcessInputs* p : {ee_, gg_}) {
        ASSERT_TRUE(p);
        // The builder's own reader runs on the same catalogue from which the lane's grammar was
        // prepared, which gives an independent version of every closure to compare with.
        const auto owner = recurrence::construct_detail::read_construction_catalog(p->catalog);
        ASSERT_TRUE(owner.has_value());
        std::size_t flows = 0;
        for (const auto& [states, list] : owner->closures)
            for (const auto& closure : list) {
                const auto& lane = p->grammar.templates.catalog.closures.at(states);
                // The two sides may list the closures of a state pair in different orders, so they
                // are matched by template ID.
                const auto same = std::find_if(lane.begin(), lane.end(),
                                               [&](const auto& c) { return c.template_id == closure.template_id; });
                ASSERT_NE(same, lane.end());
                // Bindings are compared position by position below, so both lists first need the
                // same length.
                ASSERT_EQ(same->bindings.size(), closure.bindings.size());
                for (std::size_t i = 0; i < closure.bindings.size(); ++i) {
                    const auto& a = closure.bindings[i];
                    const auto& b = same->bindings[i];
                    flows += a.quantum_flow ? 1 : 0;
                    EXPECT_EQ(a.quantum_flow, b.quantum_flow);
                    EXPECT_EQ(a.input_states, b.input_states);
                    EXPECT_EQ(a.input_helicities, b.input_helicities);
                    EXPECT_EQ(a.coupling_real, b.coupling_real);
                    EXPECT_EQ(a.coupling_imag, b.coupling_imag);
                    EXPECT_EQ(a.output_factor_source, b.output_factor_source);
                    EXPECT_EQ(a.coupling_match, b.coupling_match);
                }
            }
        // At least one flow has to exist for the comparison of flows to mean anything. That is
        // demanded only of the electron process, so the gluon process may have none.
        if (p == ee_) {
            EXPECT_GT(flows, 0u);
        }
        const auto shared = recurrence::read_template_catalogs(p->catalog.input);
        ASSERT_TRUE(shared.has_value());
        const auto absent = prepare_on_the_fly_closure_quantum_flow(p->catalog.input, *shared, 1u << 30,
                                                                    ExactComplexRational::one(), 0);
        ASSERT_FALSE(absent.has_value());
        EXPECT_EQ(absent.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(absent.error().message, "on-the-fly recurrence: closure quantum flow is absent");
    }
}

// Each case changes one thing in inputs that otherwise build, and it has to be refused with an
// exact kind and message. Because the checks run in a fixed order, a change that trips an earlier
// check shows up here as the wrong message.
TEST_F(QueryConstructionTest, EachBoundaryRefusalFiresOnce) {
    ASSERT_TRUE(gg_);
    const ProcessInputs& gg = *gg_;
    const DecodedLcQuery good = gg.query(12, 0);
    struct Case {
        const char* name;
        std::function<Result<QueryConstructionOutcome>()> run;
        CorvestaErrorKind kind;
        std::string message;
    };
    // The edit is captured by value because the parameter is gone by the time the returned lambda
    // runs. The good query and the inputs are captured by reference and outlive the case list, and
    // each run edits its own copy of the query.
    const auto with_query = [&](std::function<void(DecodedLcQuery&)> edit) {
        return [&, edit] {
            DecodedLcQuery q = good;
            edit(q);
            return construct_query_local_recurrence(gg.inputs(), std::move(q));
        };
    };
    Sha256Digest other{};
    other.fill(0x5A);
    const std::string p = "on-the-fly recurrence: ";
    using K = CorvestaErrorKind;
    const std::vector<Case> cases = {
        {"prepared direct catalogue differs",
         [&] {
             QueryConstructionInputs in = gg.inputs();
             in.prepared_direct_catalog_digest = other;
             return construct_query_local_recurrence(in, good);
         },
         K::Integrity, p + "compact query direct-template catalog differs from its prepared catalog"},
        {"policy of another seed",
         [&] {
             // The inputs keep a pointer to the policy, so the edited copy lives in the lambda
             // until the call has returned.
             OnTheFlyResolvedCouplingPolicyV1 policy = gg.policy;
             policy.seed_digest = other;
             QueryConstructionInputs in = gg.inputs();
             in.policy = &policy;
             return construct_query_local_recurrence(in, good);
         },
         K::Integrity, p + "resolved coupling policy belongs to a different compact seed"},
        {"policy of another dimension",
         [&] {
             OnTheFlyResolvedCouplingPolicyV1 policy = gg.policy;
             // The seed digest still matches here and only the number of limits is wrong, yet the
             // refusal carries the same message as the case with the foreign digest.
             policy.coupling_limits.push_back(std::nullopt);
             QueryConstructionInputs in = gg.inputs();
             in.policy = &policy;
             return construct_query_local_recurrence(in, good);
         },
         K::Integrity, p + "resolved coupling policy belongs to a different compact seed"},
        {"selector lost its shape", with_query([](DecodedLcQuery& q) {
             // The new trace names only slots 0, 1 and 2, so slot 3 of the four-gluon process is
             // left without a place in it.
             q.selector.components = {*LcColorComponent::create(LcComponentKind::Trace, {0, 1, 2})};
         }),
         K::Integrity, p + "decoded query lost its physical selector shape"},
        {"anchor not selected",
         with_query([](DecodedLcQuery& q) { q.source_helicity_states.erase(q.source_helicity_states.begin()); }),
         K::Integrity, p + "certified query closure anchor is outside its selected source domain"},
        {"query not canonical", with_query([](DecodedLcQuery& q) { q.selector.closure_anchor = 3; }), K::Integrity,
         p + "decoded query was not canonicalized at its prepared-grammar boundary"},
        {"query of another seed", with_query([&](DecodedLcQuery& q) { q.seed_digest = other; }), K::Integrity,
         p + "decoded query belongs to a different compact seed"},
        {"selected slot absent", with_query([](DecodedLcQuery& q) { q.source_helicity_states.push_back({9, 0, 1}); }),
         K::InvalidArgument, p + "selected source slot is absent from the compact seed"},
        {"no state of that helicity",
         with_query([](DecodedLcQuery& q) { q.source_helicity_states[1].public_helicity = 7; }), K::InvalidArgument,
         p + "source slot 1 has no state 1 with public helicity 7"},
        {"source without a prepared contract",
         [&] {
             // The whole grammar is copied so that its sources can be cleared without touching the
             // loaded process. The query still selects states that exist, so the refusal comes
             // from the missing contract.
             OnTheFlyGrammar grammar = gg.grammar;
             grammar.templates.sources.clear();
             QueryConstructionInputs in = gg.inputs();
             in.grammar = &grammar;
             return construct_query_local_recurrence(in, good);
         },
         K::Integrity, p + "selected source has no prepared source contract"},
        {"two selections of one state",
         with_query([](DecodedLcQuery& q) { q.source_helicity_states.push_back(q.source_helicity_states[1]); }),
         K::Integrity, p + "selected source construction produced a duplicate current"},
        {"projection never decided",
         [&] {
             // Building and finishing are called as two steps so that the projection decision can
             // be removed between them. An unset decision has to be refused and must not be read
             // as "not projected".
             auto built = build_query_local_recurrence(gg.inputs(), gg.policy.coupling_limits, good);
             EXPECT_TRUE(built && *built);
             (*built)->projected.reset();
             return finish_query_construction(good, std::move(*built));
         },
         K::Integrity, p + "compact query projection proof was not collected"},
        {"coupling limits of another dimension",
         [&]() -> Result<QueryConstructionOutcome> {
             // The limits go straight to the build step here, so the policy's own dimension check
             // is not involved and the builder's check has to catch the extra entry.
             std::vector<std::optional<std::uint32_t>> limits = gg.policy.coupling_limits;
             limits.push_back(1);
             auto built = CORVESTA_TRY(build_query_local_recurrence(gg.inputs(), limits, good));
             return finish_query_construction(good, std::move(built));
         },
         K::Integrity, p + "resolved coupling-limit dimension differs from the compact seed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = c.run();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, c.kind);
        EXPECT_EQ(outcome.error().message, c.message);
    }
    // The unedited query builds.
    auto built = construct_query_local_recurrence(gg.inputs(), good);
    // Shows that the query all the edits start from is valid, so each refusal above is due to its
    // edit.
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_TRUE(built->recurrence.has_value());
}

}  // namespace
}  // namespace corvesta::on_the_fly

namespace corvesta::on_the_fly {
namespace {

// Runs order_external_fermion_slots on short anchor lists, three accepted and three refused. A
// colourless fermion is flagged, while a fermion at the end of an open colour line is accepted
// without a flag.
TEST(ExternalFermionOrdering, SingletFermionsAreOrderedAndAdjointFermionsRefused) {
    using R = SourceColorRole;
    struct Case {
        const char* name;
        std::vector<std::tuple<std::uint32_t, R, bool>> anchors;  // slot, role, fermion
        std::vector<std::uint8_t> flags;
        bool any;
        std::string error;  // empty: accepted
        // Only the adjoint fermion is refused with this default kind. The two cases whose anchors
        // contradict themselves name Integrity explicitly.
        CorvestaErrorKind kind = CorvestaErrorKind::InvalidArgument;
    };
    // The first case flags slots 0 and 1 and leaves the two bosons at 0, giving 1, 1, 0, 0 with
    // any set. The open-line case has two fermions but no flag, so any stays false. In the slot
    // gap case the second anchor claims slot 2 at position 1, which breaks the rule that anchors
    // are listed by slot from 0 without holes.
    const std::vector<Case> cases = {
        {"singlet fermions then gluons",
         {{0, R::Colorless, true}, {1, R::Colorless, true}, {2, R::Adjoint, false}, {3, R::Adjoint, false}},
         {1, 1, 0, 0},
         true,
         ""},
        {"open-line fermions",
         {{0, R::Fundamental, true}, {1, R::Antifundamental, true}, {2, R::Adjoint, false}},
         {0, 0, 0},
         false,
         ""},
        {"empty", {}, {}, false, ""},
        {"adjoint fermion",
         {{0, R::Colorless, true}, {1, R::Adjoint, true}},
         {},
         false,
         "on-the-fly recurrence: external-fermion ordering does not support adjoint fermion sources"},
        {"bosonic endpoint",
         {{0, R::Fundamental, false}},
         {},
         false,
         "on-the-fly recurrence: fermion-ordering endpoint role belongs to a bosonic source",
         CorvestaErrorKind::Integrity},
        {"slot gap",
         {{0, R::Colorless, true}, {2, R::Colorless, true}},
         {},
         false,
         "on-the-fly recurrence: fermion-ordering source anchor disagrees with its slot",
         CorvestaErrorKind::Integrity},
    };
    for (const Case& c : cases) {
        std::vector<SourceAnchor> anchors;
        for (const auto& [slot, role, fermion] : c.anchors) {
            // Only the slot, colour role and fermion flag are filled in, and the remaining fields
            // keep their defaults.
            SourceAnchor a;
            a.source_slot = slot;
            a.color_role = role;
            a.is_fermion = fermion;
            anchors.push_back(a);
        }
        const auto got = order_external_fermion_slots(anchors);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message;
            // The flags are positional, one for each anchor, so an empty anchor list has to give
            // an empty flag list and not an error.
            EXPECT_EQ(got->flags, c.flags) << c.name;
            EXPECT_EQ(got->any, c.any) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().kind, c.kind) << c.name;
            EXPECT_EQ(got.error().message, c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly
