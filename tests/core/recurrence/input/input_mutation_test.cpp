// The readers of the recurrence inputs against crafted tables: the
// generator's inputs (read from byte streams it wrote, so no interpreter is
// needed) pass unchanged with the digests hashlib computed, and every
// element of every table replaced by a boundary value, and every table cut
// short, is refused or accepted without reading outside the tables. Run
// under the sanitizers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/input/recurrence_process.hpp"
#include "core/recurrence/template/process_authentication.hpp"
#include "core/recurrence/template/template_catalog.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::recurrence {
namespace {

// A bounds-checked reader of the generator's streams (test side).
class Stream {
public:
    explicit Stream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    bool ok() const { return ok_; }
    std::uint64_t u64() { return read_le<std::uint64_t>(); }
    std::uint32_t u32() { return read_le<std::uint32_t>(); }
    std::uint8_t u8() { return read_le<std::uint8_t>(); }
    std::string text() {
        const std::uint64_t n = u64();
        if (!ok_ || n > bytes_.size() - at_) return fail_text();
        std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
        at_ += n;
        return s;
    }
    std::vector<std::uint8_t> raw(std::uint64_t n) {
        if (!ok_ || n > bytes_.size() - at_) {
            ok_ = false;
            return {};
        }
        std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                      bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return out;
    }
    std::vector<RecurrenceTable> tables() {
        std::vector<RecurrenceTable> out;
        const std::uint64_t count = u64();
        for (std::uint64_t t = 0; ok_ && t < count; ++t) {
            std::string name = text();  // arguments are read in stream order
            const std::uint64_t rows = u64();
            RecurrenceTable table(std::move(name), rows, {});
            const std::uint32_t columns = u32();
            for (std::uint32_t c = 0; ok_ && c < columns; ++c) {
                RecurrenceColumn column;
                column.name = text();
                column.dtype = text();
                const std::uint8_t rank = u8();
                std::uint64_t elements = 1;
                for (std::uint8_t d = 0; d < rank; ++d) {
                    column.shape.push_back(u64());
                    elements *= column.shape.back();
                }
                column.kind = column.dtype == "|u1"   ? RecurrenceColumnKind::U8
                              : column.dtype == "<u4" ? RecurrenceColumnKind::U32
                              : column.dtype == "<u8" ? RecurrenceColumnKind::U64
                                                      : RecurrenceColumnKind::I32;
                const std::size_t width = recurrence_column_width(column.kind);
                const auto bytes = raw(elements * width);
                const auto fill = [&]<class T>(std::vector<T> v) {
                    v.resize(elements);
                    if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
                    column.values = std::move(v);
                };
                switch (column.kind) {
                    case RecurrenceColumnKind::U8: fill(std::vector<std::uint8_t>{}); break;
                    case RecurrenceColumnKind::U32: fill(std::vector<std::uint32_t>{}); break;
                    case RecurrenceColumnKind::U64: fill(std::vector<std::uint64_t>{}); break;
                    case RecurrenceColumnKind::I32: fill(std::vector<std::int32_t>{}); break;
                }
                table.add_column(std::move(column));
            }
            out.push_back(std::move(table));
        }
        return out;
    }

private:
    template <class T>
    T read_le() {
        T v{};
        if (!ok_ || sizeof(T) > bytes_.size() - at_) {
            ok_ = false;
            return v;
        }
        std::memcpy(&v, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return v;
    }
    std::string fail_text() {
        ok_ = false;
        return {};
    }
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

std::vector<std::uint8_t> read_file(const std::string& name) {
    return test_support::read_whole_file(std::string(CORVESTA_RECURRENCE_FIXTURES) + "/" + name);
}

std::optional<RecurrenceBuilderInput> load_builder(const std::string& name) {
    Stream s(read_file(name));
    RecurrenceBuilderInput input;
    input.abi = s.text();
    input.digest = s.text();
    for (auto& t : s.tables()) input.add_table(std::move(t));
    if (s.u8() == 1) {
        input.fermion_pairing_digest = s.text();
        for (auto& t : s.tables()) input.add_fermion_pairing_table(std::move(t));
    }
    if (!s.ok()) return std::nullopt;
    return input;
}

std::optional<RecurrenceTemplateInput> load_template(const std::string& name) {
    Stream s(read_file(name));
    RecurrenceTemplateInput input;
    input.abi = s.text();
    input.digest = s.text();
    input.canonical_digest = input.digest;
    for (Sha256Digest* d : {&input.catalog_digest, &input.compiled_model_digest, &input.prepared_kernel_pack_digest}) {
        const auto raw = s.raw(32);
        if (raw.size() == 32) std::memcpy(d->data(), raw.data(), 32);
    }
    for (auto& t : s.tables()) input.add_table(std::move(t));
    if (!s.ok()) return std::nullopt;
    return input;
}

Result<AuthenticatedRecurrenceProcess> authenticated_road(const RecurrenceBuilderInput& input,
                                                          const RecurrenceTemplateInput& templates) {
    RecurrenceBuilderTables tables = CORVESTA_TRY(read_builder_tables(input));
    RecurrenceProcess process = CORVESTA_TRY(build_recurrence_process(std::move(tables)));
    RecurrenceTemplateCatalog catalog = CORVESTA_TRY(check_recurrence_template_input(templates));
    return authenticate_recurrence_process(std::move(process), std::move(catalog));
}

// The same road for the runs that craft only the builder's tables, with the
// template input checked once (`checked`, the check of the unchanged input):
// the check reads nothing else, and under the sanitizers checking it again
// for each of a few thousand crafted builder inputs is a quarter of their
// time. A run takes a copy, as authentication consumes the catalogue.
Result<AuthenticatedRecurrenceProcess> authenticated_road(const RecurrenceBuilderInput& input,
                                                          const Result<RecurrenceTemplateCatalog>& checked) {
    RecurrenceBuilderTables tables = CORVESTA_TRY(read_builder_tables(input));
    RecurrenceProcess process = CORVESTA_TRY(build_recurrence_process(std::move(tables)));
    RecurrenceTemplateCatalog catalog = CORVESTA_TRY(Result<RecurrenceTemplateCatalog>(checked));
    return authenticate_recurrence_process(std::move(process), std::move(catalog));
}

template <class Templates>
Status builder_road(const RecurrenceBuilderInput& input, const Templates& templates) {
    CORVESTA_TRY(authenticated_road(input, templates));
    return {};
}

// What the lowering does next with an authenticated pair: the builder must
// refuse or build whatever the checks let through, never read outside it.
Status construction_road(const RecurrenceBuilderInput& input, const RecurrenceTemplateInput& templates) {
    const AuthenticatedRecurrenceProcess pair = CORVESTA_TRY(authenticated_road(input, templates));
    CORVESTA_TRY(construct_recurrence_program(pair.process, pair.catalog, {}, true));
    return {};
}

// Boundary values of every element kind, and the row count of the table.
template <class T>
std::vector<T> boundary_values(std::uint64_t rows) {
    std::vector<T> out = {T(0),
                          T(1),
                          T(2),
                          static_cast<T>(rows),
                          static_cast<T>(rows + 1),
                          std::numeric_limits<T>::max(),
                          std::numeric_limits<T>::min()};
    if constexpr (sizeof(T) > 1) out.push_back(static_cast<T>(0x80000000u));
    return out;
}

// Calls `run` once per mutated copy: each column's first and last element
// replaced by each boundary value, and each table cut by its last row.
template <class Tables, class Run>
void mutate_tables(Tables& tables, Run&& run) {
    for (std::size_t t = 0; t < tables.size(); ++t) {
        for (std::size_t c = 0; c < tables[t].columns.size(); ++c) {
            RecurrenceColumn& column = tables[t].columns[c];
            std::visit(
                [&](auto& values) {
                    using T = typename std::decay_t<decltype(values)>::value_type;
                    if (values.empty()) return;
                    for (std::size_t at : {std::size_t{0}, values.size() - 1}) {
                        const T original = values[at];
                        for (T v : boundary_values<T>(tables[t].row_count)) {
                            values[at] = v;
                            run();
                        }
                        values[at] = original;
                    }
                },
                column.values);
        }
        if (tables[t].row_count == 0) continue;
        RecurrenceTable saved = tables[t];
        tables[t].row_count -= 1;
        for (RecurrenceColumn& column : tables[t].columns)
            std::visit([&](auto& values) { values.resize(values.size() - values.size() / saved.row_count); },
                       column.values);
        run();
        tables[t] = std::move(saved);
    }
}

struct Fixture {
    const char* builder;
    const char* templates;
};
constexpr Fixture kFixtures[] = {{"bhabha.builder.bin", "qed.template.bin"},
                                 {"gg_2g.builder.bin", "qcd.template.bin"},
                                 {"uubar_gg.builder.bin", "qcd.template.bin"},
                                 {"uubar_uubar.builder.bin", "qcd.template.bin"}};

TEST(RecurrenceInputMutation, GeneratedInputsPassWithTheirDeclaredDigests) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.builder);
        auto builder = load_builder(f.builder);
        auto templates = load_template(f.templates);
        ASSERT_TRUE(builder && templates);
        auto digest = verify_builder_input(*builder);
        ASSERT_TRUE(digest) << digest.error().message;
        auto template_digest = authenticate_template_input(*templates);
        ASSERT_TRUE(template_digest) << template_digest.error().message;
        const Status road = builder_road(*builder, *templates);
        EXPECT_TRUE(road) << road.error().message;
    }
}

