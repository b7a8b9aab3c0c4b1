/*
 * Turns a Python object holding NumPy columns into an eager runtime container on disk and returns
 * a dict that describes it. Columns are copied into blocks owned by one checked input, and the
 * bytes to be digested are noted in the same pass. A borrowed view over those copies feeds the
 * lowering, and the plan is then written with the interpreter lock released. Helpers that return
 * an optional or a bool need the lock and leave a Python exception set on failure. Those that
 * return Status or Result carry the error in the value and leave Python alone.
 */
#include "python/eager_lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/eager_lowering_v3/eager_lowering.hpp"
#include "core/eager_runtime/eager_container_writer.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/huge_pages.hpp"
#include "core/foundations/little_endian.hpp"
#include "core/foundations/column_views.hpp"
#include "core/foundations/digest.hpp"
#include "python/errors.hpp"
#include "python/fixed_key_dict.hpp"
#include "python/numpy_api.hpp"
#include "python/path_argument.hpp"

namespace corvesta::python {
namespace {

// ---------------------------------------------------------------------------
// Digest primitives.

template <class Digest>
void update_u64(Digest& digest, std::uint64_t value) {
    // The integer goes in as eight little-endian bytes whatever its size, so 258 contributes 02 01
    // and six zero bytes. These helpers are templates because the same encoding feeds both the
    // deferred DigestPieces and the running Sha256 fingerprint.
    const auto bytes = le_bytes(value);
    digest.update(std::span<const std::uint8_t>(bytes));
}
template <class Digest>
void update_text(Digest& digest, std::string_view text) {
    // The length goes before the text so that neighbouring texts cannot run together: "ab" then
    // "c" and "a" then "bc" would otherwise give the same bytes and the same digest.
    update_u64(digest, text.size());
    digest.update(text);
}
template <class Digest>
bool update_u32_count(Digest& digest, std::uint64_t count) {
    // The count is checked before it is narrowed, since a truncated count would make two different
    // inputs digest alike. On failure nothing is added and a ValueError is set, so the caller has
    // to stop at once.
    if (!fits_u32(count)) {
        raise_python_error(PyExc_ValueError, "eager lowering count exceeds u32");
        return false;
    }
    const auto bytes = le_bytes(static_cast<std::uint32_t>(count));
    digest.update(std::span<const std::uint8_t>(bytes));
    return true;
}
template <class Digest>
bool update_u8_rank(Digest& digest, std::uint64_t rank) {
    // Rank takes a single byte in the digest, so 255 is the largest that can be encoded. As with
    // the u32 count, a false return means that a Python error is set and no byte was added.
    if (rank > 255) {
        raise_python_error(PyExc_ValueError, "eager lowering rank exceeds u8");
        return false;
    }
    const std::uint8_t byte = static_cast<std::uint8_t>(rank);
    digest.update(std::span<const std::uint8_t>(&byte, 1));
    return true;
}

// The bytes the input digest covers, in order, without hashing them yet:
// the names, counts and shapes gathered here, the column values where the
// copies hold them. The digest is taken while the container is written,
// beside its members in the vector lanes (one chain of 100 MB alone cost
// as long as all the members together), or at once where the lowering
// fails first (its error must not hide a digest that does not match).
class DigestPieces {
public:
    void update(std::span<const std::uint8_t> bytes) {
        // A new piece starts only at the beginning or after a run of column values; otherwise the
        // bytes extend the last piece. A name, a dtype and a shape in a row thus become one piece,
        // followed by one for the values.
        if (pieces_.empty() || pieces_.back().values != nullptr) pieces_.push_back({nullptr, heads_.size(), 0});
        heads_.insert(heads_.end(), bytes.begin(), bytes.end());
        pieces_.back().length += bytes.size();
        length_ += bytes.size();
    }
    void update(std::string_view text) {
        update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // Values that stay where they are until the digest is taken.
    void values(std::span<const std::uint8_t> bytes) {
        // An empty span may have a null data pointer, and a null `values` marks a piece as lying
        // in heads_. Leaving empty spans out keeps that marker unambiguous and changes no digest,
        // as they add no bytes.
        if (bytes.empty()) return;
        pieces_.push_back({bytes.data(), 0, bytes.size()});
        length_ += bytes.size();
    }

    std::uint64_t length() const noexcept { return length_; }

    // Fills `into` with the bytes from `offset` on; the pieces are read
    // front to back, each offset where the last read ended.
    Status read(std::uint64_t offset, std::span<std::uint8_t> into) {
        // The reader keeps a cursor and cannot seek, so an offset other than the end of the last
        // read is an error, not a silent digest of the wrong bytes. It follows that the pieces can
        // be streamed this way once per object.
        if (offset != read_at_) return fail_internal("eager lowering input digest read out of order");
        while (!into.empty()) {
            if (piece_ >= pieces_.size()) return fail_internal("eager lowering input digest read past its end");
            const Piece& p = pieces_[piece_];
            const std::uint8_t* from = p.values != nullptr ? p.values : heads_.data() + p.at;
            // One call may cross several pieces. With pieces of 10 and 100 bytes and a 32-byte
            // target, the first round takes 10 and moves on, the second takes 22 and leaves
            // within_ at 22, and the next call must then ask for offset 32.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), p.length - within_));
            std::memcpy(into.data(), from + within_, take);
            into = into.subspan(take);
            within_ += take;
            read_at_ += take;
            // The cursor moves on as soon as a piece is used up, so within_ stays below the length
            // of the piece it points into. A piece of length zero, which an empty update can
            // create, is stepped over here as well.
            if (within_ == p.length) ++piece_, within_ = 0;
        }
        return {};
    }

    // The digest at once, from the first byte.
    std::string digest() const {
        // This walks the pieces without touching the read cursor, so it gives the full digest even
        // after a streamed read was begun or broken off. It hashes everything on the calling
        // thread, and the column copies must still be alive.
        Sha256 sha;
        for (const Piece& p : pieces_)
            sha.update(std::span<const std::uint8_t>(p.values != nullptr ? p.values : heads_.data() + p.at,
                                                     static_cast<std::size_t>(p.length)));
        return to_hex(sha.finish());
    }

private:
    struct Piece {
        const std::uint8_t* values;  // null: heads_[at, at + length)
        // An offset and not a pointer, because heads_ may reallocate while later names and shapes
        // are appended. Column values can be held by pointer, since their blocks do not move.
        std::size_t at;
        std::size_t length;
    };
    std::vector<std::uint8_t> heads_;
    std::vector<Piece> pieces_;
    std::uint64_t length_ = 0;
    // read_at_, piece_ and within_ describe one position: the total bytes handed out, the current
    // piece and the offset inside it. They have to advance together.
    std::uint64_t read_at_ = 0;
    std::size_t piece_ = 0;
    std::uint64_t within_ = 0;
};

constexpr std::string_view kDigestMismatch = "eager lowering input digest does not match its primitive columns";

// ---------------------------------------------------------------------------
// Attributes.

std::optional<std::string> text_of(PyObject* value, std::string_view name) {
    if (!PyUnicode_Check(value)) {
        raise_python_error(PyExc_TypeError, fmt::format("eager lowering {} must be a string", name));
        return std::nullopt;
    }
    return utf8_of(value);
}

std::optional<std::string> read_string_attribute(PyObject* object, const char* name) {
    // PyObject_GetAttrString returns a new reference, which PyRef takes over. When the attribute
    // is absent or its getter raises, Python's own exception stays set and reaches the caller
    // unchanged.
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (!value) return std::nullopt;
    return text_of(value.get(), name);
}

std::optional<std::string> read_nonempty_string_attribute(PyObject* object, const char* name) {
    auto text = read_string_attribute(object, name);
    if (text && text->empty()) {
        raise_python_error(PyExc_ValueError, fmt::format("eager lowering {} must not be empty", name));
        return std::nullopt;
    }
    return text;
}

// Reads an iterable of strings in its own order. `required` governs only whether the list may be
// empty; in either case the entries must be non-empty and distinct. The checks on the contents run
// after the whole iteration, so a wrong type is reported before an empty or repeated entry.
std::optional<std::vector<std::string>> read_string_list_attribute(PyObject* object, const char* name, bool required) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (!value) return std::nullopt;
    PyRef iterator = PyRef::steal(PyObject_GetIter(value.get()));
    if (!iterator) {
        // The exception from PyObject_GetIter is dropped first so that the one raised here, which
        // names the attribute, takes its place.
        PyErr_Clear();
        raise_python_error(PyExc_TypeError, fmt::format("{} must be iterable", name));
        return std::nullopt;
    }
    std::vector<std::string> items;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_Check(item.get())) {
            raise_python_error(PyExc_TypeError, fmt::format("{} entries must be strings", name));
            return std::nullopt;
        }
        auto text = utf8_of(item.get());
        if (!text) return std::nullopt;
        items.push_back(std::move(*text));
    }
    // PyIter_Next returns null both at the end and when the iterator raises, so only the error
    // indicator tells the two apart. Without this test a failing iterator would pass for a shorter
    // list.
    if (PyErr_Occurred()) return std::nullopt;
    if (required && items.empty()) {
        raise_python_error(PyExc_ValueError, fmt::format("{} must not be empty", name));
        return std::nullopt;
    }
    for (const std::string& item : items)
        if (item.empty()) {
            raise_python_error(PyExc_ValueError, fmt::format("{} entries must not be empty", name));
            return std::nullopt;
        }
    // The set holds views into `items`, so the vector must not grow or change while the set is in
    // use. An insert that reports no new element is the duplicate.
    std::set<std::string_view> seen;
    for (const std::string& item : items)
        if (!seen.insert(item).second) {
            raise_python_error(PyExc_ValueError, fmt::format("{} contains duplicate strings", name));
            return std::nullopt;
        }
    return items;
}

