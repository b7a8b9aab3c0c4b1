// The recursion builder on the generator's processes and catalogues, read
// and authenticated through the whole input road: source currents, the
// colour-ordered gluon stages against a brute-force enumeration of
// contiguous sub-words and their splits (written here in Python), the
// reflection stage, determinism under another hash seed, coupling limits
// and telemetry.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "core/recurrence/construct/closure_anchors.hpp"
#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/program/recurrence_program.hpp"
#include "core/recurrence/template/process_authentication.hpp"
#include "python/recurrence_tables.hpp"
#include "python/recurrence_template.hpp"
#include "tests/core/recurrence/input/embedded_generator.hpp"

namespace corvesta::recurrence {
namespace {

using corvesta::testing::EmbeddedGenerator;

class RecurrenceConstructionTest : public EmbeddedGenerator {
protected:
    // The process bound to `builder` and the catalogue bound to `templates`
    // by `code`, read, checked and (unless the catalogue is a variant the
    // process was not generated against) authenticated against each other.
    static std::optional<AuthenticatedRecurrenceProcess> inputs(const std::string& code, std::string& failure,
                                                                bool authenticate = true) {
        python::PyRef globals = run("from tests.support.recurrence import template_input as ti, construction\n" + code);
        if (!globals) return failure = "<generator failed>", std::nullopt;
        auto builder = python::read_builder_input_v2(PyDict_GetItemString(globals.get(), "builder"));
        if (!builder) return failure = "Python: " + take_exception_text(), std::nullopt;
        auto templates = python::read_template_input_object(PyDict_GetItemString(globals.get(), "templates"));
        if (!templates) return failure = "Python: " + take_exception_text(), std::nullopt;
        auto tables = read_builder_tables(*builder);
        if (!tables) return failure = tables.error().message, std::nullopt;
        auto process = build_recurrence_process(std::move(*tables));
        if (!process) return failure = process.error().message, std::nullopt;
        auto catalog = check_recurrence_template_input(std::move(*templates));
        if (!catalog) return failure = catalog.error().message, std::nullopt;
        if (!authenticate) return AuthenticatedRecurrenceProcess{std::move(*process), std::move(*catalog)};
        auto pair = authenticate_recurrence_process(std::move(*process), std::move(*catalog));
        if (!pair) return failure = pair.error().message, std::nullopt;
        return std::move(*pair);
    }

    static Result<RecurrenceConstruction> construct(const std::string& code, bool telemetry = true,
                                                    RecurrenceConstructionOptions options = {},
                                                    const RecurrenceProgressSink& sink = {}, bool authenticate = true) {
        std::string failure;
        auto in = inputs(code, failure, authenticate);
        if (!in) return fail(CorvestaErrorKind::Internal, "inputs: " + failure);
        return construct_recurrence_program(in->process, in->catalog, sink, telemetry, options);
    }

    static std::string pair(const std::string& process, const std::string& model) {
        return "builder = processes." + process +
               ".builder_rows().build()\n"
               "templates = ti.template_rows('" +
               model + "').build()\n";
    }

    // Python's value of `expression` as a long.
    static long long python_long(const std::string& code) {
        python::PyRef v = evaluate(code);
        return v ? PyLong_AsLongLong(v.get()) : -1;
    }
};

// Currents and contributions by the classes the brute force counts.
struct Census {
    std::map<std::string, long long> counts;
    void add(const std::string& key, long long n = 1) { counts[key] += n; }
};

// Whether the current's colour word runs forward through consecutive slots
// (a contiguous sub-word of 1 .. n-1 as the representative trace reads it).
bool forward_word(const RecurrenceConstruction& c, const RecurrenceCurrent& cur) {
    const auto word = c.color_states[cur.key.color_state].components()[0].source_word();
    for (std::size_t i = 1; i < word.size(); ++i)
        if (word[i] != word[i - 1] + 1) return false;
    return true;
}

// The census of the sources and the first lane (the representative sector).
Census census(const RecurrenceConstruction& c, std::uint32_t vector_state, std::uint32_t tensor_state) {
    Census out;
    const auto name = [&](std::uint32_t state) {
        return state == vector_state ? "V" : state == tensor_state ? "T" : "?";
    };
    const std::uint64_t end = c.lane_current_starts.size() > 1 ? c.lane_current_starts[1] : c.currents.size();
    for (std::uint64_t id = 0; id < end; ++id) {
        const RecurrenceCurrent& cur = c.currents[id];
        if (!forward_word(c, cur)) continue;
        const std::size_t k = cur.key.support.size();
        out.add(fmt::format("{}{}", name(cur.key.current_state), k));
        if (cur.contributions.empty()) continue;
        // Parents named in colour order: the one holding the word's first slot first.
        const std::uint32_t first = c.color_states[cur.key.color_state].components()[0].source_word()[0];
        for (const auto& [key, factor] : cur.contributions) {
            std::vector<std::uint32_t> parents(key.parents.begin(), key.parents.end());
            const auto& head = c.currents[parents[0]].key.support;
            if (std::find(head.begin(), head.end(), first) == head.end()) std::swap(parents[0], parents[1]);
            std::string kind;
            for (std::uint32_t p : parents) kind += name(c.currents[p].key.current_state);
            out.add(fmt::format("{}>{}{}", kind, name(cur.key.current_state), k));
        }
    }
    return out;
}

TEST_F(RecurrenceConstructionTest, BhabhaScatteringMakesEightSourceCurrents) {
    auto built = construct(pair("bhabha()", "qed"));
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(built->source_current_count, 8u);
    EXPECT_EQ(built->retained_public_helicity_count, 16u);
    // Two helicities on each of four legs: one current per (slot, state), in leg order.
    for (std::uint32_t id = 0; id < 8; ++id) {
        const RecurrenceKey& key = built->currents[id].key;
        EXPECT_EQ(key.non_source, 0);
        EXPECT_EQ(key.support, std::vector<std::uint32_t>{id / 2});
        EXPECT_EQ(key.helicity.ancestry, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{id / 2, id % 2}}));
        EXPECT_EQ(key.momentum[0].coefficient, id / 2 < 2 ? -1 : 1);
        // The spin state is the helicity counted outgoing: public -1, +1 on
        // every leg, negated by the crossing of the two initial fermions.
        EXPECT_EQ(key.helicity.value, (id % 2 == 0 ? -1 : 1) * (id / 2 < 2 ? -1 : 1));
    }
    // The stages make only what the closure of the lepton source at slot 0
    // can use: the antilepton current of slots 1, 2, 3 through a photon of
    // the final pair {2, 3} or of {1, 3} (one lepton state: Bhabha's s and t
    // channels).
    // A massless fermion line keeps its chirality: a photon joins a lepton
    // and an antilepton of opposite spin states only (2 of 4 each), and the
    // antilepton current keeps the spin of the antilepton it continues, so of
    // the 8 assignments of slots 1, 2, 3 the two with one spin on all three
    // reach no photon, and the two whose antileptons share the spin opposite
    // to the lepton's reach both. A photon's factor is the sign that sorts
    // the two singlet fermions into slot order (-1 per inversion of
    // lepton-then-antilepton) times -1 for a particle line joined to an
    // antiparticle line.
    ASSERT_EQ(built->currents.size(), 8u + 4u + 6u);
    const auto spin = [&](std::uint32_t id) { return built->currents[id].key.helicity.value; };
    std::map<std::vector<std::uint32_t>, std::size_t> by_support;
    for (std::size_t id = 8; id < built->currents.size(); ++id) {
        const RecurrenceCurrent& c = built->currents[id];
        ++by_support[c.key.support];
        if (c.key.support.size() == 3) {
            std::int32_t spins[4] = {};
            for (const auto& [slot, state] : c.key.helicity.ancestry) spins[slot] = spin(2 * slot + state);
            EXPECT_FALSE(spins[1] == spins[3] && spins[2] == spins[3]);
            EXPECT_EQ(c.contributions.size(), spins[1] == spins[2] ? 2u : 1u);
            for (const auto& [key, factor] : c.contributions) {
                const std::uint32_t antilepton =
                    built->currents[key.parents[0]].key.non_source ? key.parents[1] : key.parents[0];
                EXPECT_EQ(c.key.helicity.value, spin(antilepton));
            }
            continue;
        }
        ASSERT_EQ(c.key.support.size(), 2u);
        ASSERT_EQ(c.contributions.size(), 1u);
        EXPECT_EQ(c.key.helicity.value, 0);
        const auto& [key, factor] = *c.contributions.begin();
        EXPECT_EQ(spin(key.parents[0]), -spin(key.parents[1]));
        const std::uint32_t lepton = built->currents[key.parents[0]].key.support[0];
        const std::uint32_t antilepton = built->currents[key.parents[1]].key.support[0];
        EXPECT_TRUE(lepton == 3 && (antilepton == 1 || antilepton == 2)) << lepton << antilepton;
        const bool inverted = lepton > antilepton;
        EXPECT_EQ(factor, inverted ? ExactComplexRational::one()
                                   : *ExactComplexRational::checked_neg(ExactComplexRational::one()));
    }
    EXPECT_EQ(by_support,
              (std::map<std::vector<std::uint32_t>, std::size_t>{{{1, 3}, 2}, {{2, 3}, 2}, {{1, 2, 3}, 6}}));
}

