/*
 * Checks API keys and turns provider credentials into a single stored text and back. An API key is
 * stored as it is, while an OpenRouter or Gemini credential becomes a prefix followed by a JSON
 * object whose one member names the variant. stored_secret_text writes that form;
 * credential_from_stored_secret reads it through nested readers, one for each level. These share
 * one TextReader that moves through the text, so each must take key, colon and value in that
 * order.
 */
#include "core/ai/credentials.hpp"

#include <array>

#include "core/base/text.hpp"
#include "core/json/messages.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::ai {

namespace {

// The first three values serve as indexes into kClientKeys and the seen flags, so their order must
// match that array. The unknown value lies outside both and must be handled before any indexing.
enum class ClientField : std::uint8_t { id, secret, project, unknown };

// Both spellings map to the same field, so a text with "client_id" and "clientId" counts as a
// duplicate.
ClientField client_field(std::string_view key) {
    if (key == "client_id" || key == "clientId") return ClientField::id;
    if (key == "client_secret" || key == "clientSecret") return ClientField::secret;
    if (key == "project_id" || key == "projectId") return ClientField::project;
    return ClientField::unknown;
}

constexpr std::array<std::string_view, 3> kClientKeys = {"client_id", "client_secret", "project_id"};

}  // namespace

// Defined by exclusion: an alternative added to the variant counts as OAuth unless this test is
// changed.
bool is_oauth_credential(const ProviderCredential& credential) {
    return !std::holds_alternative<ApiKeyCredential>(credential);
}

// Accepts 1 to max_bytes bytes, each a visible ASCII character from 0x21 to 0x7E. A space, a line
// break or any byte of a non-ASCII letter makes the whole text fail.
bool is_token_text(std::string_view text, std::size_t max_bytes) {
    if (text.empty() || text.size() > max_bytes) return false;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7E) return false;
    }
    return true;
}

Result<std::string> check_api_key(std::string_view text) {
    // Trimming comes first, so a key pasted with a trailing newline is accepted, while white space
    // inside it is still refused. Blank input gets its own message.
    const std::string_view key = trim_white_space(text);
    if (key.empty()) return Error("Введите API-ключ");
    if (!is_token_text(key, kMaxApiKeyBytes)) return Error("Некорректный API-ключ");
    return std::string(key);
}

// Fields may come in any order and unknown ones are skipped. Presence is tracked by flags and not
// by looking at the values, so an empty string counts as given.
Result<GoogleClient> read_google_client(json::TextReader& reader) {
    constexpr std::string_view kExpecting = "struct GoogleClient";
    GoogleClient client;
    std::array<bool, 3> seen{};
    TRY(reader.begin_object(kExpecting));
    json::TextReader::Items items;
    while (auto key = TRY(reader.next_key(items))) {
        const ClientField field = client_field(*key);
        TRY(reader.colon());
        if (field == ClientField::unknown) {
            TRY(reader.skip_value());
            continue;
        }
        const auto i = static_cast<std::size_t>(field);
        // Checked before the value is read, so a repeated field is reported even if its second
        // value is malformed. The message uses the underscore spelling whichever one the text had.
        if (seen[i]) return reader.record_error(json::TextReader::Shape::object, json::duplicate_field(kClientKeys[i]));
        seen[i] = true;
        std::string value = TRY(reader.read_string());
        if (field == ClientField::id) client.client_id = std::move(value);
        else if (field == ClientField::secret) client.client_secret = std::move(value);
        else client.project_id = std::move(value);
    }
    // Indexes 0 and 2 are the client id and the project; index 1, the secret, may be missing. If
    // both required fields are absent, the client id is reported.
    for (std::size_t i : {std::size_t{0}, std::size_t{2}})
        if (!seen[i]) return reader.record_error(json::TextReader::Shape::object, json::missing_field(kClientKeys[i]));
    TRY(reader.end_object());
    return client;
}

// Appends to the given text, so that gemini_session_json can nest the object. It writes the secret
// even if none was read, and uses the underscore names that read_google_client accepts.
void append_google_client_json(std::string& out, const GoogleClient& client) {
    out += "{\"client_id\":";
    json::append_string(out, client.client_id);
    out += ",\"client_secret\":";
    json::append_string(out, client.client_secret);
    out += ",\"project_id\":";
    json::append_string(out, client.project_id);
    out += '}';
}

