// Restoring saved caches into a loaded on-the-fly runtime (g g > g g at
// leading and at full colour, written by tests/support/write_on_the_fly_fixtures.py):
// the saved cache restores a state that evaluates to the saver's values bit
// for bit, and 10,000 mutated caches with recomputed trailers are each
// refused with an error value or restore a state that evaluates to the
// saver's values bit for bit. Runs under the sanitizers, which report any
// access outside a table that a restored row could steer.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <tuple>
#include <utility>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/engine/model_parameter_update.hpp"
#include "core/engine/on_the_fly_cache/cache_state.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_runtime.hpp"
#include "core/engine/runtime_load/process_load.hpp"
#include "tests/core/engine/on_the_fly_cache/cache_fixture.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::on_the_fly_cache {
namespace {

using Bytes = std::vector<std::uint8_t>;

#ifdef CORVESTA_OTF_FIXTURES
constexpr const char* kFixtures = CORVESTA_OTF_FIXTURES;
#else
constexpr const char* kFixtures = nullptr;
#endif

constexpr const char* kLeadingColor = "gg_gg-lc";
constexpr const char* kFullColor = "gg_gg-full";

struct Fixture {
    std::string artifact;
    engine::NativeRuntime saver;
    std::string parameter;
    double value = 0.0;
    std::uint64_t points = 0;
    std::vector<double> momenta;
    std::vector<double> reference;
    Bytes file;
};

Result<engine::NativeRuntime> load_runtime(const std::string& artifact, const std::string& parameter, double value) {
    engine::NativeRuntime runtime = CORVESTA_TRY(
        runtime_load::load_process_artifact_runtime(std::string(kFixtures) + "/" + artifact, std::nullopt));
    CORVESTA_TRY(engine::set_model_parameter(runtime, parameter, value, 0.0));
    return runtime;
}

Result<std::vector<double>> evaluate(engine::NativeRuntime& runtime, const Fixture& f) {
    std::vector<double> out(static_cast<std::size_t>(f.points));
    CORVESTA_TRY(runtime.evaluate({.momenta = f.momenta, .point_count = f.points}, out));
    return out;
}

// The first point alone: the one-point road (interaction stages and fused
// fanouts compiled from the restored rows).
Result<double> evaluate_first(engine::NativeRuntime& runtime, const Fixture& f) {
    double out = 0.0;
    CORVESTA_TRY(runtime.evaluate({.momenta = std::span(f.momenta).first(16), .point_count = 1}, std::span(&out, 1)));
    return out;
}

// The saver: loaded, evaluated once (which builds and retains the family)
// and saved.
const Fixture& fixture(const std::string& artifact = kLeadingColor) {
    // Never destroyed, as the fixtures themselves: they live to the exit.
    static auto* made = new std::map<std::string, Fixture*>;
    Fixture*& f = (*made)[artifact];
    if (f == nullptr)
        f = [&] {
            auto* out = new Fixture;
            out->artifact = artifact;
            std::ifstream in(std::string(kFixtures) + "/" + artifact + ".points");
            in >> out->parameter >> out->value >> out->points;
            out->momenta.resize(static_cast<std::size_t>(out->points * 16));
            for (double& v : out->momenta) in >> v;
            out->saver = load_runtime(artifact, out->parameter, out->value).value();
            out->reference = evaluate(out->saver, *out).value();
            const char* tmp = std::getenv("CORVESTA_TEST_TMP");
            const std::filesystem::path dir = tmp ? tmp : std::filesystem::temp_directory_path();
            std::filesystem::create_directories(dir);
            // Of this process: ctest runs the binary's parts side by side, each
            // saving its own.
            const std::filesystem::path path =
                dir / ("on_the_fly_cache_restore_test-" + artifact + "-" + std::to_string(::getpid()) + ".otf");
            if (Status saved = save_on_the_fly_runtime_cache(out->saver, path); !saved) {
                ADD_FAILURE() << saved.error().message;
            }
            out->file = test_support::read_whole_file(path);
            std::filesystem::remove(path);
            return out;
        }();
    return *f;
}

// What a mutation changed in the decoded body, field by field, so that a
// restored cache that evaluates otherwise says which record it edited.
std::string text_of(Int128 v) {
    const bool negative = v < 0;
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    } while (u != 0);
    return negative ? "-" + digits : digits;
}
std::string text_of(const ExactComplexRational& v) {
    return "(" + text_of(v.real.numerator) + "/" + text_of(v.real.denominator) + ", " + text_of(v.imag.numerator) +
           "/" + text_of(v.imag.denominator) + ")";
}
std::string text_of(const recurrence::MomentumTerms& form) {
    std::string out = "{";
    for (const recurrence::MomentumTerm& t : form.terms())
        out += " " + std::to_string(t.coefficient) + "*p" + std::to_string(t.source_slot);
    return out + " }";
}

