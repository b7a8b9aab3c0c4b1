// The recursion program the builder returns, on the generator's processes:
// every program passes its validation; a test-side interpreter of the program
// counts the paths of the colour-ordered gluon recursion (and, weighting the
// quartic vertex's tensor route by one half, the colour-ordered Feynman
// diagrams); the helicity proofs keep the destinations they should; a
// contracted-colour program carries its target-domain certificate; and one
// field changed in a valid program gives each validation message.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/digest.hpp"
#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/construct/color_projection.hpp"
#include "core/recurrence/construct/program_finalization.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/program/recurrence_program.hpp"
#include "core/recurrence/template/process_authentication.hpp"
#include "python/recurrence_tables.hpp"
#include "python/recurrence_template.hpp"
#include "tests/core/recurrence/input/embedded_generator.hpp"
#include "tests/support/outcome_golden.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::recurrence {
namespace {

using corvesta::testing::EmbeddedGenerator;

class RecurrenceProgramTest : public EmbeddedGenerator {
protected:
    // Builds the process bound to `builder` against the catalogue bound to `templates`.
    static Result<RecurrenceConstruction> construct(const std::string& code) {
        python::PyRef globals = run("from tests.support.recurrence import template_input as ti, construction\n" + code);
        if (!globals) return fail(CorvestaErrorKind::Internal, "generator failed");
        auto builder = python::read_builder_input_v2(PyDict_GetItemString(globals.get(), "builder"));
        if (!builder) return fail(CorvestaErrorKind::Internal, "Python: " + take_exception_text());
        auto templates = python::read_template_input_object(PyDict_GetItemString(globals.get(), "templates"));
        if (!templates) return fail(CorvestaErrorKind::Internal, "Python: " + take_exception_text());
        auto tables = CORVESTA_TRY(read_builder_tables(*builder));
        auto process = CORVESTA_TRY(build_recurrence_process(std::move(tables)));
        auto catalog = CORVESTA_TRY(check_recurrence_template_input(std::move(*templates)));
        auto pair = CORVESTA_TRY(authenticate_recurrence_process(std::move(process), std::move(catalog)));
        return construct_recurrence_program(pair.process, pair.catalog, {}, true);
    }

    static std::string process(const std::string& rows, const std::string& model) {
        return "builder = (" + rows + ").build()\ntemplates = ti.template_rows('" + model + "').build()\n";
    }

