/*
 * Reads account records from JSON with a key loop for each record and writes them back through a
 * streaming writer. A reader opens the object, lets next_key drive the loop, flags the keys it
 * knows, skips the values of the others, and tests the flags of required keys, if it has any,
 * before end_object. The reader's position is the shared state, so a branch must consume the colon
 * and exactly one value before next_key runs again. Nested records continue on the same reader,
 * while the _from_text functions start from a whole text. error_code and chat_background_body work
 * on a json::Value tree instead.
 */
#include "core/account/records.hpp"

#include <array>

#include "core/json/messages.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::account {
namespace {

// Marks a member as read; a second occurrence refuses the record.
Result<void> first_time(json::TextReader& r, bool& seen, std::string_view key) {
    // The test comes before the colon is consumed, so in {"id":"a","id":"b"} the second id fails
    // without its value being read.
    if (seen) return r.record_error(json::TextReader::Shape::object, json::duplicate_field(key));
    seen = true;
    // Takes the colon too, so a branch that calls this goes straight on to its value; the skipping
    // branches call colon() themselves.
    return r.colon();
}

// take_null tells whether a null was there and consumed it. Anything else has to be a string, so a
// number such as 7 fails in read_string.
Result<std::optional<std::string>> read_optional_string(json::TextReader& r) {
    if (TRY(r.take_null())) return std::optional<std::string>();
    return std::optional<std::string>(TRY(r.read_string()));
}

// Called after the key loop, because members may come in any order and a key is known to be absent
// only when no keys are left.
Result<void> require(json::TextReader& r, bool seen, std::string_view key) {
    if (!seen) return r.record_error(json::TextReader::Shape::object, json::missing_field(key));
    return {};
}

}  // namespace

Result<ChatBackground> read_chat_background(json::TextReader& r) {
    ChatBackground background;
    TRY(r.begin_object("struct ChatBackground"));
    json::TextReader::Items items;
    // image serves only to catch a repeated imageId. No require call looks at it, so an absent key
    // leaves image_id empty.
    bool preset = false, image = false, revision = false;
    while (auto key = TRY(r.next_key(items))) {
        if (*key == "preset") {
            TRY(first_time(r, preset, "preset"));
            background.preset = TRY(r.read_string());
        } else if (*key == "imageId") {
            TRY(first_time(r, image, "imageId"));
            background.image_id = TRY(read_optional_string(r));
        } else if (*key == "revision") {
            TRY(first_time(r, revision, "revision"));
            // The integer type sets the range: 18446744073709551615 is accepted, while -1, 2.5 and
            // 1e3 are refused.
            background.revision = TRY(r.read_integer<std::uint64_t>("u64"));
        } else {
            TRY(r.colon());
            // An unknown value must still be walked over, or next_key would start in front of it
            // instead of at the next member.
            TRY(r.skip_value());
        }
    }
    TRY(require(r, preset, "preset"));
    TRY(require(r, revision, "revision"));
    TRY(r.end_object());
    return background;
}

Result<Profile> read_profile(json::TextReader& r) {
    Profile profile;
    TRY(r.begin_object("struct Profile"));
    json::TextReader::Items items;
    // The slots follow the branches below: 0 id, 1 name, 2 email, 3 avatarUrl, 4 chatBackground.
    // The last two only detect repeats. A new member needs its own slot and a larger array.
    std::array<bool, 5> seen{};
    while (auto key = TRY(r.next_key(items))) {
        if (*key == "id") {
            TRY(first_time(r, seen[0], "id"));
            profile.id = TRY(r.read_string());
        } else if (*key == "name") {
            TRY(first_time(r, seen[1], "name"));
            profile.name = TRY(r.read_string());
        } else if (*key == "email") {
            TRY(first_time(r, seen[2], "email"));
            profile.email = TRY(r.read_string());
        } else if (*key == "avatarUrl") {
            TRY(first_time(r, seen[3], "avatarUrl"));
            profile.avatar_url = TRY(read_optional_string(r));
        } else if (*key == "chatBackground") {
            TRY(first_time(r, seen[4], "chatBackground"));
            // seen[4] is already set when the null is taken, so a later chatBackground key still
            // counts as a repeat. A value other than null must be a complete background; an error
            // inside it fails the whole profile through TRY.
            if (!TRY(r.take_null())) profile.chat_background = TRY(read_chat_background(r));
        } else {
            TRY(r.colon());
            TRY(r.skip_value());
        }
    }
    TRY(require(r, seen[0], "id"));
    TRY(require(r, seen[1], "name"));
    TRY(require(r, seen[2], "email"));
    TRY(r.end_object());
    return profile;
}

// The null has to be taken first, because read_profile starts with begin_object and refuses it.
Result<std::optional<Profile>> read_optional_profile(json::TextReader& r) {
    if (TRY(r.take_null())) return std::optional<Profile>();
    return std::optional<Profile>(TRY(read_profile(r)));
}

Result<ChatBackground> chat_background_from_text(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) { return read_chat_background(r); });
}

namespace {

// Emits one complete object at the writer's current position, so it can produce a whole text or
// the value after a key, as in profile_json.
void write_background(json::Writer& w, const ChatBackground& background) {
    w.begin_object();
    w.key("preset");
    w.string(background.preset);
    w.key("imageId");
    // The key is already out at this point, so both branches must supply a value; the null reads
    // back as no image.
    if (background.image_id) w.string(*background.image_id);
    else w.null();
    w.key("revision");
    w.integer(background.revision);
    w.end_object();
}

}  // namespace

