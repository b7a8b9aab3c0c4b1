// The one loop of a refusal table ("change this, expect this kind and
// text"): each row names its case (`name`, `label` or its input `text`, else
// its `message`) and the refusal it expects (`message`, and `kind` where the
// row has one; the options' `kind` holds for every row of a table that has
// none). `attempt(row)` builds the row's changed input and returns the
// outcome of the check, which must be that refusal; a check that must hold
// after the refusal too goes in `attempt`, after the call. A row that is
// accepted fails and the table goes on with the next one.
#pragma once

#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/foundations/error.hpp"

namespace corvesta::test_support {

struct RefusalOptions {
    std::optional<CorvestaErrorKind> kind;
    // Put before every row's text: the part every message of the table shares.
    std::string prefix;
    // The refusal's message begins with the expected text (the rest names a
    // path or an offset the row does not fix).
    bool starts_with = false;
};

template <class Row>
std::string row_name(const Row& row) {
    if constexpr (requires { row.name; }) {
        return std::string(row.name);
    } else if constexpr (requires { row.label; }) {
        return std::string(row.label);
    } else if constexpr (requires { row.text; }) {
        return std::string(row.text);
    } else {
        return std::string(row.message);
    }
}

template <class Rows, class Attempt>
void expect_refusals(const Rows& rows, Attempt&& attempt, const RefusalOptions& options) {
    // A table that lost its rows would otherwise pass without checking anything.
    EXPECT_FALSE(std::empty(rows)) << "refusal table has no rows";
    for (const auto& row : rows) {
        SCOPED_TRACE(row_name(row));
        const std::string expected = options.prefix + std::string(row.message);
        const auto outcome = attempt(row);
        if (outcome.has_value()) {
            ADD_FAILURE() << "accepted, expected: " << expected;
            continue;
        }
        if constexpr (requires { row.kind; }) {
            EXPECT_EQ(outcome.error().kind, row.kind) << outcome.error().message;
        }
        if (options.kind) {
            EXPECT_EQ(outcome.error().kind, *options.kind) << outcome.error().message;
        }
        if (options.starts_with) {
            EXPECT_TRUE(outcome.error().message.starts_with(expected))
                << outcome.error().message << "\ndoes not start with\n"
                << expected;
        } else {
            EXPECT_EQ(outcome.error().message, expected);
        }
    }
}

template <class Rows, class Attempt>
void expect_refusals(const Rows& rows, Attempt&& attempt, std::optional<CorvestaErrorKind> kind = std::nullopt) {
    expect_refusals(rows, std::forward<Attempt>(attempt),
                    RefusalOptions{.kind = kind, .prefix = {}, .starts_with = false});
}

}  // namespace corvesta::test_support
