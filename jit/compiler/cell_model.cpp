/*
 * Turns the JSON text of an expression model into a CellModel. The record tables drive the generic
 * reader over the model's members; at a side of an equation the Expr codec buffers the value whole
 * and hands it to expr_from_value. That function takes the object or array form, asks variant_of
 * for the variant, puts the fields in positional order and lets build make the node, which calls
 * back for nested expressions. One variant number indexes kVariants, kExpected, variant_fields and
 * the switch in build, so the four must keep the same order.
 */
#include "jit/compiler/cell_model.hpp"

#include <array>
#include <limits>

#include "core/json/json.hpp"
#include "core/json/record.hpp"

namespace corvesta::jit {

namespace {

using json::JsonReadError;
using json::ReadResult;
using json::Value;
namespace errors = json::errors;

// CORVESTA_TRY for the reader's own results, whose errors keep positions.
#define CELL_TRY(...)                                                                  \
    ({                                                                                 \
        auto&& cell_try_result_ = (__VA_ARGS__);                                       \
        if (!cell_try_result_.has_value()) [[unlikely]]                                \
            return ::corvesta::json::read_fail(::std::move(cell_try_result_).error()); \
        *::std::move(cell_try_result_);                                                \
    })

// The position is also the number a nested tag may give, so 4 means Label; moving an entry changes
// how existing documents are read.
constexpr std::array<std::string_view, 7> kVariants = {"Tree",  "Const",  "Var",     "Special",
                                                       "Label", "Branch", "BranchIf"};
// Wording for arrays of the wrong length; Special, the one unit variant, has no fields and its
// entry is used for any extra element.
constexpr std::array<std::string_view, 7> kExpected = {"struct variant Expr::Tree",    "struct variant Expr::Const",
                                                       "struct variant Expr::Var",     "unit variant Expr::Special",
                                                       "struct variant Expr::Label",   "struct variant Expr::Branch",
                                                       "struct variant Expr::BranchIf"};
// The fields of each variant, in their positional order.
const std::array<std::vector<std::string_view>, 7>& variant_fields() {
    // Made on the first call and kept for the process, so the reference handed out stays valid.
    static const std::array<std::vector<std::string_view>, 7> f = {{
        {"op", "args"},
        {"val"},
        {"name"},
        {},
        {"id"},
        {"id"},
        {"cond", "id", "is_else"},
    }};
    return f;
}

}  // namespace
// Declared ahead because build recurses into it for Tree arguments and BranchIf conditions before
// its definition is reached.
json::ReadResult<Expr> expr_from_value(const json::Value& v, bool nested);
namespace {

// The variant named by a tag value.
ReadResult<std::size_t> variant_of(const Value& tag, bool nested) {
    if (const std::string* s = tag.as_string()) {
        for (std::size_t i = 0; i < kVariants.size(); ++i)
            if (kVariants[i] == *s) return i;
        return json::read_fail(errors::unknown_variant(*s, kVariants));
    }
    // A number is taken as a tag only inside another expression. At the top of an equation side a
    // tag of 3 falls through to the type error, while nested it gives Special, and a nested 7 is
    // an invalid value.
    if (nested && tag.is_integer()) {
        if (const std::uint64_t* u = tag.as_u64(); u != nullptr && *u < kVariants.size()) return *u;
        return json::read_fail(errors::invalid_value(json::describe_value(tag), "variant index 0 <= i < 7"));
    }
    return json::read_fail(errors::invalid_type(json::describe_value(tag), "variant identifier"));
}

ReadResult<std::uint64_t> id_from(const Value& v) {
    if (const std::uint64_t* u = v.as_u64()) return *u;
    // An integer with no unsigned form, such as -1, has the right type but a bad value, hence a
    // different error from the one for text or a list.
    if (v.as_i64() != nullptr) return json::read_fail(errors::invalid_value(json::describe_value(v), "usize"));
    return json::read_fail(errors::invalid_type(json::describe_value(v), "usize"));
}

ReadResult<std::string> text_from(const Value& v) {
    if (const std::string* s = v.as_string()) return *s;
    return json::read_fail(errors::invalid_type(json::describe_value(v), "a string"));
}

// Builds the variant from its fields, given by position.
ReadResult<Expr> build(std::size_t variant, const std::vector<const Value*>& f) {
    // The switch indexes f without checking, so the caller must pass exactly as many pointers as
    // variant_fields lists for the variant. They point into the caller's JSON value and are not
    // kept in the result.
    Expr e;
    switch (variant) {
        case 0: {
            expr::Tree t;
            t.op = CELL_TRY(text_from(*f[0]));
            const json::Array* args = f[1]->as_array();
            if (args == nullptr)
                return json::read_fail(errors::invalid_type(json::describe_value(*f[1]), "a sequence"));
            for (const Value& a : *args) t.args.push_back(CELL_TRY(expr_from_value(a, true)));
            e.v = std::move(t);
            break;
        }
        case 1: {
            double d = 0.0;
            if (!f[0]->to_f64(d)) return json::read_fail(errors::invalid_type(json::describe_value(*f[0]), "f64"));
            e.v = expr::Const{d};
            break;
        }
        case 2: e.v = expr::Var{CELL_TRY(text_from(*f[0]))}; break;
        case 3: e.v = expr::Special{}; break;
        case 4: e.v = expr::Label{CELL_TRY(id_from(*f[0]))}; break;
        case 5: e.v = expr::Branch{CELL_TRY(id_from(*f[0]))}; break;
        default: {
            expr::BranchIf b;
            // An Expr cannot hold itself by value, so the condition sits behind a shared pointer,
            // and copies of the node share it.
            b.cond = std::make_shared<Expr>(CELL_TRY(expr_from_value(*f[0], true)));
            b.id = CELL_TRY(id_from(*f[1]));
            const bool* flag = f[2]->as_bool();
            if (flag == nullptr) return json::read_fail(errors::invalid_type(json::describe_value(*f[2]), "a boolean"));
            b.is_else = *flag;
            e.v = std::move(b);
            break;
        }
    }
    return e;
}

}  // namespace
json::ReadResult<Expr> expr_from_value(const json::Value& v, bool nested) {
    using namespace json;
    if (const json::Object* o = v.as_object()) {
        const Value* tag = o->find("type");
        if (tag == nullptr) return json::read_fail(errors::missing_field("type"));
        const std::size_t variant = CELL_TRY(variant_of(*tag, nested));
        std::vector<const Value*> fields;
        // Looking the keys up in positional order makes the order in the document irrelevant, and
        // members not asked for are ignored. With several missing, the first in this order is
        // reported: a BranchIf with only cond fails on id.
        for (const std::string_view key : variant_fields()[variant]) {
            const Value* f = o->find(key);
            if (f == nullptr) return json::read_fail(errors::missing_field(key));
            fields.push_back(f);
        }
        return build(variant, fields);
    }
    if (const json::Array* a = v.as_array()) {
        if (a->empty()) return json::read_fail(errors::missing_field("type"));
        const std::size_t variant = CELL_TRY(variant_of((*a)[0], nested));
        const auto& names = variant_fields()[variant];
        // The tag is not counted: ["Tree", "plus"] has given = 1, fewer than the 2 fields of Tree,
        // and the error expects "struct variant Expr::Tree with 2 elements".
        const std::size_t given = a->size() - 1;
        // Special is settled before the length tests: a lone tag is accepted, and anything after
        // it is a type error instead of "trailing characters".
        if (variant == 3) {
            if (given != 0) return json::read_fail(errors::invalid_type("sequence", kExpected[3]));
            return build(variant, {});
        }
        if (given < names.size()) {
            const std::string expected = std::string(kExpected[variant]) + " with " + std::to_string(names.size()) +
                                         (names.size() == 1 ? " element" : " elements");
            return json::read_fail(errors::invalid_length(given, expected));
        }
        if (given > names.size()) return json::read_fail(JsonReadError("trailing characters"));
        std::vector<const Value*> fields;
        for (std::size_t i = 0; i < names.size(); ++i) fields.push_back(&(*a)[i + 1]);
        return build(variant, fields);
    }
    return json::read_fail(errors::invalid_type(json::describe_value(v), "internally tagged enum Expr"));
}
namespace {

constexpr json::RecordOptions kSkipUnknown{.deny_unknown_fields = false};

}  // namespace
}  // namespace corvesta::jit

