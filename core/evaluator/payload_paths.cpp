#include "core/evaluator/payload_paths.hpp"

#include <fmt/format.h>

#include "core/artifact/payload_inventory.hpp"
#include "core/evaluator/serialized_tree.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/utf8.hpp"
#include "core/qelbin/qelbin_reader.hpp"

namespace corvesta::evaluator {

namespace {

constexpr std::string_view kEvaluatorStateLabel = "evaluator-state path";

}  // namespace

Result<std::string> check_declared_relative_path(std::string_view path, std::string_view label) {
    // The artifact model owns the component rule; only the label differs.
    if (artifact::check_confined_relative_path(path)) return std::string(path);
    return fail_security(fmt::format("{} {} is not a confined relative path", label, quoted_text(path)));
}

Status resolve_evaluator_state_path(const artifact::PayloadMap& inventory, const QelbinContainer* container,
                                    std::string_view base, std::string_view path) {
    CORVESTA_TRY(check_declared_relative_path(path, kEvaluatorStateLabel));
    std::string joined(base);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += path;
    if (!is_valid_utf8(joined)) return fail_security("evaluator-state path is not valid UTF-8");
    bool declared = false;
    if (const auto it = inventory.find(joined); it != inventory.end()) {
        declared = it->second.role == artifact::PayloadRole::EvaluatorState;
    } else if (container != nullptr) {
        declared = container->find_member(joined).has_value();
    }
    if (declared) return {};
    return fail_security(
        fmt::format("evaluator reference {} is not a declared loose or packed evaluator payload", quoted_text(joined)));
}

Status check_evaluator_payload_paths(const artifact::PayloadMap& inventory, const QelbinContainer* container,
                                     std::string_view base, const EvaluatorManifest& tree) {
    const auto resolve = [&](std::string_view path) {
        return resolve_evaluator_state_path(inventory, container, base, path);
    };
    if (const auto* t = std::get_if<TarnexApplication>(&tree)) {
        CORVESTA_TRY(resolve(t->application_path));
        if (t->plane_application) CORVESTA_TRY(resolve(t->plane_application->application_path));
        if (t->evaluator_state_path) CORVESTA_TRY(resolve(*t->evaluator_state_path));
        return {};
    }
    if (const auto* c = std::get_if<CompiledComplex>(&tree)) {
        CORVESTA_TRY(resolve(c->library_path));
        if (c->evaluator_state_path) CORVESTA_TRY(resolve(*c->evaluator_state_path));
        if (const auto& app = c->native_direct_application) {
            CORVESTA_TRY(
                validate_native_compiled_direct_application(*app, c->function_name, c->input_len, c->output_len));
            CORVESTA_TRY(resolve(app->source_path));
            CORVESTA_TRY(resolve(app->library_path));
        }
        return {};
    }
    if (const auto* j = std::get_if<Jit>(&tree)) return resolve(j->evaluator_state_path);
    for (const EvaluatorManifest& chunk : std::get<Chunked>(tree).chunks)
        CORVESTA_TRY(check_evaluator_payload_paths(inventory, container, base, chunk));
    return {};
}

}  // namespace corvesta::evaluator
