#include "core/evaluator/native_library.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/file_writer.hpp"
#include "core/foundations/os_error.hpp"
#include "core/foundations/utf8.hpp"

namespace corvesta::evaluator {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> snapshot_counter{0};

std::string system_error_text(int error_number) { return std::strerror(error_number); }

// Removes what it owns when dropped while armed; the file first.
struct SnapshotGuard {
    fs::path directory;
    fs::path file;
    bool armed = false;
    bool file_created = false;
    ~SnapshotGuard() { remove(); }
    void remove() noexcept {
        if (!armed) return;
        armed = false;
        if (file_created) (void)::unlink(file.c_str());
        (void)::rmdir(directory.c_str());
    }
};

unsigned __int128 unix_time_nanoseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

// One root: a fresh directory, the file written and protected, then opened.
// On success the guard stays armed and the handle is returned.
Result<void*> try_snapshot_root(const fs::path& root, std::span<const std::uint8_t> bytes, std::string_view extension,
                                SnapshotGuard& guard) {
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail_internal(fmt::format("native-library snapshot root {} is not a directory", root.string()));
    const std::string time_text = uint128_decimal_text(unix_time_nanoseconds());
    const std::string pid_text = std::to_string(::getpid());
    fs::path directory;
    bool created = false;
    for (int attempt = 0; attempt < kNativeSnapshotNameAttempts; ++attempt) {
        const std::uint64_t counter = snapshot_counter.fetch_add(1, std::memory_order_relaxed);
        directory = root / fmt::format(".pyvorantel-native-{}-{}-{}", pid_text, time_text, counter);
        if (::mkdir(directory.c_str(), 0700) == 0) {
            created = true;
            break;
        }
        if (errno == EEXIST) continue;
        return fail_internal(fmt::format("could not create private native-library snapshot directory {}: {}",
                                         directory.string(), system_error_text(errno)));
    }
    if (!created) return fail_internal("could not allocate a unique private native-library snapshot");
    guard.directory = directory;
    guard.file = directory / fmt::format("payload.{}", extension);
    guard.armed = true;

    const int fd = ::open(guard.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail_internal(fmt::format("could not create native-library snapshot {}: {}", guard.file.string(),
                                         system_error_text(errno)));
    guard.file_created = true;
    // A file system may report a failed write only at the close, which then
    // fails the snapshot as the write would have.
    const FileStatus written = write_fully(system_file_write(), fd, bytes);
    const FileStatus closed = close_file(system_file_close(), fd);
    if (!written || !closed) {
        const FileFault& fault = written ? closed.error() : written.error();
        return fail_internal(
            fmt::format("could not write native-library snapshot {}: {}", guard.file.string(),
                        fault.wrote_nothing ? std::string(kWroteNothingText) : system_error_text(fault.error_number)));
    }
    int chmod_result = 0;
    do chmod_result = ::chmod(guard.file.c_str(), 0500);
    while (chmod_result != 0 && errno == EINTR);
    if (chmod_result != 0)
        return fail_internal(fmt::format("could not protect native-library snapshot {}: {}", guard.file.string(),
                                         system_error_text(errno)));

    (void)::dlerror();
    void* handle = ::dlopen(guard.file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const bool reported = ::dlerror() != nullptr;
        return fail_internal(reported ? "dlopen failed" : "dlopen failed, but system did not report the error");
    }
    return handle;
}

// Equal as paths: the same components, whatever the repeated or trailing
// separators and "." components between them ("/tmp/" names "/tmp").
bool same_path(const fs::path& a, const fs::path& b) {
    const auto components = [](const fs::path& p) {
        std::vector<fs::path> out;
        bool first = true;
        for (const fs::path& part : p) {
            if (part.empty() || (part == "." && !first)) continue;
            out.push_back(part);
            first = false;
        }
        return out;
    };
    return components(a) == components(b);
}

}  // namespace

NativeEvaluatorLibrary::~NativeEvaluatorLibrary() {
    if (handle_ != nullptr) (void)::dlclose(handle_);
}

std::string native_snapshot_extension(std::string_view display_name) {
    const std::size_t slash = display_name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? display_name : display_name.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    // No dot, only a leading dot, or the component "..": no extension.
    if (dot == std::string_view::npos || dot == 0 || last == "..") return "bin";
    const std::string_view extension = last.substr(dot + 1);
    if (extension.empty() || !is_valid_utf8(extension)) return "bin";
    return std::string(extension);
}

std::vector<fs::path> native_snapshot_roots() {
    std::vector<fs::path> roots;
    if (const char* configured = std::getenv(std::string(kNativeSnapshotRootVariable).c_str());
        configured != nullptr && *configured != '\0')
        roots.emplace_back(configured);
    const char* tmpdir = std::getenv("TMPDIR");
    fs::path temporary = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
    bool listed = false;
    for (const auto& root : roots) listed = listed || same_path(root, temporary);
    if (!listed) roots.push_back(std::move(temporary));
    return roots;
}

Result<std::shared_ptr<NativeEvaluatorLibrary>> load_native_library_snapshot(
    std::span<const std::uint8_t> verified_bytes, std::string display_name) {
    const std::string extension = native_snapshot_extension(display_name);
    std::vector<std::string> failures;
    for (const fs::path& root : native_snapshot_roots()) {
        SnapshotGuard guard;
        auto handle = try_snapshot_root(root, verified_bytes, extension, guard);
        if (!handle) {
            guard.remove();
            failures.push_back(fmt::format("{}: {}", root.string(), handle.error().message));
            continue;
        }
        // Loaded: the copy has served its purpose and must not outlive the call.
        if (::unlink(guard.file.c_str()) != 0) {
            const int e = errno;
            guard.remove();
            (void)::dlclose(*handle);
            return fail_artifact(fmt::format("could not unlink loaded native-library snapshot {}: {}",
                                             guard.file.string(), system_error_text(e)));
        }
        guard.file_created = false;
        if (::rmdir(guard.directory.c_str()) != 0) {
            const int e = errno;
            guard.remove();
            (void)::dlclose(*handle);
            return fail_artifact(fmt::format("could not remove native-library snapshot directory {}: {}",
                                             guard.directory.string(), system_error_text(e)));
        }
        guard.armed = false;
        return std::make_shared<NativeEvaluatorLibrary>(*handle, std::move(display_name));
    }
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return fail_evaluation(fmt::format(
        "could not load authenticated native evaluator library {}; snapshot roots failed: {}. The snapshot filesystem "
        "must be writable and executable (not mounted noexec); set PYVORANTEL_NATIVE_SNAPSHOT_ROOT to a private "
        "executable filesystem",
        display_name, joined));
}

NativeSymbolLookup lookup_native_symbol(void* handle, std::string_view name) {
    std::string terminated(name);
    if (!terminated.empty() && terminated.back() == '\0') terminated.pop_back();
    if (terminated.find('\0') != std::string::npos) return {nullptr, "interior zero element in parameter"};
    (void)::dlerror();
    void* address = ::dlsym(handle, terminated.c_str());
    if (address == nullptr && ::dlerror() != nullptr) return {nullptr, "dlsym failed"};
    return {address, {}};
}

namespace {

Result<void*> resolve_symbol(const NativeEvaluatorLibrary& library, std::string_view name, std::string_view what) {
    const NativeSymbolLookup found = lookup_native_symbol(library.handle(), name);
    if (!found.failure.empty())
        return fail_evaluation(fmt::format("could not load native {} symbol {} from {}: {}", what, quoted_text(name),
                                           library.description(), found.failure));
    return found.address;
}

}  // namespace

Result<void*> resolve_native_direct_arena_symbol(const NativeEvaluatorLibrary& library, std::string_view name) {
    return resolve_symbol(library, name, "Direct-Arena");
}

Result<void*> resolve_native_compiled_direct_symbol(const NativeEvaluatorLibrary& library, std::string_view name) {
    return resolve_symbol(library, name, "compiled DirectApplication");
}

Result<NativeCompiledDirectCounts> check_native_compiled_direct_counts(std::uint64_t input_planes,
                                                                       std::uint64_t scalar_inputs,
                                                                       std::uint64_t output_planes) {
    NativeCompiledDirectCounts counts;
    const std::pair<std::uint64_t, std::string_view> rows[] = {
        {input_planes, "input-plane"}, {scalar_inputs, "scalar-input"}, {output_planes, "output-plane"}};
    std::uint32_t* fields[] = {&counts.input_planes, &counts.scalar_inputs, &counts.output_planes};
    for (std::size_t i = 0; i < 3; ++i) {
        *fields[i] = CORVESTA_TRY(narrow_u32_or(rows[i].first, [&] {
            return CorvestaError::integrity(fmt::format("native compiled DirectApplication {} count {} exceeds u32",
                                                        rows[i].second, rows[i].first));
        }));
    }
    return counts;
}

}  // namespace corvesta::evaluator
