// The one loop of a refusal table ("change this, expect this kind and
// text"): each row names its case (`name` or `label`) and the refusal it expects
// (`message`, and `kind` where the row has one; `kind` below holds for every
// row of a table that has none). `attempt(row)` builds the row's changed
// input and returns the outcome of the check, which must be that refusal.
// A row that is accepted fails and the table goes on with the next one.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/foundations/error.hpp"

namespace corvesta::test_support {

template <class Row>
std::string row_name(const Row& row) {
    if constexpr (requires { row.name; }) {
        return std::string(row.name);
    } else {
        return std::string(row.label);
    }
}

template <class Rows, class Attempt>
void expect_refusals(const Rows& rows, Attempt&& attempt, std::optional<CorvestaErrorKind> kind = std::nullopt) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row_name(row));
        const auto outcome = attempt(row);
        if (outcome.has_value()) {
            ADD_FAILURE() << "accepted, expected: " << row.message;
            continue;
        }
        if constexpr (requires { row.kind; }) {
            EXPECT_EQ(outcome.error().kind, row.kind);
        }
        if (kind) {
            EXPECT_EQ(outcome.error().kind, *kind);
        }
        EXPECT_EQ(outcome.error().message, row.message);
    }
}

}  // namespace corvesta::test_support