using Named = std::vector<std::pair<const char*, std::int64_t>>;
Named fields_of(const OnTheFlySourceRowV1& r) {
    return {{"source_slot", r.source_slot},
            {"destination", r.destination},
            {"momentum_form", r.momentum_form},
            {"source_template_id", r.source_template_id},
            {"helicity", r.helicity},
            {"exact_factor", r.exact_factor},
            {"reserved", r.reserved}};
}
Named fields_of(const OnTheFlyContributionRowV1& r) {
    return {{"first_parent", r.first_parent},
            {"second_parent", r.second_parent},
            {"first_parent_momentum_form", r.first_parent_momentum_form},
            {"second_parent_momentum_form", r.second_parent_momentum_form},
            {"destination", r.destination},
            {"exact_factor", r.exact_factor},
            {"reserved", r.reserved},
            {"first_contribution", r.first_contribution}};
}
Named fields_of(const OnTheFlyFinalizationRowV1& r) {
    return {{"destination", r.destination},     {"component_count", r.component_count},
            {"momentum_form", r.momentum_form}, {"exact_factor", r.exact_factor},
            {"word_low", r.word_low},           {"word_high", r.word_high}};
}
Named fields_of(const OnTheFlyClosureRowV1& r) {
    return {{"left_parent", r.left_parent},
            {"right_parent", r.right_parent},
            {"left_parent_momentum_form", r.left_parent_momentum_form},
            {"right_parent_momentum_form", r.right_parent_momentum_form},
            {"reserved", r.reserved},
            {"exact_factor", r.exact_factor},
            {"closure_factor_start", r.closure_factor_start},
            {"component_count", r.component_count},
            {"word_low", r.word_low},
            {"word_high", r.word_high}};
}

