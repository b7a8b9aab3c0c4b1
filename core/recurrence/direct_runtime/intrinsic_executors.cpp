/*
 * Builds executors from built-in kernels in two steps: a template's JSON becomes a spec, and a
 * span of specs becomes a set of handles with their contexts. Between the steps a source spec must
 * be given its states, because bind refuses a source without them. Binding allocates each scale or
 * source table on the heap, puts its raw address in the handle, and then moves the owning pointer
 * into the set. The three list accessors copy the results out in executor ID order, ready for the
 * catalogue builder.
 */
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/direct_backend/intrinsic_selection.hpp"
#include "core/recurrence/direct_backend/plane_binding.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace intr = direct_arena::intrinsics;
namespace db = direct_backend;
namespace {

// Columns are vertex kind, left width, right width, destination width and use of momenta. The row
// number must equal the vertex kind, because both the lookup by entry and bind index this table by
// kind. Kind 2, for example, joins parents of 6 and 4 components into 4, and kind 4 alone reads
// momenta.
constexpr ContributionKernelShape kShapes[] = {
    {0, 2, 4, 2, false}, {1, 2, 4, 2, false}, {2, 6, 4, 4, false}, {3, 4, 4, 6, false}, {4, 4, 4, 4, true}};

constexpr std::uint32_t kMaxSourceTemplates = 1u << 16;

CorvestaError spec_error(std::size_t id, std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("intrinsic executor {}: {}", id, text));
}

}  // namespace

// Recognises a kernel by comparing its address with the kernel of each vertex kind. The bound of 5
// is the number of rows in kShapes, so the two must change together. A null entry gives no shape.
std::optional<ContributionKernelShape> intrinsic_contribution_shape(intr::DirectExecutorEntry entry) noexcept {
    for (std::uint32_t k = 0; k < 5; ++k)
        if (entry != nullptr && entry == db::contribution_kernel(k)) return kShapes[k];
    return std::nullopt;
}

Result<IntrinsicExecutorSpec> intrinsic_executor_spec(const json::Object& template_object) {
    const json::Value* binding = template_object.find("payload_binding");
    // This proof must stay first: the kind, role and runtime template members are dereferenced
    // below without a presence test.
    CORVESTA_TRY(db::bind_recurrence_plane_binding_v2(binding, template_object, {}));
    const json::Object& b = *binding->as_object();
    const json::Value* kind = b.find("kind");
    const json::Value* role = template_object.find("role");
    const json::Value* id = template_object.find("template_id");
    // Used for the error message alone, so a missing or non-text ID becomes "?" instead of
    // failing.
    const std::string name = id != nullptr && id->as_string() != nullptr ? *id->as_string() : std::string("?");
    if (kind->as_string() == nullptr || *kind->as_string() != "corvesta-intrinsic") {
        return fail_compatibility(fmt::format("Direct-Arena template {} is not a built-in intrinsic", name));
    }
    IntrinsicExecutorSpec spec;
    spec.role = CORVESTA_TRY(db::parse_direct_arena_executor_role(*role->as_string()));
    spec.intrinsic_id = *b.find("runtime_template")->as_string();
    // Other roles keep the default scale, which bind does not read for them.
    if (spec.role == DirectExecutorRole::Contribution) spec.scale = CORVESTA_TRY(db::binding_intrinsic_scale(b));
    return spec;
}

