#include "core/recurrence/direct_plan/color_projection_body.hpp"

#include <algorithm>

#include "core/foundations/byte_cursor.hpp"

namespace corvesta {

Result<std::vector<std::uint8_t>> encode_color_projection_body(const ColorProjectionBody& body) {
    std::vector<std::uint8_t> out;
    auto w = append_writer(out);
    // Appending to memory cannot fail and the body's lists put their counts
    // as they are: what can be refused is a record count that disagrees with
    // its table.
    CORVESTA_TRY(write_fields<ColorProjectionBodyOpening>(w, body));
    CORVESTA_TRY(write_record(w, body));
    const Sha256Digest seal = sha256(out);
    out.insert(out.end(), seal.begin(), seal.end());
    return out;
}

Status check_color_projection_certificate_body(std::span<const std::uint8_t> body) {
    if (body.size() < fields_width<ColorProjectionBodyOpening>() + kColorProjectionSealWidth)
        return fail_integrity(color_projection_detail::kInvalidFraming);
    ByteCursor c(body, "recurrence color-projection certificate body");
    ColorProjectionBody opened;
    CORVESTA_TRY(read_fields<ColorProjectionBodyOpening>(c, opened));
    const auto sealed = body.first(body.size() - kColorProjectionSealWidth);
    const Sha256Digest computed = sha256(sealed);
    if (!std::equal(computed.begin(), computed.end(), body.begin() + sealed.size()))
        return fail_integrity("recurrence color-projection certificate body digest mismatch");
    return {};
}

}  // namespace corvesta