    static std::uint32_t state_id(const std::string& name) {
        python::PyRef v = evaluate(
            "from tests.support.recurrence import template_input as ti\n"
            "result = ti.current_state_ids('qcd')['" +
            name + "']\n");
        return v ? static_cast<std::uint32_t>(PyLong_AsLong(v.get())) : 0xFFFFFFFFu;
    }
};

// Destinations per physical sector.
std::map<std::uint32_t, std::size_t> destinations_by_sector(const RecurrenceProgram& p) {
    std::map<std::uint32_t, std::size_t> out;
    for (const AmplitudeDestination& d : p.destinations) ++out[d.physical_sector];
    return out;
}

// The program evaluated with every source 1 and every kernel a product of
// its inputs: each contribution and closure term counts the paths through
// its parents, weighted by `weight` (by the contribution's result state).
std::vector<double> interpret(const RecurrenceProgram& p,
                              const std::function<double(const ProgramContribution&)>& weight) {
    std::vector<double> value(p.currents.size(), 0.0);
    for (const ProgramCurrent& c : p.currents) {
        if (!c.key.non_source) {
            value[c.id] = 1.0;
            continue;
        }
        for (std::uint64_t k = c.contribution_offset; k < c.contribution_offset + c.contribution_count; ++k) {
            const ProgramContribution& contribution = p.contributions[k];
            double product = weight(contribution);
            for (std::uint32_t parent : contribution.parents) product *= value[parent];
            value[c.id] += product;
        }
    }
    std::vector<double> amplitudes;
    for (const AmplitudeDestination& d : p.destinations) {
        double sum = 0;
        for (std::uint64_t t = d.closure_offset; t < d.closure_offset + d.closure_count; ++t) {
            double product = 1;
            for (std::uint32_t parent : p.closure_terms[t].parents) product *= value[parent];
            sum += product;
        }
        amplitudes.push_back(sum);
    }
    return amplitudes;
}

TEST_F(RecurrenceProgramTest, TheGeneratorsProcessesGiveValidatedPrograms) {
    struct Case {
        const char* rows;
        const char* model;
        std::uint32_t strategy, sectors;
        std::size_t materialized, destinations_per_sector;
    };
    // e+ e- -> e+ e- and mu+ mu-: one colourless sector; a photon joins only opposite
    // spins of a lepton pair, and so does the lepton line's closure. With the
    // muon its own state 4 of 16 assignments are left; with one lepton state
    // the photon of {1, 3} adds the 2 more of Bhabha's t channel.
    // Gluons: one lane per place of gluon 1 in the trace, replayed onto the
    // final-state orders; 2^n helicities each (a formed gluon current has
    // spin 0, so no spin combination is refused). u u~ -> g g: one line, two
    // gluon orders, one replayed, 8 (the closure pairs the line's ends). u u~
    // -> u u~: a gluon pairs the spins of the line inside the complement, the
    // closure those of the line through the anchor, 4 per sector.
    const Case cases[] = {
        {"processes.bhabha().builder_rows()", "qed", 0, 1, 1, 6},
        {"processes.ee_mumu_flavours().builder_rows()", "qed-flavours", 0, 1, 1, 4},
        {"processes.gluons(4).builder_rows()", "qcd", 0, 6, 3, 16},
        {"processes.gluons(5).builder_rows()", "qcd", 0, 24, 4, 32},
        {"processes.gluons(6).builder_rows()", "qcd", 0, 120, 5, 64},
        {"processes.gluons(7).builder_rows()", "qcd", 0, 720, 6, 128},
        {"processes.uubar_gg().builder_rows()", "qcd", 0, 2, 1, 8},
        {"processes.uubar_uubar().builder_rows()", "qcd", 0, 2, 2, 4},
        {"construction.contracted_color(processes.gluons(4))", "qcd", 2, 6, 6, 16},
        {"construction.contracted_color(processes.gluons(5))", "qcd", 2, 24, 24, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        auto built = construct(process(c.rows, c.model));
        ASSERT_TRUE(built) << built.error().message;
        ASSERT_TRUE(built->program);
        const RecurrenceProgram& p = *built->program;
        EXPECT_TRUE(validate_recurrence_program(p));
        EXPECT_EQ(p.strategy, c.strategy);
        EXPECT_EQ(p.physical_sector_count, c.sectors);
        const auto by_sector = destinations_by_sector(p);
        EXPECT_EQ(by_sector.size(), c.materialized);
        for (const auto& [sector, count] : by_sector) EXPECT_EQ(count, c.destinations_per_sector) << sector;
        EXPECT_EQ(p.replay_targets.size(), c.strategy == 0 ? c.sectors : 0u);
        EXPECT_EQ(p.closure_terms.size(), p.proofs.groups.size());  // no group cancels here
        EXPECT_EQ(p.closure_target_domain.has_value(), c.strategy == 2);
        if (p.closure_target_domain) {
            // Every trace closes: no sector is structurally zero.
            EXPECT_TRUE(p.closure_target_domain->structural_zero_sectors.empty());
            EXPECT_EQ(p.closure_target_domain->physical_sector_count, c.sectors);
            EXPECT_EQ(p.closure_target_domain->resolved_helicity_count, p.resolved_helicities.size());
        }
        EXPECT_EQ(built->telemetry.words[kEmittedClosureCount], p.closure_terms.size());
    }
}

// The public helicities of each sector's destinations.
std::map<std::uint32_t, std::set<std::vector<std::int32_t>>> destination_helicities(const RecurrenceProgram& p) {
    std::map<std::uint32_t, std::set<std::vector<std::int32_t>>> out;
    for (const AmplitudeDestination& d : p.destinations) {
        const ResolvedHelicity& h = p.resolved_helicities[*d.resolved_helicity];
        out[d.physical_sector].insert({h.public_values.begin(), h.public_values.end()});
    }
    return out;
}

// A derived current without its helicity ancestry: support, state, spin and
// colour (its components' kinds and words and its result ports; the shape
// is a string id, which depends on the catalogue).
using ColorShape =
    std::pair<std::vector<std::pair<int, std::vector<std::uint32_t>>>, std::vector<std::pair<std::uint32_t, int>>>;
using CurrentShape = std::tuple<std::vector<std::uint32_t>, std::uint32_t, std::int32_t, ColorShape>;

std::set<CurrentShape> derived_shapes(const RecurrenceProgram& p, std::size_t& derived) {
    std::set<CurrentShape> out;
    derived = 0;
    for (const ProgramCurrent& c : p.currents) {
        if (!c.key.non_source) continue;
        ++derived;
        const LcColorForest& f = p.color_states[c.key.color_state];
        ColorShape color;
        for (const LcColorComponent& k : f.components())
            color.first.push_back({static_cast<int>(k.kind()), {k.source_word().begin(), k.source_word().end()}});
        for (const LcColorPort& port : f.result_ports()) color.second.push_back({port.component, port.end});
        out.insert({c.key.support, c.key.current_state, c.key.helicity.value, std::move(color)});
    }
    return out;
}

TEST_F(RecurrenceProgramTest, AllFlowUnionProgramsDispatchEverySourceAtRunTimeAndShareTheirDerivedCurrents) {
    // Under all-flow union each leg makes one source current whose helicity
    // is chosen at run time among its source states (a gluon's crossed spin
    // is its public helicity, an initial lepton's the negated one), and the
    // derived currents serve every helicity at once: they are the currents
    // of the contracted-colour program of the same process (which builds
    // every sector with fixed helicities) without their ancestries, each
    // made once (a formed lepton keeps its line's helicity as its spin).
    struct Case {
        const char* process;
        const char* model;
        std::uint32_t sectors;
    };
    const Case cases[] = {
        {"processes.gluons(4)", "qcd", 6},  {"processes.gluons(5)", "qcd", 24},    {"processes.bhabha()", "qed", 1},
        {"processes.uubar_gg()", "qcd", 2}, {"processes.uubar_uubar()", "qcd", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.process);
        const std::string templates =
            fmt::format("ti.runtime_helicity_contracts(ti.template_rows('{}')).build()", c.model);
        auto built = construct(
            fmt::format("builder = construction.all_flow_union({}).build()\ntemplates = {}\n", c.process, templates));
        ASSERT_TRUE(built) << built.error().message;
        const RecurrenceProgram& p = *built->program;
        EXPECT_TRUE(validate_recurrence_program(p));
        EXPECT_EQ(p.strategy, kAllFlowUnion);
        EXPECT_TRUE(p.resolved_helicities.empty());
        EXPECT_TRUE(p.replay_targets.empty());

        // The expected sources, from the generator's legs: per slot the
        // (state index, crossed spin) of its states, the contract of its
        // state and crossing, and the templates of its helicities.
        python::PyRef legs = evaluate(fmt::format(
            "from tests.support.recurrence import processes, template_input as ti\n"
            "model = {0}\n"
            "rows = ti.runtime_helicity_contracts(ti.template_rows('{1}'))\n"
            "contracts = {{r['template_string_id'].value: r['id'] for r in rows.tables['runtime_helicity_contracts']}}\n"
            "sources = ti.source_ids('{1}')\n"
            "def crossing(leg): return 'incoming' if leg.initial else 'outgoing'\n"
            "result = [([(k, leg.spin_state(h)) for k, h in enumerate(leg.helicities)],\n"
            "           contracts[f'rhc:{{leg.current_state[3:]}}:{{crossing(leg)}}'],\n"
            "           sorted(sources[ti.source_name(leg.current_state, leg.initial, h)] for h in leg.helicities))\n"
            "          for leg in model.legs]\n",
            c.process, c.model));
        ASSERT_TRUE(legs);
        const std::size_t n = static_cast<std::size_t>(PyList_Size(legs.get()));
        std::uint64_t helicities = 1;
        std::vector<const ProgramCurrent*> by_slot(n, nullptr);
        for (const ProgramCurrent& cur : p.currents) {
            if (cur.key.non_source) {
                EXPECT_EQ(cur.key.helicity.strategy, kAllFlowUnion);
                EXPECT_TRUE(cur.key.helicity.ancestry.empty());
                EXPECT_EQ(cur.key.binding, RecurrenceSourceBinding{});
                continue;
            }
            ASSERT_EQ(cur.key.support.size(), 1u);
            ASSERT_LT(cur.key.support[0], n);
            EXPECT_EQ(by_slot[cur.key.support[0]], nullptr) << "one source current per leg";
            by_slot[cur.key.support[0]] = &cur;
        }
        for (std::size_t slot = 0; slot < n; ++slot) {
            SCOPED_TRACE(slot);
            const ProgramCurrent* cur = by_slot[slot];
            ASSERT_NE(cur, nullptr);
            PyObject* leg = PyList_GetItem(legs.get(), static_cast<Py_ssize_t>(slot));
            std::vector<RuntimeSourceChoice> expected;
            PyObject* states = PyTuple_GetItem(leg, 0);
            for (Py_ssize_t k = 0; k < PyList_Size(states); ++k) {
                PyObject* pair = PyList_GetItem(states, k);
                expected.push_back({static_cast<std::uint32_t>(PyLong_AsLong(PyTuple_GetItem(pair, 0))),
                                    static_cast<std::int32_t>(PyLong_AsLong(PyTuple_GetItem(pair, 1)))});
            }
            std::vector<std::uint32_t> templates_of_leg;
            PyObject* template_list = PyTuple_GetItem(leg, 2);
            for (Py_ssize_t k = 0; k < PyList_Size(template_list); ++k)
                templates_of_leg.push_back(static_cast<std::uint32_t>(PyLong_AsLong(PyList_GetItem(template_list, k))));
            helicities *= expected.size();

            EXPECT_FALSE(cur->source_factor);  // the crossing phases ride with the variants
            EXPECT_EQ(cur->key.helicity.strategy, kAllFlowUnion);
            EXPECT_TRUE(cur->key.helicity.ancestry.empty());
            EXPECT_EQ(cur->key.helicity.value, kDynamicSourceSpin);  // two crossed spins
            const RecurrenceSourceBinding& b = cur->key.binding;
            ASSERT_EQ(b.kind, 2u);
            EXPECT_EQ(b.dispatch_domain, static_cast<std::uint32_t>(PyLong_AsLong(PyTuple_GetItem(leg, 1))));
            EXPECT_EQ(b.source_template_ids, templates_of_leg);
            EXPECT_EQ(runtime_source_choices(b), expected);
            ASSERT_EQ(b.variants.size(), expected.size());
            for (std::size_t k = 0; k < b.variants.size(); ++k) {
                EXPECT_EQ(b.variants[k].process_source_state, expected[k].source_state);
                EXPECT_EQ(b.variants[k].crossing_factor, ExactComplexRational::one());
                EXPECT_EQ(b.variants[k].effective_state_template_id, cur->key.current_state);
            }
        }
        EXPECT_EQ(p.retained_public_helicity_count, helicities);
        EXPECT_EQ(helicities, std::uint64_t{1} << n);

        // One helicity-parametric destination per physical sector.
        EXPECT_EQ(p.physical_sector_count, c.sectors);
        const auto by_sector = destinations_by_sector(p);
        EXPECT_EQ(by_sector.size(), c.sectors);
        for (const auto& [sector, count] : by_sector) EXPECT_EQ(count, 1u) << sector;
        for (const AmplitudeDestination& d : p.destinations) EXPECT_FALSE(d.resolved_helicity);

        auto contracted = construct(process(fmt::format("construction.contracted_color({})", c.process), c.model));
        ASSERT_TRUE(contracted) << contracted.error().message;
        std::size_t union_derived = 0, contracted_derived = 0;
        const auto union_shapes = derived_shapes(p, union_derived);
        const auto contracted_shapes = derived_shapes(*contracted->program, contracted_derived);
        EXPECT_EQ(union_shapes.size(), union_derived);  // no current is made twice
        EXPECT_EQ(union_shapes, contracted_shapes);
        EXPECT_LT(union_derived, contracted_derived);
    }
}

TEST_F(RecurrenceProgramTest, MasslessFermionLinesKeepTheirChiralityInEveryCrossing) {
    // A vector coupling of massless fermions keeps helicity along a line:
    // two initial (or two final) ends of one line have opposite public
    // helicities, an initial and a final end equal ones. A destination is
    // refused exactly where a line inside the complement of the anchor
    // breaks that; every non-zero amplitude keeps its destination.
    const auto all = [](const std::function<bool(const std::vector<std::int32_t>&)>& keep) {
        std::set<std::vector<std::int32_t>> out;
        for (int bits = 0; bits < 16; ++bits) {
            std::vector<std::int32_t> h;
            for (int s = 0; s < 4; ++s) h.push_back(bits >> (3 - s) & 1 ? 1 : -1);
            if (keep(h)) out.insert(h);
        }
        return out;
    };
    {
        // e+ e- -> mu+ mu-: the muon pair (slots 2, 3) is paired by its
        // photon, the electron pair (slots 0, 1) by the closure: exactly the
        // 4 non-zero assignments are kept.
        auto built = construct(process("processes.ee_mumu_flavours().builder_rows()", "qed-flavours"));
        ASSERT_TRUE(built) << built.error().message;
        const auto kept = destination_helicities(*built->program);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.begin()->second, all([](const auto& h) { return h[0] == -h[1] && h[2] == -h[3]; }));
    }
    {
        // Bhabha (one lepton state): the lines are {0, 1} and {2, 3}, or {0, 2}
        // and {1, 3} (an initial and a final end each: equal helicities).
        auto built = construct(process("processes.bhabha().builder_rows()", "qed"));
        ASSERT_TRUE(built) << built.error().message;
        const auto kept = destination_helicities(*built->program);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.begin()->second, all([](const auto& h) {
                      return (h[0] == -h[1] && h[2] == -h[3]) || (h[0] == h[2] && h[1] == h[3]);
                  }));
    }
    {
        // u u~ -> u u~, closing at slot 3. At leading colour a gluon swaps
        // the colour lines of the quark lines it joins: the sector whose
        // colour lines are 1-0 and 2-3 has the quark lines 0-2 and 1-3 (an
        // initial and a final end: equal helicities on slots 0 and 2), the
        // one with colour lines 1-3 and 2-0 the quark lines 0-1 and 2-3 (the
        // initial pair: opposite helicities on slots 0 and 1). The line that
        // reaches the anchor is paired by the closure, the other by its gluon.
        auto built = construct(process("processes.uubar_uubar().builder_rows()", "qcd"));
        ASSERT_TRUE(built) << built.error().message;
        const auto kept = destination_helicities(*built->program);
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept.at(0), all([](const auto& h) { return h[0] == h[2] && h[1] == h[3]; }));
        EXPECT_EQ(kept.at(1), all([](const auto& h) { return h[0] == -h[1] && h[2] == -h[3]; }));
    }
}