namespace corvesta::json {
// The two sides of an equation: read whole, then by the expression rules.
template <>
struct Codec<jit::Expr> {
    static ReadStatus read(Deserializer& d, jit::Expr& out) {
        // Read whole in document order; a member given twice in any of the
        // expression's objects is refused where it stands.
        auto v = d.buffer_value(kStrictDocumentOrder);
        if (!v) return read_fail(std::move(v).error());
        auto e = jit::expr_from_value(*v, false);
        if (!e) return read_fail(std::move(e).error());
        out = std::move(*e);
        return {};
    }
    static Value to_value(const jit::Expr&) { return Value(); }
};
}  // namespace corvesta::json

namespace corvesta::jit {

const json::Record<Variable>& json_record(json::Tag<Variable>) {
    static const json::Record<Variable> r("Variable", {json::required("name", &Variable::name)}, kSkipUnknown);
    return r;
}

const json::Record<Equation>& json_record(json::Tag<Equation>) {
    static const json::Record<Equation> r(
        "Equation", {json::required("lhs", &Equation::lhs), json::required("rhs", &Equation::rhs)}, kSkipUnknown);
    return r;
}

const json::Record<CellModel>& json_record(json::Tag<CellModel>) {
    // Every section is required, so a model with no observables still writes an empty list for
    // obs.
    static const json::Record<CellModel> r("CellModel",
                                           {
                                               json::required("iv", &CellModel::iv),
                                               json::required("params", &CellModel::params),
                                               json::required("states", &CellModel::states),
                                               json::required("algs", &CellModel::algs),
                                               json::required("odes", &CellModel::odes),
                                               json::required("obs", &CellModel::obs),
                                           },
                                           kSkipUnknown);
    return r;
}

// The reader's error, position included, becomes a Corvesta error of the Serialization kind here;
// nothing of a partly read model is returned.
Result<CellModel> read_cell_model(std::string_view text) {
    return json::to_result(json::read_json<CellModel>(text), CorvestaErrorKind::Serialization);
}

}  // namespace corvesta::jit
