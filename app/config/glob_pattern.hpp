#pragma once

// Wildcard patterns over labels and addresses: "*" any run of characters, "?" one
// character, "[abc]", "[a-z]" and "[!abc]" one character of (or not of) a set. Everything
// else matches itself, letter case included.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::config {

class GlobPattern {
public:
    // Fails on an unclosed "[" set or a reversed range in one.
    static Result<GlobPattern> compile(std::string text);

    // True when the whole of `subject` matches.
    bool matches(std::string_view subject) const;

    // The text the pattern was compiled from.
    const std::string& text() const { return text_; }

    friend bool operator==(const GlobPattern& a, const GlobPattern& b) { return a.text_ == b.text_; }

    struct Token;

private:
    GlobPattern(std::string text, std::vector<Token> tokens);

    std::string text_;
    std::vector<Token> tokens_;
};

struct GlobPattern::Token {
    enum class Kind : unsigned char { literal, any_char, any_run, set };
    Kind kind = Kind::literal;
    // literal: the bytes; set: pairs of first and last byte of each range.
    std::string bytes;
    bool negated = false;
};

}  // namespace mirrowlane::config
