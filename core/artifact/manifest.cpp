/*
 * Maps the text of "artifact.json" to ArtifactManifest and checks what the typed read cannot tell
 * apart. The first half holds one table per enum and record, selected by overload on json::Tag,
 * each built on first use and kept for the life of the program. The opening sequence parses the
 * text to a raw value, runs the schema, identity and null-key checks on it, and only then calls
 * read_artifact_manifest on the same text. Extensions stay JSON values in the typed manifest, so
 * the functions at the end check the identity marker and read the container record from that map.
 */
#include "core/artifact/manifest.hpp"

#include <fmt/format.h>

#include "core/artifact/artifact_rules.hpp"
#include "core/artifact/payload_identity.hpp"
#include "core/artifact/text_forms.hpp"

namespace corvesta::artifact {

// ---------------------------------------------------------------------------
// Record tables.  Optional members are "defaulted": absent, null or left out
// at the end of the positional form, they are none.

const json::EnumNames<ArtifactKind>& json_enum(json::Tag<ArtifactKind>) {
    // A function-local static is initialised once even when threads race to the first call, so the
    // reference returned can be shared and kept. Texts are paired with values by array index, so
    // reordering kArtifactKindTexts changes what a manifest means.
    static const json::EnumNames<ArtifactKind> e("ArtifactKind", {
                                                                     {kArtifactKindTexts[0], ArtifactKind::Process},
                                                                     {kArtifactKindTexts[1], ArtifactKind::ProcessSet},
                                                                 });
    return e;
}

const json::EnumNames<ModelSourceKind>& json_enum(json::Tag<ModelSourceKind>) {
    // Five pairs by index. A new source kind needs both its text in the array and its pair here,
    // since a value without a pair has no text in this table.
    static const json::EnumNames<ModelSourceKind> e("ModelSourceKind",
                                                    {
                                                        {kModelSourceKindTexts[0], ModelSourceKind::BuiltInSm},
                                                        {kModelSourceKindTexts[1], ModelSourceKind::BuiltInSmHeft},
                                                        {kModelSourceKindTexts[2], ModelSourceKind::Ufo},
                                                        {kModelSourceKindTexts[3], ModelSourceKind::UfoJson},
                                                        {kModelSourceKindTexts[4], ModelSourceKind::CompiledModel},
                                                    });
    return e;
}

const json::EnumNames<PayloadRole>& json_enum(json::Tag<PayloadRole>) {
    // The index pairing matters beyond reading: validate_payload_references compares these roles.
    // Index 8, for instance, must stay the text of StructuralSourceProof, or the walk over source
    // proofs would pick up payloads of another role.
    static const json::EnumNames<PayloadRole> e("PayloadRole",
                                                {
                                                    {kPayloadRoleTexts[0], PayloadRole::ConfigurationRequested},
                                                    {kPayloadRoleTexts[1], PayloadRole::ConfigurationEffective},
                                                    {kPayloadRoleTexts[2], PayloadRole::CompiledModel},
                                                    {kPayloadRoleTexts[3], PayloadRole::RuntimePhysics},
                                                    {kPayloadRoleTexts[4], PayloadRole::EvaluatorManifest},
                                                    {kPayloadRoleTexts[5], PayloadRole::EvaluatorState},
                                                    {kPayloadRoleTexts[6], PayloadRole::ModelParameters},
                                                    {kPayloadRoleTexts[7], PayloadRole::ValidationMomenta},
                                                    {kPayloadRoleTexts[8], PayloadRole::StructuralSourceProof},
                                                    {kPayloadRoleTexts[9], PayloadRole::ApiSource},
                                                    {kPayloadRoleTexts[10], PayloadRole::ApiBuildFile},
                                                    {kPayloadRoleTexts[11], PayloadRole::SdkMetadata},
                                                });
    return e;
}

const json::Record<Target>& json_record(json::Tag<Target>) {
    // Both keys must be present; a target cannot leave out its feature member to mean that it has
    // none.
    static const json::Record<Target> r("Target", {
                                                      json::required("triple", &Target::triple),
                                                      json::required("cpu_features", &Target::cpu_features),
                                                  });
    return r;
}

const json::Record<VersionSet>& json_record(json::Tag<VersionSet>) {
    // The defaulted member stands before the required c_abi, so it is not at the end of the
    // positional form and cannot be left out there; null takes its place. In the object form the
    // key may be absent.
    static const json::Record<VersionSet> r(
        "VersionSet", {
                          json::required("python_api", &VersionSet::python_api),
                          json::required("toml", &VersionSet::toml),
                          json::required("compiled_model", &VersionSet::compiled_model),
                          json::required("process_artifact", &VersionSet::process_artifact),
                          json::required("runtime_physics", &VersionSet::runtime_physics),
                          json::defaulted("symbolica_serialization", &VersionSet::symbolica_serialization),
                          json::required("c_abi", &VersionSet::c_abi),
                      });
    return r;
}

const json::Record<Producer>& json_record(json::Tag<Producer>) {
    // The two defaulted members come last, so the positional form may stop after the target. Keep
    // new required members ahead of them to preserve that.
    static const json::Record<Producer> r(
        "Producer", {
                        json::required("distribution", &Producer::distribution),
                        json::required("version", &Producer::version),
                        json::required("versions", &Producer::versions),
                        json::required("target", &Producer::target),
                        json::defaulted("git_revision", &Producer::git_revision),
                        json::defaulted("native_build_inputs_sha256", &Producer::native_build_inputs_sha256),
                    });
    return r;
}

const json::Record<ArtifactModel>& json_record(json::Tag<ArtifactModel>) {
    // The restriction is the only member that may be missing; a model without one reads as none,
    // and the content digest and compiled schema version must be stated either way.
    static const json::Record<ArtifactModel> r(
        "ArtifactModel", {
                             json::required("name", &ArtifactModel::name),
                             json::required("source_kind", &ArtifactModel::source_kind),
                             json::required("content_sha256", &ArtifactModel::content_sha256),
                             json::required("compiled_schema_version", &ArtifactModel::compiled_schema_version),
                             json::defaulted("restriction", &ArtifactModel::restriction),
                         });
    return r;
}

const json::Record<ConfigurationAdjustment>& json_record(json::Tag<ConfigurationAdjustment>) {
    // An adjustment must give a reason along with the path it concerns; neither is filled in by
    // default.
    static const json::Record<ConfigurationAdjustment> r("ConfigurationAdjustment",
                                                         {
                                                             json::required("path", &ConfigurationAdjustment::path),
                                                             json::required("reason", &ConfigurationAdjustment::reason),
                                                         });
    return r;
}

const json::Record<ArtifactConfiguration>& json_record(json::Tag<ArtifactConfiguration>) {
    // The requested and effective paths are more than text: validate_payload_references later
    // looks both up in the inventory, each under its own role, so one payload entry cannot serve
    // as both.
    static const json::Record<ArtifactConfiguration> r(
        "ArtifactConfiguration", {
                                     json::required("toml_schema_version", &ArtifactConfiguration::toml_schema_version),
                                     json::required("requested_path", &ArtifactConfiguration::requested_path),
                                     json::required("effective_path", &ArtifactConfiguration::effective_path),
                                     json::required("adjustments", &ArtifactConfiguration::adjustments),
                                 });
    return r;
}

const json::Record<ProcessAlias>& json_record(json::Tag<ProcessAlias>) {
    // The permutation names its reader, a list of usize values, where the other members in these
    // tables leave the choice of reader to the library. Keep the explicit reader if this entry is
    // moved or rewritten.
    static const json::Record<ProcessAlias> r(
        "ProcessAlias", {
                            json::required("id", &ProcessAlias::id),
                            json::required("expression", &ProcessAlias::expression),
                            json::required("external_pdgs", &ProcessAlias::external_pdgs),
                            json::required("external_permutation", &ProcessAlias::external_permutation,
                                           json::list_reader(json::usize_reader())),
                        });
    return r;
}

const json::Record<ArtifactProcess>& json_record(json::Tag<ArtifactProcess>) {
    // The id and physics path are tied together later: the payload at that path must have the
    // runtime-physics role and this process id. The whole process record, capability list
    // included, is what the loader's capability check receives before the inventory is built.
    static const json::Record<ArtifactProcess> r(
        "ArtifactProcess",
        {
            json::required("id", &ArtifactProcess::id),
            json::required("expression", &ArtifactProcess::expression),
            json::required("color_accuracy", &ArtifactProcess::color_accuracy),
            json::required("external_pdgs", &ArtifactProcess::external_pdgs),
            json::required("physics_path", &ArtifactProcess::physics_path),
            json::required("required_runtime_capabilities", &ArtifactProcess::required_runtime_capabilities),
            json::required("aliases", &ArtifactProcess::aliases),
        });
    return r;
}

const json::Record<Payload>& json_record(json::Tag<Payload>) {
    // As far as this table goes, null is accepted for target and process_id and reads as none. The
    // stricter rule, that they may be absent but not null, is kept by check_manifest_nullable_keys
    // on the raw document.
    static const json::Record<Payload> r("Payload", {
                                                        json::required("path", &Payload::path),
                                                        json::required("role", &Payload::role),
                                                        json::required("media_type", &Payload::media_type),
                                                        json::required("size_bytes", &Payload::size_bytes),
                                                        json::required("sha256", &Payload::sha256),
                                                        json::required("executable", &Payload::executable),
                                                        json::defaulted("target", &Payload::target),
                                                        json::defaulted("process_id", &Payload::process_id),
                                                    });
    return r;
}

const json::Record<ArtifactRuntime>& json_record(json::Tag<ArtifactRuntime>) {
    // The bundle path is defaulted here, so an absent key and null both read as none. The rule for
    // it is the reverse of the payload one: check_manifest_nullable_keys demands the key and
    // allows null as its value.
    static const json::Record<ArtifactRuntime> r(
        "ArtifactRuntime",
        {
            json::required("engine", &ArtifactRuntime::engine),
            json::required("engine_version", &ArtifactRuntime::engine_version),
            json::required("evaluator_manifest_path", &ArtifactRuntime::evaluator_manifest_path),
            json::required("required_runtime_capabilities", &ArtifactRuntime::required_runtime_capabilities),
            json::defaulted("api_bundle_path", &ArtifactRuntime::api_bundle_path),
        });
    return r;
}

const json::Record<Dependency>& json_record(json::Tag<Dependency>) {
    // The last three members follow the same rule as the optional payload members: the table takes
    // null, but the raw check refuses it, so a manifest must omit them instead.
    static const json::Record<Dependency> r("Dependency",
                                            {
                                                json::required("name", &Dependency::name),
                                                json::required("version", &Dependency::version),
                                                json::required("source", &Dependency::source),
                                                json::required("license", &Dependency::license),
                                                json::defaulted("content_sha256", &Dependency::content_sha256),
                                                json::defaulted("revision", &Dependency::revision),
                                                json::defaulted("patch_sha256", &Dependency::patch_sha256),
                                            });
    return r;
}

const json::Record<EvaluatorPayloadContainerExtension>& json_record(json::Tag<EvaluatorPayloadContainerExtension>) {
    using E = EvaluatorPayloadContainerExtension;
    // This table is not used by the manifest read. It is applied on demand by
    // read_evaluator_payload_container_record, so a malformed container record shows up there and
    // not as a schema error of the manifest.
    static const json::Record<E> r("EvaluatorPayloadContainerExtension",
                                   {
                                       json::required("kind", &E::kind),
                                       json::required("schema_version", &E::schema_version),
                                       json::required("storage_abi", &E::storage_abi),
                                       json::required("path", &E::path),
                                       json::required("member_count", &E::member_count),
                                       json::required("unpacked_size_bytes", &E::unpacked_size_bytes),
                                       json::required("index_sha256", &E::index_sha256),
                                   });
    return r;
}

const json::Record<ArtifactManifest>& json_record(json::Tag<ArtifactManifest>) {
    using M = ArtifactManifest;
    // The default process id sits between required members, so the positional form must hold null
    // in its place when there is none. The extensions member must be present, because the identity
    // check looks for its marker there.
    static const json::Record<M> r("ArtifactManifest",
                                   {
                                       json::required("schema_version", &M::schema_version),
                                       json::required("kind", &M::kind),
                                       json::required("artifact_id", &M::artifact_id),
                                       json::required("created_utc", &M::created_utc),
                                       json::required("producer", &M::producer),
                                       json::required("model", &M::model),
                                       json::required("configuration", &M::configuration),
                                       json::required("processes", &M::processes),
                                       json::defaulted("default_process_id", &M::default_process_id),
                                       json::required("runtime", &M::runtime),
                                       json::required("payloads", &M::payloads),
                                       json::required("dependencies", &M::dependencies),
                                       json::required("extensions", &M::extensions),
                                   });
    return r;
}

// ---------------------------------------------------------------------------
// Reading

json::ReadResult<ArtifactManifest> ArtifactManifest::from_json_bytes(std::string_view text) {
    // This settles only that the text fits the tables. Rules between members are left to
    // validate(), which open_artifact calls right after the read.
    return json::read_json<ArtifactManifest>(text);
}

// Takes the text again, not the raw value parsed earlier. The manifest path is used for the error
// message alone; nothing is read from disk here.
Result<ArtifactManifest> read_artifact_manifest(std::string_view text, const std::filesystem::path& manifest_path) {
    json::ReadResult<ArtifactManifest> manifest = ArtifactManifest::from_json_bytes(text);
    if (!manifest)
        return fail_serialization(fmt::format("artifact manifest {} does not conform to schema v3: {}",
                                              text_forms::display_path(manifest_path), manifest.error().to_string()));
    // The local result is given up, so its strings and lists are moved out and not copied.
    return std::move(*manifest);
}

Result<ProcessSelection> ArtifactManifest::select_process(const std::optional<std::string>& request) const {
    // The namespace must be spelled out: inside this member function the plain name would find the
    // member itself and hide the free function.
    return artifact::select_process(processes, default_process_id, request);
}

// ---------------------------------------------------------------------------
// Raw-document checks

Status check_manifest_schema_version(const json::Value& raw) {
    // Zero stands for every form that gives no version: a top level that is not an object, a
    // missing key, or a value that is not an unsigned integer, such as the string "3". They all
    // end in the second error below, reported as schema 0.
    std::uint64_t version = 0;
    if (const json::Object* top = raw.as_object())
        if (const json::Value* v = top->find("schema_version"))
            if (const std::uint64_t* u = v->as_u64()) version = *u;
    // Versions 1 and 2 are known older forms and get a message that tells the user to regenerate
    // the artifact. A version of 2 stops here, while 0 goes on to the general mismatch.
    if (version == 1 || version == 2)
        return fail_compatibility(fmt::format(
            "process artifact schema v{} is unsupported and unsafe to migrate; regenerate it with `pyvorantel "
            "generate` to produce schema v3",
            version));
    if (version != kProcessArtifactSchemaVersion)
        return fail_compatibility(
            fmt::format("unsupported process artifact schema {}; this runtime requires schema v{}", version,
                        kProcessArtifactSchemaVersion));
    return {};
}

Status check_manifest_nullable_keys(const json::Value& raw) {
    // This needs the raw document because the typed read turns absent and null into the same none,
    // after which neither rule could be tested.
    const json::Object* top = raw.as_object();
    // A document of the wrong shape passes this check, here and in the steps below, since its one
    // concern is null against absent; the typed read is where a wrong shape is reported.
    if (top == nullptr) return {};
    // The key only has to exist: contains() is also true when the value is null, which is the way
    // to say that there is no bundle. A runtime member that is missing or not an object is passed
    // over.
    if (const json::Value* runtime = top->find("runtime"))
        if (const json::Object* runtime_object = runtime->as_object())
            if (!runtime_object->contains("api_bundle_path"))
                return fail_artifact("runtime.api_bundle_path is required and must be a relative path or null");
    // Both lists share this walk. It captures top by reference and is called only within this
    // function, while the document is alive.
    const auto check_list = [&](std::string_view list_key, std::initializer_list<std::string_view> keys) -> Status {
        const json::Value* list = top->find(list_key);
        const json::Array* elements = list ? list->as_array() : nullptr;
        if (elements == nullptr) return {};
        // Elements are counted from zero in the message: a null target in the third payload is
        // reported as payloads[2].target. The walk stops at the first null found.
        for (std::size_t i = 0; i < elements->size(); ++i) {
            const json::Object* element = (*elements)[i].as_object();
            if (element == nullptr) continue;
            for (std::string_view key : keys) {
                const json::Value* value = element->find(key);
                // A null pointer means that the key is absent, which is allowed; is_null() means
                // that it was written with the value null, which is not.
                if (value != nullptr && value->is_null())
                    return fail_artifact(fmt::format("{}[{}].{} may be omitted but may not be null", list_key, i, key));
            }
        }
        return {};
    };
    // The key lists repeat the defaulted members of the Payload and Dependency tables. A member
    // newly made defaulted there must be added here as well, or null would be accepted for it and
    // read as none.
    CORVESTA_TRY(check_list("payloads", {"target", "process_id"}));
    CORVESTA_TRY(check_list("dependencies", {"content_sha256", "revision", "patch_sha256"}));
    return {};
}

namespace {

// Shared by the raw and the typed check, so both give the same verdict. A marker that is absent or
// not an object counts as an artifact from before the contract; an object with the wrong content
// counts as an unsupported contract.
Status check_identity_marker(const json::Value* marker) {
    const json::Object* object = marker ? marker->as_object() : nullptr;
    if (object == nullptr) return fail_compatibility(kIdentityPredatesContractMessage);
    const json::Value* kind = object->find("kind");
    const json::Value* version = object->find("schema_version");
    // Exactly two keys are allowed, so a marker with the right kind and version plus a third key
    // is refused. The order of the tests matters: each pointer is compared with null before it is
    // dereferenced, and && stops at the first failure.
    const bool supported = object->size() == 2 && kind != nullptr && kind->as_string() != nullptr &&
                           *kind->as_string() == kRuntimePayloadIdentityKind && version != nullptr &&
                           version->as_u64() != nullptr && *version->as_u64() == 1;
    if (!supported) return fail_compatibility(kIdentityUnsupportedContractMessage);
    return {};
}

}  // namespace

Status check_runtime_payload_identity(const json::Value& raw) {
    const json::Object* top = raw.as_object();
    // Each step gives a null pointer when the one before it failed, so a top level that is not an
    // object, missing extensions and extensions of the wrong type all reach the single error
    // below.
    const json::Value* extensions = top ? top->find("extensions") : nullptr;
    const json::Object* extension_object = extensions ? extensions->as_object() : nullptr;
    if (extension_object == nullptr) return fail_compatibility(kIdentityPredatesContractMessage);
    // A missing marker needs no test here, because find() then gives null and
    // check_identity_marker reports it.
    return check_identity_marker(extension_object->find(kArtifactIdentityExtension));
}

Status runtime_payload_identity_extension(const ExtensionMap& extensions) {
    const auto found = extensions.find(std::string(kArtifactIdentityExtension));
    // The same verdict from the typed map, for callers that hold a manifest and no raw document.
    // The pointer refers to the value inside the map and is used only during the call.
    return check_identity_marker(found == extensions.end() ? nullptr : &found->second);
}

// There are three outcomes: no extension gives an empty optional, a valid one gives the record,
// and one that does not fit its table gives an error. Callers must tell the first two apart.
Result<std::optional<EvaluatorPayloadContainerExtension>> read_evaluator_payload_container_record(
    const ExtensionMap& extensions) {
    const auto found = extensions.find(std::string(kEvaluatorPayloadContainerExtension));
    // The container is optional, so its absence is a success. Naming the optional type makes the
    // result hold an empty optional.
    if (found == extensions.end()) return std::optional<EvaluatorPayloadContainerExtension>();
    json::ReadResult<EvaluatorPayloadContainerExtension> record =
        json::read_value_as<EvaluatorPayloadContainerExtension>(found->second, json::Road::Parsed);
    // The manifest itself has been read by now, so this is an artifact error that names the
    // extension, not the serialization error used for text that does not fit the schema.
    if (!record)
        return fail_artifact(fmt::format("artifact extension {} is invalid: {}",
                                         text_forms::quoted(kEvaluatorPayloadContainerExtension),
                                         record.error().to_string()));
    return std::optional<EvaluatorPayloadContainerExtension>(std::move(*record));
}

}  // namespace corvesta::artifact
