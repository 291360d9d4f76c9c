#include "app/config/glob_pattern.hpp"

#include <cstddef>
#include <utility>

namespace mirrowlane::config {
namespace {

using Token = GlobPattern::Token;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 character at `pos`; a stray byte counts as one character.
std::size_t char_length(std::string_view s, std::size_t pos) {
    std::size_t end = pos + 1;
    while (end < s.size() && is_continuation(static_cast<unsigned char>(s[end]))) ++end;
    return end - pos;
}

bool set_holds(const Token& set, std::string_view ch) {
    bool found = false;
    if (ch.size() == 1) {
        auto c = static_cast<unsigned char>(ch[0]);
        for (std::size_t i = 0; i + 1 < set.bytes.size(); i += 2)
            if (static_cast<unsigned char>(set.bytes[i]) <= c && c <= static_cast<unsigned char>(set.bytes[i + 1]))
                found = true;
    }
    return found != set.negated;
}

// Matches one token that consumes exactly one piece of the subject at `pos`; answers the
// length taken, or 0 when it does not match there.
std::size_t match_single(const Token& token, std::string_view subject, std::size_t pos) {
    if (pos >= subject.size()) return 0;
    switch (token.kind) {
    case Token::Kind::literal: return subject.substr(pos).starts_with(token.bytes) ? token.bytes.size() : 0;
    case Token::Kind::any_char: return char_length(subject, pos);
    case Token::Kind::set: {
        std::size_t len = char_length(subject, pos);
        return set_holds(token, subject.substr(pos, len)) ? len : 0;
    }
    case Token::Kind::any_run: break;
    }
    return 0;
}

}  // namespace

GlobPattern::GlobPattern(std::string text, std::vector<Token> tokens)
    : text_(std::move(text)), tokens_(std::move(tokens)) {}

Result<GlobPattern> GlobPattern::compile(std::string text) {
    std::vector<Token> tokens;
    std::string_view t = text;
    for (std::size_t i = 0; i < t.size();) {
        char c = t[i];
        if (c == '*') {
            // A run of stars means the same as one.
            if (tokens.empty() || tokens.back().kind != Token::Kind::any_run) tokens.push_back({Token::Kind::any_run});
            ++i;
        } else if (c == '?') {
            tokens.push_back({Token::Kind::any_char});
            ++i;
        } else if (c == '[') {
            Token set{Token::Kind::set};
            std::size_t j = i + 1;
            if (j < t.size() && t[j] == '!') {
                set.negated = true;
                ++j;
            }
            // A "]" right after the opening stands for itself.
            std::size_t first = j;
            while (j < t.size() && (t[j] != ']' || j == first)) {
                char lo = t[j];
                char hi = lo;
                if (j + 2 < t.size() && t[j + 1] == '-' && t[j + 2] != ']') {
                    hi = t[j + 2];
                    j += 2;
                }
                if (static_cast<unsigned char>(lo) > static_cast<unsigned char>(hi))
                    return Error("invalid pattern \"" + text + "\": reversed range in a set");
                set.bytes += lo;
                set.bytes += hi;
                ++j;
            }
            if (j >= t.size()) return Error("invalid pattern \"" + text + "\": unclosed \"[\"");
            tokens.push_back(std::move(set));
            i = j + 1;
        } else {
            if (tokens.empty() || tokens.back().kind != Token::Kind::literal) tokens.push_back({Token::Kind::literal});
            tokens.back().bytes += c;
            ++i;
        }
    }
    return GlobPattern(std::move(text), std::move(tokens));
}

bool GlobPattern::matches(std::string_view subject) const {
    // Greedy matching with a return to the last star: each star retries one character later,
    // so the cost stays linear in the subject for every star.
    std::size_t ti = 0;
    std::size_t si = 0;
    std::size_t star_token = tokens_.size();
    std::size_t star_subject = 0;
    while (si < subject.size() || ti < tokens_.size()) {
        if (ti < tokens_.size()) {
            const Token& token = tokens_[ti];
            if (token.kind == Token::Kind::any_run) {
                star_token = ti++;
                star_subject = si;
                continue;
            }
            if (std::size_t taken = match_single(token, subject, si)) {
                ++ti;
                si += taken;
                continue;
            }
        }
        if (star_token == tokens_.size() || star_subject >= subject.size()) return false;
        star_subject += char_length(subject, star_subject);
        si = star_subject;
        ti = star_token + 1;
    }
    return true;
}

}  // namespace mirrowlane::config