std::string body_difference(const OnTheFlyCacheBody& a, const OnTheFlyCacheBody& b) {
    std::ostringstream out;
    if (!(a.selection == b.selection)) out << " selection;";
    if (!(a.coupling_policy == b.coupling_policy)) out << " coupling policy;";
    if (a.process_preparation_count != b.process_preparation_count) out << " preparation count;";
    if (!(a.lc_projection == b.lc_projection)) {
        if (a.lc_projection && b.lc_projection) {
            const LcProjectionV1 &x = *a.lc_projection, &y = *b.lc_projection;
            for (std::size_t i = 0; i < std::min(x.query_entries.size(), y.query_entries.size()); ++i)
                if (x.query_entries[i] != y.query_entries[i])
                    out << " projection entry " << i << ": " << x.query_entries[i].value_or(~0ull) << " -> "
                        << y.query_entries[i].value_or(~0ull) << ";";
            if (x.point_capacity != y.point_capacity)
                out << " point capacity " << x.point_capacity << " -> " << y.point_capacity << ";";
            if (!(x.census == y.census)) out << " projection census;";
        } else {
            out << " lc projection presence;";
        }
    }
    if (!(a.contracted_projection == b.contracted_projection)) out << " contracted projection;";
    if (!a.family || !b.family) {
        if (a.family.has_value() != b.family.has_value()) out << " family presence;";
        return out.str();
    }
    const OnTheFlyFamilySnapshotV1 &x = *a.family, &y = *b.family;
    if (x.strategy != y.strategy) out << " strategy;";
    for (std::size_t i = 0; i < x.census.counts.size(); ++i)
        if (x.census.counts[i] != y.census.counts[i])
            out << " census " << i << ": " << x.census.counts[i] << " -> " << y.census.counts[i] << ";";
    if (std::tie(x.shape_word_1, x.shape_half_word, x.parameter_count, x.shape_word_2, x.shape_word_3) !=
        std::tie(y.shape_word_1, y.shape_half_word, y.parameter_count, y.shape_word_2, y.shape_word_3))
        out << " shape;";
    if (x.momentum_forms.size() != y.momentum_forms.size()) out << " form count;";
    for (std::size_t i = 0; i < std::min(x.momentum_forms.size(), y.momentum_forms.size()); ++i)
        if (!(x.momentum_forms[i] == y.momentum_forms[i]))
            out << " form " << i << ": " << text_of(x.momentum_forms[i]) << " -> " << text_of(y.momentum_forms[i])
                << ";";
    if (x.exact_factors.size() != y.exact_factors.size()) out << " factor count;";
    for (std::size_t i = 0; i < std::min(x.exact_factors.size(), y.exact_factors.size()); ++i)
        if (!(x.exact_factors[i] == y.exact_factors[i]))
            out << " factor " << i << ": " << text_of(x.exact_factors[i]) << " -> " << text_of(y.exact_factors[i])
                << ";";
    if (x.row_groups.size() != y.row_groups.size()) out << " group count;";
    for (std::size_t g = 0; g < std::min(x.row_groups.size(), y.row_groups.size()); ++g) {
        const OnTheFlyRowGroupV1 &p = x.row_groups[g], &q = y.row_groups[g];
        if (p.semantic_digest != q.semantic_digest) out << " group " << g << " digest;";
        if (p.group_word_1 != q.group_word_1) out << " group " << g << " stage;";
        if (p.group_word_2 != q.group_word_2)
            out << " group " << g << " executor " << p.group_word_2 << " -> " << q.group_word_2 << ";";
        if (p.role != q.role) out << " group " << g << " role;";
        if (!(p.executor == q.executor)) out << " group " << g << " key;";
        if (!(p.bound_executors == q.bound_executors)) out << " group " << g << " bound executors;";
        if (p.rows.index() != q.rows.index()) {
            out << " group " << g << " row role;";
            continue;
        }
        std::visit(
            [&](const auto& rows) {
                const auto& other = std::get<std::decay_t<decltype(rows)>>(q.rows);
                if (rows.size() != other.size()) out << " group " << g << " row count;";
                for (std::size_t i = 0; i < std::min(rows.size(), other.size()); ++i) {
                    const Named f = fields_of(rows[i]), h = fields_of(other[i]);
                    for (std::size_t k = 0; k < f.size(); ++k)
                        if (f[k].second != h[k].second)
                            out << " group " << g << " (role " << p.rows.index() << ") row " << i << " " << f[k].first
                                << ": " << f[k].second << " -> " << h[k].second << ";";
                }
            },
            p.rows);
    }
    return out.str();
}

class OnTheFlyCacheRestore : public ::testing::Test {
protected:
    void SetUp() override {
        if (kFixtures == nullptr) GTEST_SKIP() << "no on-the-fly fixtures in this build (CORVESTA_OTF_FIXTURES)";
    }
};

TEST_F(OnTheFlyCacheRestore, TheSavedCacheEvaluatesLikeItsSaver) {
    const Fixture& f = fixture();
    ASSERT_FALSE(f.file.empty());
    engine::NativeRuntime runtime = load_runtime(f.artifact, f.parameter, f.value).value();
    on_the_fly_load::OnTheFlyLoadedLane* lane = on_the_fly_load::on_the_fly_lane_of(runtime);
    ASSERT_NE(lane, nullptr);
    const auto body = decode_on_the_fly_cache(f.file, OnTheFlyCacheHeader::for_runtime(runtime));
    ASSERT_TRUE(body.has_value()) << body.error().message;
    ASSERT_TRUE(body->family.has_value());
    const Status restored = restore_on_the_fly_cache_state(*lane, *body);
    ASSERT_TRUE(restored.has_value()) << restored.error().message;
    EXPECT_EQ(lane->lane.process_preparation_count, 1u);
    EXPECT_EQ(evaluate(runtime, f).value(), f.reference);
    // Nothing was built by the evaluation: the restored family served.
    EXPECT_EQ(lane->lane.process_preparation_count, 1u);
    EXPECT_FALSE(lane->lane.families.has_pending());
    // And what the restored lane saves is the file it was restored from.
    EXPECT_EQ(collect_on_the_fly_cache_body(*lane).value(), *body);
}