// The brute force: the colour-ordered currents of g g -> (n-2) g closing at
// slot 0 are the contiguous sub-words of 1 .. n-1; a vector word of length k
// is made by its k - 1 cubic splits V V and, through the auxiliary tensor, by
// the splits T V whose left part and V T whose right part has at least two
// gluons; a tensor word (not at the top size, where nothing takes it) by its
// k - 1 wedge splits V V. Every word carries 2^k helicity assignments, each
// with the same splits.
constexpr const char* kBruteForce = R"(
def brute_force(n):
    letters = list(range(1, n))
    words = [tuple(letters[i:i + k]) for k in range(2, n) for i in range(n - k)]
    counts = {"V1": 2 * n}
    def add(key, amount):
        counts[key] = counts.get(key, 0) + amount
    for w in words:
        k = len(w)
        hel = 2 ** k
        add(f"V{k}", hel)
        if k < n - 1:
            add(f"T{k}", hel)
        for s in range(1, k):
            left, right = w[:s], w[s:]
            add(f"VV>V{k}", hel)
            if k < n - 1:
                add(f"VV>T{k}", hel)
            if len(left) >= 2:
                add(f"TV>V{k}", hel)
            if len(right) >= 2:
                add(f"VT>V{k}", hel)
    return counts
)";

TEST_F(RecurrenceConstructionTest, GluonStagesMatchABruteForceEnumerationOfSubWordsAndSplits) {
    const std::string ids =
        "from tests.support.recurrence import template_input as ti\n"
        "result = ti.current_state_ids('qcd')";
    const long long vector_state = python_long(ids + "['cs:gluon']\n");
    const long long tensor_state = python_long(ids + "['cs:gluon-tensor']\n");
    for (int n = 4; n <= 7; ++n) {
        SCOPED_TRACE(n);
        auto built = construct(pair(fmt::format("gluons({})", n), "qcd"));
        ASSERT_TRUE(built) << built.error().message;
        const Census got =
            census(*built, static_cast<std::uint32_t>(vector_state), static_cast<std::uint32_t>(tensor_state));
        python::PyRef expected = evaluate(std::string(kBruteForce) + fmt::format("result = brute_force({})\n", n));
        ASSERT_TRUE(expected);
        std::map<std::string, long long> want;
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(expected.get(), &pos, &key, &value)) want[text(key)] = PyLong_AsLongLong(value);
        EXPECT_EQ(got.counts, want);
        // Every split comes once, with its witness's factor (the second colour
        // order reads the odd vertex with its inputs exchanged): nothing merged.
        // The colour postings also accept a segment read backwards (the
        // mirror words the replay of the other orders would fold): every
        // other current carries the reverse of a forward word.
        const ExactComplexRational minus_one = *ExactComplexRational::checked_neg(ExactComplexRational::one());
        ASSERT_EQ(built->lane_current_starts.size(), static_cast<std::size_t>(n - 1));  // one lane per place of gluon 1
        for (std::uint64_t id = 0; id < built->lane_current_starts[1]; ++id) {
            const RecurrenceCurrent& c = built->currents[id];
            if (!forward_word(*built, c)) {
                auto word = built->color_states[c.key.color_state].components()[0].source_word();
                std::vector<std::uint32_t> reversed(word.rbegin(), word.rend());
                for (std::size_t i = 1; i < reversed.size(); ++i) EXPECT_EQ(reversed[i], reversed[i - 1] + 1);
                continue;
            }
            for (const auto& [k, factor] : c.contributions)
                EXPECT_EQ(factor, k.witness == 0 ? ExactComplexRational::one() : minus_one);
        }
        ASSERT_EQ(built->stages.size(), static_cast<std::size_t>((n - 2) * (n - 1)));
        for (std::size_t s = 0; s < built->stages.size(); ++s) {
            const StageConstructionDiagnostics& d = built->stages[s];
            EXPECT_EQ(d.target_size, s % (n - 2) + 2);
            EXPECT_EQ(d.contribution_merge_count, 0u);
            EXPECT_LE(d.parent_pair_count, d.candidate_parent_pair_count);
        }
    }
}

