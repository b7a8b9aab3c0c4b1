/*
 * Ties the JSON keys of the execution manifest to the members of its C++ records. Each function
 * returns the description of one record, and overloads are told apart by their Tag argument. The
 * manifest's description covers the whole document, whose nested objects have descriptions of
 * their own. Only presence and defaults are settled here; the fixed contract values are not
 * compared.
 */
#include "core/engine/on_the_fly_manifest/on_the_fly_execution_manifest.hpp"

namespace corvesta::on_the_fly_manifest {

using json::defaulted;
using json::optional;
using json::required;

const json::Record<OnTheFlyKernelPackReference>& json_record(json::Tag<OnTheFlyKernelPackReference>) {
    using M = OnTheFlyKernelPackReference;
    // A function-local static is built once, on the first call, and initialized thread-safely; it
    // lives until the program ends, so returning a reference to it is sound. The other functions
    // here rely on the same rule.
    static const json::Record<M> r("OnTheFlyKernelPackReference", {required("manifest_path", &M::manifest_path),
                                                                   required("payload_root", &M::payload_root)});
    return r;
}

const json::Record<OnTheFlyRuntimeOptions>& json_record(json::Tag<OnTheFlyRuntimeOptions>) {
    using M = OnTheFlyRuntimeOptions;
    static const json::Record<M> r("OnTheFlyRuntimeOptions",
                                   {required("point_tile_size", &M::point_tile_size),
                                    required("query_construction_threads", &M::query_construction_threads)});
    return r;
}

const json::Record<OnTheFlySelectorCensus>& json_record(json::Tag<OnTheFlySelectorCensus>) {
    using M = OnTheFlySelectorCensus;
    static const json::Record<M> r("OnTheFlySelectorCensus",
                                   {required("physical_helicity_count", &M::physical_helicity_count),
                                    required("physical_color_flow_count", &M::physical_color_flow_count)});
    return r;
}

const json::Record<OnTheFlySelectorPolicy>& json_record(json::Tag<OnTheFlySelectorPolicy>) {
    using M = OnTheFlySelectorPolicy;
    // A missing "color_basis" reads as "trace", the same value as the struct's initializer; change
    // the two together. A missing "reference_color_word" is also accepted, while the other three
    // keys must be present.
    static const json::Record<M> r("OnTheFlySelectorPolicy",
                                   {required("color_coverage", &M::color_coverage),
                                    defaulted("color_basis", &M::color_basis, std::string("trace")),
                                    optional("reference_color_word", &M::reference_color_word),
                                    required("trace_reflections_folded", &M::trace_reflections_folded),
                                    required("selector_census", &M::selector_census)});
    return r;
}

const json::Record<OnTheFlyRuntimeContainer>& json_record(json::Tag<OnTheFlyRuntimeContainer>) {
    using M = OnTheFlyRuntimeContainer;
    // The kind, schema version, storage ABI and paths are taken as written; a mismatch with the
    // constants in the header does not show up at this step.
    static const json::Record<M> r("OnTheFlyRuntimeContainer",
                                   {required("kind", &M::kind), required("schema_version", &M::schema_version),
                                    required("storage_abi", &M::storage_abi), required("path", &M::path),
                                    required("seed_member_path", &M::seed_member_path)});
    return r;
}

const json::Record<OnTheFlyExecutionManifest>& json_record(json::Tag<OnTheFlyExecutionManifest>) {
    using M = OnTheFlyExecutionManifest;
    // The list holds only the fields this lane adds; those inherited from ExecutionManifestHead
    // come in through the wrapper. A new member of the manifest struct is not read from the
    // document until it is listed here.
    static const json::Record<M> r(
        "OnTheFlyExecutionManifest",
        artifact::with_execution_manifest_head<M>(
            {required("kernel_pack", &M::kernel_pack), required("runtime_options", &M::runtime_options),
             required("selector_policy", &M::selector_policy), required("runtime_metadata", &M::runtime_metadata),
             required("runtime_container", &M::runtime_container)}));
    return r;
}

}  // namespace corvesta::on_the_fly_manifest
