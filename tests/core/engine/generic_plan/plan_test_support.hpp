// Small valid documents of the plan's nested records, and the helpers that
// turn a reading into one comparable line, for the record tables.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/engine/generic_plan/generic_plan.hpp"
#include "core/json/json.hpp"

namespace plan_test {

namespace json = corvesta::json;
namespace gp = corvesta::generic_plan;

inline const std::string kIdentity =
    R"({"canonical_id": "e-", "species_id": "electron", "anti_canonical_id": "e+", "display_name": "e-",)"
    R"( "anti_display_name": "e+", "pdg_label": 11, "anti_pdg_label": -11, "orientation": "particle",)"
    R"( "self_conjugate": false})";
inline const std::string kCrossing =
    R"({"momentum_transform": "identity", "helicity_factor": 1, "chirality_factor": 1, "spin_state_factor": 1,)"
    R"( "phase": [1, 0]})";
inline const std::string kSourceIr = R"({"identity": )" + kIdentity +
                                     R"(, "statistics": "fermion", "wavefunction_family": "fermion",)"
                                     R"( "component_dimension": 4, "states": [{"helicity": 1, "chirality": 0,)"
                                     R"( "spin_state": 1}], "crossing": )" +
                                     kCrossing +
                                     R"(, "basis": "dirac", "mass_parameter": "MT", "width_parameter": null})";
inline const std::string kSlotRef = R"({"current_id": 0, "component_start": 0, "component_stop": 4, "dimension": 4})";
inline const std::string kValueSlotRef =
    R"({"value_slot_id": 0, "current_id": 0, "variant": "source", "component_start": 0, "component_stop": 4,)"
    R"( "dimension": 4})";
inline const std::string kPropagator = R"({"identity": )" + kIdentity +
                                       R"(, "particle_id": 11, "chirality": 0, "kind": "dirac-fermion",)"
                                       R"( "backend": "builtin", "basis": "dirac", "applies_propagator": true,)"
                                       R"( "kernel": "dirac_propagator", "full_tensor_network_ready": true,)"
                                       R"( "mass_class": "massive", "numerator": "i*pslash+m",)"
                                       R"( "denominator": "p^2-m^2", "mass_parameter": "ME",)"
                                       R"( "goldstone_policy": "not-applicable", "description": "electron"})";
inline const std::string kLowering =
    R"({"kind": 3, "backend": "tensor-network", "tensor_names": ["gamma"], "expression_head": "ffv",)"
    R"( "full_tensor_network_ready": true, "description": "f f v", "kernel": "ffv_current",)"
    R"( "input_roles": ["left", "right"], "output_role": "result", "coupling_mode": "multiply"})";
inline const std::string kContractionIr =
    R"({"name": "dirac-dot", "left_basis": "dirac", "right_basis": "dirac", "coefficients": [[1, 0], [-1, 0]],)"
    R"( "chirality_relation": "opposite", "metric_signature": null})";

// Object-form document editing on the parsed value (document order kept),
// written back compactly: `with_member` replaces or appends one member's
// value (given as JSON text), `without` drops keys, `positional` turns an
// object into its array form (its values in key order), keeping the first
// `keep` elements (also of a document that already is an array).
[[nodiscard]] std::string with_member(std::string_view doc, std::string_view key, std::string_view value);
[[nodiscard]] std::string without(std::string_view doc, std::initializer_list<std::string_view> keys);
[[nodiscard]] std::string positional(std::string_view doc, std::size_t keep = static_cast<std::size_t>(-1));

// The error text without its " at line L column C" suffix.
[[nodiscard]] std::string message_only(std::string text);

// "ok " and the compact JSON of what was read, or the error's full text.
template <class T>
std::string read(std::string_view doc) {
    auto r = json::read_json<T>(doc);
    if (!r) return r.error().to_string();
    return "ok " + json::to_json(json::to_value(*r));
}

// The same through a reader function (ReadResult<U>(Deserializer&)).
template <class Reader>
std::function<std::string(std::string_view)> with(Reader reader) {
    return [reader](std::string_view doc) {
        auto r = json::read_json_with(doc, reader);
        if (!r) return r.error().to_string();
        return "ok " + json::to_json(json::to_value(*r));
    };
}

// Reads T and shows one member.
template <class T, class M>
std::function<std::string(std::string_view)> member(M T::* m) {
    return [m](std::string_view doc) {
        auto r = json::read_json<T>(doc);
        if (!r) return r.error().to_string();
        return "ok " + json::to_json(json::to_value((*r).*m));
    };
}

// Errors compared without their position (rows whose documents are built by
// the editing helpers above).
inline std::function<std::string(std::string_view)> unpositioned(std::function<std::string(std::string_view)> run) {
    return [run](std::string_view doc) { return message_only(run(doc)); };
}

struct Case {
    const char* label;
    std::function<std::string(std::string_view)> run;
    std::string doc;
    std::string expected;
};

// An expected text ending in " @end" stands for the position just past the
// last byte of a one-line document (a record fault at its closing bracket or
// brace, or a value fault at the end of the text).
inline void run_cases(std::initializer_list<Case> cases) {
    constexpr std::string_view kAtEnd = " @end";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string expected = c.expected;
        if (expected.size() >= kAtEnd.size() && expected.ends_with(kAtEnd))
            expected = expected.substr(0, expected.size() - kAtEnd.size()) + " at line 1 column " +
                       std::to_string(c.doc.size());
        EXPECT_EQ(c.run(c.doc), expected) << c.doc;
    }
}

}  // namespace plan_test
