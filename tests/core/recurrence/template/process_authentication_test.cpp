// Processes and template catalogues of the generator's models, authenticated
// against each other; one fault per message, and the closure target-domain
// certificate's checks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/template/process_authentication.hpp"
#include "python/recurrence_tables.hpp"
#include "python/recurrence_template.hpp"
#include "tests/core/recurrence/input/embedded_generator.hpp"

namespace corvesta::recurrence {
namespace {

using corvesta::testing::EmbeddedGenerator;

// Runs Python snippets that build recurrence inputs and compares the outcome of the C++ stages
// with an expected text. The fixture carries one snippet along two roads, builder rows to a
// process and template rows to a checked catalogue, and then authenticates the two together. Its
// snippet writer leaves room for an edit, so a test can plant one fault in an otherwise agreeing
// pair. A further test takes the template input through the direct-lowering reader, where the
// digest check is a step of its own between reading and checking. The certificate test at the end
// needs no Python and calls the factory with plain numbers.
class ProcessAuthentication : public EmbeddedGenerator {
protected:
    // The builder input bound to `builder` and the template input bound to
    // `templates` by `code`, read, checked and authenticated; the failure
    // text, or empty.
    static std::string authenticate(const std::string& code) {
        // PyDict_GetItemString hands out borrowed references, so this owner of the dictionary has
        // to stay alive while both objects are read.
        python::PyRef globals = run(code);
        // A failed snippet needs a text of its own, because an empty result means success to the
        // callers.
        if (!globals) return "<generator failed>";
        auto builder = python::read_builder_input_v2(PyDict_GetItemString(globals.get(), "builder"));
        // The Python readers leave their failure as a pending Python exception. It is taken here,
        // and the prefix tells it apart from the messages of the C++ stages.
        if (!builder) return "Python: " + take_exception_text();
        auto templates = python::read_template_input_object(PyDict_GetItemString(globals.get(), "templates"));
        if (!templates) return "Python: " + take_exception_text();
        auto tables = read_builder_tables(*builder);
        if (!tables) return tables.error().message;
        // Each stage consumes the result of the one before. The order also decides which message
        // wins when several things are wrong: reading both objects, then the process, then the
        // catalogue, then the pair.
        auto process = build_recurrence_process(std::move(*tables));
        if (!process) return process.error().message;
        auto catalog = check_recurrence_template_input(std::move(*templates));
        if (!catalog) return catalog.error().message;
        // Both sides have passed their own checks by now, so what can still fail is their
        // agreement with each other.
        auto pair = authenticate_recurrence_process(std::move(*process), std::move(*catalog));
        if (!pair) return pair.error().message;
        return "";
    }