TEST_F(RecurrenceProgramTest, AnInterpreterWithUnitKernelsCountsPathsAndFeynmanDiagrams) {
    // Each quartic vertex appears once per channel through the tensor
    // current: paths 4, 15, 68; with one half on the tensor's making, the
    // colour-ordered Feynman diagrams 3, 10, 38.
    const std::uint32_t tensor = state_id("cs:gluon-tensor");
    const std::map<int, std::pair<double, double>> expected = {{4, {4, 3}}, {5, {15, 10}}, {6, {68, 38}}};
    for (const auto& [n, want] : expected) {
        SCOPED_TRACE(n);
        auto built = construct(process(fmt::format("processes.gluons({}).builder_rows()", n), "qcd"));
        ASSERT_TRUE(built) << built.error().message;
        const RecurrenceProgram& p = *built->program;
        const auto paths = interpret(p, [](const ProgramContribution&) { return 1.0; });
        const auto diagrams =
            interpret(p, [&](const ProgramContribution& c) { return c.result_state == tensor ? 0.5 : 1.0; });
        ASSERT_FALSE(paths.empty());
        for (std::size_t d = 0; d < paths.size(); ++d) {
            EXPECT_EQ(paths[d], want.first) << d;
            EXPECT_EQ(diagrams[d], want.second) << d;
        }
    }
}

TEST_F(RecurrenceProgramTest, HelicityProofsKeepTheSupportedDestinationsAndOneOfEachFlippedPair) {
    // g g -> g g: of 16 helicity assignments per sector the support proof
    // keeps the 6 with two negative and two positive helicities (initial legs
    // counted negated); the global flip keeps the 3 whose anchor (slot 0, fixed
    // by every replay) has a negative public helicity. For five gluons the
    // support proof keeps the MHV and anti-MHV assignments, 20 of 32.
    struct Case {
        int n;
        bool support, flip;
        std::size_t kept;
    };
    for (const Case& c : {Case{4, false, false, 16}, Case{4, true, false, 6}, Case{4, true, true, 3},
                          Case{4, false, true, 8}, Case{5, true, false, 20}, Case{5, true, true, 10}}) {
        SCOPED_TRACE(fmt::format("n {} support {} flip {}", c.n, c.support, c.flip));
        auto built =
            construct(process(fmt::format("construction.with_helicity_proofs(processes.gluons({}).builder_rows(), "
                                          "support={}, flip={})",
                                          c.n, c.support ? "True" : "False", c.flip ? "True" : "False"),
                              "qcd"));
        ASSERT_TRUE(built) << built.error().message;
        const RecurrenceProgram& p = *built->program;
        for (const auto& [sector, count] : destinations_by_sector(p)) EXPECT_EQ(count, c.kept) << sector;
        for (const AmplitudeDestination& d : p.destinations) {
            const ResolvedHelicity& h = p.resolved_helicities[*d.resolved_helicity];
            int minus = 0;
            for (std::size_t s = 0; s < h.public_values.size(); ++s)
                minus += (s < 2 ? -h.public_values[s] : h.public_values[s]) < 0;
            if (c.support) {
                EXPECT_TRUE(minus == 2 || minus == c.n - 2) << minus;
            }
            if (c.flip) {
                EXPECT_EQ(h.public_values[0], -1);  // the anchor's public value, not negated for the initial leg
            }
        }
    }
}

TEST_F(RecurrenceProgramTest, IsolatedLanesKeepOnlyWhatTheirSurvivingClosuresReach) {
    // g g -> g g in three lanes under both helicity proofs: the currents that
    // fed only the dropped helicities (all-plus words, for one) lose their
    // contributions, and the resident count books it.
    auto built = construct(process("construction.with_helicity_proofs(processes.gluons(4).builder_rows())", "qcd"));
    ASSERT_TRUE(built) << built.error().message;
    ASSERT_GE(built->lane_current_starts.size(), 2u);
    std::set<std::uint32_t> live;
    std::vector<std::uint32_t> queue;
    for (const auto& [key, group] : built->closures->groups) {
        if (group.sum.is_zero()) continue;
        for (std::uint32_t p : key.parents)
            if (live.insert(p).second) queue.push_back(p);
    }
    while (!queue.empty()) {
        const std::uint32_t id = queue.back();
        queue.pop_back();
        for (const auto& [key, factor] : built->currents[id].contributions)
            for (std::uint32_t p : key.parents)
                if (live.insert(p).second) queue.push_back(p);
    }
    std::uint64_t resident = 0, emptied = 0;
    for (std::uint32_t id = 0; id < built->currents.size(); ++id) {
        const RecurrenceCurrent& c = built->currents[id];
        resident += c.contributions.size();
        if (!c.contributions.empty()) {
            EXPECT_TRUE(live.contains(id)) << id;
        }
        emptied += c.key.non_source && c.contributions.empty();
    }
    EXPECT_EQ(resident, built->resident_contribution_count);
    EXPECT_GT(emptied, 0u);
    EXPECT_TRUE(validate_recurrence_program(*built->program));
}

