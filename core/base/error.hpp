#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mirrowlane {

// What a failure was, for code that must react to it; the message is for people and may be reworded.
enum class ErrorKind : std::uint8_t {
    other,      // nothing a caller reacts to
    timed_out,  // a time limit passed before the work ended
    cancelled,  // the caller asked the work to stop
    refused,    // a credential, a key or a token was not accepted
    limited,    // a quota or a rate limit was reached
    too_long,   // a message was longer than its receiver takes
};

// A user-facing failure: a message, a kind and the failure that caused it, if any.
// Layers wrap an error with context instead of replacing its message.
// The kind is set where the failure is made and context keeps it: a chain's kind is the kind of
// its innermost error, whatever the layers above it say.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

    // The outermost message alone.
    const std::string& message() const { return message_; }
    // The failure beneath this one, or null.
    const Error* cause() const { return cause_.get(); }
    // The kind of the innermost failure of the chain.
    ErrorKind kind() const { return kind_; }

    // A new error whose message is `outer`, whose cause is this error and whose kind is this one's.
    Error context(std::string outer) const&;
    Error context(std::string outer) &&;

    // Every message of the chain, outermost first, joined by ": ".
    std::string joined() const;

    // Equal when the chains' messages are; the kind is not compared.
    friend bool operator==(const Error& a, const Error& b);

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::other;
    std::shared_ptr<const Error> cause_;
};

// Ends the process with a message naming the guarded thing; for broken invariants only.
[[noreturn]] void invariant_failed(std::string_view guarded);

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;

public:
    using Base::Base;
    Result(Error error) : Base(std::unexpect, std::move(error)) {}

    // On failure, wraps the error with `outer`; a success passes through.
    Result context(std::string outer) && {
        if (!this->has_value()) return std::move(this->error()).context(std::move(outer));
        return std::move(*this);
    }
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
    using Base = std::expected<void, Error>;

public:
    using Base::Base;
    Result() : Base() {}
    Result(Error error) : Base(std::unexpect, std::move(error)) {}

    Result context(std::string outer) && {
        if (!this->has_value()) return std::move(this->error()).context(std::move(outer));
        return std::move(*this);
    }
};

namespace detail {
template <class T>
T take_value(Result<T>&& r) {
    return std::move(*r);
}
inline void take_value(Result<void>&&) {}
template <class T>
T take_value(std::expected<T, Error>&& r) {
    return std::move(*r);
}
}  // namespace detail

}  // namespace mirrowlane

// Evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value.
#define TRY(...)                                                        \
    ({                                                                  \
        auto&& try_result_ = (__VA_ARGS__);                             \
        if (!try_result_.has_value()) [[unlikely]]                      \
            return ::mirrowlane::Error(std::move(try_result_).error()); \
        ::mirrowlane::detail::take_value(std::move(try_result_));       \
    })
