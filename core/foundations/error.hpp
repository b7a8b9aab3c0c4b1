// The one error record of the core and the Result type every fallible
// operation returns.
//
// A CorvestaError is a kind (which selects the Python exception class at the
// module boundary) and the complete, user-facing message. There is no cause
// chain: a component that wraps an inner failure builds a new message from
// its fixed prefix and the inner message (see `wrapped`).
//
// Propagation is spelled with CORVESTA_TRY, which evaluates to the value of a
// successful Result and returns the error from the enclosing function
// otherwise:
//
//     Result<Header> parse(ByteCursor& c) {
//         const std::uint32_t magic = CORVESTA_TRY(c.read_u32_le());
//         CORVESTA_TRY(check_magic(magic));   // Result<void> works too
//         ...
//     }
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvesta {

// Stored in one byte; numbered from 0 in this order, values are stable.
enum class CorvestaErrorKind : std::uint8_t {
    InvalidArgument = 0,
    Artifact = 1,
    Security = 2,
    Integrity = 3,
    Compatibility = 4,
    Serialization = 5,
    Evaluation = 6,
    Selector = 7,
    ModelParameter = 8,
    UnsupportedPrecision = 9,
    UnsupportedRuntimeCapability = 10,
    Internal = 11,
};

inline constexpr int kCorvestaErrorKindCount = 12;

// The kind's name as its diagnostic form prints it ("InvalidArgument" ...).
[[nodiscard]] std::string_view kind_name(CorvestaErrorKind kind) noexcept;

struct CorvestaError {
    CorvestaErrorKind kind = CorvestaErrorKind::Internal;
    std::string message;

    CorvestaError() = default;
    CorvestaError(CorvestaErrorKind k, std::string m) : kind(k), message(std::move(m)) {}

    // Constructors that copy a borrowed message.
    [[nodiscard]] static CorvestaError invalid_argument(std::string_view m) {
        return {CorvestaErrorKind::InvalidArgument, std::string(m)};
    }
    [[nodiscard]] static CorvestaError artifact(std::string_view m) {
        return {CorvestaErrorKind::Artifact, std::string(m)};
    }
    [[nodiscard]] static CorvestaError security(std::string_view m) {
        return {CorvestaErrorKind::Security, std::string(m)};
    }
    [[nodiscard]] static CorvestaError integrity(std::string_view m) {
        return {CorvestaErrorKind::Integrity, std::string(m)};
    }
    [[nodiscard]] static CorvestaError compatibility(std::string_view m) {
        return {CorvestaErrorKind::Compatibility, std::string(m)};
    }
    [[nodiscard]] static CorvestaError serialization(std::string_view m) {
        return {CorvestaErrorKind::Serialization, std::string(m)};
    }
    [[nodiscard]] static CorvestaError evaluation(std::string_view m) {
        return {CorvestaErrorKind::Evaluation, std::string(m)};
    }
    [[nodiscard]] static CorvestaError selector(std::string_view m) {
        return {CorvestaErrorKind::Selector, std::string(m)};
    }
    [[nodiscard]] static CorvestaError model_parameter(std::string_view m) {
        return {CorvestaErrorKind::ModelParameter, std::string(m)};
    }
    [[nodiscard]] static CorvestaError internal(std::string_view m) {
        return {CorvestaErrorKind::Internal, std::string(m)};
    }

    // The same kind, message prefixed (components wrap inner failures this way).
    [[nodiscard]] CorvestaError wrapped(std::string_view prefix) const& {
        return {kind, std::string(prefix) + message};
    }
    [[nodiscard]] CorvestaError wrapped(std::string_view prefix) && {
        message.insert(0, prefix);
        return std::move(*this);
    }

    friend bool operator==(const CorvestaError&, const CorvestaError&) = default;
};

template <class T>
using Result = std::expected<T, CorvestaError>;

using Status = Result<void>;

[[nodiscard]] inline std::unexpected<CorvestaError> fail(CorvestaError e) {
    return std::unexpected<CorvestaError>(std::move(e));
}
[[nodiscard]] inline std::unexpected<CorvestaError> fail(CorvestaErrorKind kind, std::string message) {
    return std::unexpected<CorvestaError>(CorvestaError(kind, std::move(message)));
}

// A failure of one kind, ready to return from a function that returns a
// Result (`return fail_integrity(fmt::format(...));`); the message is any
// text a std::string is made from (a string, a view, a literal). The record
// alone, to keep or to wrap, is CorvestaError's constructor of the kind.
template <class Message>
[[nodiscard]] std::unexpected<CorvestaError> fail_invalid_argument(Message&& message) {
    return fail(CorvestaErrorKind::InvalidArgument, std::string(std::forward<Message>(message)));
}
template <class Message>
[[nodiscard]] std::unexpected<CorvestaError> fail_artifact(Message&& message) {
    return fail(CorvestaErrorKind::Artifact, std::string(std::forward<Message>(message)));
}
template <class Message>
[[nodiscard]] std::unexpected<CorvestaError> fail_security(Message&& message) {
    return fail(CorvestaErrorKind::Security, std::string(std::forward<Message>(message)));
}
template <class Message>
[[nodiscard]] std::unexpected<CorvestaError> fail_integrity(Message&& message) {
    return fail(CorvestaErrorKind::Integrity, std::string(std::forward<Message>(message)));
}
template <class Message>
[[nodiscard]] std::unexpected<CorvestaError> fail_compatibility(Message&& message) {
    return fail(CorvestaErrorKind::Compatibility, std::string(std::forward<Message>(message)));
}
template <class Message>
[[nodiscard]] std::unexpected<CorvestaError> fail_serialization(Message&& message) {
    return fail(CorvestaErrorKind::Serialization, std::string(std::forward<Message>(message)));
}
template <class Message>
[[nodiscard]] std::unexpected<CorvestaError> fail_evaluation(Message&& message) {
    return fail(CorvestaErrorKind::Evaluation, std::string(std::forward<Message>(message)));
}
template <class Message>
[[nodiscard]] std::unexpected<CorvestaError> fail_selector(Message&& message) {
    return fail(CorvestaErrorKind::Selector, std::string(std::forward<Message>(message)));
}
template <class Message>
[[nodiscard]] std::unexpected<CorvestaError> fail_model_parameter(Message&& message) {
    return fail(CorvestaErrorKind::ModelParameter, std::string(std::forward<Message>(message)));
}
template <class Message>
[[nodiscard]] std::unexpected<CorvestaError> fail_internal(Message&& message) {
    return fail(CorvestaErrorKind::Internal, std::string(std::forward<Message>(message)));
}

}  // namespace corvesta

