/*
 * Builds immutable expression trees and turns them into IR whose register numbers follow from
 * arithmetic alone. Construction runs bottom-up: a unary or binary node derives its hash, node
 * count and register need from its finished children. Comparison, printing and substitution then
 * walk the tree recursively, while code generation emits children before their operator and uses
 * the stored needs to keep one operand's result out of the other's way. Hashing and structural
 * equality share one list of commutative operators, so the two must keep agreeing on which operand
 * orders count as equal.
 */
#include "jit/compiler/expression.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"

namespace corvesta::jit {

// Payload behind a node, shared by its copies and not changed once the constructor has wrapped it.
// It can hold nodes by value because a node is only a pointer to another payload.
struct Node::Data {
    NodeKind kind = NodeKind::Void;
    // Read when a constant's number matters, as in the complex-unit tests; hashing and equality go
    // by const_index instead.
    double value = 0.0;
    std::uint32_t const_index = 0;
    SymbolRef symbol;
    Operation op;
    // Integer parameter of the operator, such as the exponent of _powi_. The value 1 is left out
    // of the printed shape.
    std::int32_t operand = 1;
    std::optional<Loc> cond;
    // A unary node keeps its only child in left and leaves right Void.
    Node left, right;
    // Filled for unary and binary nodes only; hash_value computes a leaf's hash on demand.
    std::uint64_t hash = 0;
    std::uint32_t count = 0;
    std::uint8_t need = 0;
};

namespace {

// --- SipHash-1-3 -------------------------------------------------------------

struct SipState {
    // Nothing that varies between runs enters the starting state, so the same bytes give the same
    // hash in every process.
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    // One SipHash round. The additions, rotations and xors feed each other, so their order and the
    // rotation counts are part of the hash function.
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

// The byte stream a node's hash is taken over.
class HashFeed {
public:
    void u64(std::uint64_t v) { put(v, 8); }
    void u32(std::uint32_t v) { put(v, 4); }
    // Adds neither length nor terminator. Callers delimit the text themselves, or adjacent fields
    // could run together into the same stream.
    void bytes(std::string_view s) { buf_.append(s); }
    void byte(std::uint8_t b) { buf_.push_back(static_cast<char>(b)); }
    [[nodiscard]] std::uint64_t finish() const { return siphash13(buf_); }

private:
    // Writes the low n bytes, least significant first, by shifting rather than copying memory, so
    // the stream does not depend on the host's byte order: put(0x0102, 4) appends 02 01 00 00.
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    std::string buf_;
};

// Compares text, so it covers both the arithmetic kinds and the named operators. new_binary and
// structurally_equal both rely on it: an operator treated as commutative only by the latter would
// let equal trees carry different hashes.
bool is_commutative(const Operation& op) {
    const std::string_view s = op.as_str();
    return s == "plus" || s == "times" || s == "eq" || s == "neq" || s == "and" || s == "or" || s == "xor";
}

void feed_operation(HashFeed& f, const Operation& op) {
    f.u64(static_cast<std::uint64_t>(op.kind()));
    if (op.is_named()) {
        f.bytes(op.as_str());
        // Ends the name so that it cannot blend into the fields after it; 0xFF does not occur in
        // UTF-8 text. The arithmetic kinds need no name, as their number already identifies them.
        f.byte(0xFF);
    }
}

// Decides whether compile tries the fused forms, which take one operand straight from memory or
// from the constant table.
bool is_x86_type(const Config& c) { return is_avx_type(c.ty) || c.ty == CompilerType::AmdSse; }

Reg gen(std::uint32_t n) { return Reg::Gen(static_cast<std::uint8_t>(n)); }

// Compares by value, so -0.0 matches 0.0 and NaN matches nothing.
bool const_equals(const Node& n, double v) { return n.is_const() && n.value() == v; }

}  // namespace

std::uint64_t siphash13(std::string_view bytes) noexcept {
    SipState s;
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // Full 8-byte words, assembled little-endian, with one round each. The casts through uint8_t
    // stop a negative char from sign-extending over the higher bytes.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= std::uint64_t{static_cast<std::uint8_t>(bytes[i + k])} << (8 * k);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The closing word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below. For 11 bytes the loop stops at i = 8, bytes 8 to 10 fill bits 0 to 23, and the top
    // byte is 11. It is mixed in even when nothing is left over, so an empty input still gets one
    // word.
    std::uint64_t last = std::uint64_t{n & 0xFF} << 56;
    for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t{static_cast<std::uint8_t>(bytes[i + k])} << (8 * k);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    // Marks the switch to finalization, which takes three rounds where each message word took one.
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// --- Operation ---------------------------------------------------------------

Operation Operation::parse(std::string_view name) {
    if (name == "plus") return plus();
    if (name == "minus") return minus();
    if (name == "times") return times();
    if (name == "divide") return divide();
    return Operation(Kind::Op, std::string(name));
}

// Refusing the four arithmetic names keeps a single representation for each operator. A named
// "plus" would compare unequal to the Plus kind and miss the switches on kind.
Result<Operation> Operation::from_name(std::string_view name) {
    if (name == "plus" || name == "minus" || name == "times" || name == "divide")
        return fail_internal(fmt::format("invalid op {}", name));
    return Operation(Kind::Op, std::string(name));
}

// For a named operator the view points into name_, so it must not outlive this Operation.
std::string_view Operation::as_str() const noexcept {
    switch (kind_) {
        case Kind::Op: return name_;
        case Kind::Plus: return "plus";
        case Kind::Minus: return "minus";
        case Kind::Times: return "times";
        case Kind::Divide: return "divide";
    }
    return name_;
}

std::string Operation::debug() const {
    switch (kind_) {
        case Kind::Plus: return "Plus";
        case Kind::Minus: return "Minus";
        case Kind::Times: return "Times";
        case Kind::Divide: return "Divide";
        case Kind::Op: break;
    }
    std::string out = "Op(";
    append_quoted_text(out, name_);
    return out + ")";
}

Loc Symbol::loc() const noexcept { return Loc{kind, index}; }

// --- Node construction -------------------------------------------------------

Node Node::constant(double value, std::uint32_t index) {
    auto d = std::make_shared<Data>();
    d->kind = NodeKind::Const;
    d->value = value;
    d->const_index = index;
    d->count = 1;
    d->need = 1;
    return Node(std::move(d));
}

// The symbol is shared, not copied. hash_value reads its name at each call, whereas a parent's
// hash keeps the name as it was when the parent was built.
Node Node::var(SymbolRef symbol) {
    auto d = std::make_shared<Data>();
    d->kind = NodeKind::Var;
    d->symbol = std::move(symbol);
    d->count = 1;
    d->need = 1;
    return Node(std::move(d));
}

Node Node::new_unary(Operation op, Node child, std::int32_t operand) {
    auto d = std::make_shared<Data>();
    d->kind = NodeKind::Unary;
    HashFeed f;
    feed_operation(f, op);
    // Everything taken from op and child must be read before they are moved into the payload
    // below.
    f.u64(child.hash_value());
    f.u32(static_cast<std::uint32_t>(operand));
    d->hash = f.finish();
    d->count = child.count() + 1;
    // The operator works in place on its child's register, so it adds no need of its own.
    d->need = child.need();
    d->op = std::move(op);
    d->operand = operand;
    d->left = std::move(child);
    return Node(std::move(d));
}

Node Node::new_binary(Operation op, Node left, Node right, std::int32_t operand, std::optional<Loc> cond) {
    auto d = std::make_shared<Data>();
    d->kind = NodeKind::Binary;
    HashFeed f;
    feed_operation(f, op);
    f.u32(static_cast<std::uint32_t>(operand));
    std::uint64_t hl = left.hash_value(), hr = right.hash_value();
    // Puts the smaller child hash first, so a + b and b + a feed the same bytes. Only the hash is
    // normalized; the children keep their given order.
    if (is_commutative(op) && hr < hl) std::swap(hl, hr);
    f.u64(hl);
    f.u64(hr);
    // A presence flag precedes the optional fields, so a node without a condition feeds a
    // different stream from one that has it.
    f.u64(cond ? 1 : 0);
    if (cond) {
        f.u64(static_cast<std::uint64_t>(cond->kind));
        f.u32(cond->index);
    }
    d->hash = f.finish();
    d->count = left.count() + right.count() + 1;
    const std::uint8_t m = left.need(), r = right.need();
    // Sethi-Ullman rule: with unequal needs the larger side goes first and the other fits in the
    // registers it frees, but with equal needs one result must be held in an extra register. So x
    // + y has need 2, (x + y) * z stays at 2, and (x + y) * (z + w) needs 3.
    d->need = m == r ? static_cast<std::uint8_t>(m + 1) : std::max(m, r);
    d->op = std::move(op);
    d->operand = operand;
    d->cond = cond;
    d->left = std::move(left);
    d->right = std::move(right);
    return Node(std::move(d));
}

// The condition is kept as a location, not as a child, so it adds nothing to count or need.
// Dereferencing the from_name result is valid because _ifelse_ is not one of the four refused
// names.
Result<Node> Node::new_ifelse(const Node& cond, Node a, Node b) {
    if (!cond.is_var()) return fail_internal("internal error: entered unreachable code");
    return new_binary(*Operation::from_name("_ifelse_"), std::move(a), std::move(b), 0, cond.symbol()->loc());
}

Node Node::new_powi_mod(Node a, Node m, std::int32_t n) {
    // The exponent n travels as the operand and the modulus as the right child; compile_binary
    // hands them over in that arrangement.
    return new_binary(*Operation::from_name("_powi_mod_"), std::move(a), std::move(m), n, std::nullopt);
}

// --- queries -----------------------------------------------------------------

NodeKind Node::kind() const noexcept { return data_ ? data_->kind : NodeKind::Void; }
double Node::value() const noexcept { return data_->value; }
std::uint32_t Node::const_index() const noexcept { return data_->const_index; }
const SymbolRef& Node::symbol() const noexcept { return data_->symbol; }
const Operation& Node::op() const noexcept { return data_->op; }
std::int32_t Node::operand() const noexcept { return data_->operand; }
const std::optional<Loc>& Node::cond() const noexcept { return data_->cond; }
const Node& Node::child() const noexcept { return data_->left; }
const Node& Node::left() const noexcept { return data_->left; }
const Node& Node::right() const noexcept { return data_->right; }

// Each leaf stream opens with a length-prefixed tag, which keeps the leaf kinds apart.
std::uint64_t Node::hash_value() const {
    HashFeed f;
    switch (kind()) {
        case NodeKind::Void:
            f.u64(4);
            f.bytes("void");
            return f.finish();
        case NodeKind::Const:
            f.u64(5);
            f.bytes("const");
            f.u32(data_->const_index);
            return f.finish();
        case NodeKind::Var:
            f.u64(3);
            f.bytes("var");
            // Only the name is hashed. Variables with one name but different locations therefore
            // share a hash, and structurally_equal tells them apart.
            f.bytes(data_->symbol->name);
            f.byte(0xFF);
            return f.finish();
        case NodeKind::Unary:
        case NodeKind::Binary: return data_->hash;
    }
    return 0;
}

std::uint32_t Node::count() const noexcept { return data_ ? data_->count : 0; }
std::uint8_t Node::need() const noexcept { return data_ ? data_->need : 0; }

// Recognizes the literal complex(0, 1) by its constant values. The is_binary test comes first
// because the accessors after it need a payload.
bool Node::is_complex_i() const noexcept {
    return is_binary() && op().as_str() == "complex" && const_equals(left(), 0.0) && const_equals(right(), 1.0);
}
bool Node::is_complex_neg_i() const noexcept {
    return is_binary() && op().as_str() == "complex" && const_equals(left(), 0.0) && const_equals(right(), -1.0);
}

bool Node::is_unary_named(std::string_view name) const noexcept {
    // A unary node of kind Plus matches no name, not even "plus".
    if (!is_unary() || op().kind() == Operation::Kind::Plus) return false;
    return op().as_str() == name;
}

// Repeated variables are reported once per occurrence. The left-to-right order is the one
// instantiate consumes its arguments in, so the i-th location here belongs to args[i] there.
void Node::collect_locs(std::vector<Loc>& out) const {
    switch (kind()) {
        case NodeKind::Var: out.push_back(symbol()->loc()); break;
        case NodeKind::Unary: child().collect_locs(out); break;
        case NodeKind::Binary:
            left().collect_locs(out);
            right().collect_locs(out);
            break;
        default: break;
    }
}

// The counter is shared by the whole recursion and advances at each variable occurrence, not at
// each distinct variable: x * x started at 0 takes args[0] and args[1]. Too few arguments is an
// error; surplus ones are ignored, and the final counter shows how many were used.
Result<Node> Node::instantiate(std::span<const SymbolRef> args, std::uint8_t& counter) const {
    switch (kind()) {
        case NodeKind::Var: {
            if (counter >= args.size())
                return fail_internal(
                    fmt::format("index out of bounds: the len is {} but the index is {}", args.size(), counter));
            return var(args[counter++]);
        }
        case NodeKind::Unary:
        case NodeKind::Binary: {
            auto d = std::make_shared<Data>(*data_);
            // Left has to be finished before right, since both advance the same counter.
            d->left = CORVESTA_TRY(left().instantiate(args, counter));
            if (kind() == NodeKind::Binary) d->right = CORVESTA_TRY(right().instantiate(args, counter));
            return Node(std::move(d));
        }
        default: return *this;
    }
}

Result<std::uint32_t> Node::call_arg_count() const {
    if (!is_binary()) return fail_internal("internal error: entered unreachable code");
    if (op().as_str() != "_call_") return fail_invalid_argument("external fun main node should be `_call_`");
    const Node& r = right();
    if (!r.is_const()) return fail_internal("internal error: entered unreachable code");
    const double v = r.value();
    // Written as negated comparisons so that NaN, for which every comparison is false, is refused
    // too. Infinity passes the rounding test and is stopped by the bound.
    if (!(v == std::round(v)) || !(std::fabs(v) < 16384.0))
        return fail_internal("assertion failed: the argument count is an integer below 16384");
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

// Children are printed before their operator, so no parentheses are needed: x * (y + constant 3)
// gives "XXC[3]+*", and a _powi_ node with operand 3 over a variable gives "XU[_powi_^3]".
// Variable names are dropped, so trees that differ only in their variables share a shape.
std::string Node::shape() const {
    switch (kind()) {
        case NodeKind::Void: return "?";
        case NodeKind::Const: return fmt::format("C[{}]", const_index());
        case NodeKind::Var: return "X";
        case NodeKind::Unary:
            if (operand() == 1) return fmt::format("{}U[{}]", child().shape(), op().as_str());
            return fmt::format("{}U[{}^{}]", child().shape(), op().as_str(), operand());
        case NodeKind::Binary: {
            const std::string l = left().shape(), r = right().shape();
            switch (op().kind()) {
                case Operation::Kind::Plus: return l + r + "+";
                case Operation::Kind::Minus: return l + r + "-";
                case Operation::Kind::Times: return l + r + "*";
                case Operation::Kind::Divide: return l + r + "/";
                case Operation::Kind::Op: break;
            }
            // A condition takes precedence over the operand, which is then not printed.
            if (cond()) return fmt::format("{}{}[{}?{}]", l, r, op().as_str(), to_text(*cond()));
            if (operand() == 1) return fmt::format("{}{}B[{}]", l, r, op().as_str());
            return fmt::format("{}{}B[{}^{}]", l, r, op().as_str(), operand());
        }
    }
    return "?";
}

bool structurally_equal(const Node& a, const Node& b) {
    // Shared subtrees finish here without a walk; this also covers two Void nodes, whose pointers
    // are both null.
    if (a.same_object(b)) return true;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case NodeKind::Void: return true;
        case NodeKind::Const: return a.const_index() == b.const_index();
        case NodeKind::Var:
            return a.symbol() == b.symbol() ||
                   (a.symbol()->name == b.symbol()->name && a.symbol()->loc() == b.symbol()->loc());
        case NodeKind::Unary:
            return a.hash_value() == b.hash_value() && a.op() == b.op() && a.operand() == b.operand() &&
                   structurally_equal(a.child(), b.child());
        case NodeKind::Binary: {
            // The stored hash rejects most differing trees before any recursion. It ignores the
            // order of commutative children, so it cannot reject a pair that the swapped
            // comparison below would accept.
            if (a.hash_value() != b.hash_value() || !(a.op() == b.op()) || a.operand() != b.operand() ||
                a.cond() != b.cond())
                return false;
            if (structurally_equal(a.left(), b.left()) && structurally_equal(a.right(), b.right())) return true;
            return is_commutative(a.op()) && structurally_equal(a.left(), b.right()) &&
                   structurally_equal(a.right(), b.left());
        }
    }
    return false;
}

// Register indices must stay below the returned value, so a limit of 14 allows 0 to 13.
std::uint8_t scratch_register_limit(const Config& config) noexcept {
    const bool complex = config.is_complex();
    // The compress bit is part of the mask, so level 3 with compress set fails the comparison and
    // gets the smaller limit.
    const bool level3 = (config.options & (kOptLevelMask | kOptCompress)) == (3u << kOptLevelShift);
    const bool wide = (config.ty == CompilerType::Arm || config.ty == CompilerType::Riscv) && level3;
    if (wide) return complex ? 11 : 27;
    return complex ? 5 : 14;
}

// --- code generation ---------------------------------------------------------

Result<std::uint8_t> Node::compile(Mir& mir, std::uint8_t depth) const {
    switch (kind()) {
        case NodeKind::Void: return std::uint8_t{0};
        case NodeKind::Const:
            CORVESTA_TRY(mir.encode_instruction(mir::LoadConst{gen(depth), const_index()}));
            return depth;
        case NodeKind::Var: CORVESTA_TRY(mir.encode_instruction(mir::Load{gen(depth), symbol()->loc()})); return depth;
        case NodeKind::Unary: {
            const std::uint8_t r = CORVESTA_TRY(child().compile(mir, depth));
            // Source and destination are the same register: the child's result is overwritten,
            // which is why a unary node has its child's need.
            const Reg d = gen(r), s = gen(r);
            const std::string_view name = op().is_named() ? op().as_str() : std::string_view{};
            using Emit = Status (Mir::*)(Reg, Reg);
            static constexpr std::pair<std::string_view, Emit> kTable[] = {
                {"neg", &Mir::emit_neg},
                {"not", &Mir::emit_not},
                {"abs", &Mir::emit_abs},
                {"abs2", &Mir::emit_abs2},
                {"root", &Mir::emit_root},
                {"real_root", &Mir::emit_real_root},
                {"recip", &Mir::emit_recip},
                {"round", &Mir::emit_round},
                {"floor", &Mir::emit_floor},
                {"ceiling", &Mir::emit_ceiling},
                {"trunc", &Mir::emit_trunc},
                {"real", &Mir::emit_real},
                {"imaginary", &Mir::emit_imaginary},
                {"conjugate", &Mir::emit_conjugate},
                {"iszero", &Mir::emit_is_zero},
                {"isnotzero", &Mir::emit_is_not_zero},
                {"times_i", &Mir::emit_times_i},
                {"times_neg_i", &Mir::emit_times_neg_i},
                {"square", &Mir::emit_square},
                {"cube", &Mir::emit_cube},
                {"frac", &Mir::emit_frac},
            };
            // Arithmetic kinds skip the lookup and end in the error below, as they have no unary
            // form here.
            if (op().is_named()) {
                for (const auto& [n, emit] : kTable)
                    if (n == name) {
                        CORVESTA_TRY((mir.*emit)(d, s));
                        return r;
                    }
                if (name == "_powi_") {
                    CORVESTA_TRY(mir.emit_powi(d, s, operand()));
                    return r;
                }
                if (name == "_call_") {
                    CORVESTA_TRY(mir.emit_call_arg(s));
                    return r;
                }
            }
            return fail_invalid_argument(fmt::format("unary operator {} is not recognized", op().debug()));
        }
        case NodeKind::Binary: {
            if (is_x86_type(mir.config())) {
                // The fused forms decide from the node alone whether they
                // apply, before anything is appended; a child that fails to
                // compile fails the general form just the same.
                if (auto fused = compile_fused(mir, depth); fused || fused.error().message != "cannot fuse!")
                    return fused;
            }
            return compile_binary(mir, depth);
        }
    }
    return std::uint8_t{0};
}

// Replaces a separate load plus an operation with one instruction when an operand is a variable or
// constant. With real values, (x + y) * z at depth 0 loads x into register 0, adds y from memory
// into register 1, then multiplies register 1 by z in place.
Result<std::uint8_t> Node::compile_fused(Mir& mir, std::uint8_t depth) const {
    const std::uint8_t dst = static_cast<std::uint8_t>(depth + need() - 1);
    const Operation::Kind k = op().kind();
    // Relies on ArithOp listing the operations in the order of Operation::Kind but starting at 0:
    // Plus is 1 here and 0 there. For a named operator the subtraction would wrap, so each use
    // sits behind a test that excludes Op.
    const auto arith = [&]() { return static_cast<ArithOp>(static_cast<std::uint8_t>(k) - 1); };
    const bool plus_or_times = k == Operation::Kind::Plus || k == Operation::Kind::Times;
    const bool any_arith = k != Operation::Kind::Op;
    // Complex division by a variable is left to the general form.
    const bool mem_right_ok =
        plus_or_times || k == Operation::Kind::Minus || (k == Operation::Kind::Divide && !mir.is_complex());
    if (right().is_var() && mem_right_ok) {
        const std::uint8_t l = CORVESTA_TRY(left().compile(mir, depth));
        CORVESTA_TRY(mir.encode_instruction(mir::LoadMath{arith(), gen(dst), gen(l), right().symbol()->loc()}));
        return dst;
    }
    // The memory operand stands on the right, so a variable on the left can be fused only if the
    // operands may be swapped. x - (y + z) therefore takes the general form.
    if (left().is_var() && plus_or_times) {
        const std::uint8_t r = CORVESTA_TRY(right().compile(mir, depth));
        CORVESTA_TRY(mir.encode_instruction(mir::LoadMath{arith(), gen(dst), gen(r), left().symbol()->loc()}));
        return dst;
    }
    if (right().is_const() && any_arith) {
        const std::uint8_t l = CORVESTA_TRY(left().compile(mir, depth));
        CORVESTA_TRY(mir.encode_instruction(mir::LoadConstMath{arith(), gen(dst), gen(l), right().const_index()}));
        return dst;
    }
    if (left().is_const() && plus_or_times) {
        const std::uint8_t r = CORVESTA_TRY(right().compile(mir, depth));
        CORVESTA_TRY(mir.encode_instruction(mir::LoadConstMath{arith(), gen(dst), gen(r), left().const_index()}));
        return dst;
    }
    // This text is a signal to compile, which falls back to compile_binary only on an exact match.
    // Changing it in one place alone would turn every operator that cannot be fused into an error.
    // It is reached before anything has been emitted.
    return fail_invalid_argument("cannot fuse!");
}

Result<std::uint8_t> Node::compile_binary(Mir& mir, std::uint8_t depth) const {
    const std::uint8_t limit = scratch_register_limit(mir.config());
    const std::uint8_t dst_index = static_cast<std::uint8_t>(depth + need() - 1);
    // dst_index is the highest register this node or its children should occupy, so the test comes
    // before any child is compiled.
    if (dst_index >= limit) return fail_invalid_argument("the expression is too large (not enough scratch registers).");
    const std::uint8_t m = left().need(), r = right().need();
    std::uint8_t lr = 0, rr = 0;
    // With equal needs the left side runs one register higher, leaving its result just above all
    // that the right side uses. For (x + y) * (z + w) at depth 0 in this general form, the left
    // sum lands in register 2, the right sum uses 0 and 1 and lands in 1, and the product goes to
    // 2.
    if (m == r) {
        lr = CORVESTA_TRY(left().compile(mir, static_cast<std::uint8_t>(depth + 1)));
        rr = CORVESTA_TRY(right().compile(mir, depth));
    } else if (m > r) {
        // The needier side must go first: its result sits at depth + m - 1, above the registers
        // the other side then reuses. In the opposite order it would overwrite the finished
        // operand.
        lr = CORVESTA_TRY(left().compile(mir, depth));
        rr = CORVESTA_TRY(right().compile(mir, depth));
    } else {
        rr = CORVESTA_TRY(right().compile(mir, depth));
        lr = CORVESTA_TRY(left().compile(mir, depth));
    }
    const Reg d = gen(dst_index), a = gen(lr), b = gen(rr);
    switch (op().kind()) {
        case Operation::Kind::Plus: CORVESTA_TRY(mir.emit_plus(d, a, b)); return dst_index;
        case Operation::Kind::Minus: CORVESTA_TRY(mir.emit_minus(d, a, b)); return dst_index;
        case Operation::Kind::Times: CORVESTA_TRY(mir.emit_times(d, a, b)); return dst_index;
        case Operation::Kind::Divide: CORVESTA_TRY(mir.emit_divide(d, a, b)); return dst_index;
        case Operation::Kind::Op: break;
    }
    using Emit = Status (Mir::*)(Reg, Reg, Reg);
    static constexpr std::pair<std::string_view, Emit> kTable[] = {
        {"gt", &Mir::emit_gt},   {"lt", &Mir::emit_lt},   {"eq", &Mir::emit_eq},           {"or", &Mir::emit_or},
        {"geq", &Mir::emit_geq}, {"leq", &Mir::emit_leq}, {"neq", &Mir::emit_neq},         {"and", &Mir::emit_and},
        {"xor", &Mir::emit_xor}, {"rem", &Mir::emit_rem}, {"complex", &Mir::emit_complex},
    };
    // From here on only named operators remain, since the arithmetic kinds returned in the switch.
    const std::string_view name = op().as_str();
    for (const auto& [n, emit] : kTable)
        if (n == name) {
            CORVESTA_TRY((mir.*emit)(d, a, b));
            return dst_index;
        }
    if (name == "_ifelse_") {
        // new_binary accepts an _ifelse_ without a condition, so its presence is checked before
        // use.
        if (!cond()) return fail_internal("called `Option::unwrap()` on a `None` value");
        CORVESTA_TRY(mir.emit_ifelse(d, a, b, *cond()));
        return dst_index;
    }
    if (name == "_powi_mod_") {
        CORVESTA_TRY(mir.emit_powi_mod(d, a, operand(), b));
        return dst_index;
    }
    if (name == "_call_") {
        // The call takes only the two operand registers; d is not passed to it.
        CORVESTA_TRY(mir.emit_call_args(a, b));
        return dst_index;
    }
    return fail_invalid_argument(fmt::format("binary operator {} is not recognized", op().debug()));
}

}  // namespace corvesta::jit
