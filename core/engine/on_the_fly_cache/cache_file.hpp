// The on-the-fly cache file behind `Runtime.save` and `Runtime.load_cache`.
//
// The file is one byte stream:
//
//   header   "QELOTFC1", version (compact u32, 1), artifact id and process
//            key (texts), external permutation (sequence of u64)
//   body     the lane's retained state (OnTheFlyCacheBody, cache_records.hpp)
//   trailer  32 bytes: SHA-256 of every byte before it
//
// all in the compact encoding, without alignment or padding.
//
// Saving encodes the file in memory, writes it to a new temporary file
// beside the destination (one name, exclusive creation), syncs it and renames
// it over the destination, then syncs the directory: after a crash the
// destination holds either its old content or the whole new file.
//
// Loading reads the file once into memory (a file above
// kMaxOnTheFlyCacheBytes is refused before anything is allocated for it),
// verifies the trailer over that buffer and decodes the same buffer, so the
// bytes that are decoded are exactly the bytes that were verified, however
// the file changes meanwhile. Nothing of the runtime changes: the decoded
// body goes back to the caller, which hands it to the lane's restore step.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/native_runtime.hpp"
#include "core/engine/on_the_fly_cache/cache_records.hpp"
#include "core/foundations/error.hpp"
#include "core/qelbin/posix_ops.hpp"

namespace corvesta::on_the_fly_cache {

inline constexpr std::array<std::uint8_t, 8> kOnTheFlyCacheMagic = {'Q', 'E', 'L', 'O', 'T', 'F', 'C', '1'};
inline constexpr std::uint32_t kOnTheFlyCacheVersion = 1;
inline constexpr std::size_t kOnTheFlyCacheTrailerSize = 32;
// The largest file a load reads (and a save writes): 256 MiB, far above the
// row tables of any family the lane can build. A decoded record takes at
// most about sixteen times its encoded size in memory, so the bound also
// bounds what a crafted file can make the reader hold.
inline constexpr std::uint64_t kMaxOnTheFlyCacheBytes = std::uint64_t{256} << 20;

// The identity a cache belongs to: the runtime's artifact id, process key and
// external permutation.
struct OnTheFlyCacheHeader {
    std::array<std::uint8_t, 8> magic = kOnTheFlyCacheMagic;
    std::uint32_t version = kOnTheFlyCacheVersion;
    std::string artifact_id;
    std::string process_key;
    std::vector<std::uint64_t> external_permutation;

    [[nodiscard]] static OnTheFlyCacheHeader for_runtime(const engine::NativeRuntime& runtime);
    friend bool operator==(const OnTheFlyCacheHeader&, const OnTheFlyCacheHeader&) = default;
};

struct OnTheFlyCacheBody {
    std::optional<OnTheFlySelectionIdentityV1> selection;
    std::optional<OnTheFlyResolvedCouplingPolicyV1> coupling_policy;
    std::uint64_t process_preparation_count = 0;
    std::optional<LcProjectionV1> lc_projection;
    std::optional<ContractedProjectionV1> contracted_projection;
    std::optional<OnTheFlyFamilySnapshotV1> family;
    friend bool operator==(const OnTheFlyCacheBody&, const OnTheFlyCacheBody&) = default;
};

// What the lane retains when it is saved. Version 1 of the format holds at
// most one of each, the active one at index 0.
struct OnTheFlyCacheRetention {
    std::size_t selection_count = 0;
    std::optional<std::size_t> active_selection;
    std::size_t lc_entry_count = 0;
    std::optional<std::size_t> active_lc_entry;
    std::size_t family_count = 0;
};

// Refuses a retention the format cannot hold: Internal "OTF selection
// retention policy changed; update the cache format", Internal "OTF
// retention policy changed; update the cache format" (LC entries),
// Integrity "on-the-fly recurrence: OTF family retention policy changed;
// update the cache format".
[[nodiscard]] Status check_on_the_fly_cache_retention(const OnTheFlyCacheRetention& retention);

// The whole file: header, body and trailer.
[[nodiscard]] std::vector<std::uint8_t> encode_on_the_fly_cache(const OnTheFlyCacheHeader& header,
                                                                const OnTheFlyCacheBody& body);

// Verifies and decodes the bytes of a whole file against the runtime's own
// header, in this order: Serialization "OTF cache is truncated" (fewer than
// 32 bytes), Integrity "OTF cache checksum mismatch", Serialization "OTF
// cache decoding failed: {fault}" (header), Compatibility "unsupported OTF
// cache format; save it with this version", Compatibility "OTF cache belongs
// to a different process output or external ordering", "OTF cache decoding
// failed: {fault}" (body), Serialization "OTF cache has trailing data",
// Integrity "OTF cache selection and family disagree".
[[nodiscard]] Result<OnTheFlyCacheBody> decode_on_the_fly_cache(std::span<const std::uint8_t> file,
                                                                const OnTheFlyCacheHeader& runtime_header);

// Writes the body under the runtime's header to `path`. The caller has
// checked the lane's retention and collected the body. InvalidArgument "OTF
// cache path must name a file"; Serialization "OTF cache {phrase}: {text}"
// for "encoding failed" (also a file above kMaxOnTheFlyCacheBytes, which a
// load would refuse), "file creation failed", "checksum write failed",
// "sync failed", "file replacement failed" and "directory sync failed" (the
// new file is in place but the rename may not survive a crash). Until the
// rename, every failure removes the temporary file and leaves the
// destination untouched.
[[nodiscard]] Status save_on_the_fly_cache(const engine::NativeRuntime& runtime, const OnTheFlyCacheBody& body,
                                           const std::filesystem::path& path);

// Reads, verifies and decodes the file at `path` for `runtime`; the decoded
// body is for the lane's restore step. Serialization "OTF cache open failed:
// {text}", "OTF cache metadata failed: {text}", "OTF cache is truncated",
// "OTF cache of {} bytes exceeds the {}-byte limit", "OTF cache body read
// failed: {text}", then the checks of decode_on_the_fly_cache, and last
// Compatibility "load_cache() requires an on-the-fly runtime".
[[nodiscard]] Result<OnTheFlyCacheBody> load_on_the_fly_cache(const engine::NativeRuntime& runtime,
                                                              const std::filesystem::path& path);

namespace on_the_fly_cache_detail {

// The two file operations over a table of system calls, so that tests can
// make any one of them fail.
[[nodiscard]] Status write_on_the_fly_cache_file(const qelbin_ops::PosixOps& ops, const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> file);
[[nodiscard]] Result<std::vector<std::uint8_t>> read_on_the_fly_cache_file(const qelbin_ops::PosixOps& ops,
                                                                           const std::filesystem::path& path);
// The temporary name a save would try next in `path`'s directory, or
// InvalidArgument "OTF cache path must name a file" (tests only: it does
// not take a counter value).
[[nodiscard]] Result<std::filesystem::path> peek_temporary_path(const std::filesystem::path& path);

}  // namespace on_the_fly_cache_detail

}  // namespace corvesta::on_the_fly_cache
