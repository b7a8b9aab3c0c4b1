// The colour-contraction payloads of the tests, written by the test-side
// generator (tests/support/recurrence/color_fixtures.py) into the directory
// CORVESTA_COLOR_FIXTURES: an index of records (group, label, payload file,
// optional dense destination matrix, and the few payload fields tests look
// at) and the files themselves.  Bytes are read on first use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "tests/support/whole_file.hpp"

#ifndef CORVESTA_COLOR_FIXTURES
#error "CORVESTA_COLOR_FIXTURES must name the generated colour fixture directory"
#endif

namespace corvesta::test {

// An unreadable file records a non-fatal failure and yields an empty vector, so the calling test
// runs on with zero bytes.
inline std::vector<std::uint8_t> read_color_fixture_file(const std::string& name) {
    auto bytes =
        test_support::read_whole_file_as<std::vector<std::uint8_t>>(std::string(CORVESTA_COLOR_FIXTURES) + "/" + name);
    if (!bytes) ADD_FAILURE() << "missing colour fixture file " << name;
    return std::move(bytes).value_or(std::vector<std::uint8_t>());
}

// A light view of one index record. Copies share whatever payload or matrix was already loaded
// when they were made; a copy made earlier loads its own.
class ColorFixture {
public:
    explicit ColorFixture(const json::Object* record) : record_(record) {}

    // A null record, an absent key or a non-string value gives an empty string without failing the
    // test, unlike number(), flag() and u32s(). Those put label() in their failure messages, so it
    // has to work on a null record too.
    [[nodiscard]] std::string text(std::string_view key) const {
        const json::Value* v = record_ ? record_->find(key) : nullptr;
        return v && v->as_string() ? *v->as_string() : std::string();
    }
    [[nodiscard]] std::uint64_t number(std::string_view key) const {
        const json::Value* v = record_ ? record_->find(key) : nullptr;
        if (!v || !v->as_u64()) ADD_FAILURE() << "colour fixture " << label() << " has no number " << key;
        return v && v->as_u64() ? *v->as_u64() : 0;
    }
    [[nodiscard]] bool flag(std::string_view key) const {
        const json::Value* v = record_ ? record_->find(key) : nullptr;
        if (!v || !v->as_bool()) ADD_FAILURE() << "colour fixture " << label() << " has no flag " << key;
        return v && v->as_bool() && *v->as_bool();
    }
    [[nodiscard]] std::vector<std::uint32_t> u32s(std::string_view key) const {
        std::vector<std::uint32_t> out;
        const json::Value* v = record_ ? record_->find(key) : nullptr;
        if (!v || !v->as_array()) {
            ADD_FAILURE() << "colour fixture " << label() << " has no list " << key;
            return out;
        }
        // An item that is not an unsigned integer becomes 0 without a failure, so later items keep
        // their positions.
        for (const json::Value& item : *v->as_array())
            out.push_back(item.as_u64() ? static_cast<std::uint32_t>(*item.as_u64()) : 0);
        return out;
    }
    [[nodiscard]] std::string label() const { return text("label"); }
    [[nodiscard]] std::string message() const { return text("message"); }

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const {
        // The result is cached even when the read failed, so a missing file is reported on the
        // first call only. The cache is filled without a lock.
        if (!bytes_) bytes_ = std::make_shared<std::vector<std::uint8_t>>(read_color_fixture_file(text("file")));
        return *bytes_;
    }
    // The dense colour matrix over destinations (row-major), if the record has one.
    [[nodiscard]] std::size_t destination_count() const { return number("destination_count"); }
    [[nodiscard]] const std::vector<double>& destination_matrix() const {
        if (!matrix_) {
            matrix_ = std::make_shared<std::vector<double>>();
            const std::vector<std::uint8_t> raw = read_color_fixture_file(text("matrix"));
            // The division rounds down, which keeps the copy within the bytes read: 20 bytes give
            // 2 doubles and 16 copied bytes. The file must hold doubles in the host's own byte
            // layout.
            matrix_->resize(raw.size() / sizeof(double));
            std::memcpy(matrix_->data(), raw.data(), matrix_->size() * sizeof(double));
        }
        return *matrix_;
    }

private:
    const json::Object* record_;
    mutable std::shared_ptr<std::vector<std::uint8_t>> bytes_;
    mutable std::shared_ptr<std::vector<double>> matrix_;
};

// The fixtures hold pointers into `document`, so it must stay alive and unchanged as long as they
// are used.
struct ColorFixtureIndex {
    json::Value document;
    std::vector<ColorFixture> fixtures;
};

inline const ColorFixtureIndex& color_fixture_index() {
    // Built once, on first use, and never deleted, so references and pointers to fixtures hold
    // until the process ends. If parsing fails the index stays empty; that failure is recorded
    // once, and later lookups fail on their own.
    static const ColorFixtureIndex* index = [] {
        auto* out = new ColorFixtureIndex;
        const std::vector<std::uint8_t> raw = read_color_fixture_file("index.json");
        auto parsed = json::parse_value(std::span<const std::uint8_t>(raw));
        if (!parsed) {
            ADD_FAILURE() << "colour fixture index: " << parsed.error().message;
            return out;
        }
        // The parsed value moves to its final place before any record pointer is taken from it.
        out->document = std::move(*parsed);
        const json::Object* root = out->document.as_object();
        const json::Value* list = root ? root->find("fixtures") : nullptr;
        if (list && list->as_array())
            for (const json::Value& record : *list->as_array()) out->fixtures.emplace_back(record.as_object());
        return out;
    }();
    return *index;
}

// The fixture of a group and label; a missing one fails the test.
inline const ColorFixture& color_fixture(std::string_view group, std::string_view label) {
    // If two records share a group and label, the first in index order is returned.
    for (const ColorFixture& f : color_fixture_index().fixtures)
        if (f.text("group") == group && f.label() == label) return f;
    ADD_FAILURE() << "no colour fixture " << group << " / " << label;
    // ADD_FAILURE does not stop the test, so the caller still needs a valid reference; this one
    // has no record and its text fields read as empty.
    static const ColorFixture missing(nullptr);
    return missing;
}

// Pointers follow index order and point into the shared index. An empty group fails the test, as a
// loop over no fixtures would otherwise pass unnoticed.
inline std::vector<const ColorFixture*> color_fixture_group(std::string_view group) {
    std::vector<const ColorFixture*> out;
    for (const ColorFixture& f : color_fixture_index().fixtures)
        if (f.text("group") == group) out.push_back(&f);
    if (out.empty()) ADD_FAILURE() << "no colour fixtures in group " << group;
    return out;
}

}  // namespace corvesta::test
