// The one conversion of a path argument into a `std::filesystem::path`.
//
//   path_argument(value, name, bytes)  os.fspath of the argument: a `str`
//       encoded with the file-system encoding, a `bytes` path byte for byte
//       where the caller admits one (else TypeError "{name} must be a str
//       path"); a path holding a NUL byte is refused with ValueError "{name}
//       contains a NUL byte".
//   path_from_fspath(fspath, name)  the same for a value that already is the
//       result of os.fspath (`str` or `bytes`), for callers that report the
//       type errors of os.fspath in their own words.
//
// The system calls take the path as a C string and would silently stop at
// the first NUL, acting on another file than the one named, so the refusal
// comes before any of them sees the path. An artifact root is the exception
// (`NulByte::ForArtifactDiscovery`): the path is handed on whole, and
// artifact discovery refuses it with its own error before any system call,
// as it does for every other caller of the core.
#pragma once

#include <filesystem>
#include <optional>

#include "python/py_ref.hpp"

namespace corvesta::python {

enum class BytesPath { Refused, Admitted };
enum class NulByte { Refused, ForArtifactDiscovery };

[[nodiscard]] std::optional<std::filesystem::path> path_argument(PyObject* value, const char* name, BytesPath bytes,
                                                                 NulByte nul = NulByte::Refused);
[[nodiscard]] std::optional<std::filesystem::path> path_from_fspath(PyObject* fspath, const char* name,
                                                                    NulByte nul = NulByte::Refused);

}  // namespace corvesta::python
