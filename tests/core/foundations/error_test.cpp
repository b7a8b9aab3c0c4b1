/*
 * Checks the error type that the library's fallible calls return: its kinds and their names, its
 * constructors, the macros that pass a failure up the call chain, and the text forms used for
 * diagnostics. Three small functions build a call chain for the macros to act on. The other tests
 * are mostly tables of cases, each naming the expected kind and exact message, so a change of
 * wording fails here. The kind's numeric value ties the enum, its name function and the diagnostic
 * name table together, and several loops walk all three by that number.
 */
#include "core/foundations/error.hpp"

#include <gtest/gtest.h>

#include "core/foundations/diagnostics.hpp"
#include "core/foundations/lc_color_operation.hpp"
#include "core/foundations/shared_errors.hpp"

namespace corvesta {
namespace {

// The source of the failures below: zero and negative values are refused, so the smallest accepted
// value is 1.
Result<int> parse_positive(int v) {
    if (v <= 0) return fail_invalid_argument("value must be positive");
    return v;
}

// On success the macro yields the plain int, so 4 gives 8. On failure it returns the error from
// this function at once, and the doubling is never reached.
Result<int> doubled(int v) {
    const int x = CORVESTA_TRY(parse_positive(v));
    return 2 * x;
}

// Adds a prefix to the message of a failure coming up from below and leaves its kind alone. A
// success passes through without the prefix.
Result<int> wrapped_doubled(int v) { return CORVESTA_TRY_WRAP("outer: ", doubled(v)); }

// Pins the number behind each kind. A kind inserted in the middle shifts all later numbers and
// fails here from that point on. The list must have as many entries as kCorvestaErrorKindCount,
// because the loop indexes it up to that count.
TEST(CorvestaError, KindsAreNumberedInDeclarationOrder) {
    const char* names[] = {"InvalidArgument",
                           "Artifact",
                           "Security",
                           "Integrity",
                           "Compatibility",
                           "Serialization",
                           "Evaluation",
                           "Selector",
                           "ModelParameter",
                           "UnsupportedPrecision",
                           "UnsupportedRuntimeCapability",
                           "Internal"};
    for (int i = 0; i < kCorvestaErrorKindCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kind_name(static_cast<CorvestaErrorKind>(i)), names[i]);
    }
}

// The same failure seen from two depths: doubled hands it on untouched, while wrapped_doubled puts
// its own words in front.
TEST(CorvestaError, TryPropagatesAndWraps) {
    EXPECT_EQ(doubled(4).value(), 8);
    const auto e = doubled(-1);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(e.error().message, "value must be positive");
    // Zero fails in parse_positive, crosses doubled unchanged and gains "outer: " only at the last
    // step, so the prefix appears once.
    const auto w = wrapped_doubled(0);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message, "outer: value must be positive");
    EXPECT_EQ(w.error().kind, CorvestaErrorKind::InvalidArgument);
}

// The error must own its text. Were the message only a view of source, the write to source[0]
// would turn "bad" into "xad".
TEST(CorvestaError, BorrowedMessageIsCopied) {
    std::string source = "bad";
    const auto e = CorvestaError::artifact(source);
    source[0] = 'x';
    EXPECT_EQ(e.message, "bad");
    EXPECT_EQ(CorvestaError::integrity("").message, "");
}