TEST_F(RecurrenceConstructionTest, ReflectionFoldsMirrorWordsWithPhaseMinusOneToTheLengthPlusOne) {
    // Every trace of g g -> 3 g at once, without the tensor route, and with
    // the odd three-gluon vertex declared: a word and its reverse are both
    // made, and each pair folds into the word whose smallest slot comes first.
    const std::string code =
        "builder = construction.contracted_color(processes.gluons(5)).build()\n"
        "rows = construction.drop_transitions(ti.template_rows('qcd'), lambda name: 'tensor' in name)\n"
        "construction.add_word_reversal_proof(rows, 'gluon+gluon>gluon', -1)\n"
        "templates = rows.build()\n";
    // The process names the tensor transitions that this catalogue variant
    // drops, so the pair is not authenticated.
    auto built = construct(code, true, {}, {}, false);
    ASSERT_TRUE(built) << built.error().message;
    std::map<std::size_t, std::size_t> currents_by_length, certificates_by_length;
    for (const RecurrenceCurrent& c : built->currents) ++currents_by_length[c.key.support.size()];
    ASSERT_FALSE(built->reflection_certificates.empty());
    for (const FoldedReflectionCertificate& cert : built->reflection_certificates) {
        // The certificate names table positions at folding time; the kept
        // current links back to it by its id.
        const auto owner =
            std::find_if(built->currents.begin(), built->currents.end(), [&](const RecurrenceCurrent& c) {
                return c.reflection_certificate == std::optional<std::uint32_t>(cert.id);
            });
        ASSERT_NE(owner, built->currents.end());
        const std::size_t k = owner->key.support.size();
        ++certificates_by_length[k];
        const ExactComplexRational expected =
            k % 2 == 1 ? ExactComplexRational::one() : *ExactComplexRational::checked_neg(ExactComplexRational::one());
        EXPECT_EQ(cert.canonical_phase, expected) << k;
        EXPECT_EQ(cert.reflected_phase, expected) << k;
        const auto word = built->color_states[owner->key.color_state].components()[0].source_word();
        EXPECT_LT(std::min_element(word.begin(), word.end()) - word.begin(),
                  std::max_element(word.begin(), word.end()) - word.begin());
        // The permutation maps the kept word onto its mirror.
        for (std::size_t q = 0; q < word.size(); ++q)
            EXPECT_EQ(cert.source_permutation[word[q]], word[word.size() - 1 - q]);
    }
    // The brute force: stage k joins every split of a word of k distinct
    // slots of 1..4 whose two parts survived their stages, a proven part of
    // two slots or more also read backwards (it stands for its folded
    // mirror); a made word whose mirror was made too folds into the word
    // whose smallest slot comes first (both still proven), any other keeps
    // its word and loses its proof, and a word joined from an unproven part
    // is unproven. Every word carries 2^k helicity assignments.
    python::PyRef expected = evaluate(R"(
import itertools
kept = {(s,): True for s in range(1, 5)}
result = {}
for k in range(2, 5):
    usable = dict(kept)
    usable.update({w[::-1]: True for w, proven in kept.items() if proven and len(w) >= 2})
    made = {}
    for w in itertools.permutations(range(1, 5), k):
        splits = [(w[:i], w[i:]) for i in range(1, k) if w[:i] in usable and w[i:] in usable]
        if splits:
            made[w] = all(usable[a] and usable[b] for a, b in splits)
    forward = lambda w: w.index(min(w)) < len(w) - 1 - w[::-1].index(max(w))
    survivors, folds = {}, 0
    for w, proven in made.items():
        m = w[::-1]
        if m in made and made[m] and proven:
            if forward(w):
                survivors[w] = True
                folds += 1
        else:
            survivors[w] = False
    kept.update(survivors)
    result[k] = (len(survivors) << k, folds << k)
)");
    ASSERT_TRUE(expected);
    for (std::size_t k = 2; k <= 4; ++k) {
        PyObject* row = PyDict_GetItem(expected.get(), python::PyRef::steal(PyLong_FromSize_t(k)).get());
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(currents_by_length[k], PyLong_AsSize_t(PyTuple_GetItem(row, 0))) << k;
        EXPECT_EQ(certificates_by_length[k], PyLong_AsSize_t(PyTuple_GetItem(row, 1))) << k;
    }
}

// The brute force of the scalar contact model: a pair current chi(A u B) of
// two scalar currents below the top size; a scalar current phi(S) for every
// chi(A u B) + phi(C) covering S, where the three blocks A, B, C name one
// quartic contact term however they were paired first, so phi(S) keeps one
// contribution per distinct term out of all the ways that reach it. Only the
// legs 1 .. n-1 count: the closure anchored at leg 0 uses nothing else.
constexpr const char* kContactBruteForce = R"(
def contact_brute_force(n):
    phi = {frozenset([s]) for s in range(1, n)}
    chi = {}  # support -> the block pairs it was made from
    result = {}
    for k in range(2, n):
        new_phi, ways = {}, 0
        for c, pairs in chi.items():
            for d in phi:
                if len(c) + len(d) == k and not c & d:
                    for a, b in pairs:
                        new_phi.setdefault(c | d, set()).add(frozenset([a, b, d]))
                        ways += 1
        new_chi = {}
        if k < n - 1:
            for a in phi:
                for b in phi:
                    if len(a) + len(b) == k and not a & b and min(a) < min(b):
                        new_chi.setdefault(a | b, set()).add((a, b))
        result[k] = (len(new_phi), sum(len(t) for t in new_phi.values()), ways, len(new_chi))
        phi |= set(new_phi)
        chi.update(new_chi)
    return result
)";

TEST_F(RecurrenceConstructionTest, ContactOrbitsKeepOneOwnerPerContactTerm) {
    const std::string ids =
        "from tests.support.recurrence import template_input as ti\n"
        "result = ti.current_state_ids('phi4')";
    const auto scalar = static_cast<std::uint32_t>(python_long(ids + "['cs:phi']\n"));
    // Five legs: no four-leg scalar current closes on the anchor (the cubic
    // pair state only grows by odd numbers of legs), so the structural
    // grammar refuses the process before any stage.
    {
        auto five = construct(pair("phi4(5)", "phi4"));
        ASSERT_FALSE(five);
        EXPECT_EQ(five.error().message, "recurrence structural-demand grammar found no closure root for LC sector 0");
    }
    for (int n = 4; n <= 4; ++n) {
        SCOPED_TRACE(n);
        auto built = construct(pair(fmt::format("phi4({})", n), "phi4"));
        ASSERT_TRUE(built) << built.error().message;
        python::PyRef expected =
            evaluate(std::string(kContactBruteForce) + fmt::format("result = contact_brute_force({})\n", n));
        ASSERT_TRUE(expected);
        ASSERT_EQ(built->stages.size(), static_cast<std::size_t>(n - 2));
        for (std::size_t k = 2; k < static_cast<std::size_t>(n); ++k) {
            SCOPED_TRACE(k);
            std::size_t phi = 0, phi_contributions = 0, chi = 0;
            for (const RecurrenceCurrent& c : built->currents) {
                if (c.key.support.size() != k) continue;
                if (c.key.current_state == scalar) {
                    ++phi;
                    phi_contributions += c.contributions.size();
                } else {
                    ++chi;
                    EXPECT_EQ(c.contributions.size(), 1u);
                }
            }
            PyObject* row = PyDict_GetItem(expected.get(), python::PyRef::steal(PyLong_FromSize_t(k)).get());
            ASSERT_NE(row, nullptr);
            const auto want = [&](int i) { return PyLong_AsSize_t(PyTuple_GetItem(row, i)); };
            EXPECT_EQ(phi, want(0));
            EXPECT_EQ(phi_contributions, want(1));
            EXPECT_EQ(chi, want(3));
            // Every way was offered; the staging removed all but the owners.
            const StageConstructionDiagnostics& d = built->stages[k - 2];
            EXPECT_EQ(d.contribution_attempt_count, want(2) + want(3));
            EXPECT_EQ(d.contribution_insert_count, want(1) + want(3));
        }
        std::uint64_t resident = 0;
        for (const RecurrenceCurrent& c : built->currents) resident += c.contributions.size();
        EXPECT_EQ(built->resident_contribution_count, resident);
    }
}