std::string gemini_session_json(const GeminiSession& session) {
    std::string out = "{\"client\":";
    append_google_client_json(out, session.client);
    out += ",\"refresh_token\":";
    json::append_string(out, session.refresh_token);
    out += '}';
    return out;
}

// Both fields are required here, in either order. The nested client is read in place from the same
// reader, and any error in it ends this read as well.
Result<GeminiSession> read_gemini_session(json::TextReader& reader) {
    constexpr std::string_view kExpecting = "struct GeminiSession";
    GeminiSession session;
    bool has_client = false;
    bool has_token = false;
    TRY(reader.begin_object(kExpecting));
    json::TextReader::Items items;
    while (auto key = TRY(reader.next_key(items))) {
        if (*key == "client") {
            TRY(reader.colon());
            if (has_client)
                return reader.record_error(json::TextReader::Shape::object, json::duplicate_field("client"));
            session.client = TRY(read_google_client(reader));
            has_client = true;
        } else if (*key == "refresh_token") {
            TRY(reader.colon());
            if (has_token)
                return reader.record_error(json::TextReader::Shape::object, json::duplicate_field("refresh_token"));
            session.refresh_token = TRY(reader.read_string());
            has_token = true;
        } else {
            TRY(reader.colon());
            TRY(reader.skip_value());
        }
    }
    if (!has_client) return reader.record_error(json::TextReader::Shape::object, json::missing_field("client"));
    if (!has_token) return reader.record_error(json::TextReader::Shape::object, json::missing_field("refresh_token"));
    TRY(reader.end_object());
    return session;
}

// The last branch relies on GeminiSession being the only alternative left. std::get throws for
// anything else, so a new kind of credential needs its own branch here and in
// read_connection_secret.
std::string stored_secret_text(const ProviderCredential& credential) {
    if (const auto* api_key = std::get_if<ApiKeyCredential>(&credential)) return api_key->key;
    std::string out(kOauthSecretPrefix);
    if (const auto* openrouter = std::get_if<OpenRouterCredential>(&credential)) {
        out += "{\"OpenRouter\":";
        json::append_string(out, openrouter->key);
        out += '}';
    } else {
        out += "{\"Gemini\":";
        out += gemini_session_json(std::get<GeminiSession>(credential));
        out += '}';
    }
    return out;
}

namespace {

// {"OpenRouter":"key"} or {"Gemini":{..}}: exactly one member.
Result<ProviderCredential> read_connection_secret(json::TextReader& reader) {
    TRY(reader.begin_object("enum ConnectionSecret"));
    json::TextReader::Items items;
    auto key = TRY(reader.next_key(items));
    if (!key) return reader.error_here("expected a variant of enum ConnectionSecret");
    ProviderCredential credential;
    if (*key == "OpenRouter") {
        TRY(reader.colon());
        credential = OpenRouterCredential{TRY(reader.read_string())};
    } else if (*key == "Gemini") {
        TRY(reader.colon());
        credential = TRY(read_gemini_session(reader));
    } else {
        return reader.error_here("unknown variant of enum ConnectionSecret");
    }
    // No second key is asked for, so a further member meets the closing check and is refused.
    TRY(reader.end_object());
    return credential;
}

}  // namespace

// Without the prefix the text is taken as an API key for whichever provider is asked about, with
// no further check. With the prefix, malformed JSON gives nullopt, and the details of the error
// are dropped.
std::optional<ProviderCredential> credential_from_stored_secret(ApiProvider provider, std::string_view text) {
    if (!text.starts_with(kOauthSecretPrefix)) return ApiKeyCredential{std::string(text)};
    auto credential = json::read_whole_text(text.substr(kOauthSecretPrefix.size()), read_connection_secret);
    if (!credential) return std::nullopt;
    // read_connection_secret yields only two kinds, so whatever is not OpenRouter is a Gemini
    // session. A secret stored under the wrong provider, such as an OpenRouter one read for
    // gemini, counts as absent.
    const bool belongs = std::holds_alternative<OpenRouterCredential>(*credential) ? provider == ApiProvider::openrouter
                                                                                   : provider == ApiProvider::gemini;
    if (!belongs) return std::nullopt;
    return std::move(*credential);
}

}  // namespace mirrowlane::ai