// Compares whole messages, not fragments, because these errors are made by shared functions and
// their text has to stay the same for whoever calls them.
TEST(CorvestaError, SharedErrorsHaveTheirFixedKindAndMessage) {
    struct Case {
        const char* label;
        CorvestaError error;
        CorvestaErrorKind kind;
        const char* message;
    };
    // The capability error appends the caller's detail after a colon and a space. With an empty
    // detail both stay, so the expected text ends in a space.
    const Case cases[] = {
        {"trailing cache data", otf_cache_trailing_data_error(), CorvestaErrorKind::Serialization,
         "OTF cache has trailing data"},
        {"tarnex capability", unsupported_tarnex_application_capability_error("no complex-f64 kernels: x86-64 only"),
         CorvestaErrorKind::UnsupportedRuntimeCapability,
         "unsupported runtime capability \"tarnex.application.complex-f64.v1\": no complex-f64 kernels: x86-64 only"},
        {"tarnex capability, empty detail", unsupported_tarnex_application_capability_error(""),
         CorvestaErrorKind::UnsupportedRuntimeCapability,
         "unsupported runtime capability \"tarnex.application.complex-f64.v1\": "},
        {"kernel-pack paths", noncanonical_kernel_pack_paths_error(), CorvestaErrorKind::Security,
         "recurrence kernel-pack paths are not canonical"},
        {"contracted colour selection", contracted_color_selection_unavailable_error(), CorvestaErrorKind::Selector,
         "on-the-fly contracted color selection is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.error.kind, c.kind);
        EXPECT_EQ(c.error.message, c.message);
    }
}

// An empty message must be kept empty, with no default text put in its place, and the kind must
// not depend on there being a message.
TEST(CorvestaError, CopyConstructorsKeepTheirKind) {
    struct Case {
        CorvestaError error;
        CorvestaErrorKind kind;
    };
    const Case cases[] = {
        {CorvestaError::invalid_argument(""), CorvestaErrorKind::InvalidArgument},
        {CorvestaError::artifact(""), CorvestaErrorKind::Artifact},
        {CorvestaError::integrity(""), CorvestaErrorKind::Integrity},
        {CorvestaError::compatibility(""), CorvestaErrorKind::Compatibility},
        {CorvestaError::internal(""), CorvestaErrorKind::Internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kind_name(c.kind));
        EXPECT_EQ(c.error.kind, c.kind);
        EXPECT_TRUE(c.error.message.empty());
        EXPECT_LT(static_cast<int>(c.error.kind), kCorvestaErrorKindCount);
    }
    // The kind fits in one byte; giving the enum a wider underlying type stops the build here.
    static_assert(sizeof(CorvestaErrorKind) == 1);
}

// Each failure constructor gives its own kind and the message as written,
// whatever text it is made from (no formatting: braces stay).
TEST(CorvestaError, FailuresCarryTheirKindAndTheMessageUnchanged) {
    using Make = std::unexpected<CorvestaError> (*)(std::string_view);
    // Lambdas without captures convert to the plain function pointer Make, which lets one table
    // hold constructors whose own parameter types may differ.
    struct Case {
        Make make;
        CorvestaErrorKind kind;
    };
    const Case cases[] = {
        {[](std::string_view m) { return fail_invalid_argument(m); }, CorvestaErrorKind::InvalidArgument},
        {[](std::string_view m) { return fail_artifact(m); }, CorvestaErrorKind::Artifact},
        {[](std::string_view m) { return fail_security(m); }, CorvestaErrorKind::Security},
        {[](std::string_view m) { return fail_integrity(m); }, CorvestaErrorKind::Integrity},
        {[](std::string_view m) { return fail_compatibility(m); }, CorvestaErrorKind::Compatibility},
        {[](std::string_view m) { return fail_serialization(m); }, CorvestaErrorKind::Serialization},
        {[](std::string_view m) { return fail_evaluation(m); }, CorvestaErrorKind::Evaluation},
        {[](std::string_view m) { return fail_selector(m); }, CorvestaErrorKind::Selector},
        {[](std::string_view m) { return fail_model_parameter(m); }, CorvestaErrorKind::ModelParameter},
        {[](std::string_view m) { return fail_internal(m); }, CorvestaErrorKind::Internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kind_name(c.kind));
        // A formatter would look for an argument for {} and shrink {{3}} to {3}. The unexpected
        // value also has to convert to a Result of an unrelated value type, here int.
        const Result<int> r = c.make("row {} of {{3}}\n");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CorvestaError(c.kind, "row {} of {{3}}\n"));
    }
    // A literal, a kept string (copied, not moved from) and a temporary.
    std::string kept = "kept";
    // The string is passed as an lvalue, so it must still read "kept" afterwards; the check on
    // kept comes after the call for that reason.
    const Status from_kept = fail_integrity(kept);
    EXPECT_EQ(kept, "kept");
    EXPECT_EQ(from_kept.error().message, "kept");
    EXPECT_EQ(fail_artifact("literal").error().message, "literal");
    EXPECT_EQ(fail_internal(std::string(3, 'x')).error().message, "xxx");
}