std::string chat_background_json(const ChatBackground& background) {
    std::string out;
    json::Writer w(out);
    write_background(w, background);
    return out;
}

std::string profile_json(const Profile& profile) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(profile.id);
    w.key("name");
    w.string(profile.name);
    w.key("email");
    w.string(profile.email);
    // Here the key itself depends on the value, while chatBackground below keeps its key and
    // writes null. Both forms read back as an empty optional.
    if (profile.avatar_url) {
        w.key("avatarUrl");
        w.string(*profile.avatar_url);
    }
    w.key("chatBackground");
    if (profile.chat_background) write_background(w, *profile.chat_background);
    else w.null();
    w.end_object();
    return out;
}

std::string optional_profile_json(const std::optional<Profile>& profile) {
    return profile ? profile_json(*profile) : std::string("null");
}

Result<SessionReply> session_reply_from_text(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) -> Result<SessionReply> {
        SessionReply reply;
        TRY(r.begin_object("struct SessionReply"));
        json::TextReader::Items items;
        bool token = false, user = false;
        while (auto key = TRY(r.next_key(items))) {
            if (*key == "token") {
                TRY(first_time(r, token, "token"));
                reply.token = TRY(r.read_string());
            } else if (*key == "user") {
                TRY(first_time(r, user, "user"));
                // Calling read_profile, not read_optional_profile, is what refuses a null user
                // here.
                reply.user = TRY(read_profile(r));
            } else {
                TRY(r.colon());
                TRY(r.skip_value());
            }
        }
        TRY(require(r, token, "token"));
        TRY(require(r, user, "user"));
        TRY(r.end_object());
        return reply;
    });
}

// The result has two layers: an error means the text was refused, a success with an empty optional
// means that the reply names no user.
Result<std::optional<Profile>> session_user_from_text(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) -> Result<std::optional<Profile>> {
        std::optional<Profile> profile;
        TRY(r.begin_object("struct SessionUser"));
        json::TextReader::Items items;
        // Used only to refuse a second user key. With no require after the loop, {} gives the same
        // empty optional as {"user":null}.
        bool user = false;
        while (auto key = TRY(r.next_key(items))) {
            if (*key == "user") {
                TRY(first_time(r, user, "user"));
                profile = TRY(read_optional_profile(r));
            } else {
                TRY(r.colon());
                TRY(r.skip_value());
            }
        }
        TRY(r.end_object());
        return profile;
    });
}

std::string browser_sign_in_json(const BrowserSignIn& sign_in) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("state");
    w.string(sign_in.state);
    w.key("verifier");
    w.string(sign_in.verifier);
    // Spelled with an underscore, unlike imageId and avatarUrl. The reader below compares the same
    // spelling, so the two must change together.
    w.key("expires_at");
    w.integer(sign_in.expires_at);
    w.end_object();
    return out;
}

// Checks presence and type but not the form of the strings: a state of "s" is accepted.
Result<BrowserSignIn> browser_sign_in_from_text(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) -> Result<BrowserSignIn> {
        BrowserSignIn sign_in;
        TRY(r.begin_object("struct BrowserSignIn"));
        json::TextReader::Items items;
        bool state = false, verifier = false, expires = false;
        while (auto key = TRY(r.next_key(items))) {
            if (*key == "state") {
                TRY(first_time(r, state, "state"));
                sign_in.state = TRY(r.read_string());
            } else if (*key == "verifier") {
                TRY(first_time(r, verifier, "verifier"));
                sign_in.verifier = TRY(r.read_string());
            } else if (*key == "expires_at") {
                TRY(first_time(r, expires, "expires_at"));
                sign_in.expires_at = TRY(r.read_integer<std::uint64_t>("u64"));
            } else {
                TRY(r.colon());
                TRY(r.skip_value());
            }
        }
        TRY(require(r, state, "state"));
        TRY(require(r, verifier, "verifier"));
        TRY(require(r, expires, "expires_at"));
        TRY(r.end_object());
        return sign_in;
    });
}

// Parses to a tree, so a repeated key is not refused as in the record readers:
// {"error":"A","error":"B"} gives B. A parse failure is dropped, and the caller sees only that
// there is no code.
std::optional<std::string> error_code(std::string_view body) {
    auto value = json::parse_value(body);
    // The first test guards the second: a body that does not parse, such as an HTML error page,
    // leaves no value to ask.
    if (!value || !value->is_object()) return std::nullopt;
    auto code = value->find("error");
    if (code == value->end() || !code->is_string()) return std::nullopt;
    return code->get<std::string>();
}

bool is_session_token(std::string_view token) {
    if (token.size() != 64) return false;
    // The explicit ranges do not depend on the locale, and a negative char, such as a byte of a
    // Cyrillic letter, falls outside all three.
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// to_text does the escaping, so the preset is passed raw; quotes in it come out as \".
std::string chat_background_body(std::string_view preset) {
    json::Value body = json::Value::object();
    body["preset"] = preset;
    return json::to_text(body);
}

// The order of the calls is the order of the members in the text. The arguments are passed raw,
// and the writer escapes them: V" is written as "V\"".
std::string exchange_body(std::string_view code, std::string_view state, std::string_view verifier) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("code");
    w.string(code);
    w.key("platform");
    w.string("windows");
    w.key("state");
    w.string(state);
    w.key("verifier");
    w.string(verifier);
    w.end_object();
    return out;
}

}  // namespace mirrowlane::account
