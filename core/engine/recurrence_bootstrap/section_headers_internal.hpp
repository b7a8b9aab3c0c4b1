// The fixed headers in front of a bootstrap image's body and of its physics
// section, each described once: the encoder stores a header by its
// description and the decoder reads and checks it by the same one, each
// fixed field refused in the format's words as soon as it is read.
//
//   image:   magic "QELRBIN1" | u16 version 1 | u16 flags 0 |
//            u32 header length 64 | u64 body length | 32-byte body SHA-256 |
//            8 reserved zero bytes
//   physics: magic "QELRPHM1" | u16 version 1 | u16 flags 0 | u32 body length
#pragma once

#include <array>
#include <new>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <span>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/engine/recurrence_bootstrap/image_records.hpp"
#include "core/engine/recurrence_bootstrap/physics_section.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"

namespace corvesta::recurrence_bootstrap {

namespace section_headers {

// Each refusal states its whole message (the format's name within it), so
// the fields below leave their text empty.
[[nodiscard]] inline CorvestaError image_magic_refused(std::string_view, std::uint64_t) {
    return CorvestaError::compatibility(
        fmt::format("unsupported recurrence bootstrap magic; expected {}", kBootstrapImageFormat));
}
[[nodiscard]] inline CorvestaError image_header_refused(std::string_view, std::uint64_t) {
    return CorvestaError::compatibility(fmt::format("unsupported {} version/flags/header", kBootstrapImageFormat));
}
[[nodiscard]] inline CorvestaError physics_magic_refused(std::string_view, std::uint64_t) {
    return CorvestaError::compatibility(
        fmt::format("unsupported recurrence physics binary magic; expected {}", kPhysicsSectionFormat));
}
[[nodiscard]] inline CorvestaError physics_version_refused(std::string_view, std::uint64_t found) {
    return CorvestaError::compatibility(
        fmt::format("unsupported recurrence physics binary version {}; expected 1", found));
}
[[nodiscard]] inline CorvestaError physics_flags_refused(std::string_view, std::uint64_t) {
    return CorvestaError::compatibility("recurrence physics binary reserved flags must be zero");
}

}  // namespace section_headers

struct BootstrapImageHeader {
    std::uint64_t body_length = 0;
    Sha256Digest body_sha256{};
};
struct PhysicsSectionHeader {
    std::uint32_t body_length = 0;
};

}  // namespace corvesta::recurrence_bootstrap

namespace corvesta {

template <>
struct FixedRecord<recurrence_bootstrap::BootstrapImageHeader> {
    using H = recurrence_bootstrap::BootstrapImageHeader;
    static constexpr std::tuple fields{
        Magic<8>{magic_bytes<8>(recurrence_bootstrap::kBootstrapImageMagic), "magic", "",
                 recurrence_bootstrap::section_headers::image_magic_refused},
        Constant<std::uint16_t>{recurrence_bootstrap::kBootstrapImageVersion, "version", "",
                                recurrence_bootstrap::section_headers::image_header_refused},
        Constant<std::uint16_t>{0, "flags", "", recurrence_bootstrap::section_headers::image_header_refused},
        Constant<std::uint32_t>{recurrence_bootstrap::kBootstrapImageHeaderLength, "header length", "",
                                recurrence_bootstrap::section_headers::image_header_refused},
        Le<&H::body_length>{"body length"},
        LeWords<&H::body_sha256>{"body SHA-256"},
        ZeroFill<8>{"reserved", "", recurrence_bootstrap::section_headers::image_header_refused}};
};

template <>
struct FixedRecord<recurrence_bootstrap::PhysicsSectionHeader> {
    using H = recurrence_bootstrap::PhysicsSectionHeader;
    static constexpr std::tuple fields{
        Magic<8>{magic_bytes<8>(recurrence_bootstrap::kPhysicsSectionMagic), "magic", "",
                 recurrence_bootstrap::section_headers::physics_magic_refused},
        Constant<std::uint16_t>{1, "version", "", recurrence_bootstrap::section_headers::physics_version_refused},
        Constant<std::uint16_t>{0, "flags", "", recurrence_bootstrap::section_headers::physics_flags_refused},
        Le<&H::body_length>{"body length"}};
};

static_assert(record_width<recurrence_bootstrap::BootstrapImageHeader>() ==
              recurrence_bootstrap::kBootstrapImageHeaderLength);
static_assert(record_width<recurrence_bootstrap::PhysicsSectionHeader>() ==
              recurrence_bootstrap::kPhysicsSectionHeaderLength);

}  // namespace corvesta

namespace corvesta::recurrence_bootstrap {

// Appends a described header to `out`.
template <class Header>
void append_header(std::vector<std::uint8_t>& out, const Header& header) {
    // A fixed-width description into a growing vector cannot fail.
    auto w = append_writer(out);
    (void)write_record(w, header);
}

// Reads the described header at the front of `bytes`, each fixed field
// checked as it is read; "truncated {format} header" when they are shorter.
template <class Header>
[[nodiscard]] Result<Header> read_header(std::span<const std::uint8_t> bytes, std::string_view format) {
    constexpr std::size_t length = record_width<Header>();
    if (bytes.size() < length) return fail_serialization(fmt::format("truncated {} header", format));
    ByteCursor cursor(bytes.first(length), format);
    Header header;
    CORVESTA_TRY(read_record(cursor, header));
    return header;
}

// Room for `n` bytes of an encoding, reserved before the encoder writes.
[[nodiscard]] inline Status reserve_encoding(std::vector<std::uint8_t>& out, std::size_t n, std::string_view format) {
    try {
        out.reserve(n);
    } catch (const std::bad_alloc&) {
        return fail_artifact(fmt::format("could not allocate {} bytes for {}: out of memory", n, format));
    }
    return {};
}

// The size pass and the writer must agree on the bytes an encoding takes.
[[nodiscard]] inline Status check_encoded_size(std::size_t sized, std::size_t written, std::string_view format) {
    if (sized == written) return {};
    return fail_serialization(
        fmt::format("could not encode {}: size pass gave {} bytes, writer {}", format, sized, written));
}

}  // namespace corvesta::recurrence_bootstrap
