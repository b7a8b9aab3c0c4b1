/*
 * Checks that a process physics record is consistent within itself, from its own fields down to
 * the references between its tables. ProcessPhysics::validate() runs the passes in a fixed order,
 * and a pass may rely on what an earlier one proved or built: the color pass fills the id map in
 * which the reduction-group pass looks up its colors. Where rows name other rows as
 * representatives, one sweep indexes the ids and a second resolves them, so a row may refer to a
 * later one. The maps and sets hold views and pointers into the record, which must stay unchanged
 * while they are in use.
 */
#include "core/physics/validation.hpp"

#include <cmath>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/artifact/artifact_rules.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::physics {
namespace {

// isfinite turns away NaN and both infinities before the sign is looked at.
bool finite_non_negative(double x) noexcept { return std::isfinite(x) && x >= 0; }  // -0.0 counts as zero

// "[\"a\", \"b\"]": the quoted ids in the map's (byte) order.
template <class Map>
std::string quoted_id_list(const Map& by_id) {
    std::string out = "[";
    // Cleared once the first id is reached, so separators fall between ids and an empty map yields
    // a bare pair of brackets.
    bool first = true;
    for (const auto& entry : by_id) {
        if (!first) out += ", ";
        first = false;
        append_quoted_text(out, entry.first);
    }
    out += "]";
    return out;
}

// Particles are positional: entry j carries index j and the one-based label j + 1, so the third
// entry has index 2 and label 3. The color words checked later refer to particles by this label,
// not by the index.
Status check_particles(const ProcessPhysics& p) {
    const std::size_t n = p.external_particles.size();
    std::set<std::uint64_t> slots;
    for (std::size_t j = 0; j < n; ++j) {
        const ExternalParticle& particle = p.external_particles[j];
        if (particle.index != j || particle.label != j + 1)
            return fail_artifact(fmt::format("external particle {} has inconsistent index/label metadata", j));
        if (particle.particle.empty())
            return fail_artifact(fmt::format("external particle {} has an empty particle name", j));
        // insert reports false for a slot already taken. Distinctness has to be settled here
        // because the largest-slot test after the loop depends on it: slots 0, 2, 2 of three
        // particles have the right maximum and still miss slot 1.
        if (!slots.insert(particle.momentum_slot).second)
            return fail_artifact(
                fmt::format("external particle {} reuses momentum slot {}", j, particle.momentum_slot));
        // The names are compared position by position, so the right four names in another order,
        // such as px, py, pz, E, are refused as well.
        const auto& c = particle.momentum_components;
        if (c[0] != "E" || c[1] != "px" || c[2] != "py" || c[3] != "pz")
            return fail_artifact(fmt::format("external particle {} must use momentum components [E, px, py, pz]", j));
    }
    // n distinct slots form {0, ..., n-1} exactly when the largest is n-1.
    if (!slots.empty() && *slots.rbegin() != n - 1)
        return fail_artifact("external particle momentum slots must form a complete zero-based permutation");
    return {};
}

// The first sweep checks each row by itself and indexes it by id; the second follows
// representative ids, which needs the complete index. The index keeps pointers into p.helicities,
// which is const here and so cannot reallocate under them.
Status check_helicities(const ProcessPhysics& p) {
    const std::size_t n = p.external_particles.size();
    std::map<std::string_view, const Helicity*> by_id;
    for (std::size_t k = 0; k < p.helicities.size(); ++k) {
        const Helicity& h = p.helicities[k];
        CORVESTA_TRY(check_stable_id(h.id, "helicity id"));
        CORVESTA_TRY(check_stable_id(h.representative_id, "representative helicity id"));
        // A helicity needs one value per external particle, and its index must equal its position
        // in the list.
        if (h.index != k || h.values.size() != n)
            return fail_artifact(fmt::format("helicity {} has inconsistent index or particle count", h.id));
        if (!finite_non_negative(h.coefficient))
            return fail_artifact(fmt::format("helicity {} has an invalid reduction coefficient", h.id));
        if (!by_id.emplace(h.id, &h).second)
            return fail_artifact(fmt::format("duplicate helicity id {}", quoted_text(h.id)));
    }
    std::uint64_t structural_zeros = 0;
    for (const Helicity& h : p.helicities) {
        // The lookup comes before the structural-zero branch, so a structural zero must also name
        // a known representative, though that one need not be computed.
        const auto rep = by_id.find(h.representative_id);
        if (rep == by_id.end())
            return fail_artifact(fmt::format("helicity {} references unknown representative {}", h.id,
                                             quoted_text(h.representative_id)));
        if (h.structural_zero) {
            ++structural_zeros;
            if (h.computed)
                return fail_artifact(fmt::format("structural-zero helicity {} may not be marked computed", h.id));
            if (h.coefficient != 0)
                return fail_artifact(
                    fmt::format("structural-zero helicity {} must have a zero reduction coefficient", h.id));
            continue;
        }
        // The first sweep has already refused negative and non-finite coefficients, so what fails
        // here is a zero, which is reserved for structural zeros.
        if (!(h.coefficient > 0))
            return fail_artifact(fmt::format("nonzero helicity {} must have a positive reduction coefficient", h.id));
        const Helicity& representative = *rep->second;
        // Together with the next check this keeps references one step long. In a chain a -> b ->
        // c, b does not represent itself, so it may not be marked computed, and then a may not
        // refer to it.
        if (!representative.computed || representative.structural_zero)
            return fail_artifact(fmt::format("helicity {} references a non-computed representative {}", h.id,
                                             quoted_text(h.representative_id)));
        if (h.computed && h.representative_id != h.id)
            return fail_artifact(fmt::format("computed helicity {} must represent itself", h.id));
    }
    // The declared count is compared with the flags counted in the second sweep, so changing one
    // row's flag without the coverage entry fails here.
    if (structural_zeros != p.coverage.structural_zero_helicity_count)
        return fail_artifact(fmt::format("coverage declares {} structural-zero helicities, metadata contains {}",
                                         p.coverage.structural_zero_helicity_count, structural_zeros));
    return {};
}

using ColorMap = std::map<std::string_view, const ColorComponent*>;

// Fills by_id for the caller as well as for its own second sweep. The map must arrive empty, since
// an id left over in it would be reported as a duplicate.
Status check_color_components(const ProcessPhysics& p, ColorMap& by_id) {
    const std::size_t n = p.external_particles.size();
    for (std::size_t r = 0; r < p.color_components.size(); ++r) {
        const ColorComponent& component = p.color_components[r];
        const std::string& id = color_component_id(component);
        CORVESTA_TRY(check_stable_id(id, "color id"));
        // Null for a contracted component. Index and id rules apply to both kinds, while
        // coefficient, word and representative are checked for flows alone.
        const auto* flow = std::get_if<LcColorFlow>(&component);
        if (color_component_index(component) != r || (flow != nullptr && !finite_non_negative(flow->coefficient)))
            return fail_artifact(fmt::format("color component {} has an invalid index or coefficient", id));
        if (!by_id.emplace(id, &component).second)
            return fail_artifact(fmt::format("duplicate color component id {}", quoted_text(id)));
        if (flow != nullptr) {
            // Letters are one-based particle labels: with four particles 1 to 4 are accepted, 0
            // and 5 refused.
            for (std::uint64_t letter : flow->word)
                if (letter < 1 || letter > n)
                    return fail_artifact(
                        fmt::format("LC color component {} contains an out-of-range external label", id));
        } else if (std::get<ContractedColor>(component).description.empty()) {
            return fail_artifact(fmt::format("contracted color component {} has an empty description", id));
        }
    }
    // A second sweep, because a flow may name a representative that stands later in the list.
    for (const ColorComponent& component : p.color_components) {
        const auto* flow = std::get_if<LcColorFlow>(&component);
        if (flow == nullptr) continue;
        const auto rep = by_id.find(flow->representative_id);
        if (rep == by_id.end())
            return fail_artifact(fmt::format("color component {} references unknown representative {}", flow->id,
                                             quoted_text(flow->representative_id)));
        // Both kinds share one id table, so a flow's representative id can resolve to a contracted
        // component. That must be excluded before rep_flow is dereferenced below.
        const auto* rep_flow = std::get_if<LcColorFlow>(rep->second);
        if (rep_flow == nullptr)
            return fail_artifact(fmt::format("LC color component {} references a contracted representative", flow->id));
        if (!rep_flow->computed)
            return fail_artifact(fmt::format("LC color component {} references a non-computed representative {}",
                                             flow->id, quoted_text(flow->representative_id)));
        // As with helicities, a computed flow ends the reference, so a representative never points
        // on to a third component.
        if (flow->computed && flow->representative_id != flow->id)
            return fail_artifact(fmt::format("computed LC color component {} must represent itself", flow->id));
    }
    return {};
}

// Ties the declared accuracy to the kind of components, the reduction and the selectors. Nlc and
// Full share one set of rules; any other accuracy value is held to the LC rules.
Status check_color_accuracy(const ProcessPhysics& p) {
    if (p.color_accuracy == ColorAccuracy::Nlc || p.color_accuracy == ColorAccuracy::Full) {
        // The size is tested first, so element 0 exists when it is inspected.
        if (p.color_components.size() != 1 || !is_contracted(p.color_components[0]))
            return fail_artifact("NLC/full physics requires exactly one contracted color component");
        if (p.coverage.color != "contracted" || p.reduction.kind != ReductionKind::ContractedColor ||
            p.coverage.color_kind != "contracted-color" || p.selectors.color_flow || p.selectors.contracted_color)
            return fail_artifact("NLC/full physics has inconsistent reduction, coverage, or selector metadata");
        return {};
    }
    bool has_flow = false;
    // A single flow is enough. An empty component list leaves has_flow false and is refused by the
    // next line.
    for (const ColorComponent& c : p.color_components) has_flow = has_flow || !is_contracted(c);
    if (!has_flow) return fail_artifact("LC physics requires one or more physical LC color flows");
    if (p.coverage.color_kind != "physical-lc-flows" || p.reduction.kind != ReductionKind::LcDiagonal ||
        !p.selectors.color_flow || p.selectors.contracted_color)
        return fail_artifact("LC physics has inconsistent reduction, coverage, or selector metadata");
    return {};
}

Status check_model_parameters(const ProcessPhysics& p) {
    std::set<std::string_view> names;
    for (const ModelParameter& m : p.model_parameters) {
        // An empty name short-circuits before the insert and counts as not fresh, so it gets the
        // same error as a repeated one.
        const bool fresh = !m.name.empty() && names.insert(m.name).second;
        if (!fresh || !std::isfinite(m.default_real) || !std::isfinite(m.default_imaginary) ||
            (m.kind == ParameterKind::Derived && m.mutable_))
            return fail_artifact(fmt::format("invalid or duplicate model parameter {}", quoted_text(m.name)));
    }
    return {};
}

// Serves both the sets of ids and the color map. Both are keyed by string_view, so the lookup
// builds no temporary string.
template <class Map>
bool contains_key(const Map& map, std::string_view key) {
    return map.find(key) != map.end();
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    for (const std::string& x : ids)
        if (x == id) return true;
    return false;
}

// Needs the map filled by check_color_components; with an empty one, each group's color would look
// unknown. Helicity ids are collected again here because check_helicities keeps its index local.
Status check_reduction_groups(const ProcessPhysics& p, const ColorMap& colors) {
    std::set<std::string_view> helicity_ids;
    for (const Helicity& h : p.helicities) helicity_ids.insert(h.id);
    std::set<std::string_view> group_ids;
    for (const ReductionGroup& g : p.reduction.groups) {
        CORVESTA_TRY(check_stable_id(g.id, "reduction group id"));
        if (!group_ids.insert(g.id).second)
            return fail_artifact(fmt::format("duplicate reduction group id {}", quoted_text(g.id)));
        if (g.physical_helicity_ids.empty() || g.physical_color_ids.empty())
            return fail_artifact(fmt::format("reduction group {} has an empty physical expansion", g.id));
        // Both lookups run before either result is judged, so the message can tell which of the
        // two is missing, or that both are.
        const bool helicity_present = contains_key(helicity_ids, g.representative_helicity_id);
        const bool color_present = contains_key(colors, g.representative_color_id);
        if (!helicity_present || !color_present)
            return fail_artifact(
                fmt::format("reduction group {} references an unknown representative: helicity {} present={}, color {} "
                            "present={}; available colors={}",
                            g.id, quoted_text(g.representative_helicity_id), helicity_present,
                            quoted_text(g.representative_color_id), color_present, quoted_id_list(colors)));
        // A group represented by h1 may list h1 and h2, but not h2 alone: the representative is a
        // member of its own expansion.
        if (!contains(g.physical_helicity_ids, g.representative_helicity_id) ||
            !contains(g.physical_color_ids, g.representative_color_id))
            return fail_artifact(
                fmt::format("reduction group {} does not include its representative in its physical expansion", g.id));
        // Restarted for each group, so two groups may list the same id without it counting as a
        // duplicate.
        std::set<std::string_view> seen;
        for (const std::string& id : g.physical_helicity_ids)
            if (!contains_key(helicity_ids, id) || !seen.insert(id).second)
                return fail_artifact(
                    fmt::format("reduction group {} has an unknown or duplicate helicity {}", g.id, quoted_text(id)));
        // Emptied between the lists, because an id used for a helicity may also be used for a
        // color.
        seen.clear();
        for (const std::string& id : g.physical_color_ids)
            if (!contains_key(colors, id) || !seen.insert(id).second)
                return fail_artifact(
                    fmt::format("reduction group {} has an unknown or duplicate color {}", g.id, quoted_text(id)));
    }
    return {};
}

}  // namespace

