// The inputs of one on-the-fly process for the query-local construction
// tests: the model's template catalogue and the process's hand-assembled
// compact seed from the test-side generator (tests/support/on_the_fly_queries.py),
// read through the Python bridge and the seed decoder, with the grammar,
// the resolved coupling policy and the public colour domain prepared from them.
#pragma once

#include <memory>
#include <string>

#include "core/recurrence/on_the_fly/construction.hpp"
#include "core/recurrence/on_the_fly/coupling_policy/coupling_grammar.hpp"
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "core/recurrence/template/template_catalog.hpp"
#include "python/recurrence_template.hpp"
#include "tests/core/recurrence/input/embedded_generator.hpp"

namespace corvesta::on_the_fly::test_fixture {

struct ProcessInputs {
    recurrence::RecurrenceTemplateCatalog catalog;
    CompactProcessSeed seed;
    OnTheFlyGrammar grammar;
    OnTheFlyResolvedCouplingPolicyV1 policy;
    LcSelectorDomain domain;

    [[nodiscard]] QueryConstructionInputs inputs(bool fold_reflections = false) const {
        return {&catalog, seed.direct_catalog_digest, &seed, &policy, &grammar, fold_reflections};
    }
    // The canonical query of (helicity ordinal, colour index).
    [[nodiscard]] DecodedLcQuery query(std::uint64_t helicity, std::uint64_t color) const {
        auto decoded = decode_lc_query(domain, seed, helicity, color);
        EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
        auto canonical = check_decoded_query_shape(grammar.selector_shape_mode, grammar.reference_anchor_slot, seed,
                                                   std::move(*decoded));
        EXPECT_TRUE(canonical.has_value()) << canonical.error().message;
        return std::move(*canonical);
    }
};

// `process` is a Python expression over tests.support.recurrence.processes
// (imported as procs), e.g. "procs.gluons(4)".
inline std::unique_ptr<ProcessInputs> load_process(const std::string& process, const std::string& model) {
    using corvesta::testing::EmbeddedGenerator;
    struct Runner : EmbeddedGenerator {
        using EmbeddedGenerator::run;
        using EmbeddedGenerator::take_exception_text;
    };
    python::PyRef globals = Runner::run(
        "from tests.support import on_the_fly_queries as q\n"
        "from tests.support.recurrence import processes as procs\n"
        "templates, seed = q.query_inputs(" +
        process + ", '" + model + "')\n");
    if (!globals) return nullptr;
    auto templates = python::read_template_input_object(PyDict_GetItemString(globals.get(), "templates"));
    if (!templates) {
        ADD_FAILURE() << Runner::take_exception_text();
        return nullptr;
    }
    auto out = std::make_unique<ProcessInputs>();
    auto catalog = recurrence::check_recurrence_template_input(std::move(*templates));
    if (!catalog) {
        ADD_FAILURE() << catalog.error().message;
        return nullptr;
    }
    out->catalog = std::move(*catalog);
    PyObject* bytes = PyDict_GetItemString(globals.get(), "seed");
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(bytes));
    auto seed = decode_on_the_fly_process_seed({data, static_cast<std::size_t>(PyBytes_Size(bytes))});
    if (!seed) {
        ADD_FAILURE() << seed.error().message;
        return nullptr;
    }
    out->seed = std::move(*seed);
    auto grammar = prepare_on_the_fly_grammar(out->catalog, out->seed);
    if (!grammar) {
        ADD_FAILURE() << grammar.error().message;
        return nullptr;
    }
    out->grammar = std::move(*grammar);
    // The process's own caps, as the lane resolves them when it prepares the process.
    auto policy = resolve_on_the_fly_coupling_policy(out->catalog, out->grammar, out->seed);
    if (!policy) {
        ADD_FAILURE() << policy.error().message;
        return nullptr;
    }
    out->policy = std::move(*policy);
    auto domain = bind_lc_public_color(out->seed, {});
    if (!domain) {
        ADD_FAILURE() << domain.error().message;
        return nullptr;
    }
    out->domain = std::move(*domain);
    return out;
}

// A suite over the two processes most of these tests read, e+ e- -> mu+ mu-
// (with its lepton flavours) and g g -> g g, loaded once for the suite and
// kept for the binary's lifetime.
class EeAndGluonsTest : public corvesta::testing::EmbeddedGenerator {
protected:
    static void SetUpTestSuite() {
        EmbeddedGenerator::SetUpTestSuite();
        ee_ = load_process("procs.ee_mumu_flavours()", "qed-flavours").release();
        gg_ = load_process("procs.gluons(4)", "qcd").release();
    }
    static inline ProcessInputs* ee_ = nullptr;
    static inline ProcessInputs* gg_ = nullptr;
};

}  // namespace corvesta::on_the_fly::test_fixture
