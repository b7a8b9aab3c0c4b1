// The small checks of the template reader: exact decimals, LC shapes and
// representations, ids, owner registration and reused semantic digests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence {
namespace {

// Calls the template reader's small checks directly with literal values and compares their
// complete messages, with no generator or Python involved. The scalar checks for decimals, colour
// shapes and ids come first; the ownership and digest checks share one read state, so the order of
// those calls matters. The later tests build tiny tables in memory to see how views and column
// lookups treat missing, retyped, short, repeated and empty columns. The last one walks the static
// inventory that names the tables.
TEST(TemplateChecks, ExactDecimalsAreCanonicalSymmetricI128) {
    struct Case {
        const char* text;
        // Adds the demand for a positive value: "0" is accepted as a numerator and refused as a
        // denominator.
        bool denominator;
        const char* message;  // nullptr: accepted
    };
    // The largest accepted value is 2^127 - 1. Its negative is the lower end, so any accepted
    // value can be negated without overflow, and -2^127, though an i128, gets a message of its
    // own. Text that does not parse at all, such as "" or "-", is reported as outside the domain,
    // while "01" and "+1" parse but are not the canonical spelling.
    const Case cases[] = {
        {"0", false, nullptr},
        {"-17", false, nullptr},
        {"170141183460469231731687303715884105727", false, nullptr},
        {"0", true, "d must be positive"},
        {"-3", true, "d must be positive"},
        {"-0", false, "d \"-0\" is not a canonical decimal integer"},
        {"+1", false, "d \"+1\" is not a canonical decimal integer"},
        {"01", false, "d \"01\" is not a canonical decimal integer"},
        {"170141183460469231731687303715884105728", false,
         "d \"170141183460469231731687303715884105728\" is outside the i128 domain"},
        {"-170141183460469231731687303715884105728", false,
         "d cannot use i128::MIN in the symmetric exact-rational domain"},
        {" 1", false, "d \" 1\" is outside the i128 domain"},
        {"", false, "d \"\" is outside the i128 domain"},
        {"-", false, "d \"-\" is outside the i128 domain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = read_template_exact_decimal(c.text, c.denominator, "d");
        if (c.message == nullptr) {
            EXPECT_TRUE(value.has_value()) << value.error().message;
        } else {
            // Stops here on a wrongly accepted value, since error() may be read only on a failure.
            ASSERT_FALSE(value.has_value());
            EXPECT_EQ(value.error().message, c.message);
        }
    }
}

TEST(TemplateChecks, ShapesAndRepresentations) {
    struct Case {
        const char* word;
        std::int32_t representation;
        const char* message;
    };
    // Word and number must agree: 8 goes with adjoint-segment, 1 with singlet-forest, 3 with
    // fundamental-open-string and -3 with antifundamental-open-string. The last case has both an
    // unknown word and the unsupported 6, and the message about the word shows that it is checked
    // first.
    const Case cases[] = {
        {"adjoint-segment", 8, nullptr},
        {"singlet-forest", 1, nullptr},
        {"antifundamental-open-string", -3, nullptr},
        {"adjoint-segment", 3,
         "s maps LC representation 3 to \"adjoint-segment\", expected \"fundamental-open-string\""},
        {"adjoint-segment", 6, "s uses unsupported LC representation 6"},
        {"Adjoint-segment", 6, "s has unsupported LC color shape \"Adjoint-segment\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const Status s = check_lc_representation_kind(c.word, c.representation, "s");
        if (c.message == nullptr) {
            EXPECT_TRUE(s.has_value()) << s.error().message;
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().message, c.message);
        }
    }
}

TEST(TemplateChecks, IdsOwnersAndDigests) {
    // The length is an exclusive bound: a target of 5 entries has ids 0 to 4, so 5 is refused and
    // 4 passes.
    auto id = check_template_id(5, 5, "t");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message, "t id 5 exceeds target length 5");
    EXPECT_TRUE(check_template_id(4, 5, "t").has_value());

    // Remembers owners and digests from one call to the next, so the calls below depend on those
    // before them.
    TemplateReadState state;
    EXPECT_TRUE(register_template_string_owner(state, 7, TemplateStringOwner::Source, "source").has_value());
    // A string id has one owner across all kinds, so a different kind does not make the reuse of 7
    // legal. The message names the newcomer by the label passed in and the holder by its
    // registered owner.
    const Status again = register_template_string_owner(state, 7, TemplateStringOwner::QuantumFlow, "quantum flow");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "quantum flow reuses global template string id 7 already owned by Source");
    EXPECT_TRUE(check_template_digest_reuse(state, 3, "closure").has_value());
    // The same call succeeded just before. The check also records the digest id it accepts, so a
    // second use of 3 is refused.
    const Status reused = check_template_digest_reuse(state, 3, "closure");
    ASSERT_FALSE(reused.has_value());
    EXPECT_EQ(reused.error().message, "closure reuses semantic digest id 3");
}

// A two-row exact-factor table whose columns a case may drop, retype or cut.
RecurrenceTemplateInput exact_factor_input(std::uint64_t rows, std::string_view drop, std::string_view as_u8,
                                           std::string_view cut) {
    // An empty name matches no column, so passing "" turns that kind of damage off.
    std::vector<RecurrenceColumn> columns;
    for (const char* name : {"id", "real_numerator_string_id", "real_denominator_string_id", "imag_numerator_string_id",
                             "imag_denominator_string_id"}) {
        if (name == drop) continue;
        // The count is unsigned, so a cut needs at least one row. With two rows the cut column
        // keeps one value.
        const std::size_t n = name == cut ? rows - 1 : rows;
        // Changes the element type but not the length, so the type is the one thing wrong with
        // this column.
        if (name == as_u8) columns.push_back(RecurrenceColumn::make(name, std::vector<std::uint8_t>(n, 0)));
        else columns.push_back(RecurrenceColumn::make(name, std::vector<std::uint32_t>(n, 7)));
    }
    RecurrenceTemplateInput in;
    in.add_table(RecurrenceTable("exact_factors", rows, std::move(columns)));
    return in;
}

