// The 24-byte row form of eager couplings.
//
// When the prepared model parameters of an eager plan are bound, its
// couplings are written as a flat table of rows, read back row by row,
// remapped to the runtime's parameter numbering and written again.  A table
// of n couplings is exactly 24 * n bytes, rows in record order:
//
//     offset  size  field
//          0     4  real_parameter   u32 LE (kNoEagerParameter: none)
//          4     4  imag_parameter   u32 LE
//          8     8  constant_real    binary64 bit pattern, LE
//         16     8  constant_imag    binary64 bit pattern, LE
//
// Constants are copied as bit patterns, so a row read back is bit-identical
// to the record written (the sign of a zero survives).  A valid coupling has
// finite constants; a stored row breaking that is an Artifact error, a caller
// record breaking it an InvalidArgument error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta {

inline constexpr std::uint32_t kNoEagerParameter = 0xFFFF'FFFFu;
inline constexpr std::size_t kEagerCouplingRowSize = 24;

struct EagerCoupling {
    double constant_real = 0.0;
    double constant_imag = 0.0;
    std::uint32_t real_parameter = kNoEagerParameter;
    std::uint32_t imag_parameter = kNoEagerParameter;
};

// InvalidArgument "eager coupling row {} has non-finite {}" naming
// constant_real, else constant_imag, when a constant is infinite or NaN.
[[nodiscard]] Status check_eager_coupling_finite(const EagerCoupling& coupling, std::uint64_t row_index);

// Appends the 24-byte row of the record.
void encode_eager_coupling_row(const EagerCoupling& coupling, std::vector<std::uint8_t>& buffer);

// Reads one record from the bytes of exactly one row (Artifact errors:
// truncated at a field, byte offset overflow, trailing bytes, non-finite
// constant; the row index is the caller's).
[[nodiscard]] Result<EagerCoupling> decode_eager_coupling_row(std::span<const std::uint8_t> row,
                                                              std::uint64_t row_index);

// The same steps under the names some callers use.
[[nodiscard]] inline Status check_eager_coupling_record(const EagerCoupling& coupling, std::uint64_t row_index) {
    return check_eager_coupling_finite(coupling, row_index);
}
[[nodiscard]] inline Result<EagerCoupling> decode_eager_coupling_record(std::span<const std::uint8_t> row,
                                                                        std::uint64_t row_index) {
    return decode_eager_coupling_row(row, row_index);
}

}  // namespace corvesta
