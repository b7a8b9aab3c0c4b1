// Plane tables and the binders of stored JIT plane applications: a raw
// table is refused unless its planes are the application's, of one length,
// with disjoint outputs and inputs that are disjoint from or exactly an
// output; the compiled-leaf and recurrence loaders refuse tables that name
// planes they do not have or write planes they read, and settings that
// disagree with the image, before anything is kept.
#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <limits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/evaluator/tarnex_plane_loaders.hpp"
#include "core/evaluator/tarnex_plane_tables.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::evaluator {
namespace {

using cplx = std::complex<double>;
// The loaders compare this text exactly; the refusal cases below include one with a trailing blank
// and others with a different version.
constexpr std::string_view kAbi = "pyvorantel-tarnex-plane-application-v2";

// out0 = p0 * p1, out1 = p0 + (1/2 + 3i/4) * p1
constexpr std::string_view kLoaderListing =
    "([('mul', ('out', 0), [('param', 0), ('param', 1)], 0), "
    "('mul', ('temp', 0), [('param', 1), ('const', 0)], 0), "
    "('add', ('out', 1), [('param', 0), ('temp', 0)], 0)], 0, [1/2+3𝑖/4])";

// Translated on the first call and shared by the tests after that. The reference stays valid until
// the program ends, and a failed translation leaves an empty image for every later caller.
const std::vector<std::uint8_t>& loader_image() {
    static const std::vector<std::uint8_t> bytes = [] {
        auto b = translate_symbolica_plane_application(kLoaderListing, 2, 2, 2, false);
        EXPECT_TRUE(b) << b.error().message;
        return b ? *b : std::vector<std::uint8_t>{};
    }();
    return bytes;
}

// Loads a fresh application on each call. It yields null after a failed load, so callers assert on
// the pointer before they dereference it.
std::shared_ptr<const TarnexPlaneApplication> application() {
    auto app = load_storage_v3_plane_application(loader_image(), "k", {2, 2, true});
    EXPECT_TRUE(app) << app.error().message;
    return app ? *app : nullptr;
}

// Eight planes of n points, inputs filled; each plane starts 16 values
// after the previous one's end so that overlaps are made on purpose only.
struct Storage {
    std::size_t n;
    std::vector<double> values;
    // Each plane gets its n points plus a gap of 16 values, and the gap after the last plane lies
    // inside the buffer too. For n = 6 that is 8 * 22 = 176 values.
    explicit Storage(std::size_t points) : n(points), values(8 * (points + 16), -7.0) {
        for (std::size_t i = 0; i < n; ++i) {
            plane(0)[i] = 0.25 * i - 1.0;
            plane(1)[i] = 1.0 / (i + 1);
            plane(2)[i] = -3.0 + i;
            plane(3)[i] = 0.5 * i * i;
        }
    }
    // Planes start n + 16 values apart: with n = 6, plane 1 begins at value 22 and plane 7 at
    // value 154.
    double* plane(std::size_t k) { return values.data() + k * (n + 16); }
    // The entries point into values, so they are good only while this Storage lives. Entries 0 to
    // 3 are the inputs and 4 to 7 the outputs, each as real part then imaginary part.
    std::vector<TarnexRawPlane> entries() {
        std::vector<TarnexRawPlane> e;
        for (std::size_t k = 0; k < 8; ++k) e.push_back({plane(k), n});
        return e;
    }
};

// Reference for output k at one point, taking the inputs by value of the point so that it still
// works after the run has overwritten an input plane.
cplx expected_output(const cplx& a, const cplx& b, int k) { return k == 0 ? a * b : a + cplx(0.5, 0.75) * b; }

// Each case copies the valid table of six-point planes and breaks one property, so the expected
// message shows which rule refused it.
TEST(TarnexRawPlaneTable, RefusesForeignShapesAndOverlaps) {
    const auto app = application();
    ASSERT_TRUE(app);
    Storage s(6);
    struct Case {
        std::string name;
        std::vector<TarnexRawPlane> entries;
        std::string message;
    };
    std::vector<Case> cases;
    auto e = s.entries();
    cases.push_back({"seven planes", {e.begin(), e.end() - 1}, "TarnEx raw plane table has 7 planes, expected 8"});
    auto shorter = e;
    // The other seven planes keep length 6, which is the length the message expects of plane 5.
    shorter[5].len = 5;
    cases.push_back({"one short plane", shorter, "TarnEx raw plane 5 has length 5, expected 6"});
    auto shared = e;
    shared[7].base = shared[6].base + 5;  // the last value of plane 6 is the first of plane 7
    cases.push_back(
        {"outputs share a value", shared, "TarnEx output planes overlap; output planes must be mutually disjoint"});
    auto partial = e;
    // Output plane 4 now starts one value into input plane 1, so the two share five of their six
    // values. The 16-value gap keeps it from reaching plane 2, which leaves this one conflict in
    // the table.
    partial[4].base = partial[1].base + 1;
    cases.push_back({"input overlaps an output by part", partial,
                     "a TarnEx input/output plane pair partially overlaps; only disjoint planes or exact aliases are "
                     "supported"});
    auto null = e;
    // The plane still claims six points. A null pointer is refused only together with a length
    // above zero, as the empty table at the end of this test shows.
    null[2].base = nullptr;
    cases.push_back({"null plane", null, "a non-empty TarnEx plane has a null data pointer"});
    auto misaligned = e;
    // Four bytes is half a double, so the address is no longer a multiple of eight.
    misaligned[3].base = reinterpret_cast<double*>(reinterpret_cast<char*>(misaligned[3].base) + 4);
    cases.push_back({"misaligned plane", misaligned, "a TarnEx plane data pointer is not aligned for f64"});
    auto huge = e;
    // 2^61 values of 8 bytes make 2^64 bytes, one more than a 64-bit size can hold. All planes get
    // the same length, so unequal lengths cannot be the reason for the refusal.
    for (auto& p : huge) p.len = std::uint64_t{1} << 61;
    cases.push_back({"huge planes", huge, "TarnEx plane byte length overflows usize"});
    auto wrap = e;
    // One value fewer gives 2^64 - 8 bytes, which still fits in 64 bits, so the length check
    // passes and the address check is reached.
    for (auto& p : wrap) p.len = (std::uint64_t{1} << 61) - 1;
    // This address is 2^64 - 64, a multiple of eight, so it passes the alignment check while base
    // plus byte length runs past the end of the address space.
    wrap[0].base = reinterpret_cast<double*>(UINTPTR_MAX - 63);
    cases.push_back({"wrapping plane", wrap, "TarnEx plane address range overflows usize"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = validate_tarnex_raw_plane_table(*app, c.entries);
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_EQ(table.error().message, c.message);
    }
    // Inputs may coincide with each other; empty planes are never compared.
    auto inputs_coincide = e;
    // p1.re now reads the same plane as p0.re. Sharing is harmless between planes that are only
    // read.
    inputs_coincide[2] = inputs_coincide[0];
    EXPECT_TRUE(validate_tarnex_raw_plane_table(*app, inputs_coincide));
    // Null pointers are accepted here because the length is zero, and running zero points on the
    // resulting table succeeds as well.
    std::vector<TarnexRawPlane> empty(8, TarnexRawPlane{nullptr, 0});
    auto none = validate_tarnex_raw_plane_table(*app, empty);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(none->plane_len, 0u);
    EXPECT_TRUE(execute_tarnex_plane_table(*app, *none, 0));
}

TEST(TarnexRawPlaneTable, ExecutesDisjointAndExactlyAliasedTables) {
    const auto app = application();
    ASSERT_TRUE(app);
    // The second pass lets out0.re overwrite p0.re in place, the one form of input and output
    // overlap that the validation accepts.
    for (const bool alias : {false, true}) {
        SCOPED_TRACE(alias ? "out0.re is p0.re" : "disjoint");
        Storage s(11);
        // The inputs are copied before the run, because in the aliased pass plane 0 holds out0.re
        // afterwards and the expected values could no longer be computed from it.
        std::vector<cplx> a, b;
        for (std::size_t i = 0; i < s.n; ++i) {
            a.emplace_back(s.plane(0)[i], s.plane(1)[i]);
            b.emplace_back(s.plane(2)[i], s.plane(3)[i]);
        }
        auto entries = s.entries();
        if (alias) entries[4] = entries[0];
        auto table = validate_tarnex_raw_plane_table(*app, entries);
        ASSERT_TRUE(table) << table.error().message;
        // An exact alias is valid but turns SIMD off for the table; the results must come out the
        // same either way.
        EXPECT_EQ(table->simd_allowed, !alias);
        EXPECT_EQ(table->input_entries, 4u);
        EXPECT_EQ(table->output_entries, 4u);
        ASSERT_TRUE(execute_tarnex_plane_table(*app, *table, s.n));
        for (std::size_t i = 0; i < s.n; ++i) {
            SCOPED_TRACE(i);
            for (int k = 0; k < 2; ++k) {
                const cplx want = expected_output(a[i], b[i], k);
                // Results are read through entries and not through s.plane, since in the aliased
                // pass entry 4 points at plane 0. Output k has its real part in entry 4 + 2k and
                // its imaginary part in entry 5 + 2k.
                EXPECT_NEAR(entries[4 + 2 * k].base[i], want.real(), 1e-13 * (1 + std::abs(want)));
                EXPECT_NEAR(entries[5 + 2 * k].base[i], want.imag(), 1e-13 * (1 + std::abs(want)));
            }
        }
    }
    Storage s(4);
    auto table = validate_tarnex_raw_plane_table(*app, s.entries());
    ASSERT_TRUE(table);
    // The point count given at execution is checked against the validated plane length, so a table
    // for 4 points cannot be run over 5.
    auto beyond = execute_tarnex_plane_table(*app, *table, 5);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message, "TarnEx plane execution range 0..5 exceeds point capacity 4");
    // 2 + 6 still adds up to the eight planes of the table, so this must be caught by comparing
    // inputs and outputs separately with the kernel's (4, 4).
    auto reshaped = *table;
    reshaped.input_entries = 2;
    reshaped.output_entries = 6;
    auto shape = execute_tarnex_plane_table(*app, reshaped, 1);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().message, "TarnEx plane table shape (2, 6) does not match kernel shape (4, 4)");
    EXPECT_EQ(s.plane(4)[0], -7.0);  // nothing ran
}