TEST(TemplateChecks, ViewsCheckTheirColumnsInDeclaredOrder) {
    struct Case {
        const char* name;
        std::string_view drop, as_u8, cut;
        const char* message;  // nullptr: read
    };
    // In the last case the real numerator is too short and the imaginary denominator is missing.
    // The short column comes earlier in the declared order, so its message is the one returned,
    // and the missing column is not mentioned.
    const Case cases[] = {
        {"complete", "", "", "", nullptr},
        {"missing", "imag_numerator_string_id", "", "",
         "recurrence template table \"exact_factors\" has no column \"imag_numerator_string_id\""},
        {"retyped", "", "real_denominator_string_id", "",
         "exact_factors.real_denominator_string_id is not a u32 recurrence template column"},
        {"short", "", "", "imag_denominator_string_id",
         "exact_factors.imag_denominator_string_id has 1 values, expected 2"},
        // The first column in the declared order reports, whatever the others hold.
        {"two faults", "imag_denominator_string_id", "", "real_numerator_string_id",
         "exact_factors.real_numerator_string_id has 1 values, expected 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecurrenceTemplateInput in = exact_factor_input(2, c.drop, c.as_u8, c.cut);
        const auto view = read_template_table<ExactFactorsTable>(in);
        if (c.message == nullptr) {
            ASSERT_TRUE(view.has_value()) << view.error().message;
            EXPECT_EQ(view->rows, 2u);
            EXPECT_EQ(view->imag_denominator_string_id.size(), 2u);
            // 7 is the value exact_factor_input writes into its u32 columns, so this shows that
            // the view reaches the table's data.
            EXPECT_EQ(view->real_numerator_string_id[1], 7u);
        } else {
            ASSERT_FALSE(view.has_value());
            EXPECT_EQ(view.error().message, c.message);
        }
    }
}

TEST(TemplateChecks, ARepeatedColumnNameMeansItsLastColumn) {
    // Of a name given twice the template lookups read the last column and
    // the builder's lookups the first, whatever order the names sort in.
    RecurrenceTable t("t", 1, {});
    // The columns go in as b=1, a=2, b=3, c=4, a=5. The repeats are neither adjacent nor sorted,
    // so a lookup that relied on either would pick a wrong value.
    t.add_column(RecurrenceColumn::make("b", std::vector<std::uint32_t>{1}));
    t.add_column(RecurrenceColumn::make("a", std::vector<std::uint32_t>{2}));
    t.add_column(RecurrenceColumn::make("b", std::vector<std::uint32_t>{3}));
    t.add_column(RecurrenceColumn::make("c", std::vector<std::uint8_t>{4}));
    t.add_column(RecurrenceColumn::make("a", std::vector<std::uint32_t>{5}));
    struct Case {
        const char* name;
        std::uint32_t last, first;
    };
    // For "a" the last column holds 5 and the first holds 2; for "b" they hold 3 and 1.
    for (const Case& c : {Case{"a", 5, 2}, Case{"b", 3, 1}}) {
        SCOPED_TRACE(c.name);
        const auto last = template_u32_column(t, c.name);
        ASSERT_TRUE(last.has_value()) << last.error().message;
        EXPECT_EQ(last->front(), c.last);
        const auto first = t.u32_column(c.name);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_EQ(first->front(), c.first);
    }
    EXPECT_EQ(template_u8_column(t, "c").value().front(), 4u);
    const auto absent = template_u32_column(t, "d");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().message, "recurrence template table \"t\" has no column \"d\"");
}

TEST(TemplateChecks, AnEmptyTableViewLooksUpNoColumn) {
    // No rows and no "id" column: the two readers below differ on just this input.
    const RecurrenceTemplateInput in = exact_factor_input(0, "id", "", "");
    const auto empty = read_template_table_if_any<ExactFactorsTable>(in);
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_EQ(empty->rows, 0u);
    // The strict reader looks its columns up even when there are no rows, so the same table fails
    // here.
    const auto read = read_template_table<ExactFactorsTable>(in);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "recurrence template table \"exact_factors\" has no column \"id\"");
}

TEST(TemplateChecks, TheInventoryListsEachViewsColumns) {
    // Independent of the views: the digest catalogue is the one table with
    // 32 values per row, and every range table has the same three columns.
    for (const RecurrenceTableSpec& spec : template_table_inventory()) {
        SCOPED_TRACE(std::string(spec.name));
        // A tail of 0 marks a column with one plain value per row.
        for (const RecurrenceColumnSpec& column : spec.columns)
            EXPECT_EQ(column.tail, spec.name == "digest_catalog" && column.name == "value" ? 32u : 0u);
        if (spec.name.ends_with("_ranges") && spec.name != "string_ranges") {
            // ASSERT, because the lines below index the columns.
            ASSERT_EQ(spec.columns.size(), 3u);
            EXPECT_EQ(spec.columns[0].name, "id");
            EXPECT_EQ(spec.columns[1].kind, RecurrenceColumnKind::U64);
        }
    }
    // The Python reader's inventory message expects the same 33 tables, so a new table changes
    // both tests.
    EXPECT_EQ(template_table_inventory().size(), 33u);
}

}  // namespace
}  // namespace corvesta::recurrence
