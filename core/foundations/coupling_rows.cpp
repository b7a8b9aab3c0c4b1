/*
 * Converts eager couplings to and from their fixed-width row form and rejects constants that are
 * infinite or NaN. Encoding appends the fields without testing them, so a caller that wants a bad
 * record refused must run the finiteness check first. Decoding applies the same test itself, once
 * the row's length has proved exact. Encoder and decoder must keep the same field order,
 * parameters before constants, which is not the member order of the struct.
 */
#include "core/foundations/coupling_rows.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta {
namespace {

constexpr std::string_view kTable = "coupling";

// The kind is a parameter because one message serves both caller records and stored rows.
CorvestaError non_finite(CorvestaErrorKind kind, std::uint64_t row, std::string_view field) {
    return CorvestaError(kind, fmt::format("eager {} row {} has non-finite {}", kTable, row, field));
}

// The first constant that is not finite, in row order.
const char* first_non_finite_constant(const EagerCoupling& c) noexcept {
    if (!std::isfinite(c.constant_real)) return "constant_real";
    if (!std::isfinite(c.constant_imag)) return "constant_imag";
    return nullptr;
}

template <class T>
void append_le(std::vector<std::uint8_t>& buffer, T value) {
    // The bit cast yields bytes in host order, which equals the row's order only on a
    // little-endian host: 1u becomes 01 00 00 00.
    static_assert(std::endian::native == std::endian::little, "the engine runs on little-endian hosts");
    const auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

}  // namespace

Status check_eager_coupling_finite(const EagerCoupling& coupling, std::uint64_t row_index) {
    if (const char* field = first_non_finite_constant(coupling))
        return fail(non_finite(CorvestaErrorKind::InvalidArgument, row_index, field));
    return {};
}

void encode_eager_coupling_row(const EagerCoupling& coupling, std::vector<std::uint8_t>& buffer) {
    buffer.reserve(buffer.size() + kEagerCouplingRowSize);
    append_le(buffer, coupling.real_parameter);
    append_le(buffer, coupling.imag_parameter);
    append_le(buffer, std::bit_cast<std::uint64_t>(coupling.constant_real));
    append_le(buffer, std::bit_cast<std::uint64_t>(coupling.constant_imag));
}

Result<EagerCoupling> decode_eager_coupling_row(std::span<const std::uint8_t> row, std::uint64_t row_index) {
    const std::uint64_t length = row.size();
    std::uint64_t offset = 0;
    ByteCursor cursor(row, "eager coupling row");
    // Each field is checked against the row before it is read, so that the
    // message names the byte at which the row ends too early.
    const auto take = [&](std::uint64_t width) -> Status {
        // The offset shadows the cursor's position, so each width must match the read that follows
        // it.
        const auto end = checked_add(offset, width);
        if (!end)
            return fail(CorvestaErrorKind::Artifact,
                        fmt::format("eager {} row {} byte offset overflow", kTable, row_index));
        // The offset still marks the start of the field that does not fit: a 10-byte row fails at
        // the first constant (8 + 8 > 10) and reports byte 8.
        if (*end > length)
            return fail(CorvestaErrorKind::Artifact,
                        fmt::format("eager {} row {} is truncated at byte {}", kTable, row_index, offset));
        offset = *end;
        return {};
    };
    EagerCoupling coupling;
    CORVESTA_TRY(take(4));
    coupling.real_parameter = CORVESTA_TRY(cursor.read_u32_le());
    CORVESTA_TRY(take(4));
    coupling.imag_parameter = CORVESTA_TRY(cursor.read_u32_le());
    CORVESTA_TRY(take(8));
    coupling.constant_real = CORVESTA_TRY(cursor.read_f64_le());
    CORVESTA_TRY(take(8));
    coupling.constant_imag = CORVESTA_TRY(cursor.read_f64_le());
    // The subtraction cannot wrap, since take never moves the offset past the length; a 30-byte
    // row reports 6 trailing bytes.
    if (offset != length)
        return fail(CorvestaErrorKind::Artifact,
                    fmt::format("eager {} row {} has {} trailing bytes", kTable, row_index, length - offset));
    if (const char* field = first_non_finite_constant(coupling))
        return fail(non_finite(CorvestaErrorKind::Artifact, row_index, field));
    return coupling;
}

}  // namespace corvesta