TEST(RecurrenceInputMutation, SemanticViewsOfAnAcceptedCatalogue) {
    auto templates = load_template("qcd.template.bin");
    ASSERT_TRUE(templates);
    auto catalog = check_recurrence_template_input(std::move(*templates));
    ASSERT_TRUE(catalog) << catalog.error().message;
    // G is derived (no default), aS external with the default 59/500.
    auto schema = template_parameter_schema(*catalog);
    ASSERT_TRUE(schema) << schema.error().message;
    ASSERT_EQ(schema->size(), 2u);
    EXPECT_EQ((*schema)[0].kind, TemplateParameterKind::Derived);
    EXPECT_FALSE((*schema)[0].default_value.has_value());
    ASSERT_TRUE((*schema)[1].default_value.has_value());
    EXPECT_EQ((*schema)[1].default_value->real.numerator, 59);
    EXPECT_EQ((*schema)[1].default_value->real.denominator, 500);
    // The V . V closure (the first of the two, before the quark-line closure)
    // weighs the four components with the metric (1, -1, -1, -1).
    auto coefficients = template_closure_coefficients(*catalog);
    ASSERT_TRUE(coefficients) << coefficients.error().message;
    ASSERT_EQ(coefficients->size(), 2u);
    ASSERT_EQ((*coefficients)[0].size(), 4u);
    EXPECT_EQ((*coefficients)[0][0].real.numerator, 1);
    EXPECT_EQ((*coefficients)[0][3].real.numerator, -1);
    // Every template of the eleven kinds has one entry; the sources are served
    // by the core's own source template (no prepared kernel), the propagators
    // by prepared kernels.
    auto semantic = build_evaluator_semantic_templates(*catalog);
    ASSERT_TRUE(semantic) << semantic.error().message;
    const auto& summary = catalog->summary;
    EXPECT_EQ(semantic->templates.size(),
              std::size_t{summary.parameter_count} + summary.current_state_count + summary.source_count +
                  summary.quantum_flow_count + summary.transition_count + summary.propagator_count +
                  summary.closure_count + summary.color_contraction_count + summary.symmetry_proof_count);
    const auto source = semantic->templates.at({SemanticTemplateKind::Source, 0});
    ASSERT_TRUE(source.prepared_kernel.has_value());
    EXPECT_FALSE(source.prepared_kernel->has_value());
    const auto propagator = semantic->templates.at({SemanticTemplateKind::Propagator, 0});
    ASSERT_TRUE(propagator.prepared_kernel.has_value() && propagator.prepared_kernel->has_value());
    EXPECT_FALSE(semantic->templates.at({SemanticTemplateKind::CurrentState, 0}).prepared_kernel.has_value());
    EXPECT_EQ(parse_semantic_template_kind("contact-orbit-step").value(), SemanticTemplateKind::ContactOrbitStep);
    auto unknown = parse_semantic_template_kind("runtime-helicity");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "unsupported recurrence semantic-template kind \"runtime-helicity\"");
}