// The phi4 recursion against a naive enumeration of its Feynman trees: every
// tree of quartic vertices over the legs of a support, written canonically
// (a leg, or its three subtrees sorted). Expanding the builder's currents
// (a pair current: its two parents' trees; a scalar current: a pair tree
// joined with its single parent's tree) must give, over all scalar currents
// of one support, each tree of that support exactly once.
TEST_F(RecurrenceConstructionTest, ContactOrbitOwnersCoverEveryTreeExactlyOnce) {
    const std::string ids =
        "from tests.support.recurrence import template_input as ti\n"
        "result = ti.current_state_ids('phi4')";
    const auto scalar = static_cast<std::uint32_t>(python_long(ids + "['cs:phi']\n"));
    using Support = std::vector<std::uint32_t>;
    const auto node = [](std::vector<std::string> parts) {
        std::sort(parts.begin(), parts.end());
        std::string out = "(";
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
        return out + ")";
    };
    // Naive: the trees of a support, from every split into three blocks.
    std::map<Support, std::set<std::string>> naive;
    const auto trees = [&](auto&& self, const Support& s) -> const std::set<std::string>& {
        if (auto it = naive.find(s); it != naive.end()) return it->second;
        std::set<std::string> out;
        if (s.size() == 1) out.insert(std::to_string(s[0]));
        // Blocks by labels with the first leg in block 0 and block 1 opened
        // before block 2, so each unordered split is visited once.
        std::vector<int> label(s.size(), 0);
        const auto visit = [&](auto&& go, std::size_t i, int opened) -> void {
            if (i == s.size()) {
                if (opened < 3) return;
                Support b[3];
                for (std::size_t k = 0; k < s.size(); ++k) b[label[k]].push_back(s[k]);
                for (const std::string& x : self(self, b[0]))
                    for (const std::string& y : self(self, b[1]))
                        for (const std::string& z : self(self, b[2])) out.insert(node({x, y, z}));
                return;
            }
            for (int p = 0; p <= std::min(opened, 2); ++p) {
                label[i] = p;
                go(go, i + 1, std::max(opened, p + 1));
            }
        };
        if (s.size() > 1) visit(visit, 1, 1);
        return naive.emplace(s, std::move(out)).first->second;
    };
    for (int n : {4, 6, 8}) {
        SCOPED_TRACE(n);
        auto built = construct(pair(fmt::format("phi4({})", n), "phi4"));
        ASSERT_TRUE(built) << built.error().message;
        const auto& currents = built->currents;
        // The builder's trees of each current (a multiset: a repeat is a fault).
        std::vector<std::multiset<std::string>> expanded(currents.size());
        std::vector<std::vector<std::pair<std::string, std::string>>> pair_trees(currents.size());
        std::map<Support, std::multiset<std::string>> by_support;
        for (std::uint32_t id = 0; id < currents.size(); ++id) {
            const RecurrenceCurrent& c = currents[id];
            const Support support(c.key.support.begin(), c.key.support.end());
            if (c.key.non_source == 0) expanded[id].insert(std::to_string(support[0]));
            for (const auto& [key, factor] : c.contributions) {
                ASSERT_EQ(key.parents.size(), 2u);
                ASSERT_LT(key.parents[0], id);
                ASSERT_LT(key.parents[1], id);
                if (c.key.current_state != scalar) {
                    for (const std::string& x : expanded[key.parents[0]])
                        for (const std::string& y : expanded[key.parents[1]]) pair_trees[id].emplace_back(x, y);
                    continue;
                }
                const bool left_pair = currents[key.parents[0]].key.current_state != scalar;
                const std::uint32_t chi = key.parents[left_pair ? 0 : 1], single = key.parents[left_pair ? 1 : 0];
                for (const auto& [x, y] : pair_trees[chi])
                    for (const std::string& z : expanded[single]) expanded[id].insert(node({x, y, z}));
            }
            if (c.key.current_state == scalar && c.key.non_source == 1)
                by_support[support].insert(expanded[id].begin(), expanded[id].end());
        }
        ASSERT_FALSE(by_support.empty());
        for (const auto& [support, got] : by_support) {
            SCOPED_TRACE(fmt::format("{}", fmt::join(support, " ")));
            const std::set<std::string>& want = trees(trees, support);
            EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
            EXPECT_EQ(got.size(), want.size());  // each tree once
        }
        // The closure's complement, legs 1 .. n-1: 1 tree of three legs, 10 of
        // five, 280 of seven.
        Support complement;
        for (int s = 1; s < n; ++s) complement.push_back(static_cast<std::uint32_t>(s));
        EXPECT_EQ(by_support[complement].size(), n == 4 ? 1u : n == 6 ? 10u : 280u);
    }
}

TEST_F(RecurrenceConstructionTest, ATransitionBindingTwoContactOrbitStepsIsRefused) {
    // The scalar model's cubic transition made to realise both steps of the
    // quartic contact; a certified transition binds exactly one.
    auto built = construct(
        "from tests.support.recurrence import construction\n"
        "builder = processes.phi4(4).builder_rows().build()\n"
        "templates = construction.bind_contact_orbit_steps(ti.template_rows('scalar'), 'phi+phi>phi', [0, 1]).build()\n",
        true, {}, {}, false);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(built.error().message, "certified transition must bind exactly one contact-orbit step");
}

// The photons of Bhabha scattering under another binding of f f~ -> photon:
// per photon, its (first parent, second parent) and factor.
using PhotonContributions =
    std::map<std::vector<std::uint32_t>, std::pair<std::vector<std::uint32_t>, ExactComplexRational>>;

Result<PhotonContributions> photons(const Result<RecurrenceConstruction>& built) {
    if (!built) return fail(built.error());
    PhotonContributions out;
    for (std::size_t id = built->source_current_count; id < built->currents.size(); ++id) {
        const RecurrenceCurrent& c = built->currents[id];
        if (c.key.support.size() != 2) continue;  // the antilepton currents the photons feed
        if (c.contributions.size() != 1)
            return fail(CorvestaErrorKind::Internal, "a photon with other than one contribution");
        std::vector<std::uint32_t> who = c.key.support;
        for (const auto& [slot, state] : c.key.helicity.ancestry) who.push_back(state);
        const ParentIds& parents = c.contributions.begin()->first.parents;
        out.emplace(who, std::pair(std::vector<std::uint32_t>(parents.begin(), parents.end()),
                                   c.contributions.begin()->second));
    }
    return out;
}

