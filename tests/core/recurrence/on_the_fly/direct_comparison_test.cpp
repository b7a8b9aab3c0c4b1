// The query-local recursions of every colour flow of one helicity of
// g g -> 4 g at leading colour, taken together, against the recursion
// program the recurrence builder makes for the direct plan of the same
// process (every trace materialised, no topology replay): the same
// currents per subset size and the same exact contribution factors.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>

#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/program/recurrence_program.hpp"
#include "core/recurrence/template/process_authentication.hpp"
#include "python/recurrence_tables.hpp"
#include "tests/core/recurrence/on_the_fly/query_fixture.hpp"

namespace corvesta::on_the_fly {
namespace {

// Ids are local to each construction, so the two sides cannot be matched by number. Both are
// turned into text built from contents, and the texts are compared.
class DirectComparisonTest : public corvesta::testing::EmbeddedGenerator {};

// Describes a colour state by its shape, component words and ports, without any table id, so equal
// states from different tables give equal text.
std::string color_text(const LcColorForest& s) {
    std::string out = fmt::format("shape {}", s.shape_kind());
    for (const auto& c : s.components())
        out += fmt::format(" [{}:{}]", static_cast<int>(c.kind()), fmt::join(c.source_word(), ","));
    for (const auto& p : s.result_ports()) out += fmt::format(" p{}.{}", p.component, static_cast<int>(p.end));
    return out;
}

// The colour state is passed in resolved, because the id inside the key means something only in
// the table it came from. The propagator is added only when there is one, which keeps otherwise
// equal currents with and without it apart.
std::string signature(const RecurrenceKey& k, const LcColorForest& color) {
    return fmt::format("{} state {} hel {} {}{}", k.support, k.current_state, k.helicity.value, color_text(color),
                       k.propagator ? fmt::format(" prop {}", k.propagator->propagator_template) : "");
}

// Prints the stored fraction without reducing it, so 1/2 and 2/4 would count as different. Equal
// factors have to be stored in the same form on both sides.
std::string comparison_factor_text(const ExactComplexRational& f) {
    return fmt::format("{}/{}+{}/{}i", static_cast<long long>(f.real.numerator),
                       static_cast<long long>(f.real.denominator), static_cast<long long>(f.imag.numerator),
                       static_cast<long long>(f.imag.denominator));
}

// Per subset size: current signature -> its contributions (transition,
// witness, parents' signatures, factor).
using Census = std::map<std::size_t, std::map<std::string, std::set<std::string>>>;

TEST_F(DirectComparisonTest, AllFlowsOfOneHelicityMatchTheBuildersProgram) {
    auto p = test_fixture::load_process("procs.gluons(6)", "qcd");
    ASSERT_TRUE(p);
    // Helicities (+, +, -, -, -, -): source-state index 1 on slots 0 and 1.
    const std::uint64_t helicity = 48;
    std::map<std::uint32_t, std::uint32_t> state_of;
    Census lane;
    std::size_t built = 0;
    for (std::uint64_t color = 0; color < p->domain.unfolded_color_count; ++color) {
        const DecodedLcQuery query = p->query(helicity, color);
        // The helicity is the same for each colour flow, so later queries write the same states
        // again. The map is used below to pick this helicity out of the direct program.
        for (const auto& s : query.source_helicity_states) state_of[s.source_slot] = s.state_index;
        auto outcome = construct_query_local_recurrence(p->inputs(true), query);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        // An empty recurrence is not an error in itself and is skipped to avoid reading through
        // it. The count after the loop still requires that each flow was built.
        if (!outcome->recurrence) continue;
        ++built;
        const QueryLocalRecurrence& r = *outcome->recurrence;
        // Defined inside the loop because ids and colour states belong to this one query's
        // recurrence.
        const auto sig = [&](std::uint32_t id) {
            return signature(r.currents.at(id).key, r.interner.state(r.currents.at(id).key.color_state));
        };
        // A current shared by several flows has one signature, so it lands in one entry, and the
        // set merges the contributions it has in each of them.
        for (const std::uint32_t id : r.live) {
            auto& entry = lane[r.currents.at(id).key.support.size()][sig(id)];
            for (const auto& [k, f] : r.currents.at(id).contributions)
                if (is_nonzero_factor(f))
                    entry.insert(fmt::format("t{} w{} {} | {} = {}", k.transition, k.witness, sig(k.parents[0]),
                                             sig(k.parents[1]), comparison_factor_text(f)));
        }
    }
    EXPECT_EQ(built, p->domain.unfolded_color_count);

    // Both inputs are built in one Python run, and its globals are kept for the two reads below.
    // PyDict_GetItemString returns borrowed references, so `globals` has to stay alive while they
    // are in use.
    python::PyRef globals =
        run("import dataclasses\n"
            "from tests.support.recurrence import template_input as ti\n"
            "builder = dataclasses.replace(processes.gluons(6), replay=False).builder_rows().build()\n"
            "templates = ti.template_rows('qcd').build()\n");
    ASSERT_TRUE(globals);
    auto builder = python::read_builder_input_v2(PyDict_GetItemString(globals.get(), "builder"));
    auto templates = python::read_template_input_object(PyDict_GetItemString(globals.get(), "templates"));
    ASSERT_TRUE(builder && templates);
    auto tables = recurrence::read_builder_tables(*builder);
    ASSERT_TRUE(tables.has_value()) << tables.error().message;
    // Tables, process and catalog are moved from one step into the next, so the earlier variables
    // must not be read again. From the authentication on, only `pair` holds the process and the
    // catalog.
    auto process = recurrence::build_recurrence_process(std::move(*tables));
    ASSERT_TRUE(process.has_value()) << process.error().message;
    auto catalog = recurrence::check_recurrence_template_input(std::move(*templates));
    auto pair = recurrence::authenticate_recurrence_process(std::move(*process), std::move(*catalog));
    ASSERT_TRUE(pair.has_value()) << pair.error().message;
    auto construction = recurrence::construct_recurrence_program(pair->process, pair->catalog, {}, false);
    ASSERT_TRUE(construction.has_value()) << construction.error().message;
    const recurrence::RecurrenceProgram& program = *construction->program;
    // Keeps a current only if each source it descends from has the state chosen by the queries.
    // Here slot 0 has state index 1, so a current with state 0 on slot 0 is left out.
    const auto belongs = [&](const RecurrenceKey& k) {
        for (const auto& [slot, state] : k.helicity.ancestry)
            if (state_of.at(slot) != state) return false;
        return true;
    };
    const auto sig = [&](std::uint32_t id) {
        const auto& k = program.currents[id].key;
        return signature(k, program.color_states.at(k.color_state));
    };
    Census direct;
    for (std::uint32_t id = 0; id < program.currents.size(); ++id) {
        const auto& c = program.currents[id];
        if (!belongs(c.key)) continue;
        auto& entry = direct[c.key.support.size()][sig(id)];
        // A current's contributions are one contiguous slice of a shared array, from its offset up
        // to but not including offset plus count. Their factors are indices into a separate table.
        for (std::uint64_t i = c.contribution_offset; i < c.contribution_offset + c.contribution_count; ++i) {
            const auto& k = program.contributions[i];
            entry.insert(fmt::format("t{} w{} {} | {} = {}", k.transition, k.witness, sig(k.parents[0]),
                                     sig(k.parents[1]),
                                     comparison_factor_text(program.contribution_factors.at(k.factor))));
        }
    }
    // Colour-ordered currents of k of the five forward legs: one per
    // ordered word of k legs (and its auxiliary tensor partner below the top).
    std::size_t total_contributions = 0;
    for (const auto& [size, currents] : direct)
        for (const auto& [s, list] : currents) total_contributions += list.size();
    // Guards against an empty comparison: two empty censuses would agree on everything below.
    EXPECT_GT(total_contributions, 100u);
    EXPECT_FALSE(direct[5].empty());
    for (std::size_t size = 1; size <= 5; ++size) {
        SCOPED_TRACE(fmt::format("subset size {}", size));
        // Comparing the counts alone would miss one current swapped for another, so the signatures
        // are also looked up in both directions.
        EXPECT_EQ(lane[size].size(), direct[size].size());
        for (const auto& [s, contributions] : direct[size]) {
            const auto found = lane[size].find(s);
            if (found == lane[size].end()) {
                // Records the failure and moves on, so one run lists each missing current, and the
                // end iterator is never dereferenced.
                ADD_FAILURE() << "direct current missing on the lane: " << s;
                continue;
            }
            EXPECT_EQ(found->second, contributions) << s;
        }
        // The reverse direction names currents that only the query-local side has, which the loop
        // above cannot see.
        for (const auto& [s, contributions] : lane[size])
            if (!direct[size].contains(s)) ADD_FAILURE() << "lane current missing in the direct program: " << s;
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly
