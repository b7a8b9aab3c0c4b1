// Text forms, the listing, the label index and the IR building operations.

#include "jit/mir.hpp"

#include <bit>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/foundations/file_writer.hpp"

namespace corvesta::jit {

namespace {

// Turns the IR into text and appends multi-instruction sequences to it. The listing walks the
// stored bytes with an `InstructionReader` and prints what it reads through the `to_text`
// overloads, which take operator names from the tables below. The compound operations expand while
// the IR is built into simple instructions that go through `encode_instruction`; several borrow
// Temp or Ret as scratch, so no live value may sit in those slots. The label index holds positions
// in the decoded program and has to be rebuilt after the byte code changes. The complex
// bookkeeping keeps one flag per register slot, so registers that share a slot share the flag.
constexpr std::string_view kUnaryNames[] = {"Neg",    "Not",       "Abs",   "Root", "RealRoot",  "Recip",     "Round",
                                            "Floor",  "Ceiling",   "Trunc", "Real", "Imaginary", "Conjugate", "Half",
                                            "IsZero", "IsNotZero", "Sign",  "Abs2", "TimesI",    "TimesNegI"};
// The entries stand in the order of the `BinaryOp` values, since `op_name` indexes by value:
// LittleThan is 6 and so the seventh entry. A reordered enum needs its table reordered with it.
constexpr std::string_view kBinaryNames[] = {"Plus",        "Minus",
                                             "Times",       "Divide",
                                             "GreaterThan", "GreaterThanEqual",
                                             "LittleThan",  "LittleThanEqual",
                                             "Equal",       "NotEqual",
                                             "And",         "AndNot",
                                             "Or",          "Xor",
                                             "Complex"};
constexpr std::string_view kTernaryNames[] = {"MulAdd", "MulSub", "NegMulAdd", "NegMulSub"};
constexpr std::string_view kArithNames[] = {"Plus", "Minus", "Times", "Divide"};

// The separator goes before every element but the first, so an empty list gives "[]" and no list
// ends in a comma.
std::string loc_list_text(const std::vector<Loc>& locs) {
    std::string s = "[";
    for (std::size_t i = 0; i < locs.size(); ++i) {
        if (i != 0) s += ", ";
        s += to_text(locs[i]);
    }
    return s + "]";
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// Registers that give the same slot overwrite each other even though they compare unequal: a write
// to Left changes Ret. Gen starts after the two shared slots, so Gen(0) is slot 2.
std::optional<std::size_t> Reg::slot() const noexcept {
    switch (kind) {
        case RegKind::Ret:
        case RegKind::Left: return 0;
        case RegKind::Temp:
        case RegKind::Right: return 1;
        case RegKind::Gen: return static_cast<std::size_t>(index) + 2;
        case RegKind::Static: return std::nullopt;
    }
    // Reached just for a kind value outside the enum.
    return std::nullopt;
}

// The remainder keeps the index inside the table even for a value outside the enum.
std::string_view op_name(UnaryOp op) noexcept { return kUnaryNames[static_cast<std::uint8_t>(op) % kUnaryOpCount]; }
std::string_view op_name(BinaryOp op) noexcept { return kBinaryNames[static_cast<std::uint8_t>(op) % kBinaryOpCount]; }
// The table has four entries, so the mask of the two low bits does the work of the remainder
// above.
std::string_view op_name(TernaryOp op) noexcept { return kTernaryNames[static_cast<std::uint8_t>(op) & 3]; }
std::string_view op_name(ArithOp op) noexcept { return kArithNames[static_cast<std::uint8_t>(op) & 3]; }

namespace mir {

// Repeats are kept: for `%0 := %0 Times %0` the result holds Gen(0) three times, destination
// first.
std::vector<Reg> registers(const Instruction& ins) {
    std::vector<Reg> regs;
    for_each_register(ins, [&](Reg r) { regs.push_back(r); });
    return regs;
}

// The name is copied, so the result stays valid after the instruction is gone; the other
// instruction kinds give none.
std::optional<std::string> target_name(const Instruction& ins) {
    if (const auto* c = std::get_if<Call>(&ins)) return c->name;
    if (const auto* l = std::get_if<Label>(&ins)) return l->name;
    if (const auto* g = std::get_if<Goto>(&ins)) return g->label;
    if (const auto* b = std::get_if<BranchIf>(&ins)) return b->label;
    return std::nullopt;
}

}  // namespace mir

// Registers of one slot still print differently ("%$" and "%l" for slot 0), so the listing shows
// which name the producer used.
std::string to_text(Reg r) {
    switch (r.kind) {
        case RegKind::Ret: return "%$";
        case RegKind::Temp: return "%t";
        case RegKind::Left: return "%l";
        case RegKind::Right: return "%r";
        case RegKind::Gen: return fmt::format("%{}", r.index);
        case RegKind::Static: return fmt::format("σ{}", r.index);
    }
    return "?";
}

std::string to_text(Loc l) {
    switch (l.kind) {
        case LocKind::Stack: return fmt::format("Stack[{}]", l.index);
        case LocKind::Mem: return fmt::format("Mem[{}]", l.index);
        case LocKind::Param: return fmt::format("Param[{}]", l.index);
    }
    return "?";
}

// The lambda picks its branch at compile time from the instruction type and has no final return,
// so a kind added to the variant needs a branch here. Where the format string depends on a flag or
// an operator it goes through `fmt::runtime`, and the alternatives must take the same arguments in
// the same order.
std::string to_text(const mir::Instruction& ins) {
    using namespace mir;
    return std::visit(
        [](const auto& i) -> std::string {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, Nop>) return "nop";
            else if constexpr (std::is_same_v<T, End>) return "end";
            else if constexpr (std::is_same_v<T, Unary>)
                return fmt::format("{} := {}({})", to_text(i.dst), op_name(i.op), to_text(i.s1));
            else if constexpr (std::is_same_v<T, Binary>)
                return fmt::format("{} := {} {} {}", to_text(i.dst), to_text(i.s1), op_name(i.op), to_text(i.s2));
            else if constexpr (std::is_same_v<T, Mov>) return fmt::format("{} := {}", to_text(i.dst), to_text(i.src));
            else if constexpr (std::is_same_v<T, Load>) return fmt::format("{} := {}", to_text(i.dst), to_text(i.loc));
            else if constexpr (std::is_same_v<T, Save>) return fmt::format("{} := {}", to_text(i.loc), to_text(i.src));
            else if constexpr (std::is_same_v<T, LoadConst>)
                return fmt::format("{} := consts[{}]", to_text(i.dst), i.idx);
            else if constexpr (std::is_same_v<T, LoadComplex>)
                return fmt::format("({} + {}*im) := {}", to_text(i.re), to_text(i.im), to_text(i.loc));
            else if constexpr (std::is_same_v<T, SaveComplex>)
                return fmt::format("{} := ({} + {}*im)", to_text(i.loc), to_text(i.re), to_text(i.im));
            else if constexpr (std::is_same_v<T, Goto>) return fmt::format("goto {}", i.label);
            else if constexpr (std::is_same_v<T, BranchIf>)
                return fmt::format(fmt::runtime(i.is_else ? "if not {} goto {}" : "if {} goto {}"), to_text(i.cond),
                                   i.label);
            else if constexpr (std::is_same_v<T, Call>) return fmt::format("call {}", i.name);
            else if constexpr (std::is_same_v<T, Label>) return fmt::format("{}:", i.name);
            else if constexpr (std::is_same_v<T, IfElse>)
                return fmt::format("{} := {} ? {} : {}", to_text(i.dst), to_text(i.cond), to_text(i.s1), to_text(i.s2));
            else if constexpr (std::is_same_v<T, LoadArgs>)
                return fmt::format(fmt::runtime(i.is_complex ? "Load Args {}; complex, {}" : "Load Args {}; real, {}"),
                                   loc_list_text(i.locs), bool_text(i.indirect));
            else if constexpr (std::is_same_v<T, SaveArgs>)
                return fmt::format(
                    fmt::runtime(i.is_complex ? "Save Args; n = {}; complex, {}" : "Save Args; n = {}; real, {}"), i.n,
                    bool_text(i.indirect));
            else if constexpr (std::is_same_v<T, Ternary>) {
                // Indexed by the `TernaryOp` value, so the order must match the enum: NegMulAdd is
                // 2 and prints as "- a * b + c".
                constexpr std::string_view forms[] = {"{} := {} * {} + {}", "{} := {} * {} - {}",
                                                      "{} := - {} * {} + {}", "{} := - {} * {} - {}"};
                return fmt::format(fmt::runtime(forms[static_cast<std::uint8_t>(i.op) & 3]), to_text(i.dst),
                                   to_text(i.s1), to_text(i.s2), to_text(i.s3));
            } else if constexpr (std::is_same_v<T, LoadMath>)
                return fmt::format("{} := {} {} {} # load/math", to_text(i.dst), to_text(i.s1), op_name(i.op),
                                   to_text(i.loc));
            else if constexpr (std::is_same_v<T, LoadConstMath>)
                return fmt::format("{} := {} {} consts[{}] # load const/math", to_text(i.dst), to_text(i.s1),
                                   op_name(i.op), i.idx);
            else if constexpr (std::is_same_v<T, ComplexBinary>)
                return fmt::format("({} + {}*im) := ({} + {}*im) {} ({} + {}*im)", to_text(i.dst_re), to_text(i.dst_im),
                                   to_text(i.a_re), to_text(i.a_im), op_name(i.op), to_text(i.b_re), to_text(i.b_im));
        },
        ins);
}

// Lets `to_chars` find the shortest digits that read back exactly, then lays them out again with
// its own choice of notation. 1500 arrives as "1.5e+03", giving digits "15" and exponent 3, and
// leaves as "1500.0".
std::string format_listing_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Zero is below the 1e-4 bound and would otherwise come out in exponent form. The sign has to
    // be asked for separately because -0.0 == 0.0.
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    // The longest shortest-form scientific text of a binary64 has 24 characters, as in
    // -1.7976931348623157e+308, so the conversion cannot run out of room and its error code is not
    // looked at.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    int exponent = 0;
    // `from_chars` accepts a leading minus but no plus, so the plus that `to_chars` writes is
    // stepped over.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    std::string sign;
    // The comma joins both actions under the one condition: the sign is set aside and taken off
    // the mantissa, leaving digits and perhaps a point.
    if (mant.front() == '-') sign = "-", mant.remove_prefix(1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    const double mag = std::fabs(v);
    // Both bounds are tested on the value itself: 1e16 takes the exponent form, while 1e-4 still
    // prints as "0.0001".
    if (mag >= 1e16 || mag < 1e-4) {
        std::string m = digits.substr(0, 1);
        // A single digit gets no point, so 1e16 prints as "1e16" and not "1.e16"; the exponent
        // alone marks it as a floating value.
        if (digits.size() > 1) m += "." + digits.substr(1);
        return fmt::format("{}{}e{}", sign, m, exponent);
    }
    // Fixed notation: the point sits after exponent + 1 digits.
    const int point = exponent + 1;
    std::string out;
    // The number is below 1, and -point zeros go between the point and the digits: 0.05 has digits
    // "5" and exponent -2, so point is -1 and one zero is added.
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // The digits end at or before the point, so zeros fill the places up to it and ".0" keeps
        // the text from reading as an integer.
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        // The point falls inside the digits: 12.5 has digits "125" and point 2.
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

// The "ip" line prints the stored count, while the numbered lines come from reading the bytes, so
// the two differ when reading stops early.
std::string Mir::listing() const {
    std::string s = fmt::format("config: {}\n", config_.to_text());
    s += fmt::format("ip: {}\n", count_);
    InstructionReader reader(bytecode_);
    // Numbering starts at 0 and counts instructions, not bytes, so a line number is the same kind
    // of position as the label index holds.
    for (std::size_t n = 0;; ++n) {
        auto ins = reader.next();
        if (!ins || !*ins) break;  // a reading error ends the list, as the end does
        s += fmt::format("{:05}\t{}\n", n, to_text(**ins));
    }
    for (std::size_t i = 0; i < constants_.size(); ++i)
        s += fmt::format("const[{}] = {}\n", i, format_listing_double(constants_[i]));
    return s;
}

Status write_bytecode_listing(const Mir& mir, const std::string& path) {
    // A `std::string` can hold a NUL in its middle, but a path handed on as a C string would end
    // there and name a different file.
    if (path.find('\0') != std::string::npos)
        return fail_invalid_argument("file name contained an unexpected NUL byte");
    // The listing was asked for by name, so a listing cut short is told
    // like one that could not be created or closed.
    const auto written = write_new_file(path, "#! bytecode\n" + mir.listing());
    if (written) return {};
    const FileFault& fault = written.error().fault;
    switch (written.error().step) {
        case NewFileStep::Create:
            return fail_invalid_argument(fmt::format("could not create {}: {}", path, fault.text()));
        case NewFileStep::Write:
            return fail_invalid_argument(fmt::format("could not write {}: {}", path, fault.text_as_io_error()));
        // Leaves the switch for the return below, which also gives the function a result on every
        // path.
        case NewFileStep::Close: break;
    }
    return fail_invalid_argument(fmt::format("could not close {}: {}", path, fault.text()));
}

// Decodes just when no decoding is held. An undecodable program returns before the old index is
// cleared, so a failure leaves `labels_` as it was.
Status Mir::rebuild_label_index() {
    if (!decoded_)
        decoded_ =
            std::make_shared<const std::vector<mir::Instruction>>(CORVESTA_TRY(decode_program(bytecode_, count_)));
    const std::vector<mir::Instruction>& program = *decoded_;
    labels_.clear();
    // Assignment through the map lets the last of several labels with one name win.
    for (std::size_t i = 0; i < program.size(); ++i)
        if (const auto* l = std::get_if<mir::Label>(&program[i])) labels_[l->name] = i;
    return {};
}

// The caller shares ownership of the decoding, so it stays valid even if the Mir later drops its
// own.
Result<DecodedProgram> Mir::decoded() const {
    if (decoded_) return decoded_;
    return std::make_shared<const std::vector<mir::Instruction>>(CORVESTA_TRY(decode_program(bytecode_, count_)));
}

// --- compound operations ---------------------------------------------------

Status Mir::emit_square(Reg dst, Reg s1) { return emit_times(dst, s1, s1); }

// s1 is read again after Temp has been written, so it must not be Temp or Right, which share a
// slot. dst may be s1, as it is written last.
Status Mir::emit_cube(Reg dst, Reg s1) {
    CORVESTA_TRY(emit_times(Reg::Temp, s1, s1));
    return emit_times(dst, s1, Reg::Temp);
}

// Subtracting the floor gives a result from 0 upwards for negative input too: -1.25 has floor -2
// and gives 0.75. s1 is read after Temp is written and so must not lie in Temp's slot.
Status Mir::emit_frac(Reg dst, Reg s1) {
    CORVESTA_TRY(emit_floor(Reg::Temp, s1));
    return emit_minus(dst, s1, Reg::Temp);
}

// The floor makes the result follow the sign of the divisor: -1 by 3 gives floor -1, product -3
// and result 2. dst may be s1 or s2, because it is written after both were last read.
Status Mir::emit_rem(Reg dst, Reg s1, Reg s2) {
    // Left is the same machine register as Ret, so either name would have its value overwritten by
    // the scratch steps below.
    auto is_slot0 = [](Reg r) { return r == Reg::Ret || r == Reg::Left; };
    if (is_slot0(dst) || is_slot0(s1) || is_slot0(s2))
        return fail_internal("assertion failed: dst != Reg::Ret && s1 != Reg::Ret && s2 != Reg::Ret");
    CORVESTA_TRY(emit_divide(Reg::Ret, s1, s2));
    CORVESTA_TRY(emit_floor(Reg::Ret, Reg::Ret));
    CORVESTA_TRY(emit_times(Reg::Ret, Reg::Ret, s2));
    return emit_minus(dst, s1, Reg::Ret);
}

namespace {

// Binary exponentiation of s1 into dst with Temp as scratch; `reduce` runs
// after every product on its destination.
template <class Reduce>
Status power_sequence(Mir& m, Reg dst, Reg s1, std::uint32_t n, Reduce reduce) {
    // The shift by t + 1 drops the trailing zeros and the lowest set bit, which the Mov of s1 into
    // dst accounts for. For n = 10 (binary 1010), t is 1 and rest is 2: Temp becomes s1^2, then
    // s1^4, dst becomes s1 * s1^4 = s1^5, and one final squaring gives s1^10. Callers deal with n
    // = 0 first, which has no set bit to start from.
    const int t = std::countr_zero(n);
    // 64 bits wide: for n = 2^31 the shift is by 32.
    std::uint64_t rest = std::uint64_t{n} >> (t + 1);
    CORVESTA_TRY(m.encode_instruction(mir::Nop{}));
    // dst collects the product while Temp holds the running square, so dst must not lie in Temp's
    // slot unless n is a power of two.
    CORVESTA_TRY(m.encode_instruction(mir::Mov{dst, s1}));
    // Reducing straight after each product keeps the operands of the next one small when a modulus
    // is in use.
    auto times = [&](Reg d, Reg a, Reg b) -> Status {
        CORVESTA_TRY(m.emit_times(d, a, b));
        return reduce(d);
    };
    if (rest != 0) {
        CORVESTA_TRY(times(Reg::Temp, s1, s1));
        if (rest & 1) CORVESTA_TRY(times(dst, dst, Reg::Temp));
        // The shift comes before the squaring, so no square is emitted beyond the highest set bit.
        while ((rest >>= 1) != 0) {
            CORVESTA_TRY(times(Reg::Temp, Reg::Temp, Reg::Temp));
            if (rest & 1) CORVESTA_TRY(times(dst, dst, Reg::Temp));
        }
    }
    // Puts back the t trailing zeros by squaring. For a power of two this is all the work and Temp
    // is not touched: n = 8 is three squarings.
    for (int i = 0; i < t; ++i) CORVESTA_TRY(times(dst, dst, dst));
    return {};
}

// Negation is done in 64 bits because the lowest int32 has no positive counterpart in 32; it gives
// 2147483648, which fits the unsigned result.
std::uint32_t magnitude(std::int32_t n) {
    return n < 0 ? static_cast<std::uint32_t>(-(static_cast<std::int64_t>(n))) : static_cast<std::uint32_t>(n);
}

}  // namespace

Status Mir::emit_powi(Reg dst, Reg s1, std::int32_t n) {
    if (n == 0) return emit_divide(dst, dst, dst);
    CORVESTA_TRY(power_sequence(*this, dst, s1, magnitude(n), [](Reg) -> Status { return {}; }));
    // The power is built from the magnitude and inverted once at the end, so n = -2 gives 1 / (s1
    // * s1).
    if (n < 0) return emit_recip(dst, dst);
    return {};
}

Status Mir::emit_powi_mod(Reg dst, Reg s1, std::int32_t n, Reg m) {
    // `emit_rem` uses slot 0 as scratch after every product, so neither operand may live there.
    // The modulus is checked by `emit_rem` itself, and it must also stay clear of Temp, which
    // holds the running square.
    if (dst == Reg::Ret || s1 == Reg::Ret || dst == Reg::Left || s1 == Reg::Left)
        return fail_internal("assertion failed: dst != Reg::Ret && s1 != Reg::Ret");
    if (n == 0) return emit_divide(dst, dst, dst);
    // A negative exponent is passed on without the modulus, so its products are not reduced.
    if (n < 0) return emit_powi(dst, s1, n);
    return power_sequence(*this, dst, s1, magnitude(n), [&](Reg r) { return emit_rem(r, r, m); });
}

// A single argument is passed in Left, and one already there needs no move.
Status Mir::emit_call_arg(Reg a) {
    if (a == Reg::Left) return {};
    return encode_instruction(mir::Mov{Reg::Left, a});
}

// Places a in Left and b in Right, ordering the two moves so that neither argument is overwritten
// before it is read.
Status Mir::emit_call_args(Reg a, Reg b) {
    // A full swap would need a third register, as either move alone destroys the other argument.
    if (a == Reg::Right && b == Reg::Left) return fail_internal("xchg not defined for IR");
    if (b == Reg::Left) {
        // b has to leave Left before a is moved in. When a is Left as well, this one copy serves
        // both arguments.
        CORVESTA_TRY(encode_instruction(mir::Mov{Reg::Right, Reg::Left}));
        if (a != Reg::Left) CORVESTA_TRY(encode_instruction(mir::Mov{Reg::Left, a}));
        return {};
    }
    if (a == Reg::Right) {
        // The mirror case: a has to leave Right before b is moved in, and when both are Right this
        // copy is enough.
        CORVESTA_TRY(encode_instruction(mir::Mov{Reg::Left, Reg::Right}));
        if (b != Reg::Right) CORVESTA_TRY(encode_instruction(mir::Mov{Reg::Right, b}));
        return {};
    }
    if (b != Reg::Right) CORVESTA_TRY(encode_instruction(mir::Mov{Reg::Right, b}));
    if (a != Reg::Left) CORVESTA_TRY(encode_instruction(mir::Mov{Reg::Left, a}));
    return {};
}

Status Mir::emit_call(std::string_view name, std::uint32_t num_args) {
    // Names and counts come from programs a user wrote: refuse what the byte
    // code cannot hold before anything is appended.
    if (name.size() > kMaxNameBytes)
        return fail_invalid_argument(fmt::format("function name of {} bytes is too long", name.size()));
    // The two-byte form holds 7 bits in the first byte and 8 in the second, 15 in all, hence the
    // limit of 32767.
    if (num_args > kMaxCallArguments)
        return fail_invalid_argument(fmt::format("a call of {} arguments is too long", num_args));
    // The lookup serves just to refuse an unknown name. The function found is dropped, since the
    // Call stores the name and the count.
    if (num_args != 0) (void)CORVESTA_TRY(find_function(name));
    return encode_instruction(mir::Call{num_args, std::string(name)});
}

// In a complex program the name "f" is tried among the user functions as "f" and then as "cplx_f",
// and among the built-ins as "cplx_f" alone, so a real built-in is not picked up by accident.
Result<Func> Mir::find_function(std::string_view name) const {
    const Defuns* user = config_.defuns.get();
    if (user != nullptr && !user->empty()) {
        if (const Func* f = user->find(name)) return *f;
    }
    std::string lookup(name);
    if (is_complex() && !is_internal_callee(config_, name)) lookup = "cplx_" + lookup;
    if (user != nullptr && !user->empty()) {
        if (const Func* f = user->find(lookup)) return *f;
    }
    return find_math_builtin(lookup);
}

// --- complex bookkeeping ---------------------------------------------------

Result<std::size_t> Mir::flag_slot(Reg r) const {
    // A static register has no slot, so it must be refused before the optional is dereferenced.
    if (r.is_static()) return fail_internal("passing static registers to codegen");
    const std::size_t slot = *r.slot();
    // There are 32 flags, which makes Gen(29), in slot 31, the last register that has one.
    if (slot >= complex_flags_.size())
        return fail_internal(
            fmt::format("index out of bounds: the len is {} but the index is {}", complex_flags_.size(), slot));
    return slot;
}

// Gives 0 when both are complex, 1 when just b is, 2 when just a is and 3 when both are real.
Result<std::uint8_t> Mir::complex_pair_kind(Reg a, Reg b) const {
    const bool ca = complex_flags_[CORVESTA_TRY(flag_slot(a))] != 0;
    const bool cb = complex_flags_[CORVESTA_TRY(flag_slot(b))] != 0;
    if (ca && cb) return std::uint8_t{0};
    if (cb) return std::uint8_t{1};
    if (ca) return std::uint8_t{2};
    return std::uint8_t{3};
}

// The flags hold 0 or 1, so the bitwise and is a logical one. All three slots are resolved before
// the write, so a refused register changes nothing and dst may be one of the sources.
Status Mir::set_complex_if_both(Reg dst, Reg s1, Reg s2) {
    const std::size_t d = CORVESTA_TRY(flag_slot(dst));
    const std::uint8_t v = complex_flags_[CORVESTA_TRY(flag_slot(s1))] & complex_flags_[CORVESTA_TRY(flag_slot(s2))];
    complex_flags_[d] = v;
    return {};
}

// Between registers of one slot, such as Ret and Left, this changes nothing.
Status Mir::copy_complex(Reg dst, Reg src) {
    const std::size_t d = CORVESTA_TRY(flag_slot(dst));
    complex_flags_[d] = complex_flags_[CORVESTA_TRY(flag_slot(src))];
    return {};
}

Result<bool> Mir::complex_flag(Reg r) const { return complex_flags_[CORVESTA_TRY(flag_slot(r))] != 0; }

Status Mir::set_complex_flag(Reg r, bool is_complex) {
    // Storing strictly 0 or 1 is what lets `set_complex_if_both` combine flags bit by bit.
    complex_flags_[CORVESTA_TRY(flag_slot(r))] = is_complex ? 1 : 0;
    return {};
}

// Zeroes the imaginary half and clears the flag, leaving the real half alone; a register already
// real gets no instruction.
Status Mir::make_real(Reg r) {
    const std::size_t slot = CORVESTA_TRY(flag_slot(r));
    if (complex_flags_[slot] == 0) return {};
    // The imaginary companion of a register pair.
    Reg im = Reg::Temp;
    // Slot 0 pairs with Temp, slot 1 with Gen(1) and Gen(n) with Gen(2n + 5), so Gen(0) has
    // Gen(5). `flag_slot` has limited n to 29, whose companion Gen(63) is the highest number the
    // byte code can hold.
    if (r == Reg::Temp || r == Reg::Right) im = Reg::Gen(1);
    else if (r.is_gen()) im = Reg::Gen(static_cast<std::uint8_t>(2 * r.index + 5));
    // Xor with itself clears all bits whatever the register held, where subtracting it from itself
    // would keep a NaN. The flag is cleared afterwards, so a failed append leaves the register
    // marked complex.
    CORVESTA_TRY(emit_xor(im, im, im));
    complex_flags_[slot] = 0;
    return {};
}

}  // namespace corvesta::jit
