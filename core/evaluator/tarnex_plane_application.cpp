/*
 * Turns stored JIT images into native kernels that run over a table of planes, and produces such
 * images and their descriptors. Loading goes from the header to the whole-image read, the
 * configuration check, the kernel build and the lane-width check; the tile entries come last and
 * may be absent. The loaded object is handed out as const. When it runs, a SIMD group with a
 * non-zero status is repeated by the scalar kernel, whose status decides. Translation puts a new
 * program through the same configuration check and kernel build before it returns bytes. The
 * descriptor functions tie widths and strides to an image by its SHA-256.
 */
#include "core/evaluator/tarnex_plane_application.hpp"

#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/fixed_record_kinds.hpp"
#include "jit/compiler/application_file.hpp"
#include "jit/defuns.hpp"
#include "jit/compiler/symbolica.hpp"

namespace corvesta::evaluator {

namespace {

// Stands where a caller's description would in the error texts of the shared checks, since a
// program under translation has no name yet.
constexpr std::string_view kGeneratedLabel = "<generated Symbolica plane application>";

// The plane-table descriptor as stored: "QELETD01", its version and size,
// the widths and canonical row strides, then the SHA-256 of the P-kernel
// image it names.  A reader that finds another magic, version or size words
// the fault as a stale ABI, whichever field it was.
struct StoredPlaneTableDescriptor {
    EagerPlaneTableDescriptor table;
    Sha256Digest source{};
};

// Has the signature the record fields call on a mismatch; the second argument, the value, is not
// used. check_eager_plane_table_descriptor drops this text and puts its own single message in its
// place.
CorvestaError descriptor_field_refused(std::string_view text, std::uint64_t) {
    return CorvestaError::compatibility(std::string(text));
}
// Nothing the descriptor's writer puts can fail: it has no lists.
CorvestaError descriptor_write_fault(std::string_view text) { return CorvestaError::internal(std::string(text)); }

}  // namespace
}  // namespace corvesta::evaluator

namespace corvesta {

// Both specialisations sit in namespace corvesta, where the primary template lives, and must come
// before the first use of the records, so the evaluator namespace is closed and reopened around
// them.
template <>
struct FixedRecord<evaluator::EagerPlaneTableDescriptor> {
    using T = evaluator::EagerPlaneTableDescriptor;
    // The order of the tuple is the order of the stored bytes: four little-endian 32-bit words, 16
    // bytes in all. Reordering the entries changes the format even if the struct stays the same.
    static constexpr std::tuple fields{Le<&T::input_width>{"plane-table input width"},
                                       Le<&T::output_width>{"plane-table output width"},
                                       Le<&T::invocation_row_stride>{"plane-table invocation row stride"},
                                       Le<&T::attachment_row_stride>{"plane-table attachment row stride"}};
};

template <>
struct FixedRecord<evaluator::StoredPlaneTableDescriptor> {
    using D = evaluator::StoredPlaneTableDescriptor;
    // The offsets follow from the widths: magic at 0, version at 8, size at 12, the four nested
    // words at 16 to 31, the digest at 32 to 63. Reader and writer both work from this list, so
    // they cannot drift apart.
    static constexpr std::tuple fields{
        Magic<8>{magic_bytes<8>(evaluator::kEagerPlaneTableDescriptorMagic), "plane-table descriptor magic",
                 "plane-table descriptor magic", evaluator::descriptor_field_refused},
        Constant<std::uint32_t>{1, "plane-table descriptor version", "plane-table descriptor version",
                                evaluator::descriptor_field_refused},
        Constant<std::uint32_t>{evaluator::kEagerPlaneTableDescriptorSize, "plane-table descriptor size",
                                "plane-table descriptor size", evaluator::descriptor_field_refused},
        Nested<&D::table>{"plane-table descriptor widths"},
        LeWords<&D::source>{"plane-table descriptor source digest"}};
};

}  // namespace corvesta