std::optional<std::vector<PyRef>> collect(PyObject* object, const char* attribute, const char* not_iterable) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, attribute));
    if (!value) return std::nullopt;
    PyRef iterator = PyRef::steal(PyObject_GetIter(value.get()));
    if (!iterator) {
        PyErr_Clear();
        raise_python_error(PyExc_TypeError, not_iterable);
        return std::nullopt;
    }
    // The iteration is finished before any item is looked at, and the vector owns a reference to
    // each. Attribute reads on one item can run Python code, and the remaining items stay alive
    // even if that code alters the original container.
    std::vector<PyRef> items;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) items.push_back(std::move(item));
    if (PyErr_Occurred()) return std::nullopt;
    return items;
}

// ---------------------------------------------------------------------------
// Columns, copied into owned memory at once.

enum class ColumnDtype : std::uint8_t { U8 = 0, U32 = 1, U64 = 2, I32 = 3, F64 = 4 };

// A column's values, within the input's value blocks.
using OwnedValues =
    std::variant<std::span<const std::uint8_t>, std::span<const std::uint32_t>, std::span<const std::uint64_t>,
                 std::span<const std::int32_t>, std::span<const double>>;

// Where the copies of the columns go: large blocks handed out front to
// back, each column at a 64-byte boundary, advised huge pages whole. The
// copies live until the container is written (the input digest is taken
// there); a block of its own for each column took a page fault per 4 KiB
// for most of them (below the size that gets huge pages), as many faults
// as the rest of the lowering makes. A block's room past its last column
// is never touched, so it costs address space only.
class ValueBlocks {
public:
    // Room for `bytes` bytes; std::bad_alloc when there is none.
    std::uint8_t* take(std::size_t bytes) {
        // Sizes are rounded up to a multiple of 64, so 100 becomes 128 and the next column starts
        // aligned. For a size close to the largest size_t the addition wraps round to a small
        // number, which shows as a result below `bytes` and is refused.
        const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
        if (rounded < bytes) throw std::bad_alloc();
        if (rounded > left_) {
            // A block is at least 64 MiB, and a larger request is rounded up to whole 2 MiB pages,
            // so 69 MiB takes 70 MiB. Either size is a multiple of the alignment, which
            // std::aligned_alloc asks for. What was left in the previous block is given up, since
            // only one block is filled at a time.
            const std::size_t size = std::max(kBlockSize, (rounded + kHugePage - 1) / kHugePage * kHugePage);
            if (size < rounded) throw std::bad_alloc();
            Block block(static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, size)));
            if (!block) throw std::bad_alloc();
            advise_huge_pages(block.get(), size);
            next_ = block.get();
            left_ = size;
            blocks_.push_back(std::move(block));
        }
        std::uint8_t* at = next_;
        next_ += rounded;
        left_ -= rounded;
        return at;
    }

private:
    static constexpr std::size_t kAlignment = 64;
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    static constexpr std::size_t kBlockSize = std::size_t{64} << 20;
    // Memory from std::aligned_alloc has to go back through std::free; the default deleter of
    // unique_ptr would use delete[].
    struct Free {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };
    using Block = std::unique_ptr<std::uint8_t[], Free>;
    // Growing this vector, or moving the whole ValueBlocks, moves the owning pointers but not the
    // memory behind them. Column spans and digest pieces rely on that, as they keep raw addresses
    // into the blocks.
    std::vector<Block> blocks_;
    std::uint8_t* next_ = nullptr;
    std::size_t left_ = 0;
};

