// The generator's model catalogues, written by
// tests/support/recurrence/semantic_catalog.py into the fixture folder:
// MODEL.semantic.json, the sealed semantic catalogue, and
// MODEL.semantic_template.bin, the same templates as a template-input stream
//
//     text abi | text digest | 32-byte catalog, compiled-model and
//     prepared-kernel-pack digests | table list
//
// (a text is a u64 little-endian length and its bytes; a table list is the
// encoding the input digests are taken over). Read with bounds checks; a
// short or malformed stream gives no input.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/recurrence/template/template_input.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::recurrence::test {

// CORVESTA_SEMANTIC_FIXTURES must be defined when this is compiled; it gives the fixture folder
// without a trailing slash.
inline std::string fixture_text(const std::string& name) {
    return test_support::read_whole_text(std::string(CORVESTA_SEMANTIC_FIXTURES) + "/" + name);
}

// A cursor over the bytes with a sticky failure flag: after the first short read every later read
// gives zero or empty text, so the readers need not check each step and input() decides once at
// the end. One object serves one call of input(), which uses up the bytes.
class TemplateStream {
public:
    explicit TemplateStream(std::string bytes) : bytes_(std::move(bytes)) {}

    std::optional<RecurrenceTemplateInput> input() {
        RecurrenceTemplateInput in;
        in.abi = text();
        in.digest = text();
        // The stream holds a single digest text, which fills both members.
        in.canonical_digest = in.digest;
        // take() has already moved the cursor past the 32 bytes, so the copy starts 32 before it.
        for (Sha256Digest* d : {&in.catalog_digest, &in.compiled_model_digest, &in.prepared_kernel_pack_digest})
            if (take(32)) std::memcpy(d->data(), bytes_.data() + at_ - 32, 32);
        const std::uint64_t tables = u64();
        // Testing ok_ stops the loop at the first failure, so a false table count cannot keep it
        // running.
        for (std::uint64_t t = 0; ok_ && t < tables; ++t) in.add_table(table());
        // Bytes left over after the last table are refused as well as a short stream.
        if (!ok_ || at_ != bytes_.size()) return std::nullopt;
        return in;
    }

private:
    bool take(std::uint64_t n) {
        // Compared with the bytes left, because at_ + n could wrap around for a huge n. A failed
        // take leaves the cursor in place.
        if (!ok_ || n > bytes_.size() - at_) return ok_ = false;
        at_ += n;
        return true;
    }
    // Copied with memcpy since the cursor may be unaligned; the stream's little-endian bytes are
    // taken in the host's order.
    template <class T>
    T le() {
        T v{};
        if (take(sizeof(T))) std::memcpy(&v, bytes_.data() + at_ - sizeof(T), sizeof(T));
        return v;
    }
    std::uint64_t u64() { return le<std::uint64_t>(); }
    std::string text() {
        const std::uint64_t n = u64();
        if (!take(n)) return {};
        return bytes_.substr(at_ - n, n);
    }
    RecurrenceTable table() {
        std::string name = text();
        const std::uint64_t rows = u64();
        RecurrenceTable out(std::move(name), rows, {});
        const std::uint32_t columns = le<std::uint32_t>();
        for (std::uint32_t c = 0; ok_ && c < columns; ++c) {
            RecurrenceColumn column;
            column.name = text();
            column.dtype = text();
            const std::uint8_t rank = le<std::uint8_t>();
            std::uint64_t elements = 1;
            for (std::uint8_t d = 0; ok_ && d < rank; ++d) {
                column.shape.push_back(u64());
                // Divides before multiplying, so the product cannot overflow: in a 100-byte
                // stream, 20 elements times a dimension of 6 is refused because 20 > 100 / 6 = 16.
                // A zero dimension skips the division and makes the count 0.
                if (column.shape.back() != 0 && elements > bytes_.size() / column.shape.back()) ok_ = false;
                elements *= column.shape.back();
            }
            // The argument is an empty vector that only names the element type. The bytes left are
            // checked before the resize, so a false count allocates nothing.
            const auto fill = [&]<class T>(std::vector<T> v) {
                if (!ok_ || elements > (bytes_.size() - at_) / sizeof(T)) {
                    ok_ = false;
                    return;
                }
                v.resize(elements);
                if (elements != 0) std::memcpy(v.data(), bytes_.data() + at_, elements * sizeof(T));
                at_ += elements * sizeof(T);
                column.values = std::move(v);
            };
            if (column.dtype == "|u1") {
                column.kind = RecurrenceColumnKind::U8;
                fill(std::vector<std::uint8_t>{});
            } else if (column.dtype == "<u4") {
                column.kind = RecurrenceColumnKind::U32;
                fill(std::vector<std::uint32_t>{});
            } else if (column.dtype == "<u8") {
                column.kind = RecurrenceColumnKind::U64;
                fill(std::vector<std::uint64_t>{});
            } else if (column.dtype == "<i4") {
                column.kind = RecurrenceColumnKind::I32;
                fill(std::vector<std::int32_t>{});
            } else {
                // A dtype outside these four fails the whole stream.
                ok_ = false;
            }
            out.add_column(std::move(column));
        }
        return out;
    }

    std::string bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace corvesta::recurrence::test