// A valid program with one field changed gives each specified message.
TEST_F(RecurrenceProgramTest, OneChangedFieldOfAValidProgramGivesItsValidationMessage) {
    auto built = construct(process("processes.gluons(4).builder_rows()", "qcd"));
    ASSERT_TRUE(built) << built.error().message;
    const RecurrenceProgram& valid = *built->program;
    ASSERT_TRUE(validate_recurrence_program(valid));
    const ExactComplexRational zero = ExactComplexRational::zero();
    std::uint32_t source = 0, stage = 0;
    while (valid.currents[source].key.non_source) ++source;
    while (!valid.currents[stage].key.non_source) ++stage;
    struct Row {
        const char* name;
        std::function<void(RecurrenceProgram&)> change;
        std::string message;
    };
    const std::uint32_t last = static_cast<std::uint32_t>(valid.currents.size() - 1);
    const Row rows[] = {
        {"no sectors", [](RecurrenceProgram& p) { p.physical_sector_count = 0; },
         "recurrence requires physical LC sectors"},
        {"no helicities", [](RecurrenceProgram& p) { p.retained_public_helicity_count = 0; },
         "recurrence retains no public helicities"},
        {"current id", [](RecurrenceProgram& p) { p.currents[1].id = 7; },
         "recurrence current row 1 has non-dense id 7"},
        {"current strategy", [](RecurrenceProgram& p) { p.currents[0].key.helicity.strategy = 2; },
         "recurrence current 0 uses strategy contracted-color-union in a topology-replay program"},
        {"colour state",
         [](RecurrenceProgram& p) {
             p.currents[0].key.color_state = static_cast<std::uint32_t>(p.color_states.size());
         },
         fmt::format("recurrence current 0 references unknown dynamic LC color state {}", valid.color_states.size())},
        {"packed offset", [&](RecurrenceProgram& p) { p.currents[last].contribution_offset += 1; },
         fmt::format("recurrence current {} contribution range starts at {}, expected packed offset {}", last,
                     valid.currents[last].contribution_offset + 1, valid.currents[last].contribution_offset)},
        {"stage source factor",
         [&](RecurrenceProgram& p) { p.currents[stage].source_factor = ExactComplexRational::one(); },
         fmt::format("non-source current {} cannot carry a source factor", stage)},
        {"source without factor", [&](RecurrenceProgram& p) { p.currents[source].source_factor.reset(); },
         fmt::format("topology-replay source current {} requires an exact source factor", source)},
        {"finalization owner", [&](RecurrenceProgram& p) { p.finalizations[0].current = source; },
         fmt::format("current {} references finalization 0 owned by current {}", valid.finalizations[0].current,
                     source)},
        {"zero contribution",
         [&](RecurrenceProgram& p) {
             p.contribution_factors.push_back(zero);
             p.contributions[0].factor = static_cast<std::uint32_t>(p.contribution_factors.size() - 1);
         },
         "recurrence contribution 0 has zero exact factor"},
        {"absent contribution factor",
         [&](RecurrenceProgram& p) {
             p.contributions[0].factor = static_cast<std::uint32_t>(p.contribution_factors.size());
         },
         fmt::format("recurrence contribution 0 exact factor {} is absent", valid.contribution_factors.size())},
        {"third parent", [&](RecurrenceProgram& p) { p.contributions[0].parents.push_back(0); },
         "contribution 0 has more than two parents"},
        {"third parent momentum", [&](RecurrenceProgram& p) { p.contributions[0].parent_momenta.push_back(0); },
         "contribution 0 has more than two parents"},
        {"parent order", [&](RecurrenceProgram& p) { p.contributions[0].parents[0] = p.contributions[0].result; },
         fmt::format("contribution 0 parent 0 current {0} does not precede result current {0}",
                     valid.contributions[0].result)},
        {"result state", [&](RecurrenceProgram& p) { p.contributions[0].result_state += 100; },
         fmt::format("contribution 0 result-state template {} does not match current {} state template {}",
                     valid.contributions[0].result_state + 100, valid.contributions[0].result,
                     valid.contributions[0].result_state)},
        {"propagator", [&](RecurrenceProgram& p) { p.finalizations[0].propagator = 999; },
         fmt::format(
             "finalization 0 propagator template Some(999) does not match current {} template {}",
             valid.finalizations[0].current,
             valid.finalizations[0].propagator ? fmt::format("Some({})", *valid.finalizations[0].propagator) : "None")},
        {"replay sector",
         [](RecurrenceProgram& p) { p.replay_targets[1].physical_sector = p.replay_targets[0].physical_sector; },
         fmt::format("physical sector {} has multiple recurrence replay targets",
                     valid.replay_targets[0].physical_sector)},
        {"momentum sign", [](RecurrenceProgram& p) { p.replay_targets[0].momentum_signs[1] = 0; },
         "recurrence replay target 0 has an invalid momentum-sign mapping"},
        {"permutation",
         [](RecurrenceProgram& p) {
             p.replay_targets[0].source_permutation[1] = p.replay_targets[0].source_permutation[0];
         },
         "recurrence replay target 0 source mapping is not a permutation"},
        {"no replay", [](RecurrenceProgram& p) { p.replay_targets.clear(); },
         "topology-replay recurrence requires replay targets"},
        {"resolved helicity slot", [](RecurrenceProgram& p) { p.resolved_helicities[0].source_states[1].first = 5; },
         "resolved helicity 0 does not cover source slot 1 canonically"},
        {"destination helicity", [](RecurrenceProgram& p) { p.destinations[0].resolved_helicity.reset(); },
         "topology-replay amplitude destination 0 lacks a helicity"},
        {"destination range", [](RecurrenceProgram& p) { p.destinations[1].closure_offset += 1; },
         fmt::format("amplitude destination 1 closure range starts at {}, expected packed offset {}",
                     valid.destinations[1].closure_offset + 1, valid.destinations[1].closure_offset)},
        {"zero closure", [&](RecurrenceProgram& p) { p.closure_terms[0].factor = zero; },
         "recurrence closure term 0 has zero exact factor"},
        {"closure ancestry",
         [&](RecurrenceProgram& p) { p.closure_terms[0].parents[1] = p.closure_terms[1].parents[1]; },
         "closure term 0 ancestry does not match amplitude destination 0"},
        {"proof digest", [](RecurrenceProgram& p) { p.proofs.semantic_digest[0] ^= 1; },
         "recurrence closure proof semantic completeness digest mismatch"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecurrenceProgram changed = valid;
        row.change(changed);
        const Status status = validate_recurrence_program(changed);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(status.error().message, row.message);
        // Trusting the proofs' own rows skips their digest, nothing else.
        const Status trusted = validate_recurrence_program(changed, ClosureProofRecheck::BindingOnly);
        if (std::string_view(row.name) == "proof digest") {
            EXPECT_TRUE(trusted);
        } else {
            ASSERT_FALSE(trusted);
            EXPECT_EQ(trusted.error().message, row.message);
        }
    }
}

// The all-flow-union rules of the validation, on the g g -> g g g union program.
TEST_F(RecurrenceProgramTest, AUnionProgramKeepsItsHelicityAxisAtRunTime) {
    auto built = construct(
        "builder = construction.all_flow_union(processes.gluons(5)).build()\n"
        "templates = ti.runtime_helicity_contracts(ti.template_rows('qcd')).build()\n");
    ASSERT_TRUE(built) << built.error().message;
    const RecurrenceProgram& valid = *built->program;
    ASSERT_TRUE(validate_recurrence_program(valid));
    std::uint32_t source = 0;
    while (valid.currents[source].key.non_source) ++source;
    struct Row {
        const char* name;
        std::function<void(RecurrenceProgram&)> change;
        std::string message;
    };
    const Row rows[] = {
        {"fixed source factor",
         [&](RecurrenceProgram& p) { p.currents[source].source_factor = ExactComplexRational::one(); },
         fmt::format("all-flow-union source current {} must take its factor from runtime dispatch", source)},
        {"replay target", [](RecurrenceProgram& p) { p.replay_targets.push_back({{0, 1, 2, 3, 4}, {1, 1, 1, 1, 1}}); },
         "all-flow-union recurrence must not carry topology-replay targets"},
        {"resolved helicity", [](RecurrenceProgram& p) { p.resolved_helicities.push_back({}); },
         "all-flow-union recurrence must select source helicity at runtime"},
        {"fixed destination", [](RecurrenceProgram& p) { p.destinations[3].resolved_helicity = 0; },
         "all-flow-union amplitude destination 3 fixes a helicity"},
    };
    test_support::expect_refusals(rows, [&](const Row& row) {
        RecurrenceProgram changed = valid;
        row.change(changed);
        return validate_recurrence_program(changed);
    });
}

// Two closure groups of one term each: a live one (sum 1, parents 0 and
// 5, candidate identity 0x01...) and one whose terms cancelled (parents 0
// and 6, identity 0x02...), at the given (sector, helicity) keys.
struct ClosureGroupPair {
    ClosureMap closures;
    Sha256Digest live_identity{}, cancelled_identity{};
    std::vector<std::vector<Sha256Digest>> identities;
};
ClosureGroupPair live_and_cancelled_groups(const std::pair<std::uint32_t, Ancestry>& live_at,
                                           const std::pair<std::uint32_t, Ancestry>& cancelled_at) {
    ClosureGroupPair out;
    ClosureGroup live, cancelled;
    live.sum = ExactComplexRational::one();
    live.terms.emplace_back();
    cancelled.terms.emplace_back();
    out.closures[ClosureGroupKey{live_at.first, live_at.second, 0, std::nullopt, {0, 5}}] = live;
    out.closures[ClosureGroupKey{cancelled_at.first, cancelled_at.second, 0, std::nullopt, {0, 6}}] = cancelled;
    out.live_identity.fill(0x01);
    out.cancelled_identity.fill(0x02);
    out.identities = {{out.live_identity}, {out.cancelled_identity}};
    return out;
}

// Two contracted-colour sectors over one resolved helicity: sector 0 closes
// with factor 1, sector 1 only with a group whose terms cancelled. Sector 1
// is structurally zero; the certificate digest is recomputed in Python from
// the same inputs with hashlib and struct.
TEST_F(RecurrenceProgramTest, TheTargetDomainCertificateListsStructuralZerosAndItsDigestIsIndependentlyReproduced) {
    RecurrenceBuilderTables process{};
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
        BuilderExternalLegRow leg{};
        leg.source_slot = slot;
        leg.source_state_count = 1;
        leg.source_state_start = slot;
        process.external_legs.push_back(leg);
    }
    const Ancestry ancestry{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    const std::map<Ancestry, std::uint32_t> resolved{{ancestry, 0}};
    auto [closures, first, second, identities] = live_and_cancelled_groups({0, ancestry}, {1, ancestry});
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> owners{{0, 0}, {1, 1}};
    auto certificate = build_closure_target_domains(2, process, 2, {0, 1}, owners, {}, resolved, closures, identities);
    ASSERT_TRUE(certificate) << certificate.error().message;
    ASSERT_TRUE(certificate->has_value());
    EXPECT_EQ((*certificate)->structural_zero_sectors, std::vector<std::uint32_t>{1});
    EXPECT_EQ((*certificate)->physical_sector_count, 2u);
    EXPECT_EQ((*certificate)->resolved_helicity_count, 1u);
    // Other strategies make none; a sector outside the visited set is refused.
    EXPECT_FALSE(
        build_closure_target_domains(0, process, 2, {0, 1}, owners, {}, resolved, closures, identities)->has_value());
    auto uncovered = build_closure_target_domains(2, process, 3, {0, 1}, owners, {}, resolved, closures, identities);
    ASSERT_FALSE(uncovered);
    EXPECT_EQ(uncovered.error().message,
              "contracted closure target-domain certificate lacks exhaustive physical-sector coverage");

    python::PyRef globals = run("");
    ASSERT_TRUE(globals);
    python::PyRef ran = python::PyRef::steal(PyRun_String(R"py(
import hashlib, struct
u32 = lambda v: struct.pack("<I", v)
u64 = lambda v: struct.pack("<Q", v)
def factor(rn, rd, im, idn):
    return b"".join(v.to_bytes(16, "little", signed=True) for v in (rn, rd, im, idn))
ancestry = [(0, 0), (1, 0), (2, 0), (3, 0)]
pairs = u64(len(ancestry)) + b"".join(u32(s) + u32(i) for s, i in ancestry)
b = b"pyvorantel-complete-recurrence-closure-target-domain-v1\0" + u32(2) + u32(1)
b += u64(2) + u32(0) + u32(0) + u32(1) + u32(1)
b += u64(0)
b += u32(0) + pairs
b += u64(2)
for sector, parent, f, identity in ((0, 5, factor(1, 1, 0, 1), b"\x01" * 32), (1, 6, factor(0, 1, 0, 1), b"\x02" * 32)):
    b += u32(sector) + pairs + u32(0) + u32(0xFFFFFFFF) + u64(2) + u32(0) + u32(parent) + f + u64(1) + identity
for s in range(2):
    b += u32(s) + u32(s) + u32(0) + u32(0) + u64(1) + u64(s)
result = hashlib.sha256(b).hexdigest()
)py",
                                                          Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(ran) << take_exception_text();
    EXPECT_EQ(to_hex((*certificate)->semantic_digest), text(PyDict_GetItemString(globals.get(), "result")));

    // Reordering a group's identities leaves the digest; a changed owner does not.
    const std::vector<std::vector<Sha256Digest>> two{{first, second}, {second}};
    const std::vector<std::vector<Sha256Digest>> swapped{{second, first}, {second}};
    closures.begin()->second.terms.emplace_back();
    auto a = build_closure_target_domains(2, process, 2, {0, 1}, owners, {}, resolved, closures, two);
    auto b = build_closure_target_domains(2, process, 2, {0, 1}, owners, {}, resolved, closures, swapped);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->semantic_digest, (*b)->semantic_digest);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> merged_owners{{0, 0}, {1, 0}};
    auto owned = build_closure_target_domains(2, process, 2, {0, 1}, merged_owners, {}, resolved, closures, two);
    ASSERT_TRUE(owned) << owned.error().message;
    EXPECT_NE((*owned)->semantic_digest, (*a)->semantic_digest);
}

// The replayed form over two slots whose two source states carry templates
// 7 and 8: sector 0 is visited, sector 1 is its replay with the slots
// swapped, which carries helicity {(0,0),(1,1)} to {(0,1),(1,0)} and back.
// The certificate digest (with the transported helicity map) is recomputed
// in Python; each changed input below is refused in its own words.
struct ReplayedDomainInputs {
    RecurrenceBuilderTables process{};
    std::set<std::uint32_t> visited{0};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> owners{{0, 0}};
    std::vector<RecurrenceReplayTarget> targets;
    std::map<Ancestry, std::uint32_t> resolved;
    ClosureMap closures;
    std::vector<std::vector<Sha256Digest>> identities;

    ReplayedDomainInputs() {
        process.external_legs.resize(2);
        for (std::uint32_t slot = 0; slot < 2; ++slot)
            for (std::uint32_t state = 0; state < 2; ++state) {
                BuilderSourceStateRow row{};
                row.source_slot = slot;
                row.state_index = state;
                row.source_template_id = 7 + state;
                process.source_states.push_back(row);
            }
        const ExactComplexRational one = ExactComplexRational::one();
        targets.push_back({{0, 1}, {1, 1}, one, 0, 0, 0});
        targets.push_back({{1, 0}, {1, -1}, *ExactComplexRational::checked_neg(one), 1, 0, 1});
        const Ancestry first{{0, 0}, {1, 1}}, second{{0, 1}, {1, 0}};
        resolved = {{first, 0}, {second, 1}};
        ClosureGroupPair groups = live_and_cancelled_groups({0, first}, {0, second});
        closures = std::move(groups.closures);
        identities = std::move(groups.identities);
    }
    Result<std::optional<ClosureTargetDomainCertificate>> build() const {
        return build_closure_target_domains(2, process, 2, visited, owners, targets, resolved, closures, identities);
    }
};

TEST_F(RecurrenceProgramTest, AReplayedTargetDomainTransportsEachHelicityThroughItsSourcePermutation) {
    const ReplayedDomainInputs valid;
    auto certificate = valid.build();
    ASSERT_TRUE(certificate) << certificate.error().message;
    ASSERT_TRUE(certificate->has_value());
    EXPECT_TRUE((*certificate)->structural_zero_sectors.empty());
    EXPECT_EQ((*certificate)->physical_sector_count, 2u);
    EXPECT_EQ((*certificate)->resolved_helicity_count, 2u);

    python::PyRef globals = run("");
    ASSERT_TRUE(globals);
    python::PyRef ran = python::PyRef::steal(PyRun_String(R"py(
import hashlib, struct
u32 = lambda v: struct.pack("<I", v)
i32 = lambda v: struct.pack("<i", v)
u64 = lambda v: struct.pack("<Q", v)
def factor(rn, rd, im, idn):
    return b"".join(v.to_bytes(16, "little", signed=True) for v in (rn, rd, im, idn))
def pairs(ancestry):
    return u64(len(ancestry)) + b"".join(u32(s) + u32(i) for s, i in ancestry)
first, second = [(0, 0), (1, 1)], [(0, 1), (1, 0)]
b = b"pyvorantel-complete-recurrence-closure-target-domain-v1\0" + u32(2) + u32(2)
b += u64(1) + u32(0) + u32(0)
b += u64(2)
b += u32(0) + u32(0) + u32(0) + u64(2) + u32(0) + u32(1) + i32(1) + i32(1) + factor(1, 1, 0, 1)
b += u32(1) + u32(0) + u32(1) + u64(2) + u32(1) + u32(0) + i32(1) + i32(-1) + factor(-1, 1, 0, 1)
b += u32(0) + pairs(first) + u32(1) + pairs(second)
b += u64(2)
for ancestry, parent, f, identity in ((first, 5, factor(1, 1, 0, 1), b"\x01" * 32),
                                      (second, 6, factor(0, 1, 0, 1), b"\x02" * 32)):
    b += u32(0) + pairs(ancestry) + u32(0) + u32(0xFFFFFFFF) + u64(2) + u32(0) + u32(parent) + f + u64(1) + identity
# Sector 1 reads the owner's helicity 1 for its helicity 0 and 0 for 1.
helicity_map = {0: [0, 1], 1: [1, 0]}
for s in range(2):
    for k in range(2):
        kk = helicity_map[s][k]
        b += u32(s) + u32(0) + u32(k) + u32(kk) + u64(1) + u64(kk)
result = hashlib.sha256(b).hexdigest()
)py",
                                                          Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(ran) << take_exception_text();
    EXPECT_EQ(to_hex((*certificate)->semantic_digest), text(PyDict_GetItemString(globals.get(), "result")));

    const std::string prefix = "contracted closure target-domain replay ";
    struct Row {
        const char* name;
        std::function<void(ReplayedDomainInputs&)> change;
        std::string message;
    };
    const std::vector<Row> rows{
        {"a target missing", [](ReplayedDomainInputs& in) { in.targets.pop_back(); },
         prefix + "does not cover every physical sector"},
        {"an unvisited representative", [](ReplayedDomainInputs& in) { in.targets[1].materialized_sector = 1; },
         prefix + "representatives disagree with the exhaustive closure domain"},
        {"a repeated source state",
         [](ReplayedDomainInputs& in) { in.process.source_states.push_back(in.process.source_states[0]); },
         prefix + "source states are not bijective"},
        {"a target out of place", [](ReplayedDomainInputs& in) { in.targets[1].id = 0; },
         prefix + "targets are not canonical"},
        {"a slot taken twice", [](ReplayedDomainInputs& in) { in.targets[1].source_permutation = {1, 1}; },
         prefix + "source mapping is not bijective"},
        {"a sign missing", [](ReplayedDomainInputs& in) { in.targets[1].momentum_signs = {1}; },
         prefix + "source mapping is not bijective"},
        {"a state without a template",
         [](ReplayedDomainInputs& in) { in.resolved = {{Ancestry{{0, 0}, {1, 2}}, 0}, {Ancestry{{0, 1}, {1, 0}}, 1}}; },
         "closure target-domain replay helicity has no source template"},
        {"a template only one slot has",
         [](ReplayedDomainInputs& in) { in.process.source_states[3].source_template_id = 9; },
         "closure target-domain replay cannot transport a source template"},
        {"a transported helicity not retained",
         [](ReplayedDomainInputs& in) { in.resolved = {{Ancestry{{0, 0}, {1, 1}}, 0}, {Ancestry{{0, 0}, {1, 0}}, 1}}; },
         "closure target-domain replay maps outside retained helicity coverage"},
    };
    test_support::expect_refusals(rows, [](const Row& row) {
        ReplayedDomainInputs in;
        row.change(in);
        return in.build();
    });
}

// Two stage currents that differ only in their colour state, feed one closure
// and are made from the same parents with opposite factors: one projection
// class, whose closure's member tuples are the full product of its classes.
struct ProjectionFixture {
    std::vector<RecurrenceCurrent> currents;
    std::vector<LcColorForest> colors;
    ClosureMap closures;
    ProjectionFixture() {
        const ExactComplexRational one = ExactComplexRational::one();
        const ExactComplexRational minus_one = *ExactComplexRational::checked_neg(one);
        for (std::uint32_t slot = 0; slot < 3; ++slot) {
            RecurrenceCurrent c;
            c.key.support = {slot};
            c.key.momentum = {{slot, 1}};
            c.key.helicity = {0, 1, {{slot, 0}}};
            c.key.binding = {1, slot};
            c.key.color_state = slot;
            c.source_factor = one;
            currents.push_back(c);
        }
        for (std::uint32_t colour : {3u, 4u}) {
            RecurrenceCurrent c;
            c.key.non_source = 1;
            c.key.current_state = 7;
            c.key.color_state = colour;
            c.key.support = {1, 2};
            c.key.momentum = {{1, 1}, {2, 1}};
            c.key.helicity = {0, 0, {{1, 0}, {2, 0}}};
            EXPECT_TRUE(c.contributions.emplace(RecurrenceContributionKey{{1, 2}, 5, colour - 3},
                                                colour == 3 ? one : minus_one));
            currents.push_back(c);
        }
        for (int i = 0; i < 5; ++i)
            colors.push_back(*LcColorForest::create(
                0, {}, {*LcColorComponent::create(LcComponentKind::OpenString, {static_cast<std::uint32_t>(i)})}));
        for (std::uint32_t parent : {3u, 4u}) {
            ClosureGroup g;
            g.sum = ExactComplexRational::one();
            g.terms.emplace_back();
            closures.emplace(ClosureGroupKey{0, {{0, 0}, {1, 0}, {2, 0}}, 9, std::nullopt, {0, parent}}, g);
        }
    }
};

TEST_F(RecurrenceProgramTest, ColourProjectionCertificateFramingChecksOutInPython) {
    ProjectionFixture f;
    auto projection = project_pending_currents(f.currents, f.closures);
    ASSERT_TRUE(projection) << projection.error().message;
    ASSERT_TRUE(projection->has_value());
    const PendingCurrentProjection& p = **projection;
    EXPECT_EQ(p.class_members, (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {2}, {3, 4}}));
    EXPECT_EQ(p.contributions.size(), 2u);  // the two factors stay apart
    ASSERT_EQ(p.closures.size(), 1u);
    EXPECT_EQ(p.closures.begin()->second.member_parent_tuples, (std::set<std::vector<std::uint32_t>>{{0, 3}, {0, 4}}));
    Sha256Digest high{}, low{};
    high.fill(0xEE);
    low.fill(0x11);
    const std::vector<Sha256Digest> callers{high, low};
    auto body = build_color_projection_certificates(p, f.currents, f.colors, callers);
    ASSERT_TRUE(body) << body.error().message;
    // An independent reader: the magic, version and counts, every record
    // walked to the end, the callers' digests sorted, the trailing SHA-256 of
    // all bytes before it, and the closure's semantic digest recomputed.
    python::PyRef bytes = python::PyRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(body->data()), static_cast<Py_ssize_t>(body->size())));
    python::PyRef globals = run("");
    ASSERT_TRUE(globals);
    PyDict_SetItemString(globals.get(), "body", bytes.get());
    python::PyRef ran = python::PyRef::steal(PyRun_String(R"py(
import hashlib, struct
b = body
assert len(b) >= 68
assert b[:32] == b"PYVOR-COLOR-PROJECTION-BODY-V1\0\0"
assert hashlib.sha256(b[:-32]).digest() == b[-32:]
version, live, classes, contributions, closures = struct.unpack_from("<IQQQQ", b, 32)
at = 32 + 4 + 32
def u32():
    global at
    v, = struct.unpack_from("<I", b, at); at += 4; return v
def u64():
    global at
    v, = struct.unpack_from("<Q", b, at); at += 8; return v
def raw(n):
    global at
    v = b[at:at + n]; at += n; return v
def u32s():
    return [u32() for _ in range(u64())]
def tuples():
    return [u32s() for _ in range(u64())]
members = []
for k in range(classes):
    assert u32() == k
    raw(32); u32s()
    members.append([(u32(), raw(32))[0] for _ in range(u64())])
for _ in range(contributions):
    raw(32); u32(); u32(); u32(); u32(); u32s(); u32s(); tuples(); raw(64)
closure_records = []
for _ in range(closures):
    digest = raw(32); sector = u32(); template = u32(); flow = u32(); parent_classes = u32s()
    representative = u32s(); member_tuples = tuples(); factor = raw(64)
    closure_records.append((digest, sector, template, flow, parent_classes, representative, member_tuples, factor))
callers = [raw(32) for _ in range(u64())]
assert at == len(b) - 32
digest, sector, template, flow, parent_classes, representative, member_tuples, factor = closure_records[0]
ancestry = [(0, 0), (1, 0), (2, 0)]
semantic = (b"pyvorantel-recurrence-color-projected-closure-v1\0" + struct.pack("<I", sector) + struct.pack("<Q", len(ancestry))
            + b"".join(struct.pack("<II", s, i) for s, i in ancestry) + struct.pack("<II", template, flow)
            + struct.pack("<Q", len(parent_classes)) + b"".join(struct.pack("<I", c) for c in parent_classes) + factor)
assert hashlib.sha256(semantic).digest() == digest
result = (version, live, classes, contributions, closures, members, callers == sorted(callers), member_tuples,
          flow, factor == struct.pack("<qqqqqqqq", 1, 0, 1, 0, 0, 0, 1, 0))
)py",
                                                          Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(ran) << take_exception_text();
    python::PyRef result = python::PyRef::borrow(PyDict_GetItemString(globals.get(), "result"));
    python::PyRef text_form = python::PyRef::steal(PyObject_Repr(result.get()));
    EXPECT_EQ(text(text_form.get()),
              "(1, 5, 4, 2, 1, [[0], [1], [2], [3, 4]], True, [[0, 3], [0, 4]], 4294967295, True)");
}

