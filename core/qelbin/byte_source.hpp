// A readable byte stream, the third kind of member payload the qelbin writer
// accepts (beside borrowed bytes and regular files).
//
// One read step fills at most the caller's buffer and returns how many bytes
// it delivered; 0 means the end.  Errors carry an I/O kind and a text, which
// the writer embeds in "could not read qelbin member {}: {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace corvesta {

enum class ByteSourceErrorKind : std::uint8_t {
    Interrupted,    // the step may be repeated
    UnexpectedEof,  // the source ended before the length it promised
    Other,
};

struct ByteSourceError {
    ByteSourceErrorKind kind = ByteSourceErrorKind::Other;
    std::string message;

    friend bool operator==(const ByteSourceError&, const ByteSourceError&) = default;
};

using ByteSourceRead = std::expected<std::size_t, ByteSourceError>;

class QelbinByteSource {
public:
    virtual ~QelbinByteSource() = default;
    // Delivers up to buffer.size() bytes into buffer; 0 at the end (and for an
    // empty buffer).
    [[nodiscard]] virtual ByteSourceRead read(std::span<std::uint8_t> buffer) = 0;
    // The number of bytes the source promises to deliver in all, when it
    // knows before it is read; the writer then places its payload before
    // reading it (and refuses a source that breaks the promise).
    [[nodiscard]] virtual std::optional<std::uint64_t> declared_length() const { return std::nullopt; }
};

}  // namespace corvesta