namespace corvesta::evaluator {
namespace {

// 8 + 4 + 4 + 16 + 32 = 64. A field added or widened above stops the build here, before
// build_eager_plane_table_descriptor could fill an array of the wrong length.
static_assert(record_width<StoredPlaneTableDescriptor>() == kEagerPlaneTableDescriptorSize);

// Planes of a count of complex values; the counts were bounded by the
// caller (widths fit u32, or validated manifest counts).
Result<std::uint64_t> planes_of(std::uint64_t count, bool complex, std::string_view what) {
    // A real value takes one plane, a complex one two (re and im): 3 complex inputs are 6 planes,
    // 3 real ones are 3. Doubling fails from a count of 2^63 on, and that becomes an error, not a
    // wrapped number that might match the program.
    if (!complex) return count;
    const auto planes = checked_mul<std::uint64_t>(count, 2);
    if (!planes) return fail_invalid_argument(fmt::format("TarnEx {} plane count overflows usize", what));
    return *planes;
}

// Shared by the row kernels, the SIMD kernel and the tile entries, so that they all address the
// same plane table. Changing it for one alone would make the entries disagree about which column
// is which.
jit::NativeLayout plane_kernel_layout(const jit::Application& app) {
    return {static_cast<std::uint32_t>(app.counts().states), static_cast<std::uint32_t>(app.counts().obs), 0, 0};
}

// The kernels of a checked application over the plane table: the states
// are the input planes, the observables the output planes. The vector
// kernel is built first (a form that cannot be built leaves it absent), then
// the scalar kernel seals the rows.
Result<jit::NativeRows> build_plane_kernels(std::string_view description, const jit::Application& app,
                                            std::optional<jit::FormChoice> forms) {
    // An explicit choice replaces the host's whole: an override with no SIMD form gives a
    // scalar-only application even on a host that has vectors.
    const jit::FormChoice chosen = forms ? *forms : jit::host_forms(app.config());
    auto simd = prepare_plane_application_simd_guarded(description, app, chosen.simd);
    if (!simd) return fail(std::move(simd.error()));
    // A missing scalar form is fatal while a missing SIMD form is not: the scalar kernel runs the
    // points left over after the last full group and repeats the groups that report a status.
    if (!chosen.scalar)
        return fail_compatibility(fmt::format("TarnEx plane application {} has no scalar native kernel", description));
    // Result needs a value before the try block. The compile call replaces this internal error or
    // throws, and a throw returns from the catch, so the placeholder does not reach the caller.
    Result<jit::NativeRows> rows = fail_internal("the plane kernels were not built");
    try {
        rows = jit::NativeRows::compile(app.mir(), plane_kernel_layout(app), {chosen.scalar, std::nullopt}, false);
    } catch (...) {
        return fail(plane_application_panic_error(fmt::format("seal plane application {}", description),
                                                  std::current_exception()));
    }
    // An error returned by the compiler becomes Evaluation, while one thrown out of it became
    // Compatibility just above. Callers that look at the kind of an error see the two apart.
    if (!rows)
        return fail_evaluation(
            fmt::format("could not seal TarnEx plane application {}: {}", description, rows.error().message));
    // A vector kernel must advance by two points or more per call, since the run loops use groups
    // only from two lanes up. An absent kernel passes and leaves the rows scalar.
    if (simd->has_value() && (*simd)->lanes() < 2)
        return fail_compatibility(
            fmt::format("TarnEx plane application {} has an invalid indirect SIMD kernel", description));
    rows->set_simd(std::move(*simd));
    return std::move(*rows);
}

// The tile entry of a kernel in `form` over the plane table, or none (a
// program with branches or calls, a form or processor without one, or a
// failure inside the JIT): the kernel's other entries then run every point.
std::optional<jit::NativeKernel> tile_kernel(const jit::Application& app, jit::NativeForm form,
                                             jit::EntryMode mode = jit::EntryMode::Tile) {
    // Both ways to fail, a returned error and a throw, end in nullopt. A tile entry only speeds up
    // work the row kernels can do, so its absence must not make a load fail.
    try {
        auto kernel = jit::NativeKernel::compile(app.mir(), form, plane_kernel_layout(app), false, mode);
        if (kernel) return std::move(*kernel);
    } catch (...) {}
    return std::nullopt;
}

// Read from a fresh loading configuration with an empty user-function set;
// the image's own stored configuration governs the program.
Result<jit::Application> read_whole_image(std::string_view label, std::span<const std::uint8_t> bytes) {
    // The reader reports through this how far it got, which the test for trailing bytes needs. If
    // 4096 of 4100 bytes were consumed, the image is refused with 4 trailing bytes, although the
    // program itself was read.
    std::size_t consumed = 0;
    auto app = jit::read_application_image(bytes, std::make_shared<const jit::Defuns>(), consumed);
    if (!app)
        return fail_compatibility(
            fmt::format("could not load TarnEx storage-v3 plane application {}: {}", label, app.error().message));
    if (consumed != bytes.size())
        return fail_integrity(fmt::format("TarnEx plane application {} has {} unauthenticated trailing bytes", label,
                                          bytes.size() - consumed));
    return std::move(*app);
}

}  // namespace

// Rethrows the captured exception to learn its type. A std::exception gives its what() text;
// another type, or a null pointer, keeps the default text. The null test is needed because
// rethrowing a null exception_ptr is undefined.
CorvestaError plane_application_panic_error(std::string_view action, const std::exception_ptr& thrown) {
    std::string text = "non-string panic payload";
    try {
        if (thrown) std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {}
    return CorvestaError::compatibility(fmt::format("TarnEx panicked while trying to {}: {}", action, text));
}

Result<std::optional<jit::NativeKernel>> prepare_plane_application_simd_guarded(std::string_view description,
                                                                                const jit::Application& app,
                                                                                std::optional<jit::NativeForm> form) {
    // No form asked for is a success without a kernel, not an error; build_plane_kernels then
    // carries on with the scalar kernel alone.
    if (!form) return std::optional<jit::NativeKernel>{};
    try {
        return jit::NativeRows::compile_simd(app.mir(), plane_kernel_layout(app), *form, false);
    } catch (...) {
        return fail(plane_application_panic_error(fmt::format("prepare SIMD for plane application {}", description),
                                                  std::current_exception()));
    }
}

// Looks at the first 16 bytes alone, two 64-bit words, so that a foreign or outdated image gets a
// precise message before the full reader starts. Too few bytes is an Integrity failure; a wrong
// magic or version is Compatibility.
Status check_plane_application_storage_header(std::string_view description, std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16)
        return fail_integrity(
            fmt::format("TarnEx plane application {} is truncated before its storage-v3 header", description));
    // Both words are there: the size was checked above.
    ByteCursor header(bytes.first(16), "TarnEx storage-v3 header");
    if (CORVESTA_TRY(header.read<std::uint64_t>("application magic")) != jit::kApplicationMagic)
        return fail_compatibility(
            fmt::format("TarnEx plane application {} has invalid application magic", description));
    if (const std::uint64_t version = CORVESTA_TRY(header.read<std::uint64_t>("application version"));
        version != jit::kApplicationVersion)
        return fail_compatibility(fmt::format("TarnEx plane application {} uses storage version {}, expected {}",
                                              description, version, jit::kApplicationVersion));
    return {};
}

// Runs before any kernel is built and compares the program's own option word and counts with what
// the caller expects. The level is the one thing the caller does not supply: it is recovered from
// the option word and returned.
Result<std::uint8_t> check_plane_application_configuration(std::string_view description, const jit::Application& app,
                                                           const PlaneApplicationLayout& layout) {
    const std::uint32_t w = app.config().options;
    // Tested ahead of the comparison of the whole word, so that this case gets its own message and
    // not the general one about noncanonical options.
    if ((w & jit::kOptEnableSimd512) != 0)
        return fail_compatibility(fmt::format(
            "TarnEx plane application {} enables unsupported SIMD512 code generation; regenerate it for the portable "
            "scalar/f64x2/f64x4 arena ABI",
            description));
    if (app.config().ty != jit::CompilerType::Native)
        return fail_compatibility(fmt::format(
            "TarnEx plane application {} uses a non-native compiler target; regenerate it with the canonical pyVoranTel "
            "plane configuration",
            description));
    // The expected word is rebuilt and compared whole, so a stray bit anywhere refuses the image.
    // The compress bit is copied from the word itself and is therefore free. The constant leaves
    // out the complex bit, which the layout adds: a complex, uncompressed program starts from
    // 0xE0106D.
    const std::uint32_t base = (layout.complex ? jit::kOptComplex : 0u) + (w & jit::kOptCompress) + 0xE0104Du;
    std::optional<std::uint8_t> level;
    // Tries the allowed levels one by one. With the level in bits 8-11, a complex, uncompressed
    // word of 0xE0126D matches at l = 2 (0xE0106D + 0x200). The sums differ, so at most one level
    // fits; a level of 4 or more fits none and is refused.
    for (std::uint8_t l = 0; l <= kMaxPlaneOptimizationLevel; ++l)
        if (w == base + (std::uint32_t{l} << jit::kOptLevelShift)) level = l;
    if (!level)
        return fail_compatibility(fmt::format(
            "TarnEx plane application {} uses noncanonical compiler options; regenerate it with the canonical "
            "pyVoranTel plane configuration",
            description));
    const std::uint64_t inputs = CORVESTA_TRY(planes_of(layout.input_complex_count, layout.complex, "input"));
    // The program's states are its input planes and its observables its output planes. For a
    // complex layout of 3 inputs and 2 outputs it must hold exactly 6 states and 4 observables.
    if (app.counts().states != inputs)
        return fail_compatibility(fmt::format("TarnEx plane application {} stores {} input planes, expected {}",
                                              description, app.counts().states, inputs));
    const std::uint64_t outputs = CORVESTA_TRY(planes_of(layout.output_complex_count, layout.complex, "output"));
    if (app.counts().obs != outputs)
        return fail_compatibility(fmt::format("TarnEx plane application {} stores {} output planes, expected {}",
                                              description, app.counts().obs, outputs));
    // The run methods pass a one-element dummy array as parameters, so a program that really read
    // parameters would get nothing meaningful from it.
    if (app.counts().params != 0)
        return fail_compatibility(fmt::format(
            "TarnEx plane application {} retains {} scalar parameters; direct-arena inputs must all be states",
            description, app.counts().params));
    if (app.counts().diffs != 0)
        return fail_compatibility(
            fmt::format("TarnEx plane application {} contains differential outputs", description));
    return *level;
}

// Without a SIMD kernel lane_count() is 1, and that is the only width accepted then; with one, 2
// or 4. run_planes relies on this for its two constant-step loops.
Status check_plane_application_lane_width(std::string_view description, bool has_simd, std::uint64_t lanes) {
    if (has_simd ? (lanes == 2 || lanes == 4) : lanes == 1) return {};
    return fail_compatibility(fmt::format(
        "TarnEx plane application {} reports unsupported SIMD lane width {}; expected scalar fallback, f64x2, or f64x4",
        description, lanes));
}

// The number of entries a plane table needs: 3 complex inputs and 2 complex outputs give 2 * (3 +
// 2) = 10.
std::uint64_t TarnexPlaneApplication::plane_count() const noexcept {
    const std::uint64_t per = layout_.complex ? 2 : 1;
    return per * (layout_.input_complex_count + layout_.output_complex_count);
}

Result<std::optional<PlanePointFailure>> TarnexPlaneApplication::run_points(
    const eager_runtime::EagerPlaneDescriptor* table, std::uint64_t points, bool simd) const {
    // The table is handed to the kernels by a cast, without copying, so an entry must take as many
    // bytes as the JIT's column. If either struct grew, the kernels would step through the table
    // wrongly; the build stops here instead.
    static_assert(sizeof(eager_runtime::EagerPlaneDescriptor) == sizeof(jit::Column));
    const auto* columns = reinterpret_cast<const jit::Column*>(table);
    // The plane programs take no parameters; the entry still gets a valid
    // address.
    static constexpr double kNoParameters[1] = {0.0};
    std::uint64_t p = 0;
    // Runs the points from `from` up to but not including `to`, and stops at the first non-zero
    // status. It serves both as the repeat of a SIMD group and as the tail, so a reported failure
    // names a single point, not a group.
    const auto scalar_points = [&](std::uint64_t from, std::uint64_t to) -> std::optional<PlanePointFailure> {
        for (std::uint64_t q = from; q < to; ++q)
            if (const std::uint64_t status = rows_.scalar()(nullptr, columns, q, kNoParameters); status != 0)
                return PlanePointFailure{q, status};
        return std::nullopt;
    };
    // With 10 points and 4 lanes the groups start at 0 and 4, and points 8 and 9 go to the scalar
    // kernel. If the group at 4 returns a status, points 4 to 7 are run again; when they all
    // succeed the loop goes on as if nothing had happened.
    const std::uint64_t lanes = lane_count();
    if (simd && rows_.simd() && lanes >= 2 && points >= lanes) {
        for (; points - p >= lanes; p += lanes)
            if ((*rows_.simd())(nullptr, columns, p, kNoParameters) != 0)
                if (auto failure = scalar_points(p, p + lanes)) return failure;
    }
    // p is where the groups stopped, or 0 if none ran, so this call covers the tail as well as the
    // purely scalar case. With no points it returns no failure.
    return scalar_points(p, points);
}

Status TarnexPlaneApplication::run_planes(const eager_runtime::EagerPlaneDescriptor* table,
                                          std::uint32_t points) const {
    // run_points_checked(table, points, true) with the kernels read once and
    // nothing but the kernel call in the loop over the point groups: the
    // eager lane calls this for every invocation row of every tile. A group
    // whose status is non-zero is redone point by point, as there.
    const auto* columns = reinterpret_cast<const jit::Column*>(table);
    static constexpr double kNoParameters[1] = {0.0};
    const jit::NativeKernel& scalar = rows_.scalar();
    const auto scalar_points = [&](std::uint64_t from, std::uint64_t to) -> Status {
        for (std::uint64_t q = from; q < to; ++q)
            if (const std::uint64_t status = scalar(nullptr, columns, q, kNoParameters); status != 0)
                return point_failure(PlanePointFailure{q, status});
        return {};
    };
    // Shared by reference with the group loop, which leaves it at the first point not yet done;
    // the final scalar call starts there.
    std::uint64_t p = 0;
    const std::uint64_t lanes = lane_count();
    // The loop over the groups with its step a constant for the widths a
    // plane application has (two or four lanes, checked at load), so that
    // nothing but the call and the step stays in it.
    const auto groups = [&](auto step) -> Status {
        const jit::NativeKernel& simd = *rows_.simd();
        // The last multiple of the step: 11 points in steps of 4 give 8, leaving 8, 9 and 10 to
        // the scalar loop. With the end fixed beforehand, the loop needs one comparison per group.
        const std::uint64_t end = points - points % step;
        for (; p < end; p += step)
            if (simd(nullptr, columns, p, kNoParameters) != 0) CORVESTA_TRY(scalar_points(p, p + step));
        return {};
    };
    // The width is tested once, outside the loop. The last branch takes the step as a runtime
    // value, so another width would still give correct results, only without the constant step.
    if (rows_.simd() && lanes >= 2 && points >= lanes) {
        if (lanes == 4) CORVESTA_TRY(groups(std::integral_constant<std::uint64_t, 4>{}));
        else if (lanes == 2) CORVESTA_TRY(groups(std::integral_constant<std::uint64_t, 2>{}));
        else CORVESTA_TRY(groups(lanes));
    }
    return scalar_points(p, points);
}

// Hands out raw addresses so that the caller can run its own loop without a virtual call per row.
// Entries this application lacks keep their default value, and the caller has to choose among
// those that are set. A non-zero status met that way is put into words by plane_point_failure.
eager_runtime::EagerPlaneEntries TarnexPlaneApplication::plane_entries() const noexcept {
    // The descriptor and the JIT's column are one layout (run_points checks
    // it), so an entry takes the table as it is.
    static_assert(sizeof(eager_runtime::EagerPlaneDescriptor) == sizeof(jit::Column));
    using Entry = eager_runtime::EagerPlaneEntries::Entry;
    eager_runtime::EagerPlaneEntries entries;
    entries.scalar = reinterpret_cast<Entry>(rows_.scalar().entry_address());
    const std::uint64_t lanes = lane_count();
    using TileEntry = eager_runtime::EagerPlaneEntries::TileEntry;
    if (scalar_tile_) entries.tile_scalar = reinterpret_cast<TileEntry>(scalar_tile_->entry_address());
    if (scalar_add_tile_) entries.add_tile_scalar = reinterpret_cast<TileEntry>(scalar_add_tile_->entry_address());
    if (rows_.simd() && lanes >= 2) {
        entries.simd = reinterpret_cast<Entry>(rows_.simd()->entry_address());
        entries.lanes = lanes;
        // A tile entry is offered only if it steps by the same number of points as the SIMD
        // kernel, because `lanes` is the one width published for both.
        if (simd_tile_ && simd_tile_->lanes() == lanes)
            entries.tile_simd = reinterpret_cast<TileEntry>(simd_tile_->entry_address());
        if (simd_add_tile_ && simd_add_tile_->lanes() == lanes)
            entries.add_tile_simd = reinterpret_cast<TileEntry>(simd_add_tile_->entry_address());
        // The wide entry must cover a whole number of normal groups, so that what it leaves over
        // can still be cut into them: 8 beside 4 qualifies.
        if (wide_tile_ && wide_tile_->lanes() > lanes && wide_tile_->lanes() % lanes == 0) {
            entries.tile_wide = reinterpret_cast<TileEntry>(wide_tile_->entry_address());
            entries.wide_lanes = wide_tile_->lanes();
        }
        // Depends on the block above having set wide_lanes: the accumulating wide entry is
        // published only beside the plain one and at the same width.
        if (entries.tile_wide != nullptr && wide_add_tile_ && wide_add_tile_->lanes() == entries.wide_lanes)
            entries.add_tile_wide = reinterpret_cast<TileEntry>(wide_add_tile_->entry_address());
    }
    return entries;
}

// For a caller that ran the addresses from plane_entries itself: it reports a failing point in the
// same words as run_planes.
Status TarnexPlaneApplication::plane_point_failure(std::uint64_t point, std::uint64_t status) const {
    return point_failure(PlanePointFailure{point, status});
}

// The status is printed as a signed number, so a kernel that returns all bits set shows up as -1
// and not as 18446744073709551615.
Status TarnexPlaneApplication::point_failure(const PlanePointFailure& failure) const {
    return fail_evaluation(
        fmt::format("TarnEx plane application {} returned status {} from its scalar kernel at point index {}",
                    description_, static_cast<std::int64_t>(failure.status), failure.point));
}

Status TarnexPlaneApplication::run_points_checked(const eager_runtime::EagerPlaneDescriptor* table,
                                                  std::uint64_t points, bool simd) const {
    const std::optional<PlanePointFailure> failure = CORVESTA_TRY(run_points(table, points, simd));
    if (!failure) return {};
    return point_failure(*failure);
}

// The order matters: the configuration check must pass before code is built for the program, and
// the lane width is known only once the kernels exist. The object is filled while still mutable
// and turned into a shared pointer to const at the end, so a failure on the way releases it and
// the caller gets only the error.
Result<std::shared_ptr<const TarnexPlaneApplication>> load_storage_v3_plane_application(
    std::span<const std::uint8_t> bytes, std::string_view description, const PlaneApplicationLayout& layout,
    std::optional<jit::FormChoice> forms) {
    CORVESTA_TRY(check_plane_application_storage_header(description, bytes));
    const jit::Application app = CORVESTA_TRY(read_whole_image(description, bytes));
    const std::uint8_t level = CORVESTA_TRY(check_plane_application_configuration(description, app, layout));
    auto loaded = std::make_shared<TarnexPlaneApplication>();
    loaded->rows_ = CORVESTA_TRY(build_plane_kernels(description, app, forms));
    CORVESTA_TRY(check_plane_application_lane_width(description, loaded->has_simd(), loaded->lane_count()));
    // The forms are taken from the kernels that were really built, not from the ones asked for, so
    // a tile entry matches the row kernel it stands beside. A missing one is left empty and does
    // not fail the load.
    loaded->scalar_tile_ = tile_kernel(app, loaded->rows_.scalar().form());
    if (loaded->rows_.simd()) loaded->simd_tile_ = tile_kernel(app, loaded->rows_.simd()->form());
    // Tried only beside a four-lane AVX kernel, and only where the processor runs AVX-512. It adds
    // a tile entry and nothing more: lane_count() stays 4, so the lane-width rule above is not
    // touched.
    if (loaded->rows_.simd() && loaded->rows_.simd()->form() == jit::NativeForm::Avx4 &&
        jit::host_runs(jit::NativeForm::Avx512))
        loaded->wide_tile_ = tile_kernel(app, jit::NativeForm::Avx512);
    // The accumulating entries beside the plain ones they mirror.
    constexpr auto kAdd = jit::EntryMode::TileAccumulate;
    // Each is attempted only if its plain counterpart was built, so an accumulating entry does not
    // occur alone.
    if (loaded->scalar_tile_) loaded->scalar_add_tile_ = tile_kernel(app, loaded->rows_.scalar().form(), kAdd);
    if (loaded->simd_tile_) loaded->simd_add_tile_ = tile_kernel(app, loaded->rows_.simd()->form(), kAdd);
    if (loaded->wide_tile_) loaded->wide_add_tile_ = tile_kernel(app, jit::NativeForm::Avx512, kAdd);
    loaded->description_ = std::string(description);
    loaded->layout_ = layout;
    loaded->compression_ = (app.config().options & jit::kOptCompress) != 0;
    loaded->optimization_level_ = level;
    return std::shared_ptr<const TarnexPlaneApplication>(std::move(loaded));
}

// A scalar form is needed for both widths, as the leftover points run on it; the SSE form takes
// that role where the plain scalar form does not run. Only 4 sets a SIMD form, so a request for 2,
// or for 0, ends in the error.
Result<jit::FormChoice> plane_forms_for_lane_width(std::uint64_t lanes) {
    using jit::NativeForm;
    jit::FormChoice forms;
    if (jit::host_runs(NativeForm::Scalar)) forms.scalar = NativeForm::Scalar;
    else if (jit::host_runs(NativeForm::Sse)) forms.scalar = NativeForm::Sse;
    if (lanes == 4 && forms.scalar && jit::host_runs(NativeForm::Avx4)) forms.simd = NativeForm::Avx4;
    if (!forms.scalar || (lanes != 1 && !forms.simd))
        return fail_compatibility(fmt::format("this host has no {}-lane form for TarnEx plane applications", lanes));
    return forms;
}

// Asks the function above about each candidate, so the two cannot disagree. The list is in
// ascending order, and empty on a host without a scalar form.
std::vector<std::uint64_t> host_plane_lane_widths() {
    std::vector<std::uint64_t> widths;
    for (std::uint64_t lanes : {1, 4})
        if (plane_forms_for_lane_width(lanes)) widths.push_back(lanes);
    return widths;
}

// Checks its arguments, reads the listing into a program, verifies and compiles that program, and
// only then serialises it. Errors thrown while writing are caught here; those thrown while
// building kernels are caught inside build_plane_kernels.
Result<std::vector<std::uint8_t>> translate_symbolica_plane_application(std::string_view program,
                                                                        std::uint64_t input_complex_count,
                                                                        std::uint64_t output_complex_count,
                                                                        std::uint8_t optimization_level,
                                                                        bool compress) {
    const auto first = program.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return fail_invalid_argument("Symbolica instruction representation must not be empty");
    // Must precede the shift below: a level too large for its four bits would spill into the
    // neighbouring option bits and silently change the configuration.
    if (optimization_level > kMaxPlaneOptimizationLevel)
        return fail_invalid_argument(fmt::format("TarnEx optimization level {} is unsupported; expected 0 through {}",
                                                 optimization_level, kMaxPlaneOptimizationLevel));
    jit::Config config;
    config.ty = jit::CompilerType::Native;
    // Has to produce exactly the word that check_plane_application_configuration rebuilds. Level 3
    // with compression gives 0xE0106D | 0x300 | 0x2000 = 0xE0336D. A change to the canonical
    // options must be made in both places.
    config.options = kCanonicalPlaneOptions | (std::uint32_t{optimization_level} << jit::kOptLevelShift) |
                     (compress ? jit::kOptCompress : 0u);
    config.stack_limit = jit::kDefaultStackLimit;
    // An empty function set, the same that read_whole_image supplies at load, so a listing cannot
    // come to depend on a function the loader would not have.
    CORVESTA_TRY(config.set_defuns(std::make_shared<const jit::Defuns>()));
    auto app = jit::read_symbolica_model(config, program, input_complex_count);
    if (!app)
        return fail_serialization(fmt::format(
            "could not translate Symbolica instructions to a TarnEx plane application: {}", app.error().message));
    // The reader was given the input count only; the output count is first compared with the
    // program here. If the caller says 3 complex outputs and the listing yields 4 observables, not
    // 6, translation stops with Compatibility. The kernels built next are thrown away: they show
    // that this host can compile the program before an image is handed out.
    const PlaneApplicationLayout layout{input_complex_count, output_complex_count, true};
    (void)CORVESTA_TRY(check_plane_application_configuration(kGeneratedLabel, *app, layout));
    (void)CORVESTA_TRY(build_plane_kernels(kGeneratedLabel, *app, std::nullopt));
    Result<std::vector<std::uint8_t>> image = std::vector<std::uint8_t>{};
    try {
        image = jit::write_application_image(*app);
    } catch (...) {
        return fail(
            plane_application_panic_error("serialize generated TarnEx plane application", std::current_exception()));
    }
    if (!image)
        return fail_serialization(
            fmt::format("could not serialize generated TarnEx plane application: {}", image.error().message));
    CORVESTA_TRY(check_plane_application_storage_header(kGeneratedLabel, *image));
    return std::move(*image);
}

Result<std::array<std::uint8_t, kEagerPlaneTableDescriptorSize>> build_eager_plane_table_descriptor(
    std::span<const std::uint8_t> image, std::uint32_t input_width, std::uint32_t output_width,
    std::string_view label) {
    // Computes the strides first, so widths the row layout refuses fail before the costly load.
    // The loaded application is dropped; the load is there to prove that the image really has
    // these widths as complex counts. The digest covers the whole image, so changing one byte of
    // it later calls for a new descriptor.
    const auto shape = CORVESTA_TRY(eager_runtime::EagerDirectRowLayout::create(input_width, output_width));
    (void)CORVESTA_TRY(load_storage_v3_plane_application(image, label, {input_width, output_width, true}));
    const StoredPlaneTableDescriptor stored{
        {input_width, output_width, shape.invocation_stride, shape.attachment_stride}, sha256(image)};
    std::array<std::uint8_t, kEagerPlaneTableDescriptorSize> out{};
    // The record's width is the array's (checked where it is described).
    auto w = fill_writer(out, descriptor_write_fault);
    CORVESTA_TRY(write_record(w, stored));
    return out;
}

Result<EagerPlaneTableDescriptor> check_eager_plane_table_descriptor(std::span<const std::uint8_t> descriptor,
                                                                     std::span<const std::uint8_t> image,
                                                                     std::string_view label) {
    StoredPlaneTableDescriptor stored;
    ByteCursor c(descriptor, "eager plane-table descriptor");
    // The length is tested first, as the reader alone would not notice extra bytes after the
    // record. Whatever went wrong, the caller sees one message asking for regeneration.
    if (descriptor.size() != kEagerPlaneTableDescriptorSize || !read_record(c, stored))
        return fail_compatibility(fmt::format(
            "eager plane-table descriptor {} is not compatible with the TarnEx 2.22 P-kernel ABI; regenerate the prepared "
            "model",
            label));
    const EagerPlaneTableDescriptor& d = stored.table;
    // The strides are derived again from the stored widths and compared, so a descriptor written
    // under a different row layout is caught even when its magic, version and size are right.
    const auto shape = CORVESTA_TRY(eager_runtime::EagerDirectRowLayout::create(d.input_width, d.output_width));
    if (d.invocation_row_stride != shape.invocation_stride || d.attachment_row_stride != shape.attachment_stride)
        return fail_integrity(
            fmt::format("eager plane-table descriptor {} has inconsistent canonical row strides", label));
    // The image is hashed here but not decoded; its header and program are examined by
    // load_storage_v3_plane_application. The comparison comes last, after the cheap tests, because
    // it reads the whole image.
    if (sha256(image) != stored.source)
        return fail_integrity(
            fmt::format("eager plane-table descriptor {} does not authenticate its P-kernel source", label));
    return d;
}

}  // namespace corvesta::evaluator