// The body's stored bytes are a format read back by every later load of the
// container: a moved field, count or factor word shows as a byte offset.
TEST_F(RecurrenceProgramTest, TheColourProjectionBodyKeepsItsStoredBytes) {
    ProjectionFixture f;
    auto projection = project_pending_currents(f.currents, f.closures);
    ASSERT_TRUE(projection) << projection.error().message;
    ASSERT_TRUE(projection->has_value());
    Sha256Digest high{}, low{};
    high.fill(0xEE);
    low.fill(0x11);
    const std::vector<Sha256Digest> callers{high, low};
    auto body = build_color_projection_certificates(**projection, f.currents, f.colors, callers);
    ASSERT_TRUE(body) << body.error().message;
    test_golden::expect_bytes_match_golden(*body, "tests/fixtures/records/color_projection_body.hex");
    EXPECT_TRUE(check_color_projection_certificate_body(*body));

    // The description reads back what it wrote: every record, then the seal.
    ByteCursor c(*body, "color-projection body");
    ColorProjectionBody read;
    ASSERT_TRUE(read_fields<ColorProjectionBodyOpening>(c, read));
    const auto fields = read_record(c, read);
    ASSERT_TRUE(fields) << fields.error().message;
    EXPECT_EQ(c.remaining(), kColorProjectionSealWidth);
    EXPECT_EQ(read.live_current_count, 5u);
    ASSERT_EQ(read.classes.size(), 4u);
    EXPECT_EQ(read.classes[3].members.size(), 2u);
    ASSERT_EQ(read.closures.size(), 1u);
    EXPECT_EQ(read.closures[0].quantum_flow, std::nullopt);
    EXPECT_EQ(read.caller_digests, (std::vector<Sha256Digest>{low, high}));
    const auto rewritten = encode_color_projection_body(read);
    ASSERT_TRUE(rewritten) << rewritten.error().message;
    EXPECT_EQ(*rewritten, *body);

    // The head's record counts are written before their tables: one that is
    // not its table's size would store bytes the reader takes apart wrongly
    // or refuses, so the writer refuses the body instead.
    struct Row {
        const char* name;
        void (*change)(ColorProjectionBody&);
        const char* message;
    };
    const Row rows[] = {
        {"class count above its table", [](ColorProjectionBody& b) { ++b.class_count; },
         "recurrence color-projection certificate body declares 5 projection class records but holds 4"},
        {"contribution count below its table", [](ColorProjectionBody& b) { --b.contribution_count; },
         "recurrence color-projection certificate body declares 1 projected contribution records but holds 2"},
        {"closure table longer than its count", [](ColorProjectionBody& b) { b.closures.push_back(b.closures[0]); },
         "recurrence color-projection certificate body declares 1 projected closure records but holds 2"},
    };
    test_support::expect_refusals(
        rows,
        [&](const Row& row) {
            ColorProjectionBody changed = read;
            row.change(changed);
            return encode_color_projection_body(changed);
        },
        CorvestaErrorKind::Integrity);
}

