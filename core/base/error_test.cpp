/*
 * Exercises errors and results through small helpers that fail on demand: a digit parser whose
 * failure gains context inside a loop, and checks whose results carry no value. The tests follow
 * an error from where it is made, through TRY and context, to the caller, and look at its messages
 * and its kind.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

namespace mirrowlane {
namespace {

Result<int> parse_digit(char c) {
    // The explicit std::string matters: a bare literal plus a char would be pointer arithmetic,
    // not concatenation.
    if (c < '0' || c > '9') return Error(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int> sum_digits(std::string_view text) {
    int sum = 0;
    // TRY returns from sum_digits itself, so "1x3" adds 1, fails at "x" and never reaches "3".
    for (char c : text) sum += TRY(parse_digit(c).context("bad number"));
    return sum;
}

Result<void> check_even(int n) {
    if (n % 2 != 0) return Error("odd");
    return {};
}

Result<int> halve(int n) {
    // With a void result TRY yields nothing and acts as a guard: 3 returns "odd" here, before the
    // division.
    TRY(check_even(n));
    return n / 2;
}

TEST(Error, ChainJoinsOutermostFirst) {
    Error inner("disk full");
    Error outer = inner.context("could not save").context("save_project");
    EXPECT_EQ(outer.message(), "save_project");
    EXPECT_EQ(outer.joined(), "save_project: could not save: disk full");
    // Calling context on an lvalue copies it, so `inner` still reads as it did before being
    // wrapped.
    EXPECT_EQ(inner.joined(), "disk full");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "could not save");
}

TEST(Error, TryPropagatesAndUnwraps) {
    EXPECT_EQ(*sum_digits("123"), 6);
    auto bad = sum_digits("1x3");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().joined(), "bad number: not a digit: x");
    EXPECT_EQ(*halve(8), 4);
    EXPECT_EQ(halve(3).error().joined(), "odd");
}

TEST(Error, ContextKeepsTheInnermostKind) {
    struct Case {
        ErrorKind kind;
        // Applied in order, so the first layer ends up closest to "inner" and the last one leads
        // the joined text.
        std::initializer_list<std::string_view> layers;
        std::string_view joined;
    };
    for (const auto& [kind, layers, joined] : std::initializer_list<Case>{
             {ErrorKind::other, {}, "inner"},
             {ErrorKind::timed_out, {}, "inner"},
             {ErrorKind::cancelled, {"one"}, "one: inner"},
             {ErrorKind::refused, {"one", "two"}, "two: one: inner"},
             {ErrorKind::limited, {"one", "two", "three"}, "three: two: one: inner"},
             {ErrorKind::too_long, {"one"}, "one: inner"},
         }) {
        Error copied(kind, "inner");
        Result<int> moved = Error(kind, "inner");
        for (std::string_view layer : layers) {
            // This takes the copying overload, while the next line goes through Result::context
            // into the moving one; both must build the same chain.
            copied = copied.context(std::string(layer));
            moved = std::move(moved).context(std::string(layer));
        }
        EXPECT_EQ(copied.kind(), kind) << joined;
        EXPECT_EQ(copied.joined(), joined);
        EXPECT_EQ(moved.error().kind(), kind) << joined;
        EXPECT_EQ(moved.error().joined(), joined);
    }
    EXPECT_EQ(Error("plain").kind(), ErrorKind::other);
    // Kinds are for code to branch on; two errors reading the same are equal.
    EXPECT_EQ(Error(ErrorKind::timed_out, "late"), Error("late"));
}

Result<void> fail_late() { return Error(ErrorKind::timed_out, "late"); }

Result<void> try_late() {
    TRY(fail_late());
    return {};
}

TEST(Error, TryKeepsTheKind) { EXPECT_EQ(try_late().error().kind(), ErrorKind::timed_out); }

TEST(Error, ContextLeavesSuccessAlone) {
    Result<int> ok = 5;
    EXPECT_EQ(*std::move(ok).context("never shown"), 5);
}

}  // namespace
}  // namespace mirrowlane
