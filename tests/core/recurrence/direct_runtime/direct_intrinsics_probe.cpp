// Runs one built-in Direct-Arena kernel on an arena read from a file and
// writes the status and the four mutable planes back, for the NumPy
// cross-checks.  Input (little-endian):
//   u32 pitch, point_count, row_count, row_bytes
//   u64 current_len, amplitude_len, momentum_len
//   u32 momentum_count, parameter_count, factor_count, has_context
//   u32 scale kind, scale parameter index, f64 scale real, scale imag
//   f64 current real/imag [current_len], amplitude real/imag [amplitude_len],
//   momentum [momentum_len], parameter real/imag, factor real/imag,
//   row bytes [row_count × row_bytes]
// Output: u32 status, then the current and amplitude planes.
// `probe vertex in out` reads 34 f64 (A, p, k, B, U, C, W) and writes 8.
// `probe store in out` runs one complex store helper:
//   u32 projected (0/1), n (1 scalar, 2, 4, 16), a, b, pitch; u64 length;
//   f64 cr, ci; f64 block [2n] (values or factor table); u32 entry count,
//   entries (3 u32 each); u32 source length, source real/imag;
//   plane real/imag [length]
// and writes u32 status and the two planes.
// `probe interaction in out`: the arena as above with the colour scale as
// its context and 12-word interaction rows (row_bytes 48), followed by the
// tensor-vector scale, u32 has-wedge and the wedge scale, u32 counts of
// vector outputs, tensor outputs and terminal rows, u32 closure component,
// closure factor, amplitude components, current components, momentum
// count, parameter count, factor count, deferred first part, then the
// vector outputs (5 u32), tensor outputs (3 u32) and terminal rows (3 u32);
// runs the direct interaction and, with terminal rows, the terminal one,
// and writes status 0 (or 1 and nothing else on an error) and the planes.
// `probe fused-KIND in out` (KIND three-vector, tensor-vector or wedge): the
// arena as above with contribution rows, then u32 run and bundle counts,
// the runs (u64 first row, u64 first bundle, u32 row count, u32 bundle
// count) and the bundles (u64 first row, u32 row count, u32 factor), and
// runs the fused fanout; output as for "interaction".
// `probe source in out`: the arena as above with 28-byte source rows,
// followed by u32 entry count and the entries of one binding table (nine
// u32 each, sorted); has_context 0 passes no tables.  Output as for a kernel.
// `probe batch CASES`: those runs, one a line of CASES
// (tests/support/probe_batch.hpp).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"
#include "core/recurrence/direct_backend/interactions.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "tests/support/probe_batch.hpp"
#include "tests/support/whole_file.hpp"

namespace intr = corvesta::direct_arena::intrinsics;

namespace {

struct Reader {
    std::vector<char> bytes;
    std::size_t at = 0;
    bool ok = true;
    template <class T>
    T get() {
        T v{};
        if (at + sizeof v > bytes.size()) {
            ok = false;
            return v;
        }
        std::memcpy(&v, bytes.data() + at, sizeof v);
        at += sizeof v;
        return v;
    }
    std::vector<double> doubles(std::uint64_t n) {
        std::vector<double> out;
        if (n > (bytes.size() - at) / 8) {
            ok = false;
            return out;
        }
        out.resize(n);
        std::memcpy(out.data(), bytes.data() + at, n * 8);
        at += n * 8;
        return out;
    }
};

intr::DirectExecutorEntry kernel(const std::string& name) {
    if (name == "closure") return &intr::closure_reduce_kernel;
    if (name == "identity") return &intr::identity_finalize_kernel;
    if (name == "weyl-propagator-a") return &intr::weyl_propagator_a_kernel;
    if (name == "weyl-propagator-b") return &intr::weyl_propagator_b_kernel;
    if (name == "vector-propagator") return &intr::vector_propagator_feynman_kernel;
    if (name == "weyl-vector-a") return &intr::weyl_vector_to_weyl_a_kernel;
    if (name == "weyl-vector-b") return &intr::weyl_vector_to_weyl_b_kernel;
    if (name == "tensor-vector") return &intr::antisymmetric_tensor_vector_kernel;
    if (name == "wedge") return &intr::vector_wedge_vector_kernel;
    if (name == "three-vector") return &intr::color_ordered_three_vector_kernel;
    return nullptr;
}

void put(std::ofstream& out, const std::vector<double>& v) {
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 8));
}