// Finalization inputs over the projection fixture: three source slots, one
// sector replayed onto itself.
struct FinalizationFixture {
    ProjectionFixture f;
    RecurrenceBuilderTables process{};
    construct_detail::ConstructionCatalog catalog;
    FinalizationFixture() {
        for (auto& [key, group] : f.closures) {
            group.terms[0].factor = ExactComplexRational::one();
            group.terms[0].builder_parents = {key.parents[0], key.parents[1]};
        }
        for (std::uint32_t slot = 0; slot < 3; ++slot) {
            BuilderExternalLegRow leg{};
            leg.source_slot = slot;
            leg.source_state_start = slot;
            leg.source_state_count = 1;
            process.external_legs.push_back(leg);
            BuilderSourceStateRow state{};
            state.source_slot = slot;
            state.public_helicity = 1;
            process.source_states.push_back(state);
        }
        process.physical_lc_sectors.emplace_back();
    }
    ProgramFinalizationInputs inputs() const {
        ProgramFinalizationInputs in;
        in.strategy = 0;
        in.process = &process;
        in.color_states = f.colors;
        in.currents = f.currents;
        in.catalog = &catalog;
        in.closures = f.closures;
        in.visited = {0};
        in.owners = {{0, 0}};
        in.replay_targets = {RecurrenceReplayTarget{{0, 1, 2}, {1, 1, 1}, ExactComplexRational::one(), 0, 0, 0}};
        in.retained_public_helicity_count = 1;
        return in;
    }
};