TEST_F(RecurrenceConstructionTest, BindingCouplingInputOrderAndExchangeFactorShapeTheContributions) {
    const std::string process = "builder = processes.bhabha().builder_rows().build()\n";
    const auto bound = [&](const std::string& arguments) {
        return construct(process +
                             "templates = construction.bind_transition(ti.template_rows('qed'), "
                             "'lepton+antilepton>photon', " +
                             arguments + ").build()\n",
                         true, {}, {}, false);
    };
    const auto base = photons(construct(pair("bhabha()", "qed")));
    ASSERT_TRUE(base) << base.error().message;
    ASSERT_EQ(base->size(), 4u);  // two photons of opposite-spin pairs on each of {1, 3} and {2, 3}
    const ExactComplexRational two{{2, 1}, {0, 1}}, five{{5, 1}, {0, 1}};
    const auto times = [](const ExactComplexRational& a, const ExactComplexRational& b) {
        return *ExactComplexRational::checked_mul(a, b);
    };
    // The imaginary part of a binding coupling 2i that matches its witness:
    // every factor doubles, the parents stay.
    {
        const auto got = photons(bound("binding=(0, 2), witness=(0, 2), output=2"));
        ASSERT_TRUE(got) << got.error().message;
        for (const auto& [who, contribution] : *base) {
            EXPECT_EQ(got->at(who).first, contribution.first);
            EXPECT_EQ(got->at(who).second, times(contribution.second, two));
        }
    }
    // Canonical order (1, 0): the antilepton parent first, same factor. With
    // an exchange factor on order (0, 1), a pair whose second id is smaller
    // is exchanged and pays the factor; the others stay as they are.
    {
        const auto swapped = photons(bound("order=(1, 0)"));
        const auto exchanged = photons(bound("exchange=5"));
        ASSERT_TRUE(swapped) << swapped.error().message;
        ASSERT_TRUE(exchanged) << exchanged.error().message;
        std::size_t paid = 0;
        for (const auto& [who, contribution] : *base) {
            const std::vector<std::uint32_t> reversed{contribution.first[1], contribution.first[0]};
            EXPECT_EQ(swapped->at(who).first, reversed);
            EXPECT_EQ(swapped->at(who).second, contribution.second);
            const bool pays = contribution.first[1] < contribution.first[0];
            paid += pays;
            EXPECT_EQ(exchanged->at(who).first, pays ? reversed : contribution.first);
            EXPECT_EQ(exchanged->at(who).second, pays ? times(contribution.second, five) : contribution.second);
        }
        EXPECT_EQ(paid, 4u);  // the lepton of slot 3 with the antilepton of slot 1 or 2
    }
    // Refusals: a binding that differs from its witness (even where no part
    // of it is selected), a zero component selected.
    struct Refusal {
        const char* arguments;
        const char* message;
    };
    for (const Refusal& r :
         {Refusal{"binding=(3, 0)", "transition binding coupling does not match its quantum-flow coupling witness"},
          Refusal{"binding=(0, 2), witness=(0, 2), output=1",
                  "transition selects a zero binding-coupling component"}}) {
        SCOPED_TRACE(r.arguments);
        const auto built = bound(r.arguments);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(built.error().message, r.message);
    }
}

TEST_F(RecurrenceConstructionTest, PairingSupportKeepsTheRulesThatPairACurrentsFermionsAsItsStateDoes) {
    // u(0) u~(1) -> u(2) u~(3) crossed: the rules pair the fundamental slots 1
    // and 2 with the antifundamental slots 0 and 3 either way, rule 0 as
    // (1 0)(2 3), rule 1 as (1 3)(2 0). A current is consistent with a rule
    // when the rule's pairs cross its support (one slot in, one out) once for
    // a quark or antiquark state and never for a gluon, and when both its
    // parents are; the processes without a pairing catalogue carry none.
    const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> rules = {{{1, 0}, {2, 3}},
                                                                                     {{1, 3}, {2, 0}}};
    const auto gluon = static_cast<std::uint32_t>(python_long(
        "from tests.support.recurrence import template_input as ti\nresult = ti.current_state_ids('qcd')['cs:gluon']\n"));
    auto built = construct(pair("uubar_uubar()", "qcd"));
    ASSERT_TRUE(built) << built.error().message;
    std::map<std::uint32_t, std::vector<std::uint32_t>> expected;  // by current id
    std::size_t formed = 0;
    for (std::uint32_t id = 0; id < built->currents.size(); ++id) {
        const RecurrenceCurrent& c = built->currents[id];
        const std::uint64_t crossings_wanted = c.key.current_state == gluon ? 0 : 1;
        std::vector<std::uint32_t> own;
        for (std::uint32_t r = 0; r < rules.size(); ++r) {
            std::uint64_t crossings = 0;
            for (const auto& [a, b] : rules[r])
                crossings += std::ranges::count(c.key.support, a) != std::ranges::count(c.key.support, b);
            if (crossings == crossings_wanted) own.push_back(r);
        }
        std::set<std::uint32_t> want;
        if (c.contributions.empty()) want.insert(own.begin(), own.end());
        for (const auto& [key, factor] : c.contributions) {
            ASSERT_LT(key.parents[0], id);
            ASSERT_LT(key.parents[1], id);
            for (std::uint32_t r : own)
                if (std::ranges::count(expected[key.parents[0]], r) && std::ranges::count(expected[key.parents[1]], r))
                    want.insert(r);
        }
        expected[id].assign(want.begin(), want.end());
        EXPECT_EQ(c.pairing_support, expected[id]) << id;
        formed += !c.contributions.empty();
    }
    EXPECT_GT(formed, 0u);
    // The two-slot gluons: one made of the two ends of a rule's pair carries
    // that rule only; one of two quarks of different pairs (slots 0 and 2,
    // joined in the t channel) carries none.
    std::size_t pairs = 0;
    for (const RecurrenceCurrent& c : built->currents)
        if (c.key.current_state == gluon && c.key.support.size() == 2) {
            std::vector<std::uint32_t> want;
            for (std::uint32_t r = 0; r < rules.size(); ++r)
                for (const auto& [a, b] : rules[r])
                    if (c.key.support == std::vector<std::uint32_t>{std::min(a, b), std::max(a, b)}) want.push_back(r);
            EXPECT_EQ(c.pairing_support, want) << c.key.support[0] << c.key.support[1];
            pairs += !want.empty();
        }
    EXPECT_GT(pairs, 0u);
    auto leptons = construct(pair("bhabha()", "qed"));
    ASSERT_TRUE(leptons) << leptons.error().message;
    for (const RecurrenceCurrent& c : leptons->currents) EXPECT_TRUE(c.pairing_support.empty());
}

TEST_F(RecurrenceConstructionTest, ProgramDigestDoesNotDependOnTheHashSeed) {
    std::vector<std::pair<std::string, std::string>> codes;
    for (const std::string p : {"gluons(6)", "bhabha()", "uubar_gg()", "uubar_uubar()", "phi4(6)"})
        codes.emplace_back(p, pair(p, p == "bhabha()" ? "qed" : p == "phi4(6)" ? "phi4" : "qcd"));
    codes.emplace_back("all-flow-union gluons(6)",
                       "builder = construction.all_flow_union(processes.gluons(6)).build()\n"
                       "templates = ti.runtime_helicity_contracts(ti.template_rows('qcd')).build()\n");
    for (const auto& [process, code] : codes) {
        SCOPED_TRACE(process);
        auto a = construct(code, true, {.key_hash_seed = 0});
        auto b = construct(code, false, {.key_hash_seed = 0x9e3779b97f4a7c15ull});
        ASSERT_TRUE(a) << a.error().message;
        ASSERT_TRUE(b) << b.error().message;
        EXPECT_EQ(a->digest, b->digest);
        EXPECT_EQ(a->currents.size(), b->currents.size());
        EXPECT_GT(a->currents.size(), a->source_current_count);  // the stages made currents
    }
}