// The name and shape are owned here, but `values` only points into the ValueBlocks of the same
// input. A column copied out of its CheckedEagerInput is valid no longer than those blocks.
struct OwnedColumn {
    std::string name;
    ColumnDtype dtype = ColumnDtype::U8;
    std::vector<std::uint64_t> shape;
    std::uint64_t element_count = 0;
    OwnedValues values;
};

struct OwnedTable {
    std::string name;
    std::uint64_t row_count = 0;
    std::vector<OwnedColumn> columns;
    // Maps a name to an index in `columns`, not to a pointer, because the vector reallocates while
    // columns are added. std::less<> allows a lookup by string_view without building a string.
    std::map<std::string, std::size_t, std::less<>> by_name;
};

// The tables' spans and the digest pieces both point into `values`, so the three must stay
// together. Moving the struct keeps those addresses good, as the blocks themselves stay put;
// copying is ruled out by the unique_ptr blocks.
struct CheckedEagerInput {
    std::string abi, process_key, model_name;
    std::vector<std::string> string_catalog, canonical_ir_catalog, semantic_limitations;
    std::vector<OwnedTable> tables;
    std::map<std::string, std::size_t, std::less<>> by_name;
    // What the digest covers, and the digest the input declares.
    DigestPieces digest;
    std::string declared_digest;
    ValueBlocks values;
    // The two canonical-input-order columns as byte pairs, made for the view.
    mutable std::deque<std::vector<U8Pair>> order_pairs;
};

// These are the spellings of NumPy's dtype.str, in which "<" is little-endian and "|" means that
// byte order does not apply. Big-endian data, bool ("|b1") and signed 64-bit ("<i8") get nullopt,
// which the caller reports as an unsupported dtype.
std::optional<ColumnDtype> dtype_of_text(std::string_view text) {
    if (text == "|u1") return ColumnDtype::U8;
    if (text == "<u4") return ColumnDtype::U32;
    if (text == "<u8") return ColumnDtype::U64;
    if (text == "<i4") return ColumnDtype::I32;
    if (text == "<f8") return ColumnDtype::F64;
    return std::nullopt;
}

int numpy_type(ColumnDtype dtype) {
    switch (dtype) {
        case ColumnDtype::U8: return NPY_UINT8;
        case ColumnDtype::U32: return NPY_UINT32;
        case ColumnDtype::U64: return NPY_UINT64;
        case ColumnDtype::I32: return NPY_INT32;
        case ColumnDtype::F64: return NPY_FLOAT64;
    }
    return NPY_UINT8;
}

bool copyable(PyArrayObject* array, std::uint64_t count) {
    // An empty column passes whatever its flags or data pointer, since nothing will be read from
    // it. The caller has already insisted on C order, so for a filled column the tests that still
    // matter are alignment and a non-null data pointer.
    if (count > 0 &&
        (!PyArray_ISALIGNED(array) || !(PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array)) ||
         PyArray_DATA(array) == nullptr)) {
        raise_python_error(PyExc_ValueError,
                           "NumPy column is not contiguous: The given array is not contiguous or is misaligned.");
        return false;
    }
    return true;
}

// Copies the column into `blocks`; the digest covers the copy, where it
// stays.
template <class T>
void copy_values(PyArrayObject* array, std::uint64_t count, OwnedValues& out, ValueBlocks& blocks,
                 DigestPieces& digest) {
    // An empty column still stores a span of its own type. The variant thus remembers the element
    // type, and ViewBuilder::typed finds an empty u32 column as u32 and does not report a wrong
    // type. No room is taken and no digest piece is made.
    if (count == 0) {
        out = std::span<const T>();
        return;
    }
    // The array holds `count` values, so their byte size fits in memory.
    const auto n = static_cast<std::size_t>(count);
    // The block hands out 64-byte boundaries, which meets the alignment of every element type used
    // here and makes the cast to T below valid.
    std::uint8_t* values = blocks.take(n * sizeof(T));
    std::memcpy(values, PyArray_DATA(array), n * sizeof(T));
    digest.values(std::span<const std::uint8_t>(values, n * sizeof(T)));
    out = std::span<const T>(reinterpret_cast<const T*>(values), n);
}

// Reads one column object: checks, then copies and digests the copy.
std::optional<OwnedColumn> read_column_name(PyObject* column) {
    // Only the name is filled in at this stage. The caller can then refuse a duplicate column
    // before its values are examined and copied by read_column_body.
    OwnedColumn out;
    auto name = read_nonempty_string_attribute(column, "name");
    if (!name) return std::nullopt;
    out.name = std::move(*name);
    return out;
}