    // Writes the snippet that authenticate runs. The process text is pasted after "processes.", so
    // "gluons(4)" becomes processes.gluons(4).builder_rows(). The rows are resolved before the
    // edit runs: an edit to rows.tables must call resolved_tables again to reach the builder,
    // while an edit to res takes effect directly. The edit must end in a newline, since the next
    // statement follows at once. The templates are built from the model afterwards.
    static std::string pair_code(const std::string& process, const std::string& model, const std::string& edit) {
        return "from tests.support.recurrence import template_input as ti\n"
               "rows = processes." +
               process +
               ".builder_rows(); res = rows.resolved_tables()\n"
               "model = '" +
               model + "'\n" + edit +
               "builder = rows.build(res)\n"
               "templates = ti.template_rows(model).build()\n";
    }
};

TEST_F(ProcessAuthentication, GeneratedProcessesAuthenticateAgainstTheirModelsCatalogue) {
    // The model has to be the one the process was generated for; the next test pairs bhabha() with
    // qcd and expects a refusal.
    const std::pair<const char*, const char*> cases[] = {{"bhabha()", "qed"},   {"gluons(4)", "qcd"},
                                                         {"gluons(5)", "qcd"},  {"gluons(7)", "qcd"},
                                                         {"uubar_gg()", "qcd"}, {"uubar_uubar()", "qcd"}};
    for (const auto& [process, model] : cases) {
        SCOPED_TRACE(process);
        // EXPECT lets the loop go on, so one run reports all the pairs that fail.
        EXPECT_EQ(authenticate(pair_code(process, model, "")), "");
    }
}

// Plants one fault per case and compares the whole message, so a case also proves that no earlier
// check spoke first.
TEST_F(ProcessAuthentication, EachMismatchIsRefusedWithItsMessage) {
    struct Case {
        const char* label;
        const char* process;
        const char* model;
        const char* edit;  // may bind `expected`
        // Null where the text holds digests or ids known only to the snippet, which then binds
        // `expected` itself.
        const char* message;
    };
    // In the swapped-digest case the model-catalog role ends up with the digest of
    // "template-catalog:qcd", which is why the message shows that one as found and
    // "compiled-model:qcd" as wanted. A prepared_kernel_id of U32_MAX means no kernel and is
    // printed as None, while 3 is printed as Some(3). The last two cases change res alone and so
    // need no second resolving.
    const Case cases[] = {
        {"model-catalog and prepared-catalog digests swapped", "gluons(4)", "qcd",
         "d = {r['role_string_id']: r for r in rows.tables['header_digests']}\n"
         "m, p = d[bi.Str('model-catalog')], d[bi.Str('prepared-catalog')]\n"
         "m['digest_id'], p['digest_id'] = p['digest_id'], m['digest_id']\n"
         "res = rows.resolved_tables()\n"
         "expected = ('recurrence process model-catalog digest ' + digest_of('template-catalog:qcd').hex() +\n"
         "            ' does not match prepared model ' + digest_of('compiled-model:qcd').hex())\n",
         nullptr},
        {"catalogue of another model", "bhabha()", "qcd",
         "expected = ('recurrence process model-catalog digest ' + digest_of('compiled-model:qed').hex() +\n"
         "            ' does not match prepared model ' + digest_of('compiled-model:qcd').hex())\n",
         nullptr},
        {"absent transition", "gluons(4)", "qcd",
         "rows.tables['semantic_template_references'].append({'kind_string_id': bi.Str('transition'),\n"
         "    'template_id': 999, 'semantic_digest_id': bi.Dig(digest_of('t999')), 'prepared_kernel_id': bi.U32_MAX})\n"
         "res = rows.resolved_tables()\n",
         "recurrence process references absent prepared transition template 999"},
        {"source with a prepared kernel", "gluons(4)", "qcd",
         "r = [x for x in rows.tables['semantic_template_references'] if x['kind_string_id'] == bi.Str('source')][0]\n"
         "r['prepared_kernel_id'] = 3; res = rows.resolved_tables()\n"
         "expected = f'recurrence process source template {r[\"template_id\"]} has prepared kernel Some(3), expected None'\n",
         nullptr},
        {"semantic digest of another template", "gluons(4)", "qcd",
         "r = rows.tables['semantic_template_references'][0]; kind = r['kind_string_id'].value\n"
         "r['semantic_digest_id'] = bi.Dig(digest_of('another')); res = rows.resolved_tables()\n"
         "expected = (f'recurrence process {kind} template {r[\"template_id\"]} has semantic digest ' +\n"
         "            digest_of('another').hex() + ', expected ' + ti.semantic_digest('qcd', kind, r['template_id']).hex())\n",
         nullptr},
        {"vertex without its prepared kernel", "gluons(4)", "qcd",
         "r = [x for x in rows.tables['semantic_template_references'] if x['kind_string_id'] == bi.Str('transition')][0]\n"
         "kernel = r['prepared_kernel_id']; r['prepared_kernel_id'] = bi.U32_MAX; res = rows.resolved_tables()\n"
         "expected = f'recurrence process transition template {r[\"template_id\"]} has prepared kernel None, expected Some({kernel})'\n",
         nullptr},
        {"fermion marked as a boson", "bhabha()", "qed", "res['external_legs'][0]['is_fermionic'] = 0\n",
         "source slot 0 fermionic marker does not match its authenticated current-state templates"},
        {"singlet sector anchored away from the first fermion", "bhabha()", "qed",
         "res['physical_lc_sectors'][0]['closure_source_slot'] = 1\n",
         "all-singlet LC sector 0 uses closure source slot 1, expected first fermionic source slot (or first source) 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string code = pair_code(c.process, c.model, c.edit);
        // The snippet runs once here for its `expected` and again inside authenticate, so it must
        // give the same values on both runs.
        python::PyRef globals = run(code);
        // Stops the test before the lookup below would use a null dictionary.
        ASSERT_TRUE(globals);
        std::string expected = c.message ? c.message : "";
        // A text bound by the snippet takes precedence over the one in the table. A case with
        // neither would expect success.
        if (PyObject* e = PyDict_GetItemString(globals.get(), "expected")) expected = text(e);
        EXPECT_EQ(authenticate(code), expected);
    }
}

// An edit that gives every row of the digest catalogue `width` bytes (the
// first 32 repeated or cut) and declares the digest of the edited tables.
std::string reshaped_digest_catalog(int width) {
    // np.tile with 2 sets two copies of each row side by side, so 32 bytes become 64, and the
    // slice cuts to the width: 64 keeps both copies, 16 keeps half of the first. A width above 64
    // would still give 64. Both declared digests are recomputed, or the changed bytes would be
    // refused as a digest mismatch before the width is looked at. The text passes through fmt, so
    // a literal brace in it would have to be doubled.
    return fmt::format(
        "import numpy as np\n"
        "from tests.support.recurrence.template_input import TEMPLATE_INPUT_ABI\n"
        "col = next(t for t in templates.tables if t.name == 'digest_catalog').columns[1]\n"
        "v = np.tile(col.values, 2)[:, :{0}].copy(); v.setflags(write=False); col.values = v\n"
        "templates.digest = templates.canonical_digest = tables_digest(TEMPLATE_INPUT_ABI, templates.tables,\n"
        "    bytes.fromhex(templates.catalog_digest), bytes.fromhex(templates.compiled_model_digest),\n"
        "    bytes.fromhex(templates.prepared_kernel_pack_digest))\n",
        width);
}

// The form of the expected message names the stage that must refuse: "Python: " for the reader,
// "digest mismatch" for the digest step, "digest_catalog.value: " for the catalogue check, and
// empty for none.
TEST_F(ProcessAuthentication, TheDirectLoweringReadsTheSameTemplateInput) {
    // Its inventory fixes names and column counts; any of the four kinds passes there.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"col = next(c for c in next(t for t in templates.tables if t.name == 'parameters').columns if c.name == 'id')\n"
         "v = col.values.astype('<i8'); v.setflags(write=False); col.values = v\n",
         "Python: ValueError: parameters.id has unsupported recurrence-template dtype \"<i8\""},
        {"t = next(t for t in templates.tables if t.name == 'parameters'); t.columns[1].name = t.columns[0].name\n",
         "Python: ValueError: recurrence template table \"parameters\" repeats column \"id\""},
        {"templates.canonical_digest = digest_of('x').hex()\n", "digest mismatch"},
        // The envelope is the validation road's, with its own digest wording.
        {"templates.canonical_digest = 'ABC'\n",
         "Python: ValueError: recurrence template canonical digest must be a lowercase SHA-256 digest"},
        {"templates.digest = None\n", "Python: TypeError: recurrence template input digest must be a string"},
        {"templates.prepared_kernel_pack_digest = '0' * 64\n",
         "Python: ValueError: semantic digest must not be all zero"},
        {"templates.tables = templates.tables[:-1]\n",
         "Python: ValueError: recurrence template table inventory has 32 tables, expected 33"},
        // The inventory fixes only the first dimension: a digest catalogue of
        // 64 or 16 bytes per row reaches the reader, under a recomputed digest.
        {"from types import SimpleNamespace\n"
         "col = next(t for t in templates.tables if t.name == 'parameters').columns[0]\n"
         "col.values = SimpleNamespace(dtype=col.values.dtype, flags=SimpleNamespace(writeable=0, owndata=True))\n",
         "Python: TypeError: array flag writeable must be a boolean"},
        {reshaped_digest_catalog(64), "digest_catalog.value: 64"},
        {reshaped_digest_catalog(16), "digest_catalog.value: 16"},
    };
    for (const auto& [edit, message] : cases) {
        SCOPED_TRACE(edit);
        // Unlike in pair_code, the edit comes after build() and so works on the finished template
        // object.
        python::PyRef globals =
            run("from tests.support.recurrence import template_input as ti\n"
                "templates = ti.template_rows('qcd').build()\n" +
                std::string(edit));
        ASSERT_TRUE(globals);
        auto input = python::read_template_input_inventory(PyDict_GetItemString(globals.get(), "templates"));
        if (!input) {
            EXPECT_EQ("Python: " + take_exception_text(), message);
            continue;
        }
        // Has to come before the catalogue check, which takes the input away by move.
        auto digest = authenticate_template_input_for_direct_lowering(*input);
        if (!digest) {
            // The full message goes on with digest values, so the table holds a short mark and
            // just the fixed beginning is compared.
            EXPECT_TRUE(std::string(message) == "digest mismatch" &&
                        digest.error().message.starts_with("recurrence template input digest mismatch: declared "))
                << digest.error().message;
            continue;
        }
        // Read now because the input is moved from on the next line.
        const std::uint64_t rows = input->table("digest_catalog").value()->row_count;
        auto catalog = check_recurrence_template_input(std::move(*input));
        if (message.starts_with("digest_catalog.value: ")) {
            ASSERT_FALSE(catalog.has_value());
            // 22 is the length of "digest_catalog.value: ", so the rest of the text is the width,
            // 64 or 16.
            const std::uint64_t width = std::stoull(message.substr(22));
            // The check counts the bytes of the whole column. With 10 rows of 64 bytes it would
            // report 640 bytes against an expected 320.
            EXPECT_EQ(catalog.error().message,
                      fmt::format("digest_catalog.value has {} bytes, expected {}", rows * width, rows * 32));
            continue;
        }
        // A case that should have been refused but came through all three stages fails here,
        // because its message is not empty.
        EXPECT_EQ(std::string(message), "");
        EXPECT_TRUE(catalog.has_value()) << catalog.error().message;
    }
}

TEST(ClosureTargetDomainCertificate, StructuralZeroSectorsMustBeCanonical) {
    struct Case {
        std::uint32_t sectors, helicities;
        std::vector<std::uint32_t> zeros;
        const char* message;
    };
    // Canonical means ascending and below the sector count: with 4 sectors {1, 3} passes, {3, 1}
    // is out of order and 4 lies past the last sector, 3. An empty list is accepted. The case with
    // both counts at zero shows that the sectors are checked before the helicities.
    const Case cases[] = {
        {4, 2, {1, 3}, nullptr},
        {4, 2, {}, nullptr},
        {4, 2, {3, 1}, "closure target-domain structural-zero sectors are not canonical"},
        {4, 2, {1, 4}, "closure target-domain structural-zero sectors are not canonical"},
        {0, 0, {}, "closure target-domain certificate requires physical sectors"},
        {4, 0, {}, "closure target-domain certificate requires resolved helicities"},
    };
    // The same digest serves all the cases, so they differ only in the counts and the zero list.
    Sha256Digest digest{};
    digest[0] = 1;
    for (const Case& c : cases) {
        auto made = ClosureTargetDomainCertificate::make(c.sectors, c.helicities, c.zeros, digest);
        if (c.message == nullptr) {
            ASSERT_TRUE(made.has_value()) << made.error().message;
            // The certificate must keep the list exactly as it was given.
            EXPECT_EQ(made->structural_zero_sectors, c.zeros);
        } else {
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(made.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace corvesta::recurrence