Result<std::shared_ptr<IntrinsicExecutorSet>> IntrinsicExecutorSet::bind(std::span<const IntrinsicExecutorSpec> specs) {
    auto set = std::make_shared<IntrinsicExecutorSet>();
    // Sized once up front, so a skipped executor still holds its place and positions remain
    // executor IDs.
    set->executors_.resize(specs.size());
    for (std::size_t id = 0; id < specs.size(); ++id) {
        const auto& spec = specs[id];
        auto& out = set->executors_[id];
        // The default handle has no role, so loaded() is false for this ID.
        if (spec.intrinsic_id.empty()) continue;
        switch (spec.role) {
            case DirectExecutorRole::Source: {
                if (!spec.intrinsic_id.starts_with(kSourceFillPrefix))
                    return fail_compatibility(
                        fmt::format("unsupported process Direct-Arena intrinsic {} for Source", spec.intrinsic_id));
                if (spec.sources.empty()) return fail(spec_error(id, "a source intrinsic needs its source states"));
                std::uint32_t templates = 0;
                for (const auto& s : spec.sources) {
                    if (db::source_component_count(s.spin) == 0)
                        return fail(spec_error(id, "unknown source spin kind"));
                    // The tables are indexed by template: bound them before sizing.
                    if (s.source_template >= kMaxSourceTemplates)
                        return fail(spec_error(id, "source template out of range"));
                    // The table count is the highest template plus one. Templates 0 and 3 give 4
                    // tables, of which 1 and 2 have no entries.
                    templates = std::max(templates, s.source_template + 1);
                }
                // One binding table per source template, sorted by the signed
                // spin state the row names.
                auto tables = std::make_unique<std::vector<db::SourceBindingTable>>(templates);
                for (std::uint32_t t = 0; t < templates; ++t) {
                    auto entries = std::make_unique<std::vector<db::SourceBindingEntry>>();
                    for (const auto& s : spec.sources) {
                        if (s.source_template != t) continue;
                        db::SourceBindingEntry e;
                        e.key_kind = db::kSourceKeySigned;
                        // The signed state is stored as its 32-bit pattern, so -1 becomes
                        // 0xFFFFFFFF. The sort below casts it back, which puts -1 before 0 and 1;
                        // an unsigned comparison would put it last.
                        e.first_id = static_cast<std::uint32_t>(s.spin_state);
                        // The kind tells a massless state from one whose mass is parameter 0,
                        // since both store index 0.
                        e.mass_kind = s.mass_parameter ? db::kSourceMassParameter : db::kSourceMassNone;
                        e.mass_parameter = s.mass_parameter.value_or(0);
                        e.helicity = s.helicity;
                        e.chirality = s.chirality;
                        // Orientation fills the low byte and spin the next one: a Dirac
                        // antiparticle is 1 | (2 << 8) = 0x201.
                        e.orientation_spin =
                            static_cast<std::uint32_t>(s.orientation) | (static_cast<std::uint32_t>(s.spin) << 8);
                        entries->push_back(e);
                    }
                    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
                        return static_cast<std::int32_t>(a.first_id) < static_cast<std::int32_t>(b.first_id);
                    });
                    // Sorting has made equal states neighbours, so comparing each entry with the
                    // one before finds any duplicate within this template.
                    for (std::size_t i = 1; i < entries->size(); ++i)
                        if ((*entries)[i].first_id == (*entries)[i - 1].first_id)
                            return fail(spec_error(id, "a source state is bound twice"));
                    (*tables)[t] = {entries->data(), static_cast<std::uint32_t>(entries->size())};
                    // Moving the unique_ptr leaves the vector where it is, so the data pointer
                    // just stored in the table stays valid. The entries must not grow after this
                    // point.
                    set->entries_.push_back(std::move(entries));
                }
                auto context = std::make_unique<db::SourceBindingTables>(
                    db::SourceBindingTables{tables->data(), static_cast<std::uint32_t>(tables->size())});
                // The raw address is taken before the context is moved into the set; the pointee
                // does not move with its owner.
                out.handle = {DirectExecutorRole::Source, context.get(), &db::source_wavefunction_kernel};
                set->tables_.push_back(std::move(tables));
                set->source_contexts_.push_back(std::move(context));
                break;
            }
            case DirectExecutorRole::Contribution: {
                const std::uint32_t kind = CORVESTA_TRY(db::contribution_intrinsic_kind(spec.intrinsic_id));
                if (!std::isfinite(spec.scale.real) || !std::isfinite(spec.scale.imag))
                    return fail_invalid_argument("Direct-Arena recurrence intrinsic scale must be finite");
                // The index matters only for a scale that multiplies by a parameter; for other
                // kinds it is not examined.
                if (spec.scale.kind == intr::kScaleTimesParameter && spec.scale.parameter_index == kAbsentU32)
                    return fail_invalid_argument(
                        "Direct-Arena recurrence intrinsic parameter index uses the reserved sentinel");
                // A heap copy gives the handle and the fused capability one shared address,
                // independent of the caller's specs.
                auto scale = std::make_unique<intr::IntrinsicScale>(spec.scale);
                const auto& shape = kShapes[kind];
                out.handle = {DirectExecutorRole::Contribution, scale.get(), db::contribution_kernel(kind)};
                // The zero flags leave the shared-factor bit unset, as the catalogue builder
                // demands of an executor with a fused capability.
                out.metadata = ContributionMetadata{shape.destination, 0};
                // A kind without a fused vertex keeps an empty capability, which the catalogue
                // builder accepts.
                if (const auto fused = intr::fused_vertex_of(kind)) {
                    ContributionIntrinsicCapability cap;
                    cap.context = scale.get();
                    cap.parent_component_counts[0] = shape.left;
                    cap.parent_component_counts[1] = shape.right;
                    cap.vertex_kind = kind;
                    cap.destination_component_count = shape.destination;
                    // A count, not an index: a scale using parameter 3 needs 4 parameters, and a
                    // scale without a parameter needs 0.
                    cap.required_parameter_count =
                        spec.scale.kind == intr::kScaleTimesParameter ? spec.scale.parameter_index + 1 : 0;
                    cap.interaction_part = db::interaction_part_of(*fused);
                    cap.kind = shape.uses_momenta ? 1 : 0;
                    out.capability = cap;
                }
                set->scales_.push_back(std::move(scale));
                break;
            }
            case DirectExecutorRole::Finalization:
            case DirectExecutorRole::Closure: {
                // The selection supplies the context along with the entry, so nothing is added to
                // the set's own storage here.
                const auto selected =
                    CORVESTA_TRY(db::select_direct_arena_intrinsic_kernel(spec.role, spec.intrinsic_id));
                out.handle = {selected.role, selected.context, selected.entry};
                break;
            }
        }
    }
    return set;
}

// Executors that are not loaded are included, so the list has one element per spec, as do the two
// lists below. The handles carry raw context pointers and do not keep the set alive.
std::vector<DirectExecutorHandle> IntrinsicExecutorSet::handles() const {
    std::vector<DirectExecutorHandle> out;
    for (const auto& e : executors_) out.push_back(e.handle);
    return out;
}

std::vector<std::optional<ContributionMetadata>> IntrinsicExecutorSet::metadata() const {
    std::vector<std::optional<ContributionMetadata>> out;
    for (const auto& e : executors_) out.push_back(e.metadata);
    return out;
}

std::vector<std::optional<ContributionIntrinsicCapability>> IntrinsicExecutorSet::capabilities() const {
    std::vector<std::optional<ContributionIntrinsicCapability>> out;
    for (const auto& e : executors_) out.push_back(e.capability);
    return out;
}

}  // namespace corvesta::recurrence::direct_runtime