// All checks on the array come before the first digest update, and a false return has a Python
// error set. The input digest then gets name, dtype text, rank, full shape and values, in that
// order. The fingerprint gets name, dtype text, rank and the inner dimensions alone. Reordering
// these calls would change the digests that inputs are compared against.
bool read_column_body(PyObject* column, const std::string& table, std::uint64_t row_count, OwnedColumn& out,
                      ValueBlocks& blocks, DigestPieces& digest, Sha256& fingerprint) {
    PyRef values = PyRef::steal(PyObject_GetAttrString(column, "values"));
    if (!values) return false;
    PyRef dtype = PyRef::steal(PyObject_GetAttrString(values.get(), "dtype"));
    if (!dtype) return false;
    PyRef dtype_str = PyRef::steal(PyObject_GetAttrString(dtype.get(), "str"));
    if (!dtype_str) return false;
    Py_ssize_t size = 0;
    const char* dtype_data =
        PyUnicode_Check(dtype_str.get()) ? PyUnicode_AsUTF8AndSize(dtype_str.get(), &size) : nullptr;
    if (dtype_data == nullptr) {
        // A dtype.str that is not a string leaves no exception behind, while a failed UTF-8
        // conversion sets its own. Testing the indicator keeps the more specific error in the
        // second case.
        if (!PyErr_Occurred()) raise_python_error(PyExc_TypeError, "dtype.str must be a string");
        return false;
    }
    // The character pointer belongs to dtype_str, so the text is copied for use in the messages
    // and digests below.
    const std::string dtype_text(dtype_data, static_cast<std::size_t>(size));
    PyRef flags = PyRef::steal(PyObject_GetAttrString(values.get(), "flags"));
    if (!flags) return false;
    PyRef writeable = PyRef::steal(PyObject_GetAttrString(flags.get(), "writeable"));
    if (!writeable) return false;
    const int is_writeable = PyObject_IsTrue(writeable.get());
    if (is_writeable < 0) return false;
    // The raise calls in this function return a null object pointer, so the comma operator
    // discards it and yields the bool false.
    if (is_writeable)
        return raise_python_error(PyExc_ValueError, fmt::format("{}.{} must be read-only", table, out.name)), false;
    const auto kind = dtype_of_text(dtype_text);
    if (!kind)
        return raise_python_error(PyExc_ValueError,
                                  fmt::format("{}.{} has unsupported dtype {}", table, out.name, dtype_text)),
               false;
    out.dtype = *kind;
    // Up to here `values` was reached through attributes alone, which any Python object could
    // offer. The cast to PyArrayObject needs a real array, and its descriptor must be equivalent
    // to the type that the text named, because the copy takes its element size from that text.
    bool matches = PyArray_Check(values.get());
    if (matches) {
        PyArray_Descr* wanted = PyArray_DescrFromType(numpy_type(*kind));
        matches = wanted != nullptr &&
                  PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(values.get())), wanted);
        // PyArray_DescrFromType gives a new reference, so it is released on the matching and the
        // non-matching path alike; the X form accepts null.
        Py_XDECREF(wanted);
    }
    if (!matches)
        return raise_python_error(PyExc_TypeError,
                                  fmt::format("{}.{} is not a NumPy array with dtype {}", table, out.name, dtype_text)),
               false;
    auto* array = reinterpret_cast<PyArrayObject*>(values.get());
    if (!PyArray_IS_C_CONTIGUOUS(array))
        return raise_python_error(PyExc_ValueError, fmt::format("{}.{} must be C-contiguous", table, out.name)), false;
    const int rank = PyArray_NDIM(array);
    for (int d = 0; d < rank; ++d) out.shape.push_back(static_cast<std::uint64_t>(PyArray_DIMS(array)[d]));
    // Rank is tested first because a zero-dimensional array has no shape[0] to compare. For a
    // row_count of 3, shape (3, 4) passes with 12 elements and (4, 3) is refused.
    if (rank == 0 || out.shape[0] != row_count)
        return raise_python_error(PyExc_ValueError,
                                  fmt::format("{}.{} shape does not match row_count", table, out.name)),
               false;
    out.element_count = static_cast<std::uint64_t>(PyArray_SIZE(array));
    if (!copyable(array, out.element_count)) return false;
    update_text(digest, out.name);
    update_text(digest, dtype_text);
    if (!update_u8_rank(digest, out.shape.size())) return false;
    for (std::uint64_t d : out.shape) update_u64(digest, d);
    // The digest is of the copy, and nothing below looks at NumPy memory
    // again.
    switch (*kind) {
        case ColumnDtype::U8: copy_values<std::uint8_t>(array, out.element_count, out.values, blocks, digest); break;
        case ColumnDtype::U32: copy_values<std::uint32_t>(array, out.element_count, out.values, blocks, digest); break;
        case ColumnDtype::U64: copy_values<std::uint64_t>(array, out.element_count, out.values, blocks, digest); break;
        case ColumnDtype::I32: copy_values<std::int32_t>(array, out.element_count, out.values, blocks, digest); break;
        case ColumnDtype::F64: copy_values<double>(array, out.element_count, out.values, blocks, digest); break;
    }
    update_text(fingerprint, out.name);
    update_text(fingerprint, dtype_text);
    if (!update_u8_rank(fingerprint, out.shape.size())) return false;
    // Starts at 1 to leave out the row dimension: arrays of shape (10, 4) and (500, 4) both
    // contribute just 4. The fingerprint therefore describes the schema and stays the same for any
    // number of rows.
    for (std::size_t d = 1; d < out.shape.size(); ++d) update_u64(fingerprint, out.shape[d]);
    return true;
}

// The input's ABI, names and catalogues, each attribute read and checked
// in turn; false with a Python error set on the first that fails.
bool read_eager_input_header(PyObject* object, CheckedEagerInput& in) {
    auto abi = read_string_attribute(object, "abi");
    if (!abi) return false;
    // The ABI is settled before any other attribute is read, so an input made for another ABI is
    // reported as such and not by whichever attribute happens to differ.
    if (*abi != kEagerLoweringInputAbi) {
        raise_python_error(PyExc_ValueError, fmt::format("unsupported eager lowering input ABI {}", *abi));
        return false;
    }
    in.abi = std::move(*abi);
    auto process_key = read_nonempty_string_attribute(object, "process_key");
    if (!process_key) return false;
    auto model_name = read_nonempty_string_attribute(object, "model_name");
    if (!model_name) return false;
    in.process_key = std::move(*process_key);
    in.model_name = std::move(*model_name);
    auto strings = read_string_list_attribute(object, "string_catalog", false);
    if (!strings) return false;
    auto irs = read_string_list_attribute(object, "canonical_ir_catalog", false);
    if (!irs) return false;
    auto limitations = read_string_list_attribute(object, "semantic_limitations", true);
    if (!limitations) return false;
    in.string_catalog = std::move(*strings);
    in.canonical_ir_catalog = std::move(*irs);
    in.semantic_limitations = std::move(*limitations);
    return true;
}