// The namespace in the call matters: an unqualified call would find this function again and
// recurse without end.
Status check_stable_id(std::string_view id, std::string_view label) {
    // One rule for every identifier of artifacts and their physics.
    return artifact::check_stable_id(id, label);
}

// Kind and schema version come first, so a record of another schema gets the request to regenerate
// it and not an error about some field that differs.
Status ProcessPhysics::validate() const {
    if (schema_version != kRuntimePhysicsSchemaVersion || kind != kRuntimePhysicsKind)
        return fail_compatibility(fmt::format(
            "unsupported runtime physics kind {} schema {}; regenerate the artifact with pyVoranTel 0.1 or newer",
            quoted_text(kind), schema_version));
    if (external_particles.size() < 3 || helicities.empty())
        return fail_artifact("runtime physics requires at least three particles and one helicity");
    // The coverage words are matched exactly. These tests accept each word by itself; whether the
    // color kind fits the accuracy is settled in check_color_accuracy.
    const bool helicity_coverage_ok = coverage.helicities == "complete" || coverage.helicities == "selected";
    const bool color_coverage_ok =
        coverage.color == "contracted" || coverage.color == "complete" || coverage.color == "selected";
    const bool color_kind_ok = coverage.color_kind == "contracted-color" || coverage.color_kind == "physical-lc-flows";
    if (process.empty() || !helicity_coverage_ok || !color_coverage_ok || !color_kind_ok)
        return fail_artifact("runtime physics has an invalid process or coverage value");
    CORVESTA_TRY(check_stable_id(process_id, "process id"));
    CORVESTA_TRY(check_particles(*this));
    CORVESTA_TRY(check_helicities(*this));
    // Declared here because it passes from the color pass to the reduction-group pass. Its keys
    // and pointers refer to this record, so it must not outlive it.
    ColorMap colors;
    CORVESTA_TRY(check_color_components(*this, colors));
    CORVESTA_TRY(check_color_accuracy(*this));
    CORVESTA_TRY(check_model_parameters(*this));
    CORVESTA_TRY(check_reduction_groups(*this, colors));
    return {};
}

}  // namespace corvesta::physics
