// Stage copies renamed away: each schedule of the table runs twice over two
// tiles, as built (copying) and renamed, on arenas that start alike; the
// amplitudes must agree bit for bit after every tile. The second tile
// reloads only the filled components and keeps whatever the first tile
// left in the others, as a run's tiles do. Schedules the renaming cannot
// keep exact must come back unchanged.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/eager_runtime/direct_copy_elision.hpp"
#include "core/eager_runtime/direct_execution_arena.hpp"

namespace corvesta::eager_runtime {
namespace {

constexpr std::uint32_t kComponents = 8;
constexpr std::uint32_t kAmplitudes = 2;
constexpr std::uint32_t kPoints = 5;

std::uint32_t field(const std::uint8_t* row, std::uint32_t word) {
    std::uint32_t v;
    std::memcpy(&v, row + 4 * word, 4);
    return v;
}

// A one-input, one-output native kernel: out = (1.5 re + 1, im − 2), times
// the attachment's factor, stored or added as its flag says.
std::uint32_t affine_kernel(const EagerNativeCallView* v) {
    for (std::uint32_t r = 0; r < v->invocation_rows; ++r) {
        const std::uint8_t* row = v->invocation_table + std::size_t{r} * v->invocation_stride;
        const double* in_re = v->planes[field(row, 0)].base;
        const double* in_im = v->planes[field(row, 1)].base;
        for (std::uint32_t a = field(row, 2); a < field(row, 2) + field(row, 3); ++a) {
            const std::uint8_t* att = v->attachment_table + std::size_t{a} * v->attachment_stride;
            double* out_re = v->planes[field(att, 0)].base;
            double* out_im = v->planes[field(att, 1)].base;
            const double fr = v->factor_real[field(att, 2)], fi = v->factor_imaginary[field(att, 2)];
            for (std::uint32_t p = 0; p < v->point_count; ++p) {
                const double x = 1.5 * in_re[p] + 1.0, y = in_im[p] - 2.0;
                const double tr = fr * x - fi * y, ti = fr * y + fi * x;
                if (field(att, 3) == 1) {
                    out_re[p] += tr;
                    out_im[p] += ti;
                } else {
                    out_re[p] = tr;
                    out_im[p] = ti;
                }
            }
        }
    }
    return 0;
}

const EagerPreparedCallables& affine() {
    static const EagerPreparedCallables callables = [] {
        auto p = std::make_shared<EagerPreparedTableCallable>();
        p->label = "affine";
        p->kernel_id = 7;
        p->layout = *EagerDirectRowLayout::create(1, 1);
        p->entry = &affine_kernel;
        return EagerPreparedCallables{{7, p}};
    }();
    return callables;
}

// A row of the schedule: the kernel reading component `in`, writing the
// planes (re, im) with factor index `factor` (0 is 1, 1 is 0.5 − 2i), added
// where `add`.
struct Row {
    std::uint32_t in;
    std::uint32_t re, im;  // plane ids
    std::uint32_t factor = 0;
    std::uint32_t add = 0;
};
Row store(std::uint32_t in, std::uint32_t out, std::uint32_t factor = 0) {
    return {in, 2 * out, 2 * out + 1, factor, 0};
}
Row add(std::uint32_t in, std::uint32_t out) { return {in, 2 * out, 2 * out + 1, 0, 1}; }

EagerDirectCallable callable(std::initializer_list<Row> rows) {
    std::vector<std::uint8_t> invocations, attachments;
    const auto put = [](std::vector<std::uint8_t>& t, std::uint32_t w) {
        for (int b = 0; b < 4; ++b) t.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    };
    std::uint32_t n = 0;
    for (const Row& r : rows) {
        for (const std::uint32_t w : {2 * r.in, 2 * r.in + 1, n++, 1u}) put(invocations, w);
        for (const std::uint32_t w : {r.re, r.im, r.factor, r.add}) put(attachments, w);
    }
    return *bind_eager_direct_callable(affine(), 7, std::move(invocations), std::move(attachments));
}

EagerDirectClosure closure(std::uint32_t left, std::uint32_t right, std::uint32_t width, std::uint32_t amplitude) {
    EagerDirectClosure c = classify_eager_closure_factor(1.0, 0.0);
    for (std::uint32_t i = 0; i < width; ++i) c.coefficients.push_back({1.0 + i, -0.5 * i});
    c.coefficient_count = width;
    c.left_component = left;
    c.right_component = right;
    c.width = width;
    c.amplitude_id = amplitude;
    c.first_write = 1;
    return c;
}

struct Case {
    const char* name;
    EagerInvocationSchedule schedule;
    std::vector<std::uint8_t> filled;  // per component
    bool renamed;
};

EagerScheduleStage stage(std::vector<EagerDirectCallable> invocations, std::vector<EagerComponentCopy> copies,
                         std::vector<EagerDirectCallable> finalizations = {}) {
    return {std::move(invocations), std::move(copies), std::move(finalizations), 0};
}

EagerInvocationSchedule schedule(std::vector<EagerScheduleStage> stages, std::vector<EagerDirectClosure> closures) {
    EagerInvocationSchedule s;
    s.stages = std::move(stages);
    s.direct_closures = std::move(closures);
    return s;
}

std::vector<Case> cases() {
    const std::vector<std::uint8_t> input0{1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<Case> out;
    // A copied value whose source is stored again: the store moves.
    out.push_back({"store after copy",
                   schedule({stage({callable({store(0, 1)})}, {{1, 2, 1}}), stage({callable({store(2, 1, 1)})}, {})},
                            {closure(1, 2, 1, 0), closure(2, 0, 1, 1)}),
                   input0, true});
    // Values shifted down a component each, as a stage's finalization
    // copies do, then read by the finalizations and the closures.
    out.push_back(
        {"shift chain",
         schedule({stage({callable({store(0, 2), store(0, 3), add(2, 3), store(3, 4)})},
                         {{2, 5, 1}, {3, 2, 1}, {4, 3, 1}}, {callable({store(5, 4), add(2, 4), store(3, 6)})})},
                  {closure(2, 3, 2, 0), closure(5, 6, 1, 1)}),
         input0, true});
    // A block copied onto an overlapping block, component by component.
    out.push_back({"overlapping block",
                   schedule({stage({callable({store(0, 2), store(2, 3), store(3, 4)})}, {{2, 1, 3}}),
                             stage({callable({store(0, 4, 1)})}, {})},
                            {closure(1, 1, 3, 0), closure(4, 4, 1, 1)}),
                   input0, true});
    // An input slot reused after its last read: the fill reloads it.
    out.push_back({"filled slot reused",
                   schedule({stage({callable({store(0, 1)})}, {{1, 2, 1}}), stage({callable({store(2, 0)})}, {})},
                            {closure(0, 2, 1, 0)}),
                   input0, true});
    // Refused: an addition into a value that a copy shares.
    out.push_back({"add into shared",
                   schedule({stage({callable({store(0, 1)})}, {{1, 2, 1}}), stage({callable({add(0, 1)})}, {})},
                            {closure(1, 2, 1, 0)}),
                   input0, false});
    // Refused: a store of one plane of a shared component.
    out.push_back({"one plane of shared",
                   schedule({stage({callable({store(0, 1)})}, {{1, 2, 1}}), stage({callable({{0, 2, 7, 0, 0}})}, {})},
                            {closure(1, 2, 1, 0), closure(3, 3, 1, 1)}),
                   input0, false});
    // Refused: a closure whose components the renaming parts.
    out.push_back(
        {"closure split",
         schedule({stage({callable({store(0, 1), store(0, 4)})}, {{1, 3, 1}}), stage({callable({store(0, 1)})}, {})},
                  {closure(3, 1, 2, 0)}),
         input0, false});
    // Refused: a component read before the tile writes it, written later
    // and not reloaded by the fill: it carries the previous tile's value.
    out.push_back({"stale start value",
                   schedule({stage({callable({store(5, 1)})}, {{1, 2, 1}}), stage({callable({store(0, 5)})}, {})},
                            {closure(2, 5, 1, 0)}),
                   input0, false});
    return out;
}

// Arenas alike: every component from a fixed pattern (the filled ones
// from `tile`'s), amplitudes cleared.
void load(EagerDirectArenaBinding& b, const std::vector<std::uint8_t>& filled, int tile, bool first) {
    double* re = b.workspace.current_real().as_mut_ptr();
    double* im = b.workspace.current_imaginary().as_mut_ptr();
    const std::size_t pitch = b.workspace.pitch();
    for (std::uint32_t c = 0; c < kComponents; ++c) {
        if (!first && !filled[c]) continue;
        for (std::uint32_t p = 0; p < pitch; ++p) {
            re[c * pitch + p] = 0.25 * (c + 1) + 0.125 * p + tile;
            im[c * pitch + p] = -0.5 * c + 0.75 * p - tile;
        }
    }
    std::fill_n(b.workspace.amplitude_real().as_mut_ptr(), kAmplitudes * pitch, 0.0);
    std::fill_n(b.workspace.amplitude_imaginary().as_mut_ptr(), kAmplitudes * pitch, 0.0);
}

EagerDirectArenaBinding arena() {
    const auto catalog = *build_eager_direct_plane_catalog(kComponents, kAmplitudes);
    return *build_eager_direct_table_catalogs(kComponents, kAmplitudes, kPoints, catalog, false, 0, {}, {1.0, 0.5},
                                              {0.0, -2.0});
}

std::vector<std::uint64_t> amplitude_bits(const EagerDirectArenaBinding& b) {
    std::vector<std::uint64_t> bits;
    const std::size_t pitch = b.workspace.pitch();
    for (std::uint32_t a = 0; a < kAmplitudes; ++a)
        for (std::uint32_t p = 0; p < kPoints; ++p) {
            bits.push_back(std::bit_cast<std::uint64_t>(b.workspace.amplitude_real().as_ptr()[a * pitch + p]));
            bits.push_back(std::bit_cast<std::uint64_t>(b.workspace.amplitude_imaginary().as_ptr()[a * pitch + p]));
        }
    return bits;
}

std::vector<std::uint32_t> plane_ids(const EagerInvocationSchedule& s) {
    std::vector<std::uint32_t> ids;
    const auto add = [&](const std::vector<EagerDirectCallable>& list) {
        for (const auto& c : list) {
            ids.insert(ids.end(), c.invocation_plane_ids.begin(), c.invocation_plane_ids.end());
            ids.insert(ids.end(), c.attachment_plane_ids.begin(), c.attachment_plane_ids.end());
            for (const std::uint8_t byte : c.invocation_table) ids.push_back(byte);
            for (const std::uint8_t byte : c.attachment_table) ids.push_back(byte);
        }
    };
    for (const auto& st : s.stages) {
        add(st.invocation_callables);
        add(st.finalization_callables);
        for (const auto& copy : st.copies) ids.insert(ids.end(), {copy.source, copy.destination, copy.width});
    }
    for (const auto& c : s.direct_closures) ids.insert(ids.end(), {c.left_component, c.right_component});
    return ids;
}

TEST(EagerCopyElision, RenamedSchedulesComputeTheCopyingSchedulesBits) {
    for (Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EagerInvocationSchedule renamed = c.schedule;
        const auto before = plane_ids(renamed);
        ASSERT_EQ(elide_eager_stage_copies(renamed, kComponents, c.filled), c.renamed);
        if (!c.renamed) {
            EXPECT_EQ(plane_ids(renamed), before);
            continue;
        }
        for (const auto& st : renamed.stages) EXPECT_TRUE(st.copies.empty());
        auto copying = arena(), renaming = arena();
        std::vector<Complex> scratch(kAmplitudes * 8);
        for (int tile = 0; tile < 2; ++tile) {
            SCOPED_TRACE(tile);
            load(copying, c.filled, tile, tile == 0);
            load(renaming, c.filled, tile, tile == 0);
            ASSERT_TRUE(run_eager_direct_stages(c.schedule, copying, scratch, kPoints));
            ASSERT_TRUE(run_eager_direct_stages(renamed, renaming, scratch, kPoints));
            EXPECT_EQ(amplitude_bits(renaming), amplitude_bits(copying));
        }
    }
}

TEST(EagerCopyElision, LeavesSchedulesOutsideTheArenaAsTheyAre) {
    // A copy past the arena, and a schedule without copies.
    EagerInvocationSchedule past = schedule({stage({callable({store(0, 1)})}, {{1, kComponents - 1, 2}})}, {});
    const auto before = plane_ids(past);
    EXPECT_FALSE(elide_eager_stage_copies(past, kComponents, std::vector<std::uint8_t>(kComponents, 0)));
    EXPECT_EQ(plane_ids(past), before);
    EagerInvocationSchedule none = schedule({stage({callable({store(0, 1)})}, {})}, {closure(1, 0, 1, 0)});
    EXPECT_FALSE(elide_eager_stage_copies(none, kComponents, std::vector<std::uint8_t>(kComponents, 0)));
}

}  // namespace
}  // namespace corvesta::eager_runtime
