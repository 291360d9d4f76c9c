/*
 * Builds and walks chains of errors, each holding its cause through a shared pointer to a const
 * error. Wrapping moves the current error beneath a new outer one and copies its kind upward, so
 * reading the kind needs no walk.
 */
#include "core/base/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace mirrowlane {

Error Error::context(std::string outer) const& {
    Error wrapped(kind_, std::move(outer));
    // Copying this error shares its deeper causes, so only its own message is duplicated.
    wrapped.cause_ = std::make_shared<const Error>(*this);
    return wrapped;
}

Error Error::context(std::string outer) && {
    Error wrapped(kind_, std::move(outer));
    wrapped.cause_ = std::make_shared<const Error>(std::move(*this));
    return wrapped;
}

std::string Error::joined() const {
    std::string text = message_;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) {
        text += ": ";
        text += e->message_;
    }
    return text;
}

bool operator==(const Error& a, const Error& b) {
    const Error* x = &a;
    const Error* y = &b;
    while (x != nullptr && y != nullptr) {
        if (x->message_ != y->message_) return false;
        x = x->cause();
        y = y->cause();
    }
    // Both are null only when the chains end together; "a" against "a" caused by "b" leaves y
    // non-null and compares unequal.
    return x == y;
}

void invariant_failed(std::string_view guarded) {
    std::fprintf(stderr, "mirrowlane: broken invariant: %.*s\n", static_cast<int>(guarded.size()), guarded.data());
    std::abort();
}

}  // namespace mirrowlane