// A table's row count: any integer converts (a NumPy count as well as an
// int); a float or a text does not.
std::optional<std::uint64_t> read_table_row_count(PyObject* table_object) {
    PyRef row_count = PyRef::steal(PyObject_GetAttrString(table_object, "row_count"));
    if (!row_count) return std::nullopt;
    PyRef row_index = PyRef::steal(PyNumber_Index(row_count.get()));
    if (!row_index) return std::nullopt;
    const unsigned long long rows = PyLong_AsUnsignedLongLong(row_index.get());
    // All bits set is also a legal result, namely 2^64 - 1, so the error indicator decides. A
    // negative integer or one beyond 64 bits leaves an OverflowError set.
    if (rows == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return rows;
}

// Reads one table after the tables already in `in` (names strictly
// increasing), its columns copied and folded into both digests.
std::optional<OwnedTable> read_eager_input_table(PyObject* table_object, CheckedEagerInput& in, DigestPieces& digest,
                                                 Sha256& fingerprint) {
    OwnedTable table;
    auto name = read_nonempty_string_attribute(table_object, "name");
    if (!name) return std::nullopt;
    // Comparing with the last stored table is enough to refuse both a repeat and a wrong order:
    // after "b", neither "b" nor "a" passes. It depends on the caller appending each table to `in`
    // before it reads the next.
    if (!in.tables.empty() && !(in.tables.back().name < *name)) {
        raise_python_error(PyExc_ValueError, "eager lowering table names must be unique and sorted");
        return std::nullopt;
    }
    table.name = std::move(*name);
    const auto rows = read_table_row_count(table_object);
    if (!rows) return std::nullopt;
    table.row_count = *rows;
    update_text(digest, table.name);
    // The row count enters the input digest but not the fingerprint, for the same reason that the
    // first dimension of a column does not.
    update_u64(digest, table.row_count);
    update_text(fingerprint, table.name);
    auto columns = collect(table_object, "columns", "eager lowering columns must be iterable");
    if (!columns) return std::nullopt;
    // Column counts are encoded in four bytes, while the table and catalogue counts use eight. The
    // widths are part of the digested format, so unifying them would change the digests.
    if (!update_u32_count(digest, columns->size()) || !update_u32_count(fingerprint, columns->size()))
        return std::nullopt;
    for (const PyRef& column_object : *columns) {
        auto column = read_column_name(column_object.get());
        if (!column) return std::nullopt;
        if (table.by_name.contains(column->name)) {
            raise_python_error(PyExc_ValueError,
                               fmt::format("table {} contains duplicate column {}", table.name, column->name));
            return std::nullopt;
        }
        if (!read_column_body(column_object.get(), table.name, table.row_count, *column, in.values, digest,
                              fingerprint))
            return std::nullopt;
        // The size before the push is the index that the new column will have, so this line must
        // stay ahead of the push_back.
        table.by_name.emplace(column->name, table.columns.size());
        table.columns.push_back(std::move(*column));
    }
    return table;
}

// The tables read must be exactly the ABI's, with its columns and dtypes
// (the fingerprint of names, dtypes and inner shapes).
bool check_eager_input_schema(const CheckedEagerInput& in, Sha256& fingerprint) {
    const auto expected = eager_input_table_names();
    // Names are compared position by position, and a difference in count stops the loop before it
    // can index past either list. Doing this before the fingerprint gives a missing or extra table
    // its own message.
    bool inventory = in.tables.size() == expected.size();
    for (std::size_t i = 0; inventory && i < expected.size(); ++i) inventory = in.tables[i].name == expected[i];
    if (!inventory) {
        raise_python_error(PyExc_ValueError, "eager lowering table inventory does not match input ABI v1");
        return false;
    }
    const std::string schema = to_hex(fingerprint.finish());
    if (schema != eager_input_schema_sha256()) {
        raise_python_error(PyExc_ValueError,
                           fmt::format("eager lowering table/column schema does not match input ABI v1: {}", schema));
        return false;
    }
    return true;
}

std::optional<CheckedEagerInput> read_eager_input_object(PyObject* object) {
    // The PyArray_ macros go through a function table that has to be imported first, so no column
    // may be looked at before this succeeds.
    if (!ensure_numpy_api()) return std::nullopt;
    CheckedEagerInput in;
    if (!read_eager_input_header(object, in)) return std::nullopt;

    DigestPieces& digest = in.digest;
    Sha256 fingerprint;
    update_text(digest, in.abi);
    update_text(digest, in.process_key);
    update_text(digest, in.model_name);
    // Each catalogue is preceded by its count, which marks where the first ends and the second
    // begins. Moving an entry from one to the other therefore changes the digest.
    for (const auto* catalog : {&in.string_catalog, &in.canonical_ir_catalog}) {
        update_u64(digest, catalog->size());
        for (const std::string& s : *catalog) update_text(digest, s);
    }
    auto tables = collect(object, "tables", "eager lowering tables must be iterable");
    if (!tables) return std::nullopt;
    update_u64(digest, tables->size());
    update_u64(fingerprint, tables->size());
    for (const PyRef& table_object : *tables) {
        auto table = read_eager_input_table(table_object.get(), in, digest, fingerprint);
        if (!table) return std::nullopt;
        in.by_name.emplace(table->name, in.tables.size());
        in.tables.push_back(std::move(*table));
    }
    if (!check_eager_input_schema(in, fingerprint)) return std::nullopt;
    // The limitations come after all the tables and carry no count. Being last, with a length
    // before each text, they still cannot be confused with anything else in the stream.
    for (const std::string& s : in.semantic_limitations) update_text(digest, s);
    auto declared = read_string_attribute(object, "digest");
    if (!declared) return std::nullopt;
    // The declared digest is only stored here. It is compared after the bytes have been hashed,
    // either beside the container write or on the failure path of the caller.
    in.declared_digest = std::move(*declared);
    return in;
}

// ---------------------------------------------------------------------------
// The borrowed view over the owned copies.

class ViewBuilder {
public:
    explicit ViewBuilder(const CheckedEagerInput& in) : in_(in) {}

    Result<const OwnedTable*> table(std::string_view name) {
        auto found = in_.by_name.find(name);
        if (found == in_.by_name.end())
            return fail_invalid_argument(fmt::format("eager lowering input has no table {}", name));
        // The pointer leads into the tables vector of the input, so that vector must not change
        // while a view is being built from it.
        return &in_.tables[found->second];
    }

    Result<const OwnedColumn*> column(std::string_view table_name, std::string_view name) {
        const OwnedTable* t = CORVESTA_TRY(table(table_name));
        auto found = t->by_name.find(name);
        if (found == t->by_name.end())
            return fail_invalid_argument(fmt::format("eager lowering table {} has no column {}", table_name, name));
        // Each column fetched by name is recorded, and build_input_view later treats whatever is
        // not in this set as retained. A read that bypasses this method would make the column
        // appear twice, once as consumed and once as retained.
        consumed_.insert({std::string(table_name), std::string(name)});
        return &t->columns[found->second];
    }

    template <class T>
    Result<std::span<const T>> typed(std::string_view table_name, std::string_view name) {
        const OwnedColumn* c = CORVESTA_TRY(column(table_name, name));
        // The stored type must match exactly and nothing is converted: asking for u64 on a u32
        // column gives an error that names both the column and the wanted type.
        const auto* values = std::get_if<std::span<const T>>(&c->values);
        if (values == nullptr)
            return fail_invalid_argument(fmt::format("{}.{} is not a {} column", table_name, name, type_name<T>()));
        return *values;
    }

    Result<std::span<const U8Pair>> pairs(std::string_view table_name) {
        const auto bytes = CORVESTA_TRY(typed<std::uint8_t>(table_name, "canonical_input_order"));
        // The column is handled as flat bytes, two to a pair, so 1, 2, 3, 4 becomes {1, 2} and {3,
        // 4}. An odd number of bytes would leave the last pair half filled.
        if (bytes.size() % 2 != 0)
            return fail_invalid_argument(
                fmt::format("{}.{} has an invalid flattened shape", table_name, "canonical_input_order"));
        // Appending to a deque does not move the vectors it already holds, so spans returned for
        // earlier tables stay valid. They end when order_pairs is cleared, which is why the view
        // has to be gone by then.
        std::vector<U8Pair>& pairs = in_.order_pairs.emplace_back(bytes.size() / 2);
        for (std::size_t k = 0; k < pairs.size(); ++k) pairs[k] = {bytes[2 * k], bytes[2 * k + 1]};
        return std::span<const U8Pair>(pairs);
    }

    std::set<std::pair<std::string, std::string>> consumed_;

private:
    template <class T>
    static std::string_view type_name() {
        if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
        if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
        if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
        if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
        return "f64";
    }
    const CheckedEagerInput& in_;
};

// The columns a consumed table's description declares, read by name from
// `table` (and so recorded as consumed) in the declared order.
template <class Columns>
Status read_consumed_columns(ViewBuilder& b, Columns& columns, std::string_view table = Columns::name) {
    // The element type of the destination span selects the read, so the column description decides
    // which dtype is demanded. A U8Pair column goes through pairs(), which uses its fixed column
    // name and not `name`. The first failed lookup is returned to read_table_view as its Status.
    const auto lookup = [&](std::string_view name, auto& column, std::uint64_t) -> Status {
        using E = std::remove_const_t<typename std::remove_cvref_t<decltype(column)>::element_type>;
        if constexpr (std::is_same_v<E, U8Pair>) column = CORVESTA_TRY(b.pairs(table));
        else column = CORVESTA_TRY(b.typed<E>(table, name));
        return {};
    };
    columns = CORVESTA_TRY(read_table_view<Columns>(0, lookup));
    return {};
}

// The spans in the result point into the copies held by `in`, so the view must not outlive it. Any
// missing column, wrong element type or bad shape ends the build with an error value and no Python
// exception.
Result<EagerLoweringInputView> build_input_view(const CheckedEagerInput& in) {
    EagerLoweringInputView v;
    v.abi = in.abi;
    v.process_key = in.process_key;
    v.model_name = in.model_name;
    for (const auto& s : in.string_catalog) v.string_catalog.push_back(s);
    for (const auto& s : in.canonical_ir_catalog) v.canonical_ir_catalog.push_back(s);
    for (const auto& s : in.semantic_limitations) v.semantic_limitations.push_back(s);
    ViewBuilder b(in);
    const OwnedTable* cc = CORVESTA_TRY(b.table("color_contraction_metadata"));
    if (cc->row_count != 1) return fail_invalid_argument("color_contraction_metadata must contain exactly one row");
#define U32(t, c) CORVESTA_TRY(b.typed<std::uint32_t>(t, c))
#define U64(t, c) CORVESTA_TRY(b.typed<std::uint64_t>(t, c))
#define U8(t, c) CORVESTA_TRY(b.typed<std::uint8_t>(t, c))
#define I32(t, c) CORVESTA_TRY(b.typed<std::int32_t>(t, c))
    // The retained columns are all but the consumed ones, so the consumed
    // columns are read first (in reading order) and recorded.
    CORVESTA_TRY(read_consumed_columns(b, v.currents));
    CORVESTA_TRY(read_consumed_columns(b, v.sources));
    CORVESTA_TRY(read_consumed_columns(b, v.interactions));
    CORVESTA_TRY(read_consumed_columns(b, v.roots));
    CORVESTA_TRY(read_consumed_columns(b, v.interaction_groups));
    v.interaction_group_members = U32("interaction_group_members", "interaction_id");
    CORVESTA_TRY(read_consumed_columns(b, v.momentum_masks));
    CORVESTA_TRY(read_consumed_columns(b, v.bitset_ranges));
    v.bitset_words = U64("bitset_words", "value");
    CORVESTA_TRY(read_consumed_columns(b, v.u32_sequence_ranges, "u32_sequence_ranges"));
    v.u32_sequence_values = U32("u32_sequence_values", "value");
    CORVESTA_TRY(read_consumed_columns(b, v.i32_sequence_ranges, "i32_sequence_ranges"));
    v.i32_sequence_values = I32("i32_sequence_values", "value");
    CORVESTA_TRY(read_consumed_columns(b, v.exact_factors));
    CORVESTA_TRY(read_consumed_columns(b, v.couplings));
    CORVESTA_TRY(read_consumed_columns(b, v.model_parameters));
    CORVESTA_TRY(read_consumed_columns(b, v.contraction_coefficients));
    CORVESTA_TRY(read_consumed_columns(b, v.coherent_groups));
    CORVESTA_TRY(read_consumed_columns(b, v.helicity_selectors));
    CORVESTA_TRY(read_consumed_columns(b, v.color_selectors));
    CORVESTA_TRY(read_consumed_columns(b, v.reduction_members));
    // These four spans are fetched here so that their columns count as consumed before the
    // retained pass. Their single values are taken out at the end, once they are known to be
    // non-empty.
    const auto present = U8("color_contraction_metadata", "present");
    const auto supported = U8("color_contraction_metadata", "supported");
    const auto group_count = U64("color_contraction_metadata", "group_count");
    const auto includes = U8("color_contraction_metadata", "includes_color_factor");
    CORVESTA_TRY(read_consumed_columns(b, v.color_contraction_entries));
#undef U32
#undef U64
#undef U8
#undef I32
    // Retained: every column that was not read by name above.
    for (const OwnedTable& table : in.tables) {
        // Each input table gets an entry, in input order, even when all its columns were consumed
        // and its column list stays empty.
        RetainedTableView view{table.name, table.row_count, {}};
        for (const OwnedColumn& column : table.columns) {
            if (b.consumed_.contains({table.name, column.name})) continue;
            // The number of elements per row is the product of the dimensions after the first:
            // shape (100, 4, 3) gives 12 and a plain vector gives 1. Both factors are held to u32
            // before they are multiplied, so the 64-bit product cannot wrap ahead of the second
            // check.
            std::uint64_t per_row = 1;
            for (std::size_t d = 1; d < column.shape.size(); ++d) {
                if (!fits_u32(column.shape[d]))
                    return fail_invalid_argument(
                        fmt::format("{}.{} trailing shape exceeds u32", table.name, column.name));
                per_row *= column.shape[d];
                if (!fits_u32(per_row))
                    return fail_invalid_argument(
                        fmt::format("{}.{} elements per row exceed u32", table.name, column.name));
            }
            // The visit turns whichever typed span the column holds into the slice type, so the
            // element type is kept without a switch over ColumnDtype.
            RetainedColumnSlice slice =
                std::visit([](const auto& values) -> RetainedColumnSlice { return values; }, column.values);
            view.columns.push_back({column.name, slice, static_cast<std::uint32_t>(per_row)});
        }
        v.retained_tables.push_back(std::move(view));
    }
    // One row does not imply one element: a column of shape (1, 0) meets the row_count test and
    // yet is empty. This guards the four [0] reads below.
    if (present.empty() || supported.empty() || group_count.empty() || includes.empty())
        return fail_invalid_argument("color_contraction_metadata must contain exactly one row");
    v.color_contraction = {group_count[0], present[0], supported[0], includes[0]};
    return v;
}

// ---------------------------------------------------------------------------
// The function.

PyRef u64_value(std::uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }

// One table size of the lowered plan and the summary key it is reported under.
struct PlanCount {
    const char* key = "";
    std::uint64_t value = 0;
};

// Carries what the result dict needs out of the lowering. The plan is destroyed when
// lower_and_write returns, and Python objects cannot be made while the lock is released, so plain
// values are gathered here and converted later.
struct LoweringOutcome {
    EagerContainerSummary container;
    eager_manifest::EagerV3SelectorWork census;
    std::string process_id, model_name;
    // The size must equal the number of entries listed in lower_and_write. A longer array would
    // leave trailing entries with an empty key, and build_result would put those into the summary
    // too.
    std::array<PlanCount, 15> counts{};
    std::uint64_t current_components = 0, value_components = 0, momentum_components = 0;
};

// `input` is the checked input the tables were read from: its digest rides
// with the container's members and must match the declared one before the
// container is published (`input_digest` then holds it).
Result<LoweringOutcome> lower_and_write(EagerLoweringTables tables, const std::filesystem::path& destination,
                                        CheckedEagerInput& input, std::optional<std::string>& input_digest) {
    // The tables are moved into the lowering and the plan stays local. The container view and the
    // census both refer to it, so it has to outlive the write below.
    const EagerPlanV3 plan = CORVESTA_TRY(lower_eager_plan_v3(std::move(tables)));
    LoweringOutcome out;
    out.process_id = plan.process_key;
    out.model_name = plan.model_name;
    out.counts = {{{"current_count", plan.currents.size()},
                   {"value_count", plan.values.size()},
                   {"momentum_count", plan.momenta.size()},
                   {"source_count", plan.sources.size()},
                   {"parameter_count", plan.parameters.size()},
                   {"stage_count", plan.stages.size()},
                   {"coupling_count", plan.couplings.size()},
                   {"invocation_count", plan.invocations.size()},
                   {"attachment_count", plan.attachments.size()},
                   {"finalization_count", plan.finalizations.size()},
                   {"closure_count", plan.closures.size()},
                   {"selector_domain_count", plan.selector_domains.size()},
                   {"reduction_group_count", plan.reduction_groups.size()},
                   {"reduction_entry_count", plan.reduction_entries.size()},
                   {"retained_table_count", plan.retained_tables.size()}}};
    out.current_components = plan.current_component_count;
    out.value_components = plan.value_component_count;
    out.momentum_components = plan.momentum_component_count;
    // The census reads the plan only: it is taken while the written file is
    // synced to the disk, which would otherwise leave this thread waiting
    // (as long as the census takes at g g -> 5 g), and before the file is
    // published, so that a failed census still publishes nothing. A write
    // that fails before the sync leaves it to be taken after, and its
    // failure comes first, as when the census went before the write.
    std::optional<Result<eager_manifest::EagerV3SelectorWork>> census;
    const auto take_census = [&]() -> Status {
        census.emplace(census_eager_selector_work(plan));
        // The error is passed on as a copy so that `census` keeps its own, which is reported after
        // the write has returned.
        if (!*census) return fail(census->error());
        return {};
    };
    // The result reports the index digest only; the file's own digest would
    // be a second pass over every byte, so it is not computed.
    const EagerBesideDigest beside{
        .message = {.length = input.digest.length(),
                    .read = [&input](std::size_t, std::uint64_t offset, std::span<std::uint8_t> into) -> Status {
                        // The piece index is ignored, since the input digest is one continuous
                        // message. DigestPieces checks through the offset that the requests arrive
                        // in order.
                        return input.digest.read(offset, into);
                    }},
        .verify = [&](const Sha256Digest& digest) -> Status {
            // The digest is stored before it is compared. On a mismatch the caller then already
            // has it, need not hash the input again, and can raise the mismatch as a ValueError.
            input_digest = to_hex(digest);
            if (*input_digest != input.declared_digest) return fail_invalid_argument(std::string(kDigestMismatch));
            return {};
        }};
    auto written = write_eager_plan_v3_container(eager_plan_v3_view(plan), destination, EagerFileDigest::Skipped,
                                                 take_census, &beside);
    if (!census) census.emplace(census_eager_selector_work(plan));
    out.census = CORVESTA_TRY(std::move(*census));
    out.container = CORVESTA_TRY(std::move(written));
    return out;
}

// Returns a new reference, or null once a step has failed. PyRef owns the partly filled dicts, so
// an early return releases them. The interpreter lock must be held throughout.
PyObject* build_result(const LoweringOutcome& o, const std::string& input_digest) {
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    PyObject* d = result.get();
    PyRef capabilities =
        PyRef::steal(Py_BuildValue("[ss]", "eager-direct-arena-v1", kEagerRuntimeLayoutCapability.data()));
    if (!set_item(d, "kind", new_text("pyvorantel-eager-runtime-lowering-result")) || !set_schema_version_one_item(d) ||
        !set_item(d, "lowering_input_abi", new_text(kEagerLoweringInputAbi)) ||
        !set_item(d, "lowering_input_sha256", new_text(input_digest)) ||
        !set_item(d, "eager_plan_abi", new_text(kEagerPlanV3Abi)) ||
        !set_item(d, "runtime_layout_abi", new_text(kEagerRuntimeLayoutAbi)) ||
        !set_item(d, "required_runtime_capabilities", std::move(capabilities)))
        return nullptr;
    PyRef container = PyRef::steal(PyDict_New());
    if (!container) return nullptr;
    if (!set_item(container.get(), "kind", new_text(kEagerRuntimeContainerKind)) ||
        !set_item(container.get(), "schema_version", u64_value(1)) ||
        !set_item(container.get(), "storage_abi", new_text("qelbin-v1")) ||
        !set_item(container.get(), "member_count", u64_value(o.container.member_count)) ||
        !set_item(container.get(), "unpacked_size_bytes", u64_value(o.container.unpacked_size_bytes)) ||
        !set_item(container.get(), "index_sha256", new_text(to_hex(o.container.index_sha256))) ||
        !set_item(d, "runtime_container", std::move(container)))
        return nullptr;
    PyRef summary = PyRef::steal(PyDict_New());
    if (!summary) return nullptr;
    // A borrowed pointer to the summary dict. It stays usable until the end because `summary` is
    // handed to the outer dict only after its last entry, selector_work, has been set.
    PyObject* s = summary.get();
    if (!set_item(s, "execution_mode", new_text("eager")) ||
        !set_item(s, "eager_plan_abi", new_text(kEagerPlanV3Abi)) ||
        !set_item(s, "runtime_layout_abi", new_text(kEagerRuntimeLayoutAbi)) ||
        !set_item(s, "process_id", new_text(o.process_id)) || !set_item(s, "model_name", new_text(o.model_name)))
        return nullptr;
    for (const PlanCount& count : o.counts)
        if (!set_item(s, count.key, u64_value(count.value))) return nullptr;
    if (!set_item(s, "current_component_count", u64_value(o.current_components)) ||
        !set_item(s, "value_component_count", u64_value(o.value_components)) ||
        !set_item(s, "momentum_component_count", u64_value(o.momentum_components)))
        return nullptr;
    PyRef work = PyRef::steal(PyDict_New());
    if (!work) return nullptr;
    const eager_manifest::EagerV3SelectorWork& c = o.census;
    const std::pair<const char*, std::uint64_t> census[] = {
        {"selected_flow_selector_count", c.selected_flow_selector_count},
        {"selected_flow_current_count", c.selected_flow_current_count},
        {"selected_flow_evaluation_count", c.selected_flow_evaluation_count},
        {"selected_flow_attachment_count", c.selected_flow_attachment_count},
        {"all_flow_selector_count", c.all_flow_selector_count},
        {"all_flow_current_count", c.all_flow_current_count},
        {"all_flow_evaluation_count", c.all_flow_evaluation_count},
        {"all_flow_attachment_count", c.all_flow_attachment_count},
        {"contracted_current_count", c.contracted_current_count},
        {"contracted_evaluation_count", c.contracted_evaluation_count},
        {"contracted_attachment_count", c.contracted_attachment_count},
    };
    if (!set_item(work.get(), "abi", new_text(c.abi))) return nullptr;
    for (const auto& [key, value] : census)
        if (!set_item(work.get(), key, u64_value(value))) return nullptr;
    if (!set_item(s, "selector_work", std::move(work)) || !set_item(d, "inspection_summary", std::move(summary)))
        return nullptr;
    // Ownership passes to the caller here; without release() the PyRef would drop the dict on
    // return.
    return result.release();
}

PyObject* lower_eager_runtime_v1(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The null entry ends the keyword list for PyArg_ParseTupleAndKeywords. Both arguments are
        // required and may be given by position or by name.
        static const char* keywords[] = {"lowering_input", "destination", nullptr};
        PyObject* lowering_input = nullptr;
        PyObject* destination_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_lower_eager_runtime_v1", const_cast<char**>(keywords),
                                         &lowering_input, &destination_object))
            return nullptr;
        auto destination = path_argument(destination_object, "destination", BytesPath::Refused);
        if (!destination) return nullptr;
        // Declared outside the block below because the tables must survive the view they are read
        // from, and are then moved into the lowering.
        std::optional<EagerLoweringTables> tables;
        auto checked = read_eager_input_object(lowering_input);
        if (!checked) return nullptr;
        // A failure of a later step is reported only when the input is the
        // one its digest declares: a mismatch comes first, as if the digest
        // had been checked before anything read the input.
        const auto failed = [&](const CorvestaError& error) -> PyObject* {
            // This hashes the whole input, a cost paid only when the view or the table reading has
            // failed. On success the digest is computed beside the write.
            if (checked->digest.digest() != checked->declared_digest)
                return raise_python_error(PyExc_ValueError, std::string(kDigestMismatch));
            return raise_corvesta_error(error);
        };
        {
            auto view = build_input_view(*checked);
            if (!view) return failed(view.error());
            auto read = read_eager_lowering_input(*view);
            if (!read) return failed(read.error());
            tables = std::move(*read);
            // Clearing frees the pair copies before the memory-heavy part, and comes after the
            // last use of the view whose spans point at them. The rest of `checked` must stay, as
            // the digest pieces still refer to its column blocks.
            checked->order_pairs.clear();
        }
        // The outcome lives outside the unlocked block so that it can be turned into Python
        // objects afterwards. Until it is assigned it holds an error, so it cannot be taken for a
        // result.
        Result<LoweringOutcome> outcome = fail_internal("eager lowering did not run");
        std::optional<std::string> input_digest;
        {
            // Not the bare allow-threads macros: memory can run out anywhere
            // in the lowering, and the exception must find the interpreter
            // lock taken back before `guarded` turns it into MemoryError.
            ReleasedInterpreterLock released;
            outcome = lower_and_write(std::move(*tables), *destination, *checked, input_digest);
            // When the lowering or the write fails before the digest was verified, it is computed
            // here, still without the lock, so other Python threads keep running during the hash.
            // If verification did run, its digest is already stored and is not computed again.
            if (!outcome && !input_digest) input_digest = checked->digest.digest();
        }
        // The container is published only once its check passed, which set
        // the digest; without one the call fails.
        if (!input_digest || *input_digest != checked->declared_digest)
            return raise_python_error(PyExc_ValueError, std::string(kDigestMismatch));
        if (!outcome) return raise_corvesta_error(outcome.error());
        // Reached after the released lock has been taken back at the end of the block above, which
        // creating Python objects requires.
        return build_result(*outcome, *input_digest);
    });
}

// The function takes keywords, so its three-argument signature differs from PyCFunction and
// METH_KEYWORDS tells Python how to call it. The double cast goes through a generic function
// pointer to avoid a warning about mismatched types. The first line of the docstring, up to the
// "--", supplies the signature that Python shows.
PyMethodDef kEagerLoweringFunctions[] = {
    {"_lower_eager_runtime_v1", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lower_eager_runtime_v1)),
     METH_VARARGS | METH_KEYWORDS, "_lower_eager_runtime_v1(lowering_input, destination)\n--\n\n"},
};

}  // namespace

// The table has no null entry at its end, so a user must go by the length of the span. Its entries
// have static storage, which matters because Python function objects keep a pointer to their
// PyMethodDef.
std::span<PyMethodDef> eager_lowering_functions() noexcept { return kEagerLoweringFunctions; }

}  // namespace corvesta::python