// Restores one after another into one lane: each restored state is its own
// file's (what the lane saves again is the body restored, and it evaluates
// like the saver) whatever the lane restored or refused before it, and the
// process is prepared once for the lane. Explicit lists of every ordinal
// give the saved queries under another requested selection; a policy that
// is not the seed's is refused only after the process was prepared.
TEST_F(OnTheFlyCacheRestore, EachRestoreOfASequenceGivesItsOwnState) {
    using Edit = std::function<void(OnTheFlyCacheBody&, const on_the_fly_load::OnTheFlyLoadedLane&)>;
    const auto every = [](std::uint64_t n) {
        std::vector<std::uint64_t> out(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = i;
        return out;
    };
    const Edit saved = [](OnTheFlyCacheBody&, const on_the_fly_load::OnTheFlyLoadedLane&) {};
    const Edit helicities = [&](OnTheFlyCacheBody& b, const on_the_fly_load::OnTheFlyLoadedLane& lane) {
        b.selection->helicities = every(lane.lc_binding.public_helicity_count);
    };
    const Edit colors = [&](OnTheFlyCacheBody& b, const on_the_fly_load::OnTheFlyLoadedLane& lane) {
        b.selection->color_flows = every(lane.lc_binding.unfolded_color_count);
    };
    const Edit policy = [](OnTheFlyCacheBody& b, const on_the_fly_load::OnTheFlyLoadedLane&) {
        b.coupling_policy->source_topology_count += 1;
    };
    const std::string different =
        "on-the-fly recurrence: saved on-the-fly coupling policy belongs to a different process";
    struct Step {
        const Edit* edit;
        std::string refusal = {};  // empty: restores
    };
    struct Case {
        const char* name;
        const char* artifact;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"all helicities listed, then the saved selection", kLeadingColor, {{&helicities}, {&saved}, {&helicities}}},
        {"all colours listed, then the saved selection", kLeadingColor, {{&colors}, {&saved}, {&colors}}},
        {"contracted: all helicities listed, then the saved selection",
         kFullColor,
         {{&helicities}, {&saved}, {&helicities}}},
        {"another policy refused, then the saved cache", kLeadingColor, {{&policy, different}, {&saved}}},
        {"contracted: another policy refused, then the saved cache",
         kFullColor,
         {{&policy, different}, {&policy, different}, {&saved}, {&policy, different}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fixture& f = fixture(c.artifact);
        ASSERT_FALSE(f.file.empty());
        engine::NativeRuntime runtime = load_runtime(f.artifact, f.parameter, f.value).value();
        on_the_fly_load::OnTheFlyLoadedLane* lane = on_the_fly_load::on_the_fly_lane_of(runtime);
        ASSERT_NE(lane, nullptr);
        const OnTheFlyCacheHeader header = OnTheFlyCacheHeader::for_runtime(runtime);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            OnTheFlyCacheBody edited = decode_on_the_fly_cache(f.file, header).value();
            (*c.steps[i].edit)(edited, *lane);
            const auto body = decode_on_the_fly_cache(encode_on_the_fly_cache(header, edited), header);
            ASSERT_TRUE(body.has_value()) << body.error().message;
            const bool prepared = lane->lane.coupling_policy.has_value();
            const Status restored = restore_on_the_fly_cache_state(*lane, *body);
            if (!c.steps[i].refusal.empty()) {
                ASSERT_FALSE(restored.has_value());
                EXPECT_EQ(restored.error().kind, CorvestaErrorKind::Integrity);
                EXPECT_EQ(restored.error().message, c.steps[i].refusal);
                EXPECT_EQ(lane->lane.coupling_policy.has_value(), prepared);
                continue;
            }
            ASSERT_TRUE(restored.has_value()) << restored.error().message;
            EXPECT_EQ(collect_on_the_fly_cache_body(*lane).value(), *body);
            EXPECT_EQ(evaluate(runtime, f).value(), f.reference);
            EXPECT_EQ(lane->lane.process_preparation_count, 1u);
        }
    }
}

// One row field out of its table, or in range but other than the seed and
// the prepared templates give, the trailer recomputed: refused as Integrity
// before anything of the lane changes.
TEST_F(OnTheFlyCacheRestore, AnInconsistentRowIsRefusedBeforeTheLaneChanges) {
    // A lane to restore into and the saved body, per artifact.
    struct Target {
        engine::NativeRuntime runtime;
        on_the_fly_load::OnTheFlyLoadedLane* lane = nullptr;
        std::optional<OnTheFlyCacheHeader> header;
        OnTheFlyCacheBody saved;
    };
    std::map<std::string, Target> targets;
    for (const char* artifact : {kLeadingColor, kFullColor}) {
        const Fixture& f = fixture(artifact);
        ASSERT_FALSE(f.file.empty()) << artifact;
        Target& t = targets[artifact];
        t.runtime = load_runtime(f.artifact, f.parameter, f.value).value();
        t.lane = on_the_fly_load::on_the_fly_lane_of(t.runtime);
        ASSERT_NE(t.lane, nullptr) << artifact;
        t.header = OnTheFlyCacheHeader::for_runtime(t.runtime);
        t.saved = decode_on_the_fly_cache(f.file, *t.header).value();
    }
    const auto first_rows = [](OnTheFlyCacheBody& b, std::size_t role) -> OnTheFlyFamilyRowsV1& {
        for (OnTheFlyRowGroupV1& g : b.family->row_groups)
            if (g.rows.index() == role) return g.rows;
        throw std::logic_error("no group of the role");
    };
    const auto group_of_stage = [](OnTheFlyCacheBody& b, std::size_t role,
                                   std::uint32_t stage) -> OnTheFlyFamilyRowsV1& {
        for (OnTheFlyRowGroupV1& g : b.family->row_groups)
            if (g.rows.index() == role && g.group_word_1 == stage) return g.rows;
        throw std::logic_error("no group of the role and stage");
    };
    // Another entry of the factor table than `index`, of another value.
    const auto other_factor = [](const OnTheFlyCacheBody& b, std::uint32_t index) {
        for (std::uint32_t j = 0; j < b.family->exact_factors.size(); ++j)
            if (!(b.family->exact_factors[j] == b.family->exact_factors[index])) return j;
        throw std::logic_error("one factor value only");
    };
    // The first entry of the factor table holding `value`.
    const auto factor_of = [](const OnTheFlyCacheBody& b, const ExactComplexRational& value) {
        for (std::uint32_t j = 0; j < b.family->exact_factors.size(); ++j)
            if (b.family->exact_factors[j] == value) return j;
        throw std::logic_error("no factor of the value");
    };
    const std::string frame_message = "on-the-fly recurrence: saved OTF family dimensions disagree with its census";
    // A closure row of factor one moved to the entry of minus one: every
    // index, form and block intact, the amplitude's sign flipped.
    const auto flip_closure = [&](OnTheFlyCacheBody& b) {
        const std::uint32_t minus_one = factor_of(b, *ExactComplexRational::checked_neg(ExactComplexRational::one()));
        for (OnTheFlyRowGroupV1& g : b.family->row_groups)
            if (auto* rows = std::get_if<3>(&g.rows))
                for (OnTheFlyClosureRowV1& r : *rows)
                    if (b.family->exact_factors[r.exact_factor] == ExactComplexRational::one()) {
                        r.exact_factor = minus_one;
                        return;
                    }
        throw std::logic_error("no closure of factor one");
    };
    // The rows an edit changed, numbered across the groups in stored order
    // as a restore's fault numbers them (an edit moves no row).
    const auto changed_rows = [](const OnTheFlyCacheBody& saved, const OnTheFlyCacheBody& edited) {
        std::set<std::uint64_t> changed;
        std::uint64_t index = 0;
        for (std::size_t g = 0; g < saved.family->row_groups.size(); ++g)
            std::visit(
                [&](const auto& rows) {
                    const auto& other = std::get<std::decay_t<decltype(rows)>>(edited.family->row_groups[g].rows);
                    for (std::size_t i = 0; i < rows.size(); ++i, ++index)
                        if (!(rows[i] == other[i])) changed.insert(index);
                },
                saved.family->row_groups[g].rows);
        return changed;
    };
    const auto row_count = [](const OnTheFlyCacheBody& b) {
        std::uint64_t n = 0;
        for (const OnTheFlyRowGroupV1& g : b.family->row_groups)
            n += std::visit([](const auto& rows) { return rows.size(); }, g.rows);
        return n;
    };
    struct Case {
        const char* name;
        std::function<void(OnTheFlyCacheBody&)> edit;
        std::string message = {};  // empty: "saved OTF family row {} is out of range"
        const char* artifact = kLeadingColor;
        // The row named is a later one that the edited row now stands out
        // of order or in conflict with, not the edited row itself.
        bool later_row = false;
    };
    const std::vector<Case> cases = {
        {"contribution parent",
         [&](OnTheFlyCacheBody& b) { std::get<1>(first_rows(b, 1))[0].first_parent = b.family->shape_word_2; }},
        {"contribution form",
         [&](OnTheFlyCacheBody& b) {
             std::get<1>(first_rows(b, 1))[0].second_parent_momentum_form =
                 static_cast<std::uint32_t>(b.family->momentum_forms.size());
         }},
        {"finalization factor",
         [&](OnTheFlyCacheBody& b) {
             std::get<2>(first_rows(b, 2))[0].exact_factor = static_cast<std::uint32_t>(b.family->exact_factors.size());
         }},
        {"closure destination",
         [&](OnTheFlyCacheBody& b) { std::get<3>(first_rows(b, 3))[0].reserved = b.family->shape_word_3; }},
        {"source slot", [&](OnTheFlyCacheBody& b) { std::get<0>(first_rows(b, 0))[0].source_slot = 4; }},
        // In range, but not what the seed and the templates give.
        {"source factor",
         [&](OnTheFlyCacheBody& b) {
             auto& r = std::get<0>(first_rows(b, 0))[0];
             r.exact_factor = other_factor(b, r.exact_factor);
         }},
        {"source momentum sign",
         [&](OnTheFlyCacheBody& b) {
             const auto& r = std::get<0>(first_rows(b, 0))[0];
             recurrence::MomentumTerm t = b.family->momentum_forms[r.momentum_form].terms()[0];
             t.coefficient = -t.coefficient;
             b.family->momentum_forms[r.momentum_form] = *recurrence::MomentumTerms::create({t});
         }},
        {"finalization factor",
         [&](OnTheFlyCacheBody& b) {
             auto& r = std::get<2>(first_rows(b, 2))[0];
             r.exact_factor = other_factor(b, r.exact_factor);
         }},
        {"closure component block",
         [&](OnTheFlyCacheBody& b) { std::get<3>(first_rows(b, 3))[0].closure_factor_start -= 1; }},
        {"source word", [&](OnTheFlyCacheBody& b) { std::get<0>(first_rows(b, 0))[0].reserved = 1; }},
        {"contribution word",
         [&](OnTheFlyCacheBody& b) { std::get<1>(first_rows(b, 1))[0].reserved = 1; },
         {},
         kLeadingColor,
         true},
        {"finalization word", [&](OnTheFlyCacheBody& b) { std::get<2>(first_rows(b, 2))[0].word_high = 1; }},
        {"closure word", [&](OnTheFlyCacheBody& b) { std::get<3>(first_rows(b, 3))[0].word_low = 1; }},
        // A two-slot contribution moved into a three-slot current that only
        // contributions write: its form no longer sums to the current's.
        {"contribution into a current of other slots",
         [&](OnTheFlyCacheBody& b) {
             std::get<1>(group_of_stage(b, 1, 1))[0].destination = std::get<1>(group_of_stage(b, 1, 2))[0].destination;
         },
         {},
         kLeadingColor,
         true},
        // Moved into the current of another colour order of the same slots
        // (the first stage-two rows read a two-slot current, the third its
        // other colour order): no join of its parents' colours gives the
        // colour the new destination's other rows give.
        {"contribution into another colour order",
         [&](OnTheFlyCacheBody& b) {
             auto& rows = std::get<1>(group_of_stage(b, 1, 2));
             rows[0].destination = rows[2].destination;
         },
         {},
         kLeadingColor,
         true},
        {"group of another source frame",
         [&](OnTheFlyCacheBody& b) { b.family->row_groups[1].semantic_digest[0] ^= 1; }, frame_message},
        // Every index, form and run intact, but which colour order a
        // contribution feeds, or with which sign, is no longer the join of
        // its parents' colours.
        {"contribution sign",
         [&](OnTheFlyCacheBody& b) {
             auto& r = std::get<1>(group_of_stage(b, 1, 1))[0];
             r.exact_factor = factor_of(b, *ExactComplexRational::checked_neg(b.family->exact_factors[r.exact_factor]));
         },
         {},
         kLeadingColor,
         true},
        {"contribution into its partner's colour order",
         [&](OnTheFlyCacheBody& b) {
             auto& rows = std::get<1>(group_of_stage(b, 1, 2));
             for (auto& r : rows)
                 for (const auto& partner : rows)
                     if (partner.first_parent == r.first_parent && partner.second_parent == r.second_parent &&
                         partner.destination != r.destination) {
                         r.destination = partner.destination;
                         return;
                     }
             throw std::logic_error("no contribution with a partner");
         },
         {},
         kLeadingColor,
         true},
        {"value of the minus-one factor",
         [&](OnTheFlyCacheBody& b) {
             ExactComplexRational& minus_one =
                 b.family->exact_factors[factor_of(b, *ExactComplexRational::checked_neg(ExactComplexRational::one()))];
             minus_one.real.numerator = -3;
         }},
        {"closure factor at leading colour", flip_closure},
        {"closure factor at full colour", flip_closure, {}, kFullColor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target& t = targets.at(c.artifact);
        on_the_fly_load::OnTheFlyLoadedLane* lane = t.lane;
        const OnTheFlyCacheHeader& header = *t.header;
        OnTheFlyCacheBody edited = t.saved;
        c.edit(edited);
        const auto body = decode_on_the_fly_cache(encode_on_the_fly_cache(header, edited), header);
        ASSERT_TRUE(body.has_value()) << body.error().message;
        const Status restored = restore_on_the_fly_cache_state(*lane, *body);
        if (restored.has_value()) {
            ADD_FAILURE() << "restored";
            lane->lane.lc.retained.clear();  // the later cases start from an unrestored lane again
            (void)lane->lane.families.next_query_family_generation();
            lane->lane.coupling_policy.reset();
            continue;
        }
        EXPECT_EQ(restored.error().kind, CorvestaErrorKind::Integrity);
        if (c.message.empty()) {
            const std::string& message = restored.error().message;
            constexpr std::string_view prefix = "saved OTF family row ", suffix = " is out of range";
            EXPECT_TRUE(message.starts_with(prefix)) << message;
            EXPECT_TRUE(message.ends_with(suffix)) << message;
            // The row named is the one the edit changed, or a later row of
            // the family (where the edit changed a row at all rather than a
            // table the rows name).
            const std::set<std::uint64_t> changed = changed_rows(t.saved, edited);
            if (!changed.empty() && message.size() > prefix.size() + suffix.size()) {
                const std::string number =
                    message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
                const bool decimal = !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
                const std::uint64_t row = decimal ? std::stoull(number) : kU64Max;
                std::string rows;
                for (const std::uint64_t r : changed) rows += " " + std::to_string(r);
                if (c.later_row)
                    EXPECT_TRUE(row > *changed.begin() && row < row_count(edited)) << message << "; changed:" << rows;
                else EXPECT_TRUE(changed.contains(row)) << message << "; changed:" << rows;
            }
        } else {
            EXPECT_EQ(restored.error().message, c.message);
        }
        EXPECT_TRUE(lane->lane.lc.retained.empty());
        EXPECT_TRUE(lane->lane.families.retained().empty());
        EXPECT_FALSE(lane->lane.coupling_policy.has_value());
    }
}

// One artifact a test, so that ctest runs the two (each some ten thousand
// restores and evaluations, most of this binary's time) side by side.
class OnTheFlyCacheMutation : public OnTheFlyCacheRestore, public ::testing::WithParamInterface<const char*> {};

TEST_P(OnTheFlyCacheMutation, EveryMutatedCacheIsRefusedOrEvaluated) {
    const char* artifact = GetParam();
    SCOPED_TRACE(artifact);
    const Fixture& f = fixture(artifact);
    ASSERT_FALSE(f.file.empty());
    engine::NativeRuntime runtime = load_runtime(f.artifact, f.parameter, f.value).value();
    on_the_fly_load::OnTheFlyLoadedLane* lane = on_the_fly_load::on_the_fly_lane_of(runtime);
    ASSERT_NE(lane, nullptr);
    const OnTheFlyCacheHeader header = OnTheFlyCacheHeader::for_runtime(runtime);
    const Bytes covered(f.file.begin(), f.file.end() - 32);
    const OnTheFlyCacheBody saved = decode_on_the_fly_cache(f.file, header).value();
    const std::uint8_t special[] = {0, 1, 2, 3, 4, 5, 250, 251, 252, 253, 254, 255};
    std::mt19937_64 random(0x0c0ffee57);
    std::size_t refused = 0;
    std::size_t same = 0, undecodable = 0;
    for (int round = 0; round < 10000; ++round) {
        Bytes mutated = covered;
        std::string edits_text;
        const int edits = 1 + static_cast<int>(random() % 2);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % mutated.size();
            const std::uint8_t old = mutated[at];
            switch (random() % 4) {
                case 0: mutated[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: mutated[at] = special[random() % std::size(special)]; break;
                case 2: mutated[at] = static_cast<std::uint8_t>(mutated[at] + 1 + random() % 4); break;
                default: mutated[at] = static_cast<std::uint8_t>(random()); break;
            }
            edits_text +=
                " byte " + std::to_string(at) + ": " + std::to_string(old) + " -> " + std::to_string(mutated[at]) + ";";
        }
        const auto body = decode_on_the_fly_cache(test_fixture::resealed(mutated), header);
        if (!body) {
            ++undecodable;
            continue;
        }
        const Status restored = restore_on_the_fly_cache_state(*lane, *body);
        if (!restored) {
            ASSERT_FALSE(restored.error().message.empty());
            ++refused;
            continue;
        }
        // A point alone first, so that the one-point road meets the
        // restored rows before a batch could have refused them.
        const auto alone = evaluate_first(runtime, f);
        if (!alone) {
            ASSERT_FALSE(alone.error().message.empty());
        }
        const auto values = evaluate(runtime, f);
        if (!values) {  // a kernel refused a row the restore let through
            ASSERT_FALSE(values.error().message.empty());
            ++refused;
            continue;
        }
        if (*values == f.reference) {
            ++same;
            if (!alone) {
                ADD_FAILURE() << "round " << round << ":" << edits_text << " a point alone refused "
                              << alone.error().message << " where its batch evaluated";
            } else {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*alone), std::bit_cast<std::uint64_t>(f.reference[0]))
                    << "round " << round << ":" << edits_text << " a point alone differs from its batch";
            }
        } else {
            ADD_FAILURE() << "round " << round << ":" << edits_text << " restored with other values;"
                          << body_difference(saved, *body);
        }
    }
    std::cout << "undecodable " << undecodable << ", refused " << refused << ", restored and equal " << same << "\n";
    EXPECT_GT(refused, 0u);
    EXPECT_GT(same, 0u);
    // The lane is still usable and gives the saver's values once the saved
    // cache is restored again.
    ASSERT_TRUE(restore_on_the_fly_cache_state(*lane, *decode_on_the_fly_cache(f.file, header)).has_value());
    EXPECT_EQ(evaluate(runtime, f).value(), f.reference);
}

INSTANTIATE_TEST_SUITE_P(Artifacts, OnTheFlyCacheMutation, ::testing::Values(kLeadingColor, kFullColor),
                         [](const ::testing::TestParamInfo<const char*>& instance) {
                             return std::string(instance.param) == kLeadingColor ? std::string("LeadingColour")
                                                                                 : std::string("FullColour");
                         });

}  // namespace
}  // namespace corvesta::on_the_fly_cache