// Whatever is thrown inside the JIT becomes an error naming the action: the
// exception's text, or a fixed text for anything that is no exception.
TEST(TarnexPanicGuard, ThrownValuesBecomeCompatibilityErrors) {
    // Throws the value and returns it as an exception_ptr, which keeps the exception alive after
    // the handler ends. Being generic, it serves both for a standard exception and for a plain
    // int.
    const auto thrown = [](auto value) {
        try {
            throw value;
        } catch (...) {
            return std::current_exception();
        }
    };
    const CorvestaError e =
        plane_application_panic_error("seal plane application k", thrown(std::length_error("vector")));
    EXPECT_EQ(e.kind, CorvestaErrorKind::Compatibility);
    EXPECT_EQ(e.message, "TarnEx panicked while trying to seal plane application k: vector");
    // An int carries no what() text, so the fixed wording stands in its place and the value 7 does
    // not appear.
    EXPECT_EQ(plane_application_panic_error("serialize generated TarnEx plane application", thrown(7)).message,
              "TarnEx panicked while trying to serialize generated TarnEx plane application: non-string panic payload");
}

// The offset is component * stride + point: component 1 at stride 8 and point 7 gives 1 * 8 + 7 =
// 15, the last of 16 values.
TEST(DirectPlaneComponentOffset, BoundsPointAndComponent) {
    struct Case {
        std::uint64_t len;
        std::uint32_t stride, component, point;
        std::string message;  // empty: offset 15
    };
    // A length of 16 at stride 8 has components 0 and 1, so component 2 is refused. Point 8 would
    // land in the next component's row. Stride 0 admits no point at all, and 2^33 values at stride
    // 1 make more components than 32 bits can count.
    const std::vector<Case> cases = {
        {16, 8, 1, 7, ""},
        {16, 8, 2, 7, "direct current component 2 is out of bounds"},
        {16, 8, 1, 8, "direct current point 8 exceeds stride 8"},
        {16, 0, 0, 0, "direct current point 0 exceeds stride 0"},
        {std::uint64_t{1} << 33, 1, 0, 0, "direct plane component count exceeds u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto offset = direct_plane_component_offset(c.len, c.stride, c.component, c.point, "current");
        if (c.message.empty()) {
            ASSERT_TRUE(offset) << offset.error().message;
            EXPECT_EQ(*offset, 15u);
        } else {
            ASSERT_FALSE(offset);
            EXPECT_EQ(offset.error().message, c.message);
        }
    }
}

// A valid set of tables for the shared image. An input binding is a tag and an index: tag 0 picks
// from the three plane inputs and tag 1 from the single scalar input. Four input and four output
// bindings match the two complex inputs and two complex outputs of the image.
CompiledPlaneApplicationTables leaf_tables() {
    CompiledPlaneApplicationTables t;
    t.plane_inputs = {{0, {0, 0, 3}}, {0, {0, 1, 3}}, {1, {}, 2, 0}};
    t.scalar_inputs = {{0, 0, 4}};
    t.input_bindings = {{0, 0}, {0, 1}, {0, 2}, {1, 0}};
    // No output may equal another output or a value input. The first two differ from the plane
    // inputs {0, 0, 3} and {0, 1, 3} only in the last number.
    t.output_bindings = {{0, 0, 5}, {0, 1, 5}, {1, 0, 0}, {1, 1, 0}};
    return t;
}

TEST(CompiledPlaneApplication, LoadsAndRefusesInconsistentTables) {
    auto leaf = load_compiled_plane_application(loader_image(), "leaf", kAbi, 2, false, leaf_tables());
    ASSERT_TRUE(leaf) << leaf.error().message;
    EXPECT_EQ(leaf->name, "leaf");
    EXPECT_EQ(leaf->application->input_complex_count(), 2u);
    EXPECT_EQ(leaf->output_bindings.size(), 4u);

    struct Case {
        std::string name;
        // Changes a fresh copy of the valid tables. Cases that leave it empty get their refusal
        // from the ABI, level or compression given beside it.
        std::function<void(CompiledPlaneApplicationTables&)> edit;
        std::string abi;
        std::uint8_t level;
        bool compression;
        std::string message;
    };
    const std::string abi(kAbi);
    // The image was built at level 2 without compression, so those are the settings that agree. In
    // the last case two outputs pass the positive and even rule, and the refusal comes from the
    // image, which stores four output planes.
    const std::vector<Case> cases = {
        {"abi version", [](auto&) {}, "pyvorantel-tarnex-plane-application-v3", 2, false,
         "unsupported compiled plane application ABI \"pyvorantel-tarnex-plane-application-v3\"; expected "
         "\"pyvorantel-tarnex-plane-application-v2\"; regenerate the artifact"},
        {"no outputs", [](auto& t) { t.output_bindings.clear(); }, abi, 2, false,
         "compiled P-kernel split output binding count must be positive and even"},
        {"three outputs", [](auto& t) { t.output_bindings.pop_back(); }, abi, 2, false,
         "compiled P-kernel split output binding count must be positive and even"},
        {"odd inputs", [](auto& t) { t.input_bindings.pop_back(); }, abi, 2, false,
         "compiled P-kernel split input binding count must be positive and even"},
        {"plane input beyond", [](auto& t) { t.input_bindings[2].index = 3; }, abi, 2, false,
         "compiled P-kernel source input binding 2 is out of bounds"},
        {"scalar input beyond", [](auto& t) { t.input_bindings[3].index = 1; }, abi, 2, false,
         "compiled P-kernel source input binding 3 is out of bounds"},
        {"repeated output", [](auto& t) { t.output_bindings[3] = t.output_bindings[1]; }, abi, 2, false,
         "compiled P-kernel output binding 3 aliases an earlier output"},
        {"output over a value input", [](auto& t) { t.output_bindings[2] = {0, 1, 3}; }, abi, 2, false,
         "compiled P-kernel output binding 2 aliases an input plane"},
        {"declared level", [](auto&) {}, abi, 3, false,
         "compiled plane application leaf declares optimization level 3 but stores optimization level 2"},
        {"declared compression", [](auto&) {}, abi, 2, true,
         "compiled plane application leaf declares compression true but stores compression false; regenerate the "
         "artifact"},
        {"image of other counts", [](auto& t) { t.output_bindings.resize(2); }, abi, 2, false,
         "TarnEx plane application leaf stores 4 output planes, expected 2"},
    };
    test_support::expect_refusals(cases, [](const Case& c) {
        // Builds new tables for each case, so an edit cannot carry over to the next one.
        auto tables = leaf_tables();
        c.edit(tables);
        return load_compiled_plane_application(loader_image(), "leaf", c.abi, c.level, c.compression,
                                               std::move(tables));
    });
    // A momentum input (tag 1) with the fields of an output is no alias.
    auto tables = leaf_tables();
    // The fields {1, 0, 0} equal output binding 2. With tag 0 they would name a value plane and
    // clash with it.
    tables.plane_inputs[2] = {1, {1, 0, 0}, 0, 0};
    EXPECT_TRUE(load_compiled_plane_application(loader_image(), "leaf", kAbi, 2, false, std::move(tables)));
}

// A valid set for the shared image, in which the other lists refer to the two projection lists by
// index: three scalar projections, numbered 0 to 2, and six plane projections, numbered 0 to 5.
// Several refusal cases below use the first index past an end, 3 or 6.
RecurrencePlaneTables recurrence_tables() {
    RecurrencePlaneTables t;
    // Entries 0 and 1 have to be the real and imaginary parts of the exact factor, in that order;
    // further scalars follow from index 2 on.
    t.scalar_projections = {{CallableScalarKind::ExactFactor, 0, 0, 0.0},
                            {CallableScalarKind::ExactFactor, 1, 0, 0.0},
                            {CallableScalarKind::Parameter, 0, 7, 0.0}};
    // Parent 0 component 1 (re, im), destination current components 0 and 2.
    t.input_plane_projections = {{RecurrenceRowHandle::Parent, 0, 1, false},
                                 {RecurrenceRowHandle::Parent, 0, 1, true},
                                 {RecurrenceRowHandle::CurrentDestination, 0, 0, false},
                                 {RecurrenceRowHandle::CurrentDestination, 0, 0, true},
                                 {RecurrenceRowHandle::CurrentDestination, 0, 2, false},
                                 {RecurrenceRowHandle::CurrentDestination, 0, 2, true}};
    // p0 from the arena; p1 the broadcast parameter (real) and the exact
    // factor's imaginary part.
    t.parameter_bindings = {{false, 0}, {false, 1}, {true, 2}, {true, 1}};
    // One entry per output plane, each an index into the plane projections. Output 0 goes to the
    // real and imaginary planes of current component 0, and output 1 to those of component 2.
    t.output_alias_inputs = {2, 3, 4, 5};
    return t;
}

// The manifest's scalar projections become the callable's 16-byte records;
// a literal keeps its bits (-0.0 too), and non-finite literals and intrinsic
// scales are refused, the first refusal ending the list.
TEST(CallableScalarProjections, ConvertManifestFormsAndStopAtTheFirstRefusal) {
    using M = RecurrenceDirectScalarProjectionManifest;
    struct Case {
        const char* name;
        M projection;
        CallableScalarProjection want;
    };
    const Case accepted[] = {
        {"exact factor, real part", DirectExactFactorProjection{false}, {CallableScalarKind::ExactFactor, 0, 0, 0.0}},
        {"exact factor, imaginary part",
         DirectExactFactorProjection{true},
         {CallableScalarKind::ExactFactor, 1, 0, 0.0}},
        {"parameter 7, imaginary part", DirectParameterProjection{7, true}, {CallableScalarKind::Parameter, 1, 7, 0.0}},
        {"parameter at the largest index",
         DirectParameterProjection{0xFFFFFFFFu, false},
         {CallableScalarKind::Parameter, 0, 0xFFFFFFFFu, 0.0}},
        {"literal", DirectLiteralProjection{-2.5e300}, {CallableScalarKind::Literal, 0, 0, -2.5e300}},
        {"literal -0.0", DirectLiteralProjection{-0.0}, {CallableScalarKind::Literal, 0, 0, -0.0}},
    };
    for (const Case& c : accepted) {
        SCOPED_TRACE(c.name);
        auto got = convert_callable_scalar_projection(c.projection);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->kind, c.want.kind);
        EXPECT_EQ(got->imaginary, c.want.imaginary);
        EXPECT_EQ(got->parameter_index, c.want.parameter_index);
        // Compared as bits because == calls -0.0 and 0.0 equal and would miss a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got->value), std::bit_cast<std::uint64_t>(c.want.value));
    }
    struct Refused {
        const char* name;
        M projection;
        CorvestaErrorKind kind;
        const char* message;
    };
    // The error kind differs as well as the text: a literal that is not finite is an Artifact
    // error, an intrinsic scale an Integrity error.
    const Refused refused[] = {
        {"literal +inf", DirectLiteralProjection{std::numeric_limits<double>::infinity()}, CorvestaErrorKind::Artifact,
         "Direct-Arena literal scalar projection is not finite"},
        {"literal -inf", DirectLiteralProjection{-std::numeric_limits<double>::infinity()}, CorvestaErrorKind::Artifact,
         "Direct-Arena literal scalar projection is not finite"},
        {"literal NaN", DirectLiteralProjection{std::numeric_limits<double>::quiet_NaN()}, CorvestaErrorKind::Artifact,
         "Direct-Arena literal scalar projection is not finite"},
        {"intrinsic scale", DirectIntrinsicScaleProjection{0, 0, 3u}, CorvestaErrorKind::Integrity,
         "intrinsic scale cannot be used by a prepared TarnEx callable"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        auto got = convert_callable_scalar_projection(c.projection);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().message, c.message);
    }

    // A whole list converts in order and binds as the hand-made tables do.
    const std::vector<M> manifest = {DirectExactFactorProjection{false}, DirectExactFactorProjection{true},
                                     DirectParameterProjection{7, false}};
    auto list = convert_callable_scalar_projections(manifest);
    ASSERT_TRUE(list) << list.error().message;
    // Both sides describe the factor's real part, its imaginary part and the real part of
    // parameter 7. Equality here lets the converted list replace the hand-made one in the load
    // that follows.
    EXPECT_EQ(*list, recurrence_tables().scalar_projections);
    auto tables = recurrence_tables();
    tables.scalar_projections = std::move(*list);
    auto executor = load_recurrence_plane_application(loader_image(), "rec", kAbi, 2, false, 2, std::move(tables));
    ASSERT_TRUE(executor) << executor.error().message;
    EXPECT_EQ((*executor)->exact_factor_slots, (std::vector<std::uint64_t>{1}));
    // The first refusal ends the list, whatever follows.
    const std::vector<M> bad = {DirectParameterProjection{1, false}, DirectIntrinsicScaleProjection{},
                                DirectLiteralProjection{std::numeric_limits<double>::quiet_NaN()}};
    // The first entry converts, the second is refused, and the NaN after it would give a different
    // message, so the text shows where the conversion stopped.
    auto stopped = convert_callable_scalar_projections(bad);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "intrinsic scale cannot be used by a prepared TarnEx callable");
    EXPECT_TRUE(convert_callable_scalar_projections({}).value().empty());
}