int run(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: direct_intrinsics_probe KERNEL IN OUT\n");
        return 2;
    }
    Reader r{corvesta::test_support::read_whole_file_as<std::vector<char>>(argv[2]).value_or(std::vector<char>())};
    std::ofstream out(argv[3], std::ios::binary);
    const std::string name = argv[1];
    if (name == "vertex") {
        auto v = r.doubles(34);
        if (!r.ok) return 2;
        double result[8];
        intr::VertexOperands ops{&v[0], &v[2], &v[6], &v[10], &v[12], &v[20], &v[22]};
        intr::vector_vertex_current(result, ops);
        out.write(reinterpret_cast<const char*>(result), sizeof result);
        return 0;
    }
    if (name == "store") {
        const auto projected = r.get<std::uint32_t>();
        const auto n = r.get<std::uint32_t>();
        const auto a = r.get<std::uint32_t>();
        const auto b = r.get<std::uint32_t>();
        const auto pitch = r.get<std::uint32_t>();
        const auto length = r.get<std::uint64_t>();
        const auto cr = r.get<double>();
        const auto ci = r.get<double>();
        if (n != 1 && n != 2 && n != 4 && n != 16) return 2;
        auto block = r.doubles(2 * n);
        const auto entry_count = r.get<std::uint32_t>();
        if (!r.ok || entry_count > r.bytes.size() / 12) return 2;
        std::vector<intr::ProjectionEntry> entries(entry_count);
        for (auto& e : entries) {
            e.ordinal = r.get<std::uint32_t>();
            e.factor_index = r.get<std::uint32_t>();
            e.source_index = r.get<std::uint32_t>();
        }
        const auto source_len = r.get<std::uint32_t>();
        auto sr = r.doubles(source_len), si = r.doubles(source_len);
        auto pr = r.doubles(length), pi = r.doubles(length);
        if (!r.ok) return 2;
        const intr::DestinationPlaneView view{pr.data(), pi.data(), length, pitch};
        const intr::SourcePlanes source{sr.data(), si.data(), source_len};
        std::uint32_t status = 0;
        double buf[32] = {};
        std::memcpy(buf, block.data(), block.size() * 8);
        if (!projected) {
            if (n == 2)
                status = intr::store_scaled_components2(view, a, b, reinterpret_cast<const double (&)[4]>(buf), cr, ci);
            else if (n == 4)
                status = intr::store_scaled_components4(view, a, b, reinterpret_cast<const double (&)[8]>(buf), cr, ci);
            else if (n == 16) {
                std::array<double, 32> values;
                std::memcpy(values.data(), buf, sizeof buf);
                status = intr::store_scaled_components16(view, a, b, values, cr, ci);
            } else return 2;
        } else if (n == 1) {
            status = intr::store_projected_scalar_components(view, a, b, entries.data(), entry_count, source, cr, ci);
        } else if (n == 2) {
            status = intr::store_projected_components2(view, a, b, reinterpret_cast<const double (&)[4]>(buf),
                                                       entries.data(), entry_count, cr, ci, source);
        } else if (n == 4) {
            status = intr::store_projected_components4(view, a, b, reinterpret_cast<const double (&)[8]>(buf),
                                                       entries.data(), entry_count, cr, ci, source);
        } else {
            status = intr::store_projected_components16(view, a, b, buf, entries.data(), entry_count, cr, ci, source);
        }
        out.write(reinterpret_cast<const char*>(&status), 4);
        put(out, pr);
        put(out, pi);
        return 0;
    }
    const auto entry = kernel(name);
    const bool interaction = name == "interaction";
    const bool fused = name.starts_with("fused-");
    const bool source = name == "source";
    if (entry == nullptr && !interaction && !fused && !source) return 2;
    const auto pitch = r.get<std::uint32_t>();
    const auto points = r.get<std::uint32_t>();
    const auto row_count = r.get<std::uint32_t>();
    const auto row_bytes = r.get<std::uint32_t>();
    const auto current_len = r.get<std::uint64_t>();
    const auto amplitude_len = r.get<std::uint64_t>();
    const auto momentum_len = r.get<std::uint64_t>();
    const auto momentum_count = r.get<std::uint32_t>();
    const auto parameter_count = r.get<std::uint32_t>();
    const auto factor_count = r.get<std::uint32_t>();
    const auto has_context = r.get<std::uint32_t>();
    intr::IntrinsicScale scale;
    scale.kind = r.get<std::uint32_t>();
    scale.parameter_index = r.get<std::uint32_t>();
    scale.real = r.get<double>();
    scale.imag = r.get<double>();
    auto cr = r.doubles(current_len), ci = r.doubles(current_len);
    auto ar = r.doubles(amplitude_len), ai = r.doubles(amplitude_len);
    auto mom = r.doubles(momentum_len);
    auto pr = r.doubles(parameter_count), pi = r.doubles(parameter_count);
    auto fr = r.doubles(factor_count), fi = r.doubles(factor_count);
    const std::uint64_t table = static_cast<std::uint64_t>(row_count) * row_bytes;
    if (!r.ok || table > r.bytes.size() - r.at) return 2;
    std::vector<std::uint8_t> rows(r.bytes.begin() + static_cast<std::ptrdiff_t>(r.at),
                                   r.bytes.begin() + static_cast<std::ptrdiff_t>(r.at + table));
    intr::DirectArenaView v;
    v.current_real = cr.data();
    v.current_imag = ci.data();
    v.current_len = current_len;
    v.amplitude_real = ar.data();
    v.amplitude_imag = ai.data();
    v.amplitude_len = amplitude_len;
    v.pitch = pitch;
    v.momentum = mom.data();
    v.momentum_len = momentum_len;
    v.momentum_count = momentum_count;
    v.momentum_components = 4;
    v.momentum_pitch = pitch;
    v.parameter_real = pr.data();
    v.parameter_imag = pi.data();
    v.parameter_count = parameter_count;
    v.factor_real = fr.data();
    v.factor_imag = fi.data();
    v.factor_count = factor_count;
    std::uint32_t status = 0;
    if (interaction) {
        namespace db = corvesta::recurrence::direct_backend;
        r.at += table;
        const auto read_scale = [&] {
            intr::IntrinsicScale parsed;
            parsed.kind = r.get<std::uint32_t>();
            parsed.parameter_index = r.get<std::uint32_t>();
            parsed.real = r.get<double>();
            parsed.imag = r.get<double>();
            return parsed;
        };
        const intr::IntrinsicScale tensor_vector = read_scale();
        const bool has_wedge = r.get<std::uint32_t>() != 0;
        const intr::IntrinsicScale wedge = read_scale();
        db::InteractionProgram p;
        if (row_bytes != sizeof(db::InteractionRow)) return 2;
        p.rows.resize(row_count);
        std::memcpy(p.rows.data(), rows.data(), rows.size());
        const auto vectors = r.get<std::uint32_t>(), tensors = r.get<std::uint32_t>(),
                   terminal = r.get<std::uint32_t>();
        p.closure_component = r.get<std::uint32_t>();
        p.closure_factor = r.get<std::uint32_t>();
        p.amplitude_components = r.get<std::uint32_t>();
        p.current_components = r.get<std::uint32_t>();
        p.momentum_count = r.get<std::uint32_t>();
        p.parameter_count = r.get<std::uint32_t>();
        p.factor_count = r.get<std::uint32_t>();
        p.deferred_first_part = r.get<std::uint32_t>() != 0;
        if (!r.ok || (static_cast<std::uint64_t>(vectors) + tensors + terminal) * 4 > r.bytes.size() - r.at) return 2;
        for (std::uint32_t i = 0; i < vectors; ++i) {
            db::VectorOutput o;
            o.component = r.get<std::uint32_t>();
            o.factor_vertex = r.get<std::uint32_t>();
            o.factor_first_tensor = r.get<std::uint32_t>();
            o.factor_second_tensor = r.get<std::uint32_t>();
            o.overwrite = static_cast<std::uint8_t>(r.get<std::uint32_t>());
            p.vector_outputs.push_back(o);
        }
        for (std::uint32_t i = 0; i < tensors; ++i) {
            db::TensorOutput o;
            o.component = r.get<std::uint32_t>();
            o.factor_index = r.get<std::uint32_t>();
            o.overwrite = static_cast<std::uint8_t>(r.get<std::uint32_t>());
            p.tensor_outputs.push_back(o);
        }
        for (std::uint32_t i = 0; i < terminal; ++i) {
            db::TerminalRow t;
            t.current_component = r.get<std::uint32_t>();
            t.amplitude_component = r.get<std::uint32_t>();
            t.factor_index = r.get<std::uint32_t>();
            p.terminal_rows.push_back(t);
        }
        if (!r.ok) return 2;
        const db::InteractionBundle bundle{&scale, has_wedge ? &wedge : nullptr, &tensor_vector};
        auto done = db::run_direct_interaction(bundle, v, p);
        if (done && !p.terminal_rows.empty()) done = db::run_terminal_interaction(v, p);
        if (!done) {
            status = 1;
            out.write(reinterpret_cast<const char*>(&status), 4);
            return 0;
        }
    } else if (fused) {
        namespace db = corvesta::recurrence::direct_backend;
        r.at += table;
        db::FusedFanoutProgram p;
        if (row_bytes != sizeof(intr::ContributionRow)) return 2;
        p.rows.resize(row_count);
        std::memcpy(p.rows.data(), rows.data(), rows.size());
        const auto runs = r.get<std::uint32_t>(), bundles = r.get<std::uint32_t>();
        if (!r.ok || (static_cast<std::uint64_t>(runs) + bundles) * 16 > r.bytes.size() - r.at) return 2;
        for (std::uint32_t i = 0; i < runs; ++i) {
            db::FusedFanoutRun run;
            run.first_row = r.get<std::uint64_t>();
            run.first_bundle = r.get<std::uint64_t>();
            run.row_count = r.get<std::uint32_t>();
            run.bundle_count = r.get<std::uint32_t>();
            p.runs.push_back(run);
        }
        for (std::uint32_t i = 0; i < bundles; ++i) {
            db::FusedFanoutBundle bundle;
            bundle.first_row = r.get<std::uint64_t>();
            bundle.row_count = r.get<std::uint32_t>();
            bundle.factor_index = r.get<std::uint32_t>();
            p.bundles.push_back(bundle);
        }
        if (!r.ok) return 2;
        const std::string kind = name.substr(6);
        const auto done = kind == "three-vector"    ? db::fused_three_vector_fanout(scale, v, p)
                          : kind == "tensor-vector" ? db::fused_tensor_vector_fanout(scale, v, p)
                          : kind == "wedge"
                              ? db::fused_vector_wedge_fanout(scale, v, p)
                              : corvesta::Status(corvesta::fail(corvesta::CorvestaError::internal("kind")));
        if (!done) {
            status = 1;
            out.write(reinterpret_cast<const char*>(&status), 4);
            return 0;
        }
    } else if (source) {
        namespace db = corvesta::recurrence::direct_backend;
        r.at += table;
        const auto count = r.get<std::uint32_t>();
        if (!r.ok || row_bytes != db::kSourceRowBytes || count > (r.bytes.size() - r.at) / 36) return 2;
        std::vector<db::SourceBindingEntry> entries(count);
        std::memcpy(entries.data(), r.bytes.data() + r.at, count * sizeof(db::SourceBindingEntry));
        const db::SourceBindingTable one{entries.data(), count};
        const db::SourceBindingTables tables{&one, 1};
        status = db::source_wavefunction_kernel(has_context ? &tables : nullptr, rows.empty() ? nullptr : rows.data(),
                                                row_count, points, v);
    } else {
        status = entry(has_context ? &scale : nullptr, rows.empty() ? nullptr : rows.data(), row_count, points, v);
    }
    out.write(reinterpret_cast<const char*>(&status), 4);
    put(out, cr);
    put(out, ci);
    put(out, ar);
    put(out, ai);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvesta::test_probe::is_batch(argc, argv))
        return corvesta::test_probe::run_batch("direct_intrinsics_probe", argv[2], run);
    return run(argc, argv);
}
