#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mirrowlane {

// A user-facing failure: a message and the failure that caused it, if any.
// Layers wrap an error with context instead of replacing its message.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // The outermost message alone.
    const std::string& message() const { return message_; }
    // The failure beneath this one, or null.
    const Error* cause() const { return cause_.get(); }

    // A new error whose message is `outer` and whose cause is this error.
    Error context(std::string outer) const&;
    Error context(std::string outer) &&;

    // Every message of the chain, outermost first, joined by ": ".
    std::string joined() const;

    friend bool operator==(const Error& a, const Error& b);

private:
    std::string message_;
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