// Tries all 256 byte values, so the border between accepted and refused codes is exact: 5 is the
// last valid operation and 6 the first refused. A valid byte keeps its number as the enum's value.
TEST(CorvestaError, DecodesLcColorComponentOperations) {
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const auto op = decode_lc_color_component_operation(static_cast<std::uint8_t>(byte));
        if (byte <= 5) {
            ASSERT_TRUE(op.has_value());
            EXPECT_EQ(static_cast<int>(*op), byte);
        } else {
            ASSERT_FALSE(op.has_value());
            EXPECT_EQ(op.error().kind, CorvestaErrorKind::InvalidArgument);
            EXPECT_EQ(op.error().message, "unsupported LC color component operation " + std::to_string(byte));
        }
    }
    // Written out as literals, independent of std::to_string above. 255 shows that the byte is
    // printed as an unsigned decimal number, neither as a character nor as -1.
    EXPECT_EQ(decode_lc_color_component_operation(6).error().message, "unsupported LC color component operation 6");
    EXPECT_EQ(decode_lc_color_component_operation(255).error().message, "unsupported LC color component operation 255");
}

// The single-line form separates fields with a comma and a space. The multi-line form indents each
// by four spaces and puts a comma after the last one too.
TEST(CorvestaError, DiagnosticForms) {
    struct Case {
        const char* label;
        CorvestaError error;
        const char* single_line;
        const char* multi_line;
    };
    // Special characters in a message come out as two-character escapes. In "a\tb\nc\\" the tab,
    // the newline and the backslash are each escaped, so a newline in a message never breaks the
    // line, even in the multi-line form.
    const Case cases[] = {
        {"trailing cache data", otf_cache_trailing_data_error(),
         "CorvestaError { kind: Serialization, message: \"OTF cache has trailing data\" }",
         "CorvestaError {\n    kind: Serialization,\n    message: \"OTF cache has trailing data\",\n}"},
        {"embedded quotes escaped", unsupported_tarnex_application_capability_error("no jit"),
         "CorvestaError { kind: UnsupportedRuntimeCapability, message: \"unsupported runtime capability "
         "\\\"tarnex.application.complex-f64.v1\\\": no jit\" }",
         "CorvestaError {\n    kind: UnsupportedRuntimeCapability,\n    message: \"unsupported runtime capability "
         "\\\"tarnex.application.complex-f64.v1\\\": no jit\",\n}"},
        {"control characters", CorvestaError(CorvestaErrorKind::Internal, "a\tb\nc\\"),
         "CorvestaError { kind: Internal, message: \"a\\tb\\nc\\\\\" }",
         "CorvestaError {\n    kind: Internal,\n    message: \"a\\tb\\nc\\\\\",\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(diagnostic(c.error), c.single_line);
        EXPECT_EQ(diagnostic_multiline(c.error), c.multi_line);
    }
    // A kind by itself is shown as its bare name. The name table is indexed by the enum's value,
    // so its entries must keep the enum's order.
    for (int i = 0; i < kCorvestaErrorKindCount; ++i) {
        const auto kind = static_cast<CorvestaErrorKind>(i);
        EXPECT_EQ(diagnostic(kind), kind_name(kind));
        EXPECT_EQ(diagnostic_names::kCorvestaErrorKind.variants[static_cast<std::size_t>(i)], kind_name(kind));
    }
}

}  // namespace
}  // namespace corvesta