// A program-only build frees each current's pending contributions while the
// program takes them: the program must come out as a full build makes it,
// and the digest must still cover what was freed.
TEST_F(RecurrenceConstructionTest, AProgramOnlyBuildMakesTheFullBuildsProgramAndDigest) {
    const std::pair<std::string, std::string> codes[] = {
        {"contracted-colour gluons(5)",
         "builder = construction.contracted_color(processes.gluons(5)).build()\n"
         "templates = ti.template_rows('qcd').build()\n"},
        {"all-flow-union gluons(5)",
         "builder = construction.all_flow_union(processes.gluons(5)).build()\n"
         "templates = ti.runtime_helicity_contracts(ti.template_rows('qcd')).build()\n"},
        {"topology replay gluons(6)", pair("gluons(6)", "qcd")},
        {"topology replay uubar_gg()", pair("uubar_gg()", "qcd")},
    };
    for (const auto& [process, code] : codes) {
        SCOPED_TRACE(process);
        auto full = construct(code, false);
        auto lean = construct(code, false, {.program_only = true});
        ASSERT_TRUE(full) << full.error().message;
        ASSERT_TRUE(lean) << lean.error().message;
        EXPECT_EQ(lean->digest, full->digest);
        EXPECT_TRUE(lean->currents.empty());
        EXPECT_FALSE(lean->closures);
        const RecurrenceProgram& a = *full->program;
        const RecurrenceProgram& b = *lean->program;
        ASSERT_EQ(b.currents.size(), a.currents.size());
        for (std::size_t i = 0; i < a.currents.size(); ++i) {
            EXPECT_EQ(b.currents[i].key, a.currents[i].key) << i;
            EXPECT_EQ(b.currents[i].contribution_offset, a.currents[i].contribution_offset) << i;
            EXPECT_EQ(b.currents[i].contribution_count, a.currents[i].contribution_count) << i;
            EXPECT_EQ(b.currents[i].source_factor, a.currents[i].source_factor) << i;
            EXPECT_EQ(b.currents[i].finalization, a.currents[i].finalization) << i;
        }
        ASSERT_EQ(b.contributions.size(), a.contributions.size());
        ASSERT_GT(a.contributions.size(), 0u);
        EXPECT_EQ(b.parent_momenta, a.parent_momenta);
        EXPECT_EQ(b.contribution_factors, a.contribution_factors);
        for (std::size_t i = 0; i < a.contributions.size(); ++i) {
            const ProgramContribution &x = a.contributions[i], &y = b.contributions[i];
            EXPECT_EQ(std::tie(y.parents, y.parent_states, y.parent_momenta, y.factor, y.transition, y.result_state,
                               y.witness, b.coupling_digests.at(y.coupling), y.id, y.result),
                      std::tie(x.parents, x.parent_states, x.parent_momenta, x.factor, x.transition, x.result_state,
                               x.witness, a.coupling_digests.at(x.coupling), x.id, x.result))
                << i;
        }
        ASSERT_EQ(b.closure_terms.size(), a.closure_terms.size());
        for (std::size_t i = 0; i < a.closure_terms.size(); ++i) {
            EXPECT_EQ(b.closure_terms[i].parents, a.closure_terms[i].parents) << i;
            EXPECT_EQ(b.closure_terms[i].factor, a.closure_terms[i].factor) << i;
        }
        EXPECT_EQ(b.finalizations.size(), a.finalizations.size());
        EXPECT_EQ(b.color_projection_certificate, a.color_projection_certificate);
        // A caller that reads no digest gets none, and the same program.
        auto undigested = construct(code, false, {.program_only = true, .construction_digest = false});
        ASSERT_TRUE(undigested) << undigested.error().message;
        EXPECT_EQ(undigested->digest, Sha256Digest{});
        const RecurrenceProgram& c = *undigested->program;
        EXPECT_EQ(c.contributions.size(), a.contributions.size());
        EXPECT_EQ(c.contribution_factors, a.contribution_factors);
        EXPECT_EQ(c.proofs.semantic_digest, a.proofs.semantic_digest);
    }
}