TEST(RecurrenceInputMutation, CraftedBuilderTablesNeverLeaveTheirBounds) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.builder);
        auto builder = load_builder(f.builder);
        auto templates = load_template(f.templates);
        ASSERT_TRUE(builder && templates);
        const Result<RecurrenceTemplateCatalog> checked = check_recurrence_template_input(*templates);
        std::size_t refused = 0, runs = 0;
        const auto run = [&] {
            ++runs;
            if (!builder_road(*builder, checked)) ++refused;
        };
        mutate_tables(builder->tables, run);
        mutate_tables(builder->fermion_pairing_tables, run);
        // Most single changes break some check; none may crash.
        EXPECT_GT(refused, runs / 2);
    }
}

TEST(RecurrenceInputMutation, CraftedTemplateTablesNeverLeaveTheirBounds) {
    for (const char* name : {"qed.template.bin", "qcd.template.bin", "scalar.template.bin"}) {
        SCOPED_TRACE(name);
        auto templates = load_template(name);
        ASSERT_TRUE(templates);
        std::size_t refused = 0, runs = 0;
        mutate_tables(templates->tables, [&] {
            ++runs;
            if (!read_recurrence_template_input_v1(*templates)) ++refused;
        });
        EXPECT_GT(refused, runs / 2);
    }
}

TEST(RecurrenceInputMutation, TheBuilderRefusesOrBuildsEveryCraftedInputTheChecksAccept) {
    // One process with a fermion line, a closure and a propagator keeps this
    // affordable under the sanitizers; the other fixtures run the same road
    // when the list is widened.
    for (const Fixture& f : std::span(kFixtures).first(1)) {
        SCOPED_TRACE(f.builder);
        auto builder = load_builder(f.builder);
        auto templates = load_template(f.templates);
        ASSERT_TRUE(builder && templates);
        const Status original = construction_road(*builder, *templates);
        ASSERT_TRUE(original) << original.error().message;
        std::size_t accepted = 0, runs = 0;
        const auto run_with = [&](const auto& templates_or_checked) {
            ++runs;
            auto pair = authenticated_road(*builder, templates_or_checked);
            if (!pair) return;
            ++accepted;
            (void)construct_recurrence_program(pair->process, pair->catalog, {}, true);
        };
        const Result<RecurrenceTemplateCatalog> checked = check_recurrence_template_input(*templates);
        const auto run_builder = [&] { run_with(checked); };
        mutate_tables(builder->tables, run_builder);
        mutate_tables(builder->fermion_pairing_tables, run_builder);
        mutate_tables(templates->tables, [&] { run_with(*templates); });
        // Some single changes pass every check, so the builder meets them.
        EXPECT_GT(accepted, 0u);
        std::printf("%s: %zu of %zu crafted inputs reach the builder\n", f.builder, accepted, runs);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
