// Confinement of the payload paths that evaluator descriptors name: each
// path must be a plain relative path, and, joined onto the directory it is
// relative to, a declared evaluator-state payload of the artifact or a
// member of its evaluator payload container. Only reads; the first failure
// ends a walk.
#pragma once

#include <string>
#include <string_view>

#include "core/artifact/records.hpp"
#include "core/evaluator/descriptors.hpp"
#include "core/foundations/error.hpp"

namespace corvesta {
class QelbinContainer;
}

namespace corvesta::evaluator {

// Nonempty, no backslash, no leading "/", every component a plain name (a
// leading "." and any ".." refused; interior "." and repeated separators
// pass). Security "{label} \"{path}\" is not a confined relative path".
[[nodiscard]] Result<std::string> check_declared_relative_path(std::string_view path, std::string_view label);

// `base` is relative to the artifact root (the evaluator root or a pack's
// payload root; empty for the root itself).
[[nodiscard]] Status resolve_evaluator_state_path(const artifact::PayloadMap& inventory,
                                                  const QelbinContainer* container, std::string_view base,
                                                  std::string_view path);

// Every payload path of the tree, depth first, chunks in order (the native
// direct application of a compiled leaf is validated before its paths).
[[nodiscard]] Status check_evaluator_payload_paths(const artifact::PayloadMap& inventory,
                                                   const QelbinContainer* container, std::string_view base,
                                                   const EvaluatorManifest& tree);

}  // namespace corvesta::evaluator
