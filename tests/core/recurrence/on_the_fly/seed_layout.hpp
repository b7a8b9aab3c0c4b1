// A test-side walk over the byte layout of a valid process seed, written
// from the format table alone: every read the decoder must make, in order,
// with its offset, width and label, so that the tests can predict the exact
// refusal for any cut or any forged count.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace corvesta::on_the_fly::test_layout {

// Replays the field order of an encoded seed as a flat list of Read entries, which
// truncation_message then scans for the first read that fails in a shortened payload. Walker keeps
// one running offset; its helpers record a read and advance that offset, while the counts and
// flags found in the bytes decide how often the nested loops run. The entries are therefore
// contiguous and in payload order, which the scan relies on. Bytes are fetched without bounds
// checks, so the payload must be whole and valid.
struct Read {
    std::uint64_t offset = 0;
    std::uint64_t width = 0;
    std::string label;
    bool is_count = false;         // a u64 element count
    std::uint64_t minimum = 0;     // for counts: the smallest element size
    std::string count_label;       // for counts: the list label
};

// Holds a view, not a copy, so the payload bytes must stay alive and unchanged until walk() has
// returned.
class Walker {
public:
    explicit Walker(std::span<const std::uint8_t> payload) : p_(payload) {}

    // Call this once per Walker: the offset and the list are members that are not reset, so a
    // second call would start past the end of the payload.
    std::vector<Read> walk() {
        fixed(8, "magic");
        fixed(4, "schema version");
        fixed(4, "semantic hash revision");
        for (const char* d : {"process digest", "model digest", "template-catalog digest", "prepared-pack digest",
                              "direct-catalog digest", "normalization semantic digest"})
            fixed(32, d);
        text("normalization convention");
        // 231 is 20 bytes of anchor fields, with the pairing digest absent, plus one state of 211
        // bytes.
        const std::uint64_t anchors = count(231, "source anchors");
        for (std::uint64_t a = 0; a < anchors; ++a) {
            fixed(4, "source anchor slot");
            fixed(4, "source anchor external label");
            fixed(1, "source anchor initial-state flag");
            fixed(1, "source anchor color role");
            fixed(1, "source anchor fermion flag");
            if (presence("source anchor pairing-source contract digest"))
                fixed(32, "source anchor pairing-source contract digest");
            // 211 assumes one flavour-flow entry and no mass slot: 207 bytes for the other fields,
            // the flow count and the presence flag, plus 4.
            const std::uint64_t states = count(211, "source states");
            for (std::uint64_t s = 0; s < states; ++s) {
                fixed(4, "source state index");
                fixed(4, "source state public helicity");
                fixed(4, "source state source helicity");
                fixed(4, "source state source-template ID");
                fixed(4, "source state current-template ID");
                fixed(32, "source state source semantic digest");
                fixed(32, "source state current semantic digest");
                fixed(4, "source state momentum sign");
                for (const char* part : {"real", "imaginary"})
                    for (const char* half : {"numerator", "denominator"})
                        fixed(16, std::string("source state crossing phase ") + part + " " + half);
                fixed(4, "source state spin state");
                fixed(4, "source state chirality");
                const std::uint64_t flow = count(4, "source flavour flow");
                for (std::uint64_t f = 0; f < flow; ++f) fixed(4, "source flavour-flow entry");
                fixed(4, "source state quantum-number flow ID");
                fixed(32, "source state color-seed proof digest");
                fixed(1, "source wavefunction family");
                fixed(1, "source orientation");
                if (presence("source state prepared-mass parameter slot"))
                    fixed(4, "source state prepared-mass parameter slot");
            }
        }
        const std::uint64_t gather = count(4, "external gather permutation");
        for (std::uint64_t g = 0; g < gather; ++g) fixed(4, "external gather-permutation slot");
        fixed(1, "coupling-order policy");
        // A row takes 5 bytes, or 9 with a limit, yet counts as 1 here: two rows with 3 bytes left
        // pass the count check and fail at the hierarchy field instead.
        const std::uint64_t rows = count(1, "coupling policy rows");
        for (std::uint64_t r = 0; r < rows; ++r) {
            fixed(4, "coupling hierarchy");
            if (presence("explicit coupling limit")) fixed(4, "explicit coupling limit");
        }
        // 129 is an 8-byte name length, a one-byte name, the 32-byte digest, two 8-byte counts and
        // one 36-byte endpoint per list.
        const std::uint64_t classes = count(129, "pairing classes");
        for (std::uint64_t c = 0; c < classes; ++c) {
            text("pairing species");
            fixed(32, "pairing species semantic digest");
            for (const char* list : {"fundamental pairing endpoints", "antifundamental pairing endpoints"}) {
                const std::uint64_t endpoints = count(36, list);
                for (std::uint64_t e = 0; e < endpoints; ++e) {
                    fixed(4, std::string(list) + " source slot");
                    fixed(32, std::string(list) + " source-contract digest");
                }
            }
        }
        return reads_;
    }

private:
    // Copies in host byte order into a zeroed integer; width must not exceed 8, or the copy would
    // overrun v.
    std::uint64_t value(std::uint64_t offset, std::uint64_t width) const {
        std::uint64_t v = 0;
        std::memcpy(&v, p_.data() + offset, width);
        return v;
    }
    void fixed(std::uint64_t width, std::string label) {
        reads_.push_back({pos_, width, std::move(label), false, 0, {}});
        pos_ += width;
    }
    std::uint64_t count(std::uint64_t minimum, const std::string& label) {
        const std::uint64_t v = value(pos_, 8);
        reads_.push_back({pos_, 8, label + " count", true, minimum, label});
        pos_ += 8;
        return v;
    }
    // The flag is read before fixed() moves the offset past it; a value other than 1 counts as
    // absent.
    bool presence(const std::string& label) {
        const bool present = p_[pos_] == 1;
        fixed(1, label + " presence");
        return present;
    }
    // The length is recorded as a plain 8-byte read, not as a count, so a cut inside the text is
    // reported as a truncated text. An empty text still adds a read of width 0.
    void text(const std::string& label) {
        const std::uint64_t n = value(pos_, 8);
        fixed(8, label + " byte count");
        fixed(n, label);
    }

    std::span<const std::uint8_t> p_;
    std::uint64_t pos_ = 0;
    std::vector<Read> reads_;
};

// The refusal the decoder must give for the payload cut to `length` bytes
// (the message after the codec prefix); counts are those of the whole payload.
inline std::string truncation_message(const std::vector<Read>& reads, std::span<const std::uint8_t> payload,
                                      std::uint64_t length) {
    for (const Read& r : reads) {
        // Earlier reads all ended within the cut, so r.offset is at most length and the
        // subtraction cannot wrap. Cut to 10 bytes, the magic fits, but the schema version at byte
        // 8 would end at 12: need 4, have 2.
        if (r.offset + r.width > length)
            return "truncated " + r.label + " at byte " + std::to_string(r.offset) + ": need " +
                   std::to_string(r.width) + ", have " + std::to_string(length - r.offset);
        if (r.is_count) {
            std::uint64_t c = 0;
            std::memcpy(&c, payload.data() + r.offset, 8);
            // The check above guarantees that the 8 count bytes fit, so the remainder is not
            // negative. A gather count of 5 needs 20 bytes; with 19 left it is refused here,
            // before a slot is read.
            if (c * r.minimum > length - r.offset - 8)
                return r.count_label + " count cannot fit in the remaining payload";
        }
    }
    // An empty result means that the cut removes nothing the walk reads, as with the full length.
    return "";
}

}  // namespace corvesta::on_the_fly::test_layout