TEST_F(RecurrenceProgramTest, AProjectedTopologyReplayProgramIsNumberedByItsClassesAndCarriesTheCertificate) {
    const FinalizationFixture fixture;
    ProgramFinalizationInputs in = fixture.inputs();
    auto program = finalize_recurrence_program(std::move(in));
    ASSERT_TRUE(program) << program.error().message;
    // Classes {0}, {1}, {2}, {3, 4}: the two colour states share one program
    // current, made by its two projected contributions; one closure term.
    ASSERT_EQ(program->currents.size(), 4u);
    EXPECT_EQ(program->contributions.size(), 2u);
    EXPECT_EQ(program->finalizations.size(), 1u);
    ASSERT_EQ(program->closure_terms.size(), 1u);
    EXPECT_EQ(program->closure_terms[0].parents, (std::vector<std::uint32_t>{0, 3}));
    ASSERT_TRUE(program->color_projection_certificate);
    const auto& body = *program->color_projection_certificate;
    ASSERT_GE(body.size(), 68u);
    EXPECT_EQ(std::string(body.begin(), body.begin() + 30), "PYVOR-COLOR-PROJECTION-BODY-V1");
    Sha256 sha;
    sha.update(std::span<const std::uint8_t>(body.data(), body.size() - 32));
    const Sha256Digest trailer = sha.finish();
    EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), body.end() - 32));
    EXPECT_TRUE(validate_recurrence_program(*program));
}

