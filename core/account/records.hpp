#pragma once

// The account service's records: the signed-in user's profile and its chat background, read
// from the service's replies and written to the page, and the error code of a failed reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"

namespace mirrowlane::account {

struct ChatBackground {
    std::string preset;
    std::optional<std::string> image_id;  // "imageId"
    std::uint64_t revision = 0;
    friend bool operator==(const ChatBackground&, const ChatBackground&) = default;
};

struct Profile {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> avatar_url;  // "avatarUrl"
    std::optional<ChatBackground> chat_background;
    friend bool operator==(const Profile&, const Profile&) = default;
};

// Readers: a JSON object whose keys match exactly; keys they do not name are skipped, a key
// given twice, a missing required one or a value of the wrong type refuses the whole record.
// Optional members may be absent or null. Null is no record here.
Result<ChatBackground> read_chat_background(json::TextReader& r);
Result<Profile> read_profile(json::TextReader& r);
// Null (or, for a member, an absent key) is none.
Result<std::optional<Profile>> read_optional_profile(json::TextReader& r);

// The whole text is one record, followed by nothing but white space.
Result<ChatBackground> chat_background_from_text(std::string_view text);

// Compact JSON, members in their declared order: a profile without an avatar leaves the key
// out, one without a background writes null; a background without an image writes null.
std::string chat_background_json(const ChatBackground& background);
std::string profile_json(const Profile& profile);
std::string optional_profile_json(const std::optional<Profile>& profile);

// The reply of a successful sign-in exchange: both members required, `user` not null.
struct SessionReply {
    std::string token;
    Profile user;
};
Result<SessionReply> session_reply_from_text(std::string_view text);
// The reply of the session request: {"user": a profile or null}; an absent `user` is null.
Result<std::optional<Profile>> session_user_from_text(std::string_view text);

// The service's code in a failed reply: the string member `error` of an object, else none (no
// body, not JSON, not an object, no such member, not a string).
std::optional<std::string> error_code(std::string_view body);

// A session token as the service issues them: 64 hexadecimal digits.
bool is_session_token(std::string_view token);

// The body that picks a preset chat background: {"preset": ...}.
std::string chat_background_body(std::string_view preset);

// A browser sign-in under way, as the pending sign-in file keeps it.
struct BrowserSignIn {
    std::string state;             // 64 lower-case hexadecimal digits
    std::string verifier;          // 64 lower-case hexadecimal digits
    std::uint64_t expires_at = 0;  // Unix seconds
    friend bool operator==(const BrowserSignIn&, const BrowserSignIn&) = default;
};
// Compact, members in the order state, verifier, expires_at.
std::string browser_sign_in_json(const BrowserSignIn& sign_in);
// All three members required, each once, of its type; other members are skipped.
Result<BrowserSignIn> browser_sign_in_from_text(std::string_view text);

// The body of the sign-in exchange, members in the order code, platform, state, verifier.
// `platform` is "windows": the service's contract fixes that value.
std::string exchange_body(std::string_view code, std::string_view state, std::string_view verifier);

}  // namespace mirrowlane::account