// Evaluates to the value of a successful Result; otherwise returns its error
// from the enclosing function (which must return some Result<U>).
#define CORVESTA_TRY(...) CORVESTA_TRY_NAMED_(CORVESTA_TRY_RESULT_NAME_(__COUNTER__), __VA_ARGS__)

// Like CORVESTA_TRY, but returns the error wrapped in a fixed message prefix.
#define CORVESTA_TRY_WRAP(prefix, ...) \
    CORVESTA_TRY_WRAP_NAMED_(CORVESTA_TRY_RESULT_NAME_(__COUNTER__), prefix, __VA_ARGS__)

// Each expansion names its result after __COUNTER__: a CORVESTA_TRY inside
// the argument of another then declares a name of its own instead of
// shadowing the outer one, which -Wshadow=local reports.
#define CORVESTA_TRY_CONCAT_(a, b) a##b
#define CORVESTA_TRY_RESULT_NAME_(n) CORVESTA_TRY_CONCAT_(corvesta_try_result_, n)
#define CORVESTA_TRY_NAMED_(result, ...)                                                      \
    ({                                                                                        \
        auto&& result = (__VA_ARGS__);                                                        \
        if (!result.has_value()) [[unlikely]]                                                 \
            return ::std::unexpected<::corvesta::CorvestaError>(::std::move(result).error()); \
        *::std::move(result);                                                                 \
    })
#define CORVESTA_TRY_WRAP_NAMED_(result, prefix, ...)                                                         \
    ({                                                                                                        \
        auto&& result = (__VA_ARGS__);                                                                        \
        if (!result.has_value()) [[unlikely]]                                                                 \
            return ::std::unexpected<::corvesta::CorvestaError>(::std::move(result).error().wrapped(prefix)); \
        *::std::move(result);                                                                                 \
    })