TEST_F(RecurrenceProgramTest, PendingReflectionCertificatesAreCheckedBeforeTheProgramIsMade) {
    const FinalizationFixture fixture;
    const ExactComplexRational minus_one = *ExactComplexRational::checked_neg(ExactComplexRational::one());
    const auto certificate = [&] {
        FoldedReflectionCertificate c;
        c.canonical_current = 3;
        c.reflected_current = 4;
        c.source_permutation = {0, 2, 1};
        c.canonical_identity.fill(1);
        c.reflected_identity.fill(2);
        c.canonical_phase = c.reflected_phase = minus_one;
        c.digest = *pending_reflection_certificate_digest(c);
        return c;
    };
    struct Row {
        const char* name;
        std::function<void(FoldedReflectionCertificate&)> change;
        const char* message;
    };
    const Row rows[] = {
        {"valid", [](FoldedReflectionCertificate&) {}, nullptr},
        {"id", [](FoldedReflectionCertificate& c) { c.id = 1; },
         "pending reflection certificate row 0 has non-dense id 1"},
        {"members", [](FoldedReflectionCertificate& c) { c.reflected_current = 3; },
         "pending reflection certificate 0 does not identify two orbit members"},
        {"phases", [&](FoldedReflectionCertificate& c) { c.reflected_phase = ExactComplexRational::one(); },
         "pending reflection certificate 0 phases are not reciprocal"},
        {"stale", [](FoldedReflectionCertificate& c) { c.source_permutation = {0, 1, 2}; },
         "pending reflection certificate 0 proof digest is stale"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<FoldedReflectionCertificate> certificates{certificate()};
        row.change(certificates[0]);
        ProgramFinalizationInputs in = fixture.inputs();
        in.certificates = certificates;
        auto program = finalize_recurrence_program(std::move(in));
        if (!row.message) {
            ASSERT_TRUE(program) << program.error().message;
            EXPECT_EQ(program->proofs.reflection_certificates.size(), 1u);
        } else {
            ASSERT_FALSE(program);
            EXPECT_EQ(program.error().message, row.message);
        }
    }
}

// A source current's factor is its state's crossing phase, which the process
// input may name as any exact factor: a zero one would silence every
// amplitude through that source, so finalization refuses it, projected or not.
TEST_F(RecurrenceProgramTest, AZeroSourceFactorIsRefused) {
    struct Row {
        const char* name;
        bool projected;
        std::optional<ExactComplexRational> factor;
        const char* message;
    };
    const Row rows[] = {
        {"projected, unity", true, ExactComplexRational::one(), nullptr},
        {"projected, zero", true, ExactComplexRational::zero(), "recurrence source factor must not be zero"},
        {"unprojected, unity", false, ExactComplexRational::one(), nullptr},
        {"unprojected, zero", false, ExactComplexRational::zero(), "recurrence source factor must not be zero"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FinalizationFixture fixture;
        // Equal contribution factors leave the colour projection without
        // an exact rectangle: the currents are numbered one by one.
        if (!row.projected) {
            auto& table = fixture.f.currents[4].contributions;
            ASSERT_TRUE(table.set_factor(table.begin(), ExactComplexRational::one()));
        }
        fixture.f.currents[0].source_factor = row.factor;
        ProgramFinalizationInputs in = fixture.inputs();
        auto program = finalize_recurrence_program(std::move(in));
        if (!row.message) {
            ASSERT_TRUE(program) << program.error().message;
            EXPECT_EQ(program->color_projection_certificate.has_value(), row.projected);
        } else {
            ASSERT_FALSE(program);
            EXPECT_EQ(program.error().kind, CorvestaErrorKind::InvalidArgument);
            EXPECT_EQ(program.error().message, row.message);
        }
    }
}

// The factors of the pending contributions are rows of a factor pool: the
// program's factor table is the distinct values in order of first use,
// whether the currents share one pool (as a build's do) or each has its own
// whose rows mean other values.
TEST_F(RecurrenceProgramTest, PooledFactorsMakeTheSameFactorTableWhateverThePools) {
    const auto q = [](std::int64_t n, std::int64_t d = 1) {
        return ExactComplexRational{*ExactRational::new_normalized(n, d), ExactRational::zero()};
    };
    // Current 3: transition 5 at 1, transition 6 at 1/2; current 4:
    // transition 6 at -1/2 entered before transition 5 at 1 (its own pool's
    // row 0 is -1/2). Transition 5's equal factors leave the projection
    // without an exact rectangle, so the currents are numbered one by one.
    const auto fill = [&](FinalizationFixture& fixture, bool shared) {
        auto pool = std::make_shared<ExactFactorPool>();
        for (std::uint32_t id : {3u, 4u}) {
            auto& table = fixture.f.currents[id].contributions;
            table = shared ? PendingContributions(pool) : PendingContributions();
            const std::uint32_t witness = id - 3;
            const std::pair<std::uint32_t, ExactComplexRational> entries[2] = {{5, q(1)},
                                                                               {6, id == 3 ? q(1, 2) : q(-1, 2)}};
            for (std::size_t k = 0; k < 2; ++k) {
                const auto& [transition, factor] = entries[id == 3 ? k : 1 - k];
                ASSERT_TRUE(table.add(RecurrenceContributionKey{{1, 2}, transition, witness}, factor));
            }
            ASSERT_TRUE(table.seal());
        }
        EXPECT_EQ(
            fixture.f.currents[3].contributions.factor_pool() == fixture.f.currents[4].contributions.factor_pool(),
            shared);
    };
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one pool" : "a pool per current");
        FinalizationFixture fixture;
        fill(fixture, shared);
        auto program = finalize_recurrence_program(fixture.inputs());
        ASSERT_TRUE(program) << program.error().message;
        EXPECT_FALSE(program->color_projection_certificate.has_value());
        EXPECT_EQ(program->contribution_factors, (std::vector<ExactComplexRational>{q(1), q(1, 2), q(-1, 2)}));
        std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;  // (transition, factor row)
        for (const ProgramContribution& c : program->contributions) rows.emplace_back(c.transition, c.factor);
        EXPECT_EQ(rows, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 0}, {6, 1}, {5, 0}, {6, 2}}));
    }
}

TEST_F(RecurrenceProgramTest, ColourProjectionNeedsAnExactRectangle) {
    {
        // Equal factors: the two contributions collapse onto one parent tuple.
        ProjectionFixture f;
        ASSERT_TRUE(
            f.currents[4].contributions.set_factor(f.currents[4].contributions.begin(), ExactComplexRational::one()));
        auto projection = project_pending_currents(f.currents, f.closures);
        ASSERT_TRUE(projection) << projection.error().message;
        EXPECT_FALSE(projection->has_value());
    }
    {
        // Only one member of the class feeds the closure: the classes differ.
        ProjectionFixture f;
        f.closures.erase(std::prev(f.closures.end()));
        auto projection = project_pending_currents(f.currents, f.closures);
        ASSERT_TRUE(projection) << projection.error().message;
        EXPECT_FALSE(projection->has_value());
    }
    {
        // The closure sums differ: two projected closures of one member each,
        // whose product (two members) is not met.
        ProjectionFixture f;
        std::prev(f.closures.end())->second.sum = *ExactComplexRational::checked_neg(ExactComplexRational::one());
        auto projection = project_pending_currents(f.currents, f.closures);
        ASSERT_TRUE(projection) << projection.error().message;
        EXPECT_FALSE(projection->has_value());
    }
    {
        ProjectionFixture f;
        ClosureGroupKey key = f.closures.begin()->first;
        key.parents = {0, 9};
        f.closures.emplace(key, f.closures.begin()->second);
        auto projection = project_pending_currents(f.currents, f.closures);
        ASSERT_FALSE(projection);
        EXPECT_EQ(projection.error().message, "closure references an absent pending current");
    }
}

// A current's source factor is held apart from the current: a copied
// program must still own its values, and two currents must compare by the
// factors they hold, as a std::optional would.
TEST(ProgramCurrentSourceFactor, CopiesItsValueAndComparesByValue) {
    const auto q = [](int re, int im) {
        return ExactComplexRational{ExactRational{static_cast<Int128>(re), 1},
                                    ExactRational{static_cast<Int128>(im), 1}};
    };
    struct Row {
        const char* name;
        std::optional<ExactComplexRational> a, b;
    };
    const Row rows[] = {
        {"both absent", std::nullopt, std::nullopt},      {"first only", q(2, 0), std::nullopt},
        {"second only", std::nullopt, q(2, 0)},           {"equal values", q(2, -1), q(2, -1)},
        {"different imaginary parts", q(2, 1), q(2, -1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProgramCurrent x, y;
        x.source_factor = row.a;
        y.source_factor = row.b;
        const bool equal = row.a == row.b;
        EXPECT_EQ(x.source_factor == y.source_factor, equal);
        EXPECT_EQ(x.source_factor == row.b, equal);
        EXPECT_EQ(static_cast<bool>(x.source_factor), row.a.has_value());
        EXPECT_TRUE(x.source_factor.value_or(q(5, 5)) == row.a.value_or(q(5, 5)));
        // A copy, made or assigned, holds a value of its own.
        ProgramCurrent copy = x;
        EXPECT_TRUE(copy.source_factor == row.a);
        if (copy.source_factor) *copy.source_factor = q(7, 0);
        EXPECT_TRUE(x.source_factor == row.a);
        copy = y;
        EXPECT_TRUE(copy.source_factor == row.b);
        if (copy.source_factor) *copy.source_factor = q(9, 0);
        EXPECT_TRUE(y.source_factor == row.b);
        copy.source_factor.reset();
        EXPECT_FALSE(copy.source_factor);
        EXPECT_TRUE(y.source_factor == row.b);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