TEST_F(RecurrenceConstructionTest, CouplingLimitsPruneAndAnUnknownNameIsRefused) {
    // g g -> 3 g needs QCD^3; a limit of 2 keeps the currents of up to three
    // gluons, so no sector closes: the refusal reports what the search saw
    // (the timings of the stage diagnostics aside).
    auto limited = construct(
        "rows = processes.gluons(5).builder_rows()\n"
        "rows.tables['coupling_limits'][0]['maximum'] = 2\n"
        "builder = rows.build()\n"
        "templates = ti.template_rows('qcd').build()\n");
    ASSERT_FALSE(limited);
    const std::string& m = limited.error().message;
    EXPECT_EQ(limited.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_TRUE(
        m.starts_with("recurrence builder found no exact closure for physical LC sector 0 (anchors=2, "
                      "complement_currents=0, state_matched_attempts=0, currents_by_support_size={1: 10, 2: "))
        << m;
    EXPECT_EQ(m.find("4: "), std::string::npos) << m;  // nothing of four gluons
    EXPECT_NE(m.find(", stage_diagnostics=[StageConstructionDiagnostics { target_size: 2, "), std::string::npos) << m;
    EXPECT_NE(m.find("StageConstructionDiagnostics { target_size: 4, "), std::string::npos) << m;
    EXPECT_NE(m.find("}], expected_color_components=[LCColorComponent { kind: 2, source_slots: [0, 1, 2, 3, 4] }], "
                     "closure_color_attempts={}, support_signatures={("),
              std::string::npos)
        << m;
    EXPECT_TRUE(m.ends_with(")})")) << m;

    auto misspelt = construct(
        "from tests.support.recurrence.builder_input import Str\n"
        "rows = processes.gluons(4).builder_rows()\n"
        "rows.tables['coupling_limits'][0]['name_string_id'] = Str('QCDX')\n"
        "builder = rows.build()\n"
        "templates = ti.template_rows('qcd').build()\n");
    ASSERT_FALSE(misspelt);
    EXPECT_EQ(misspelt.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(misspelt.error().message, "coupling limit QCDX names no coupling order of the template catalogue");

    // Every power raised by 2^31 (the sets keep their order): a pair of
    // gluons still fits the order's u32, a current of three does not.
    auto overflowing = construct(
        "rows = processes.gluons(5).builder_rows()\n"
        "rows.tables['coupling_limits'][0]['maximum'] = 0xFFFFFFFF\n"
        "builder = rows.build()\n"
        "t = ti.template_rows('qcd')\n"
        "res = t.resolved_tables()\n"
        "for term in res['coupling_order_terms']: term['power'] += 0x80000000\n"
        "templates = t.build(res)\n");
    ASSERT_FALSE(overflowing);
    EXPECT_EQ(overflowing.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(overflowing.error().message, "coupling order exceeds u32");
}

TEST_F(RecurrenceConstructionTest, AllFlowUnionSourcesAreCheckedAgainstTheirRuntimeHelicityContracts) {
    // g g -> g g under all-flow union against the catalogue with one
    // contract per gluon crossing (contract 2: the incoming gluon's
    // templates 4 and 5), each row breaking it once on the first leg.
    struct Row {
        const char* name;
        const char* change;
        const char* message;  // nullptr: accepted
    };
    const Row rows[] = {
        {"no contracts", "t = ti.template_rows('qcd')\n",
         "source template 4 has no certified runtime-helicity variant"},
        {"another wave-function family", "t.tables['sources'][5]['wavefunction_family_string_id'] = Str('scalar')\n",
         "runtime-helicity contract 2 mixes incompatible source semantics"},
        {"another full state", "t.tables['runtime_helicity_contracts'][2]['full_state_template_id'] = 3\n",
         "runtime-helicity full state 3 is not crossing-compatible with process state 1"},
        {"another momentum sign", "rows.tables['source_states'][1]['momentum_sign'] = 1\n",
         "runtime-helicity contract 2 mixes source momentum signs"},
        {"a zero crossing phase", "rows.tables['source_states'][1]['crossing_phase_factor_id'] = Factor(0)\n",
         "runtime source variant requires a nonzero crossing factor"},
        {"one helicity on the leg", "m.legs[0].helicities = (1,)\nrows = construction.all_flow_union(m)\n", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto built = construct(std::string("from tests.support.recurrence.builder_input import Str, Factor\n"
                                           "m = processes.gluons(4)\n"
                                           "rows = construction.all_flow_union(m)\n"
                                           "t = ti.runtime_helicity_contracts(ti.template_rows('qcd'))\n") +
                               row.change + "builder = rows.build()\ntemplates = t.build()\n");
        if (row.message) {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().kind, CorvestaErrorKind::InvalidArgument);
            EXPECT_EQ(built.error().message, row.message);
            continue;
        }
        ASSERT_TRUE(built) << built.error().message;
        // A leg of one helicity is no helicity-parametric source: its
        // current takes that state's spin, and the axis halves.
        ASSERT_EQ(built->source_current_count, 4u);
        const RecurrenceKey& first = built->currents[0].key;
        EXPECT_EQ(first.helicity.value, 1);
        EXPECT_EQ(runtime_source_choices(first.binding), (std::vector<RuntimeSourceChoice>{{0, 1}}));
        EXPECT_EQ(built->currents[1].key.helicity.value, kDynamicSourceSpin);
        EXPECT_EQ(built->retained_public_helicity_count, 8u);
    }
}

TEST_F(RecurrenceConstructionTest, TelemetryAndProgressFollowTheStages) {
    std::vector<RecurrenceProgressEvent> events;
    auto sink = [&](const RecurrenceProgressEvent& e) -> Status {
        events.push_back(e);
        return {};
    };
    auto on = construct(pair("gluons(5)", "qcd"), true, {}, sink);
    ASSERT_TRUE(on) << on.error().message;
    std::vector<std::string> steps;
    for (const auto& e : events) steps.emplace_back(e.step);
    // Four lanes (one per place of gluon 1 in the trace) of three stages
    // each; a stage reports at its start, before its reflection and at its
    // end (a stage this small is over before any periodic report is due).
    std::vector<std::string> want{"source construction"};
    want.insert(want.end(), 36, "recurrence stage");
    want.insert(want.end(), {"amplitude closure", "schedule finalization"});
    EXPECT_EQ(steps, want);
    EXPECT_EQ(events.back().phase_index, 15u);
    EXPECT_EQ(events[1].subset_size, std::optional<std::uint64_t>(2));
    ASSERT_EQ(on->stages.size(), 12u);
    for (std::size_t stage = 0; stage < on->stages.size(); ++stage) {
        SCOPED_TRACE(stage);
        const std::uint64_t total = on->stages[stage].candidate_parent_pair_count;
        std::vector<std::uint64_t> counts;
        for (std::size_t r = 0; r < 3; ++r) {
            const RecurrenceProgressEvent& e = events[1 + 3 * stage + r];
            EXPECT_EQ(e.stage_index, std::optional<std::uint64_t>(stage + 1));
            EXPECT_EQ(e.candidate_parent_pair_total, std::optional<std::uint64_t>(total));
            EXPECT_FALSE(e.periodic);
            counts.push_back(e.candidate_parent_pair_count);
        }
        EXPECT_EQ(counts, (std::vector<std::uint64_t>{0, total, total}));
    }
    EXPECT_GT(on->stages.back().candidate_parent_pair_count, 0u);
    const auto& w = on->telemetry.words;
    std::uint64_t pairs = 0, inserts = 0;
    for (const auto& d : on->stages) {
        pairs += d.parent_pair_count;
        inserts += d.contribution_insert_count;
    }
    EXPECT_EQ(w[kCandidateParentPairVisitedCount], pairs);
    EXPECT_EQ(w[kContributionInsertCount], inserts);
    EXPECT_EQ(w[kConstructedCurrentCount], on->currents.size());
    EXPECT_EQ(w[kConstructedContributionCount], on->resident_contribution_count);
    // The colour postings of the four lanes, and the closure search: two
    // support lookups per visited sector, one candidate per state match.
    EXPECT_GT(w[32], 0u);  // colour fragment buckets
    // Every colour-target decision looks the acceptance cache up at least once
    // (a segment that is not found, once more reversed).
    EXPECT_GE(w[30] + w[31], w[kColorTargetAcceptCount] + w[kColorTargetRejectCount]);
    EXPECT_GT(w[kColorTargetAcceptCount], 0u);
    EXPECT_EQ(w[kClosureSupportLookupCount], 2u * 4u);
    EXPECT_EQ(w[kClosureCandidateCount], w[kClosureStateMatchCount]);
    EXPECT_EQ(w[kClosureGroupCount], on->closures->groups.size());
    EXPECT_EQ(w[kEmittedClosureCount], on->closures->groups.size());

    auto off = construct(pair("gluons(5)", "qcd"), false);
    ASSERT_TRUE(off);
    for (std::size_t i = 0; i < kConstructionTelemetryWords; ++i) EXPECT_EQ(off->telemetry.words[i], 0u) << i;

    // An error answer of the sink ends construction with that error.
    auto stopped = construct(pair("gluons(5)", "qcd"), true, {}, [](const RecurrenceProgressEvent& e) -> Status {
        if (e.step == "recurrence stage") return fail(CorvestaErrorKind::InvalidArgument, "stop");
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "stop");
}

// The v4 anchor proof with one edit of the catalogue rows (`c` the gluon
// closure, `b` its evaluator, `k` its colour contraction, `g` the gluon
// state, `U` u32::MAX) or of the process tables, read without the template
// checks so that the proof meets every fault itself.
TEST_F(RecurrenceConstructionTest, ClosureAnchorProofRefusesEachFaultWithItsMessage) {
    using Edit = void (*)(RecurrenceBuilderTables&);
    struct Case {
        const char* label;
        const char* process;
        const char* rows_edit;
        Edit edit;
        const char* message;  // empty: the proof succeeds
    };
    const std::string adjoint =
        "cyclic trace closure anchoring requires one non-auxiliary, bosonic, self-conjugate adjoint state";
    const std::string exact = "cyclic trace closure anchoring requires an exact direct binary adjoint closure";
    const Case cases[] = {
        {"generated gluon catalogue", "gluons(4)", "", nullptr, ""},
        {"v3 sectors search no closure", "uubar_gg()", "c['output_factor_source'] = 1\n", nullptr, ""},
        {"proof algorithm string absent", "gluons(4)", "",
         [](RecurrenceBuilderTables& t) { t.physical_lc_sectors[1].closure_proof_algorithm_string_id = 0xFFFFFFFFu; },
         "closure-anchor proof algorithm string 4294967295 is absent"},
        {"no source states", "gluons(4)", "", [](RecurrenceBuilderTables& t) { t.source_states.clear(); },
         "cyclic trace closure state contract is absent"},
        {"anchor template absent", "gluons(4)", "",
         [](RecurrenceBuilderTables& t) { t.source_states[0].current_state_template_id = 4; },
         "cyclic trace closure current state is absent"},
        // Only the first source state counts: the later ones stay gluons.
        {"first source state a quark", "gluons(4)", "",
         [](RecurrenceBuilderTables& t) { t.source_states[0].current_state_template_id = 3; }, adjoint.c_str()},
        {"auxiliary tensor anchor", "gluons(4)", "",
         [](RecurrenceBuilderTables& t) { t.source_states[0].current_state_template_id = 2; }, adjoint.c_str()},
        {"anchor shape string absent", "gluons(4)", "g['lc_color_shape_string_id'] = U\n", nullptr,
         "cyclic trace closure current-state color shape string 4294967295 is absent"},
        {"orientation 3", "gluons(4)", "g['orientation'] = 3\n", nullptr, "unsupported current orientation 3"},
        {"statistics 2", "gluons(4)", "g['statistics'] = 2\n", nullptr, "unsupported particle statistics 2"},
        {"fermionic anchor", "gluons(4)", "g['statistics'] = 1\n", nullptr, adjoint.c_str()},
        {"fundamental shape", "gluons(4)", "g['lc_color_shape_string_id'] = ti.Str('fundamental-open-string')\n",
         nullptr, adjoint.c_str()},
        {"input states absent", "gluons(4)", "c['input_state_sequence_id'] = U\n", nullptr,
         "cyclic trace closure input states sequence 4294967295 is absent"},
        {"coupling-order set absent with three inputs", "gluons(4)",
         "c['input_state_sequence_id'] = ti.Seq([1, 1, 1]); c['coupling_order_set_id'] = U\n", nullptr,
         "cyclic trace closure coupling-order set is absent"},
        {"result state", "gluons(4)", "c['result_state_template_id'] = 1\n", nullptr, exact.c_str()},
        {"coupling parameters absent", "gluons(4)", "c['coupling_parameter_sequence_id'] = U\n", nullptr,
         "cyclic trace closure coupling parameters sequence 4294967295 is absent"},
        {"closure with a coupling order", "gluons(4)", "c['coupling_order_set_id'] = ti.Couplings([('QCD', 1)])\n",
         nullptr, exact.c_str()},
        {"quantum flows absent", "gluons(4)", "c['eligible_quantum_flow_sequence_id'] = U\n", nullptr,
         "cyclic trace closure quantum flows sequence 4294967295 is absent"},
        {"coupling-real output factor", "gluons(4)", "c['output_factor_source'] = 1\n", nullptr, exact.c_str()},
        {"output-factor source 3", "gluons(4)", "c['output_factor_source'] = 3\n", nullptr,
         "unsupported output-factor source 3"},
        {"equivalence class string absent", "gluons(4)", "c['equivalence_class_string_id'] = U\n", nullptr,
         "cyclic trace closure equivalence class string 4294967295 is absent"},
        {"another equivalence class", "gluons(4)", "c['equivalence_class_string_id'] = ti.Str('closure:gluon')\n",
         nullptr, exact.c_str()},
        {"evaluator absent", "gluons(4)", "c['evaluator_binding_id'] = U\n", nullptr,
         "cyclic trace closure evaluator is absent"},
        {"prepared-kernel evaluator", "gluons(4)", "b['callable_kind'] = 0\n", nullptr, exact.c_str()},
        {"callable kind 2", "gluons(4)", "b['callable_kind'] = 2\n", nullptr, "unsupported evaluator callable kind 2"},
        {"vertex contract", "gluons(4)", "b['contract_kind'] = 1\n", nullptr, exact.c_str()},
        {"contract kind 5", "gluons(4)", "b['contract_kind'] = 5\n", nullptr, "unsupported evaluator contract kind 5"},
        {"colour contract absent", "gluons(4)", "c['color_contraction_template_id'] = U\n", nullptr,
         "cyclic trace closure color contract is absent"},
        {"input representations absent", "gluons(4)", "k['input_representation_sequence_id'] = U\n", nullptr,
         "cyclic trace closure input representations sequence 4294967295 is absent"},
        {"fundamental inputs", "gluons(4)", "k['input_representation_sequence_id'] = ti.I32Seq([3, -3])\n", nullptr,
         exact.c_str()},
        {"output representation", "gluons(4)", "k['has_output_representation'] = 1\n", nullptr, exact.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        python::PyRef globals =
            run("from tests.support.recurrence import template_input as ti\n"
                "U = 0xFFFFFFFF\n"
                "builder = processes." +
                std::string(c.process) +
                ".builder_rows().build()\n"
                "rows = ti.template_rows('qcd')\n"
                "c = rows.tables['closures'][0]\n"
                "assert c['template_string_id'].value == 'closure:gluon.gluon'\n"
                "b = rows.tables['evaluator_bindings'][c['evaluator_binding_id']]\n"
                "k = rows.tables['color_contractions'][c['color_contraction_template_id']]\n"
                "g = rows.tables['current_states'][ti.current_state_ids('qcd')['cs:gluon']]\n" +
                c.rows_edit + "templates = rows.build()\n");
        ASSERT_TRUE(globals);
        auto builder = python::read_builder_input_v2(PyDict_GetItemString(globals.get(), "builder"));
        ASSERT_TRUE(builder) << take_exception_text();
        auto templates = python::read_template_input_object(PyDict_GetItemString(globals.get(), "templates"));
        ASSERT_TRUE(templates) << take_exception_text();
        auto tables = read_builder_tables(*builder);
        ASSERT_TRUE(tables) << tables.error().message;
        auto process = build_recurrence_process(std::move(*tables));
        ASSERT_TRUE(process) << process.error().message;
        auto strings = construct_detail::resolve_process_catalogs(process->input);
        ASSERT_TRUE(strings) << strings.error().message;
        if (c.edit) c.edit(process->input);
        const Status proved = prove_closure_anchors(process->input, strings->strings, *templates);
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(proved) << proved.error().message;
        } else {
            ASSERT_FALSE(proved);
            EXPECT_EQ(proved.error().kind, CorvestaErrorKind::InvalidArgument);
            EXPECT_EQ(proved.error().message, c.message);
        }
    }
}

TEST_F(RecurrenceConstructionTest, CyclicTraceWordsRotateToTheirOneAnchor) {
    struct Case {
        std::vector<std::uint32_t> word;
        std::uint32_t anchor;
        std::vector<std::uint32_t> rotated;
        const char* message;
    };
    const Case cases[] = {
        {{5, 7, 9}, 7, {7, 9, 5}, ""},
        {{7}, 7, {7}, ""},
        {{5, 7, 9}, 5, {5, 7, 9}, ""},
        {{5, 7, 7}, 7, {}, "v4 cyclic trace word repeats its closure anchor"},
        {{}, 0, {}, "v4 cyclic trace word omits its closure anchor"},
        {{5, 9}, 7, {}, "v4 cyclic trace word omits its closure anchor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} to {}", c.word, c.anchor));
        auto rotated = rotate_cyclic_trace_word_to_anchor(c.word, c.anchor);
        if (std::string(c.message).empty()) {
            ASSERT_TRUE(rotated) << rotated.error().message;
            EXPECT_EQ(*rotated, c.rotated);
        } else {
            ASSERT_FALSE(rotated);
            EXPECT_EQ(rotated.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace corvesta::recurrence
