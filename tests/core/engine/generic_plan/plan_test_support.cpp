/*
 * Edits small JSON documents for the record tables and trims error texts. Each editing helper
 * parses its text into a value tree, changes or copies that tree and writes it back compactly, so
 * spacing and columns differ from the input. A document of the wrong kind gives an empty string.
 */
#include "tests/core/engine/generic_plan/plan_test_support.hpp"

namespace plan_test {

namespace {

// Document order matters because `positional` takes values in key order. A parse failure is
// recorded without stopping the test, and the caller goes on with a default value.
json::Value parse_document_order(std::string_view doc) {
    auto v =
        json::parse_value_detailed(doc, json::ParseOptions{json::ObjectOrder::Document, json::DuplicateKeys::Keep});
    EXPECT_TRUE(v.has_value()) << doc;
    return v ? std::move(*v) : json::Value();
}

}  // namespace

std::string with_member(std::string_view doc, std::string_view key, std::string_view value) {
    json::Value v = parse_document_order(doc);
    json::Value replacement = parse_document_order(value);
    json::Object* o = v.as_object();
    if (o == nullptr) return {};
    // A replaced member keeps its place; a new one goes last.
    if (json::Value* member = o->find(key)) {
        *member = std::move(replacement);
        return json::to_json(v);
    }
    o->push_back(std::string(key), std::move(replacement));
    return json::to_json(v);
}

std::string without(std::string_view doc, std::initializer_list<std::string_view> keys) {
    json::Value v = parse_document_order(doc);
    json::Object* o = v.as_object();
    if (o == nullptr) return {};
    for (std::string_view k : keys) o->erase(k);
    return json::to_json(v);
}

std::string positional(std::string_view doc, std::size_t keep) {
    json::Value v = parse_document_order(doc);
    json::Array a;
    if (const json::Array* elements = v.as_array()) {
        for (const json::Value& e : *elements) {
            // Checked before each copy, so a `keep` of 0 gives `[]`.
            if (a.size() == keep) break;
            a.push_back(e);
        }
        return json::to_json(json::Value(std::move(a)));
    }
    const json::Object* o = v.as_object();
    if (o == nullptr) return {};
    for (const json::Member& m : o->members()) {
        if (a.size() == keep) break;
        a.push_back(m.value);
    }
    return json::to_json(json::Value(std::move(a)));
}

std::string message_only(std::string text) {
    // Searches from the back, so only the last such phrase is cut; a text without one is returned
    // unchanged.
    const std::size_t at = text.rfind(" at line ");
    if (at != std::string::npos) text.resize(at);
    return text;
}

}  // namespace plan_test
