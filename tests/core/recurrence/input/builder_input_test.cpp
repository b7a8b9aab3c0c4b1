// The builder input of generated processes through the whole reading road:
// the Python bridge, the digest comparison, the row tables and the process
// reader; then one mutation per message, in the reader's check order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "core/foundations/digest.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/input/recurrence_process.hpp"
#include "python/recurrence_tables.hpp"
#include "tests/core/recurrence/input/embedded_generator.hpp"

namespace corvesta::recurrence {
namespace {

using corvesta::testing::EmbeddedGenerator;

// The outcome of the whole road for one Python builder input: the process,
// or the first failure ("Python: <exception>" for the bridge, else the
// core's message).
struct Outcome {
    // Set only when all four steps succeed; the failure text is then empty.
    std::optional<RecurrenceProcess> process;
    // Filled once the digest comparison has passed, so it can stand beside a failure from a later
    // step.
    std::string digest;
    std::string failure;
};

// Runs the bridge, the digest comparison, the row tables and the process reader in turn and
// returns at the first failure. A case aimed at a late check must therefore get past the earlier
// ones, including the digest comparison.
Outcome read_road(PyObject* object) {
    Outcome out;
    auto input = python::read_builder_input_v2(object);
    if (!input) {
        // The bridge reports failure through a Python exception instead of an error object, so the
        // text is fetched here and marked with a prefix that sets it apart from the core's
        // messages.
        out.failure = "Python: " + EmbeddedGenerator::take_exception_text();
        return out;
    }
    // Compared before the rows are interpreted: tables that do not match the declared digest are
    // refused whatever their rows contain.
    auto digest = verify_builder_input(*input);
    if (!digest) {
        out.failure = digest.error().message;
        return out;
    }
    out.digest = *digest;
    auto tables = read_builder_tables(*input);
    if (!tables) {
        out.failure = tables.error().message;
        return out;
    }
    // The tables are moved into the process reader and must not be used afterwards.
    auto process = build_recurrence_process(std::move(*tables));
    if (!process) {
        out.failure = process.error().message;
        return out;
    }
    out.process = std::move(*process);
    return out;
}

// Gives these tests their own suite name; the helpers that run Python code and read its results
// come from the base class.
class BuilderInput : public EmbeddedGenerator {};

// Takes each generated process through the whole road and compares its summary with counts known
// beforehand. The digest found by the core must equal the one the Python generator declared.
TEST_F(BuilderInput, GeneratedProcessesPassEveryStepWithTheGeneratorsDigest) {
    struct Case {
        const char* model;
        const char* process_id;
        std::uint32_t legs, flows, partitions, targets;
        std::uint32_t pairing_rules;  // 0: no fermion-pairing catalogue
    };
    // For n gluons there are (n - 1)! flows in n - 1 partitions of (n - 2)! targets each:
    // gluons(5) has 24 flows, 4 partitions and 4 * 6 = 24 targets. A process without replay has
    // zero for both partition and target counts.
    const Case cases[] = {
        {"bhabha()", "bhabha", 4, 1, 0, 0, 0},
        // One partition per place of the initial gluon 1 in the trace, each
        // replaying every order of the final gluons.
        {"gluons(4)", "gg_2g", 4, 6, 3, 6, 0},
        {"gluons(5)", "gg_3g", 5, 24, 4, 24, 0},
        {"gluons(6)", "gg_4g", 6, 120, 5, 120, 0},
        {"gluons(7)", "gg_5g", 7, 720, 6, 720, 0},
        {"uubar_gg()", "uubar_gg", 4, 2, 1, 2, 1},
        {"uubar_uubar()", "uubar_uubar", 4, 2, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        python::PyRef built = evaluate(std::string("result = processes.") + c.model + ".builder_rows().build()\n");
        ASSERT_TRUE(built);
        Outcome out = read_road(built.get());
        ASSERT_TRUE(out.process) << out.failure;
        // PyObject_GetAttrString returns a new reference, so PyRef takes it over and releases it
        // at the end of the case.
        python::PyRef declared = python::PyRef::steal(PyObject_GetAttrString(built.get(), "digest"));
        EXPECT_EQ(out.digest, text(declared.get()));
        const RecurrenceProcessSummary& s = out.process->summary;
        EXPECT_EQ(to_hex(s.input_digest), out.digest);
        EXPECT_EQ(s.process_id, c.process_id);
        EXPECT_EQ(s.external_leg_count, c.legs);
        // Each leg has two source states, so bhabha's four legs give 8.
        EXPECT_EQ(s.source_state_count, 2 * c.legs);
        EXPECT_EQ(s.public_flow_count, c.flows);
        // In every case here there is one physical sector per public flow, so the flow count
        // serves for both, also where replay partitions are present.
        EXPECT_EQ(s.physical_sector_count, c.flows);
        EXPECT_EQ(s.replay_partition_count, c.partitions);
        EXPECT_EQ(s.replay_target_count, c.targets);
        // Stops the test on a mismatch, since the block below dereferences the optional.
        ASSERT_EQ(s.fermion_pairing.has_value(), c.pairing_rules != 0);
        if (c.pairing_rules != 0) {
            python::PyRef pairing = python::PyRef::steal(PyObject_GetAttrString(built.get(), "fermion_pairing_digest"));
            EXPECT_EQ(to_hex(s.fermion_pairing->pairing_digest), text(pairing.get()));
            EXPECT_EQ(s.fermion_pairing->rule_count, c.pairing_rules);
            // There are two endpoints per rule: the two rules of uubar_uubar give 4.
            EXPECT_EQ(s.fermion_pairing->endpoint_count, 2 * c.pairing_rules);
            // The two extra roles belong to the pairing catalogue; a case further down removes the
            // catalogue but leaves the roles claimed and is refused.
            EXPECT_EQ(s.extra_digest_roles.size(), 2u);
        }
        // The references are sorted by kind code (the coupling parameter first,
        // the closure last), not by their kind texts as the table stores them;
        // vertices run on prepared kernels, so does a fermion line's closure
        // (it pairs its ends' spins through quantum flows), the gluons'
        // closure on the core's template.
        ASSERT_FALSE(s.template_references.empty());
        EXPECT_EQ(s.template_references.front().kind, ProcessTemplateKind::Parameter);
        EXPECT_FALSE(s.template_references.front().prepared_kernel_id.has_value());
        EXPECT_EQ(s.template_references.back().kind, ProcessTemplateKind::Closure);
        // Only the gluon models' names start with gluons, so the name alone decides whether the
        // closure is expected to have a prepared kernel.
        EXPECT_EQ(s.template_references.back().prepared_kernel_id.has_value(),
                  !std::string_view(c.model).starts_with("gluons"));
        for (const auto& ref : s.template_references) {
            if (ref.kind == ProcessTemplateKind::Transition) {
                EXPECT_TRUE(ref.prepared_kernel_id.has_value());
            }
        }
    }
}

TEST_F(BuilderInput, EachFaultIsRefusedWithItsMessageInCheckOrder) {
    // `rows` are the model's rows, `res` their interned tables; a case edits
    // either and binds `result`; it may bind `expected` where the message
    // names a digest.
    struct Case {
        const char* label;
        const char* model;
        const char* mutation;
        // Null where the text depends on generated digests, table lengths or sector ids; the
        // mutation then binds expected in Python.
        const char* message;
    };
    // Where a mutation acts decides which step sees it. Edits to the finished result are caught by
    // the bridge or the digest comparison. Edits to rows or res come before build, so the declared
    // digests cover the changed tables and the fault reaches the later readers.
    const Case cases[] = {
        {"builder table missing", "gluons(4)", "result = rows.build(res); result.tables = result.tables[:22]\n",
         "Python: ValueError: recurrence builder table inventory has 22 tables, expected 23"},
        {"18 pairing tables", "uubar_gg()",
         "result = rows.build(res); result.fermion_pairing_tables = result.fermion_pairing_tables[:18]\n",
         "Python: ValueError: recurrence fermion-pairing table inventory has 18 tables, expected 19"},
        {"pairing tables without digest", "uubar_gg()",
         "result = rows.build(res); result.fermion_pairing_digest = None\n",
         "Python: ValueError: recurrence fermion-pairing tables require a canonical digest"},
        {"declared digest of other tables", "gluons(4)",
         "result = rows.build(res); good = result.digest; result.digest = digest_of('x').hex()\n"
         "expected = f'recurrence builder input digest mismatch: declared {result.digest}, found {good}'\n",
         nullptr},
        {"pairing digest of other tables", "uubar_gg()",
         "result = rows.build(res); good = result.fermion_pairing_digest\n"
         "result.fermion_pairing_digest = digest_of('x').hex()\n"
         "expected = f'recurrence fermion-pairing digest mismatch: declared {result.fermion_pairing_digest}, found {good}'\n",
         nullptr},
        {"exact factor not reduced", "gluons(4)",
         "strings = rows.catalogues()[0]\n"
         "res['exact_factors'][1]['real_numerator_string_id'] = strings.index('256'); result = rows.build(res)\n",
         "recurrence process exact factor 1 is not in canonical reduced decimal form"},
        {"header with two rows", "gluons(4)",
         "res['header'].append(dict(res['header'][0])); result = rows.build(res)\n",
         "recurrence process header must contain one row, found 2"},
        {"digest roles out of order", "gluons(4)",
         "d = res['header_digests']; d[2], d[3] = d[3], d[2]; result = rows.build(res)\n",
         "process semantic digest roles are not in strict canonical order at row 3"},
        {"runtime-helicity template kind", "gluons(4)",
         "rows.tables['semantic_template_references'][0]['kind_string_id'] = bi.Str('runtime-helicity')\n"
         "result = rows.build()\n",
         "unsupported process semantic-template kind runtime-helicity"},
        {"reused semantic digest", "gluons(4)",
         "r = rows.tables['semantic_template_references']; r[2]['semantic_digest_id'] = r[1]['semantic_digest_id']\n"
         "result = rows.build()\n"
         "expected = 'process semantic-template reference row 2 reuses semantic digest ' + r[1]['semantic_digest_id'].value.hex()\n",
         nullptr},
        {"runtime_slot 1 in row 0", "gluons(4)",
         "res['parameter_projection'].append({'runtime_slot': 1, 'runtime_name_string_id': 0,\n"
         "    'parameter_template_id': 0, 'prepared_parameter_id': 0, 'component': 0})\n"
         "res['header'][0]['parameter_projection_count'] = 1; result = rows.build(res)\n",
         "runtime parameter slots row 0 contains id 1, expected 0"},
        {"u32::MAX mask id", "gluons(4)",
         "res['external_legs'][0]['momentum_mask_id'] = 0xFFFFFFFF; result = rows.build(res)\n"
         "expected = f'process bitset references row 0 references id 4294967295, target length is {len(res[\"bitset_ranges\"])}'\n",
         nullptr},
        {"u32::MAX crossing phase factor", "gluons(4)",
         "res['source_states'][3]['crossing_phase_factor_id'] = 0xFFFFFFFF; result = rows.build(res)\n"
         "expected = f'process exact-factor references row 3 references id 4294967295, target length is {len(res[\"exact_factors\"])}'\n",
         nullptr},
        {"forged v3 closure proof", "uubar_gg()",
         "rows.tables['physical_lc_sectors'][0]['closure_proof_digest_id'] = bi.Dig(digest_of('forged'))\n"
         "result = rows.build()\n",
         "physical LC sector 0 v3 closure proof digest does not match the independently reconstructed "
         "minimum-coloured-source block rotation"},
        {"replay target without a fermion sign", "gluons(5)",
         "res['replay_targets'][1]['fermion_sign'] = 0; result = rows.build(res)\n",
         "replay target row 1 fermion sign must be -1 or 1"},
        // The targets' permutations start from the representative: evaluating
        // any other sector under them yields wrong flows, not an error.
        {"replay partition materializing another sector", "gluons(5)",
         "p = res['replay_partitions']; p[1]['materialized_sector_id'] = p[0]['representative_sector_id']\n"
         "result = rows.build(res)\n"
         "expected = (f\"replay partition 1 materializes sector {p[0]['representative_sector_id']}, \"\n"
         "            f\"not its representative sector {p[1]['representative_sector_id']}\")\n",
         nullptr},
        {"coupling limit minimum u32::MAX", "gluons(4)",
         "res['coupling_limits'][0]['minimum'] = 0xFFFFFFFF; result = rows.build(res)\n",
         "coupling limit QCD minimum 4294967295 exceeds maximum 2"},
        {"pairing rule with the wrong sign", "uubar_gg()",
         "rows.fermion_pairing.tables['rules'][0]['fermion_parity'] = -1; result = rows.build()\n",
         "fermion rule 0 real numerator does not match its exact parity factor"},
        {"odd pairing rule with an even factor", "uubar_uubar()",
         "rows.fermion_pairing.tables['rules'][1]['real_numerator_integer_id'] = 1; result = rows.build()\n",
         "fermion rule 1 real numerator does not match its exact parity factor"},
        {"pairing catalogue of another process", "uubar_gg()",
         "rows.fermion_pairing.tables['header'][0]['process_key_string_id'] = bi.Str('ee_mumu'); result = rows.build()\n",
         "fermion-pairing process key ee_mumu does not match uubar_gg"},
        {"pairing roles without tables", "uubar_gg()", "rows.fermion_pairing = None; result = rows.build()\n",
         "recurrence process claims fermion-pairing digests without pairing tables"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The same preamble serves all cases: res is resolved before the mutation runs, so an edit
        // to the rows takes effect only through a new build without res.
        const std::string code =
            std::string("rows = processes.") + c.model + ".builder_rows()\nres = rows.resolved_tables()\n" + c.mutation;
        // The globals own the objects bound by the code, so they must live until the last use of
        // result and expected, which are borrowed references.
        python::PyRef globals = run(code);
        ASSERT_TRUE(globals);
        PyObject* result = PyDict_GetItemString(globals.get(), "result");
        ASSERT_NE(result, nullptr);
        std::string expected = c.message ? c.message : "";
        // A case with neither a message nor this binding would expect an empty failure, so each
        // one must supply one of them.
        if (PyObject* e = PyDict_GetItemString(globals.get(), "expected")) expected = text(e);
        Outcome out = read_road(result);
        EXPECT_FALSE(out.process.has_value());
        EXPECT_EQ(out.failure, expected);
    }
}

TEST_F(BuilderInput, ShortColumnsOfTablesBuiltInCodeAreRefusedByTheRowReader) {
    // A table assembled in code skips the bridge's shape checks: the row
    // reader itself names the first column too short for the rows, or the
    // digest row it cannot read, whichever it meets first.
    struct Case {
        const char* label;
        // Selects the list to cut: the fermion-pairing tables or the main builder tables.
        bool fermion_pairing;
        const char* table;
        const char* column;
        // Digest columns are cut by one element in one case and by 32 in the other; both must give
        // the same truncation message.
        std::size_t drop;  // trailing elements removed
        const char* message;
    };
    // Apart from the digest message, the reader names the very column that was cut, so the pairing
    // cases cover columns before the ranges, the ranges themselves and a column after them.
    const Case cases[] = {
        {"plain builder column", false, "external_legs", "public_label", 1,
         "recurrence builder column external_legs.public_label row count changed after extraction"},
        {"last column of a plain table", false, "source_states", "crossing_phase_factor_id", 1,
         "recurrence builder column source_states.crossing_phase_factor_id row count changed after extraction"},
        {"pairing column before the ranges", true, "endpoints", "species_class_id", 1,
         "recurrence builder column endpoints.species_class_id row count changed after extraction"},
        {"pairing range", true, "endpoints", "basis_count", 1,
         "recurrence builder column endpoints.basis_count row count changed after extraction"},
        {"pairing digest", true, "endpoints", "contract_digest", 1, "fermion-pairing digest row is truncated"},
        {"rule range", true, "rules", "lineage_start", 1,
         "recurrence builder column rules.lineage_start row count changed after extraction"},
        {"rule digest", true, "rules", "proof_digest", 32, "fermion-pairing digest row is truncated"},
        {"pairing-class column after the ranges", true, "pairing_classes", "pairing_count", 1,
         "recurrence builder column pairing_classes.pairing_count row count changed after extraction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // This process is used because it has both builder tables and pairing tables.
        python::PyRef globals = run("result = processes.uubar_gg().builder_rows().build()\n");
        ASSERT_TRUE(globals);
        // The input passes the bridge whole and is shortened only afterwards; the digest
        // comparison is not called, so the cut tables go straight to the row reader.
        auto input = python::read_builder_input_v2(PyDict_GetItemString(globals.get(), "result"));
        ASSERT_TRUE(input) << EmbeddedGenerator::take_exception_text();
        // A reference into the input, so the cut below changes what the row reader gets.
        auto& tables = c.fermion_pairing ? input->fermion_pairing_tables : input->tables;
        // Guards against a case whose table or column name matches nothing, which would leave the
        // input whole and test no refusal.
        bool cut = false;
        for (RecurrenceTable& t : tables) {
            if (t.name != c.table) continue;
            // The sizes are unsigned, so removing elements from an empty column would wrap around
            // to a huge size.
            ASSERT_GT(t.row_count, 0u);
            for (RecurrenceColumn& col : t.columns) {
                if (col.name != c.column) continue;
                // The column values are a variant, and the generic lambda shortens whichever
                // container is held. The table's row_count stays as it was, so it promises more
                // rows than the column can supply.
                std::visit([&](auto& values) { values.resize(values.size() - c.drop); }, col.values);
                cut = true;
            }
        }
        ASSERT_TRUE(cut);
        auto read = read_builder_tables(*input);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.message);
    }
}

// Counterpart to the refusals of 0xFFFFFFFF above: as a mask or factor id the value is out of
// range, but as a coupling minimum it is refused for exceeding the maximum, which it does not do
// when both are equal.
TEST_F(BuilderInput, BoundaryValuesThatFitAreAccepted) {
    // A coupling limit at u32::MAX on both ends, and prepared kernel u32::MAX
    // read as "no kernel" (every source reference uses it).
    python::PyRef globals =
        run("rows = processes.gluons(4).builder_rows(); res = rows.resolved_tables()\n"
            "res['coupling_limits'][0]['minimum'] = res['coupling_limits'][0]['maximum'] = 0xFFFFFFFF\n"
            "result = rows.build(res)\n");
    ASSERT_TRUE(globals);
    Outcome out = read_road(PyDict_GetItemString(globals.get(), "result"));
    ASSERT_TRUE(out.process) << out.failure;
    // The mutation above does not touch these references; they hold u32::MAX as generated. The
    // reader must turn that value into an empty optional, not take it for the id of a kernel.
    for (const auto& ref : out.process->summary.template_references) {
        if (ref.kind == ProcessTemplateKind::Source) {
            EXPECT_FALSE(ref.prepared_kernel_id.has_value());
        }
    }
}

}  // namespace
}  // namespace corvesta::recurrence