TEST(RecurrenceTarnexExecutor, LoadsSlotsAndRefusesInconsistentTables) {
    auto executor = load_recurrence_plane_application(loader_image(), "rec", kAbi, 2, false, 2, recurrence_tables());
    ASSERT_TRUE(executor) << executor.error().message;
    // Role number 2 stands for Finalization.
    EXPECT_EQ((*executor)->role, DirectExecutorRole::Finalization);
    // One entry per parameter binding. The first two read arena planes and need no slot; the third
    // and fourth read scalars and get slots 0 and 1 in the order in which they are first used.
    const std::vector<std::optional<std::uint32_t>> slots = {std::nullopt, std::nullopt, 0u, 1u};
    EXPECT_EQ((*executor)->broadcast_slots, slots);
    // The reverse mapping, from slot to scalar projection: slot 0 holds scalar 2, the parameter,
    // and slot 1 holds scalar 1, the factor's imaginary part. That is why slot 1 alone is listed
    // as an exact factor slot below.
    EXPECT_EQ((*executor)->broadcast_scalars, (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ((*executor)->exact_factor_slots, (std::vector<std::uint64_t>{1}));

    // One projection bound three times shares a slot; the next one is slot 1.
    auto shared = recurrence_tables();
    // No binding reads an arena plane here. Scalar 0 is the factor's real part, so its shared slot
    // 0 is the exact factor slot, while slot 1 holds the parameter.
    shared.parameter_bindings = {{true, 0}, {true, 0}, {true, 0}, {true, 2}};
    auto slotted = load_recurrence_plane_application(loader_image(), "rec", kAbi, 2, false, 1, std::move(shared));
    ASSERT_TRUE(slotted) << slotted.error().message;
    EXPECT_EQ((*slotted)->broadcast_slots, (std::vector<std::optional<std::uint32_t>>{0u, 0u, 0u, 1u}));
    EXPECT_EQ((*slotted)->broadcast_scalars, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ((*slotted)->exact_factor_slots, (std::vector<std::uint64_t>{0}));

    struct Case {
        std::string name;
        std::function<void(RecurrencePlaneTables&)> edit;
        std::string abi;
        // Wider than the level of the compiled-leaf loader. The case with 258 = 256 + 2 depends on
        // this: cut to eight bits it would be 2 and agree with the image.
        std::uint32_t level;
        bool compression;
        // Passed as the raw number: 0 is the source role, 1 and 2 accept outputs that write a
        // current, 3 is the closure role and 4 is unknown.
        std::uint16_t role;
        std::string message;
    };
    const std::string abi(kAbi);
    // Zero bindings are an even count, so unlike in the compiled-leaf loader that case passes the
    // parity check and fails against the four input planes of the image. For the destination
    // cases, projections 0 and 1 belong to a parent, 2 and 3 to current component 0, and 4 and 5
    // to component 2; an even output needs a real part and an odd one an imaginary part.
    const std::vector<Case> cases = {
        {"source role", [](auto&) {}, abi, 2, false, 0,
         "recurrence source executors are Corvesta SourceIR intrinsics, not TarnEx plane applications"},
        {"unknown role", [](auto&) {}, abi, 2, false, 4, "unsupported Direct-Arena executor role 4"},
        {"abi with a blank", [](auto&) {}, abi + " ", 2, false, 1,
         "unsupported recurrence TarnEx plane-application ABI \"pyvorantel-tarnex-plane-application-v2 \"; regenerate "
         "the prepared model with this pyVoranTel version"},
        {"odd bindings", [](auto& t) { t.parameter_bindings.pop_back(); }, abi, 2, false, 1,
         "recurrence TarnEx split-complex binding has an odd plane count"},
        {"odd aliases", [](auto& t) { t.output_alias_inputs.pop_back(); }, abi, 2, false, 1,
         "recurrence TarnEx split-complex binding has an odd plane count"},
        {"no bindings", [](auto& t) { t.parameter_bindings.clear(); }, abi, 2, false, 1,
         "TarnEx plane application rec stores 4 input planes, expected 0"},
        {"declared level", [](auto&) {}, abi, 258, false, 1,
         "recurrence TarnEx plane application rec stores optimization level 2, but its authenticated template declares "
         "optimization level 258; regenerate the prepared model"},
        {"declared compression", [](auto&) {}, abi, 2, true, 1,
         "recurrence TarnEx plane application rec stores compression false, but its authenticated prepared-kernel "
         "manifest declares compression true; regenerate the prepared model"},
        {"broadcast beyond", [](auto& t) { t.parameter_bindings[2].index = 3; }, abi, 2, false, 1,
         "recurrence P-kernel broadcast projection is out of bounds"},
        {"plane beyond", [](auto& t) { t.parameter_bindings[0].index = 6; }, abi, 2, false, 1,
         "recurrence P-kernel input plane projection is out of bounds"},
        {"destination beyond", [](auto& t) { t.output_alias_inputs[3] = 6; }, abi, 2, false, 1,
         "recurrence P-kernel destination projection is out of bounds"},
        {"one scalar source", [](auto& t) { t.scalar_projections.resize(1); }, abi, 2, false, 1,
         "recurrence scalar sources 0 and 1 must be the exact factor real and imaginary values"},
        {"factor parts swapped", [](auto& t) { std::swap(t.scalar_projections[0], t.scalar_projections[1]); }, abi, 2,
         false, 1, "recurrence scalar sources 0 and 1 must be the exact factor real and imaginary values"},
        {"closure writing a current", [](auto&) {}, abi, 2, false, 3,
         "recurrence P-kernel output does not map to the expected split-complex destination"},
        {"output from a parent", [](auto& t) { t.output_alias_inputs[0] = 0; }, abi, 2, false, 1,
         "recurrence P-kernel output does not map to the expected split-complex destination"},
        {"real part in an odd output", [](auto& t) { t.output_alias_inputs[1] = 2; }, abi, 2, false, 2,
         "recurrence P-kernel output does not map to the expected split-complex destination"},
        {"pair across components", [](auto& t) { t.output_alias_inputs[1] = 5; }, abi, 2, false, 1,
         "recurrence P-kernel output pair maps to different destination components"},
        // Every output is checked for its destination before any pair is.
        {"pair across components, then a parent output", [](auto& t) { t.output_alias_inputs = {2, 5, 4, 0}; }, abi, 2,
         false, 1, "recurrence P-kernel output does not map to the expected split-complex destination"},
        {"abi of another version", [](auto&) {}, "pyvorantel-tarnex-plane-application-v3", 2, false, 1,
         "unsupported recurrence TarnEx plane-application ABI \"pyvorantel-tarnex-plane-application-v3\"; regenerate "
         "the prepared model with this pyVoranTel version"},
    };
    test_support::expect_refusals(cases, [](const Case& c) {
        // Starts from valid tables each time and applies one edit, so the message can be traced to
        // that edit or to the setting the case changes.
        auto tables = recurrence_tables();
        c.edit(tables);
        return load_recurrence_plane_application(loader_image(), "rec", c.abi, c.level, c.compression, c.role,
                                                 std::move(tables));
    });
}

}  // namespace
}  // namespace corvesta::evaluator
