/*
 * Turns a Google Cloud OAuth client into a Gemini session and keeps that session's access token
 * fresh. A client comes from a parsed value, a client file or environment variables.
 * google_authorize_request describes the browser step, and exchange_google_code trades the
 * resulting code for the first grant. refresh_google_session later trades the refresh token for
 * further ones. Both trades go through request_google_grant, which sends the form, sorts the
 * failures and returns only a checked grant, and both put it into the session with
 * apply_google_grant.
 */
#include "app/ai_connections/google_oauth.hpp"

#include <algorithm>
#include <array>

#include "core/ai/endpoints.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/environment.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/http/status_text.hpp"

namespace mirrowlane::app {

namespace {

namespace http = platform::http;
using json::TextReader;

constexpr std::string_view kBadClient = "Некорректный OAuth-клиент Google";
constexpr std::string_view kBadProject = "Некорректный идентификатор проекта Google Cloud";
constexpr std::string_view kUnreadableFile = "Не удалось прочитать файл OAuth-клиента Google";
constexpr std::string_view kOversizedFile = "Некорректный файл OAuth-клиента Google";
constexpr std::string_view kNotDesktopClient = "Выберите JSON OAuth-клиента Google Cloud типа Desktop app";
constexpr std::string_view kNoConnection = "Не удалось связаться с Google OAuth";
constexpr std::string_view kBadGrant = "Google вернул некорректные данные входа";
constexpr std::string_view kRevoked = "Разрешение Google истекло или отозвано. Войдите через Google ещё раз.";

constexpr std::string_view kCloudScope = "https://www.googleapis.com/auth/cloud-platform";
constexpr std::string_view kClientSuffix = ".apps.googleusercontent.com";
constexpr std::size_t kClientFileLimit = 16'384;
constexpr std::chrono::seconds kTokenExchangeLimit{20};
// A token reply is a few kilobytes; far more is no token reply.
constexpr std::size_t kReplyLimit = 1 << 20;
constexpr std::uint64_t kLongestLifetime = 86'400;
constexpr std::uint64_t kLifetimeMargin = 60;

// The order matters: google_client_from_env stops at the first prefix with a value that is not
// blank.
constexpr std::array<std::string_view, 3> kEnvPrefixes{"MIRROWLANE", "PLUMTAB", "SLATECUE"};

// The field a client key names, in either spelling: 0 id, 1 secret, 2 project; 3 for others.
std::size_t client_field(std::string_view key) {
    // Both spellings give one index, so an object holding client_id and clientId together counts
    // as a duplicate instead of the later one silently winning.
    if (key == "client_id" || key == "clientId") return 0;
    if (key == "client_secret" || key == "clientSecret") return 1;
    if (key == "project_id" || key == "projectId") return 2;
    return 3;
}
// Indexed by client_field's result, so the order must stay id, secret, project. Errors name the
// key in this spelling even when the input used the other one.
constexpr std::array<std::string_view, 3> kClientKeys{"client_id", "client_secret", "project_id"};

// Reads one object member by member; `member(key, reader)` reads the value of a key it knows
// and answers true, the others are skipped. A key met twice fails.
template <class F>
Result<void> read_members(TextReader& r, std::string_view expecting, std::span<const std::string_view> known,
                          F&& member) {
    // One bit for each known key, by its index. With access_token, refresh_token and expires_in
    // known, reading the first and third leaves 1 + 4 = 5; a second access_token finds bit 0 set
    // and fails.
    unsigned seen = 0;
    TRY(r.begin_object(expecting));
    TextReader::Items items;
    while (auto key = TRY(r.next_key(items))) {
        auto it = std::ranges::find(known, *key);
        TRY(r.colon());
        if (it == known.end()) {
            // The value of an unknown key still has to be consumed, or the reader would not stand
            // at the next key.
            TRY(r.skip_value());
            continue;
        }
        const auto index = static_cast<std::size_t>(it - known.begin());
        if (seen & (1u << index)) return r.record_error(TextReader::Shape::object, json::duplicate_field(*it));
        seen |= 1u << index;
        TRY(member(index, r));
    }
    // Returns after the last key without closing the object. The callers check their required keys
    // first, then call end_object and finish themselves.
    return {};
}

Result<void> require(TextReader& r, bool present, std::string_view key) {
    if (!present) return r.record_error(TextReader::Shape::object, json::missing_field(key));
    return {};
}

// The innermost reason of a failure, for our own message to carry as its cause.
Error root_cause(const Error& error) {
    const Error* reason = &error;
    while (reason->cause() != nullptr) reason = reason->cause();
    // Returns a copy, so the reason stays valid after the caller's error chain is gone.
    return *reason;
}

}  // namespace

Result<GoogleClient> check_google_client(GoogleClient client) {
    const std::string& id = client.client_id;
    if (id.size() < kClientSuffix.size() || id.size() > 256 || !id.ends_with(kClientSuffix))
        return Error(std::string(kBadClient));
    if (!ai::is_token_text(id, 256)) return Error(std::string(kBadClient));
    // An empty secret is accepted and stands for a client without one; the token requests then
    // leave the field out.
    if (!client.client_secret.empty() && !ai::is_token_text(client.client_secret, 256))
        return Error(std::string(kBadClient));
    const std::string& project = client.project_id;
    // The length test must come first: front() and back() are undefined on an empty string.
    // "my-app-1" passes, "1my-app" fails on its first character and "my-app-" on its last.
    const bool project_ok = project.size() >= 6 && project.size() <= 30 && project.front() >= 'a' &&
                            project.front() <= 'z' && project.back() != '-' && std::ranges::all_of(project, [](char c) {
                                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                            });
    if (!project_ok) return Error(std::string(kBadProject));
    return client;
}

// Checks only the shape: an object with string values, each field at most once. The contents are
// not judged here, so a caller still has to pass the result through check_google_client.
Result<GoogleClient> google_client_from_value(const json::Value& value) {
    if (!value.is_object()) return Error(json::invalid_type(json::unexpected_of(value), "struct GoogleClient"));
    GoogleClient client;
    unsigned seen = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::size_t field = client_field(it.key());
        if (field == 3) continue;
        if (seen & (1u << field)) return Error(json::duplicate_field(kClientKeys[field]));
        seen |= 1u << field;
        std::string text = TRY(json::string_from_value(it.value()));
        if (field == 0) client.client_id = std::move(text);
        else if (field == 1) client.client_secret = std::move(text);
        else client.project_id = std::move(text);
    }
    // Only the id (0) and the project (2) are required. Without a secret client_secret stays
    // empty, which check_google_client allows.
    for (std::size_t field : {0u, 2u})
        if (!(seen & (1u << field))) return Error(json::missing_field(kClientKeys[field]));
    return client;
}

Result<GoogleClient> read_google_client_file(const std::filesystem::path& path) {
    auto bytes = read_file(path, kClientFileLimit);
    // Wraps only the innermost reason in our message, dropping the layers between.
    if (!bytes) return root_cause(bytes.error()).context(std::string(kUnreadableFile));
    if (bytes->size() > kClientFileLimit) return Error(std::string(kOversizedFile));
    // The parser's description would only confuse: any failure means the wrong kind of file.
    auto installed = [&]() -> Result<GoogleClient> {
        TextReader r(*bytes);
        std::optional<GoogleClient> client;
        constexpr std::array<std::string_view, 1> known{"installed"};
        Result<void> members =
            read_members(r, "struct DesktopConfig", known, [&](std::size_t, TextReader& in) -> Result<void> {
                client = TRY(ai::read_google_client(in));
                return {};
            });
        TRY(std::move(members));
        // A file with only a "web" section gets this far, since unknown keys are skipped, and
        // fails here for want of "installed".
        TRY(require(r, client.has_value(), "installed"));
        TRY(r.end_object());
        TRY(r.finish());
        return std::move(*client);
    }();
    if (!installed) return Error(std::string(kNotDesktopClient));
    // From here on the file has the right form, so a failed check keeps its own message about the
    // client or the project.
    return check_google_client(std::move(*installed));
}

// For example, "PLUMTAB" and "CLIENT_ID" read PLUMTAB_GOOGLE_OAUTH_CLIENT_ID.
std::optional<std::string> google_oauth_env_var(std::string_view prefix, std::string_view suffix) {
    const std::string name = std::string(prefix) + "_GOOGLE_OAUTH_" + std::string(suffix);
    auto value = env_value(name.c_str());
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    std::string_view trimmed = trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<GoogleClient> google_client_from_env() {
    for (std::string_view prefix : kEnvPrefixes) {
        auto id = google_oauth_env_var(prefix, "CLIENT_ID");
        auto secret = google_oauth_env_var(prefix, "CLIENT_SECRET");
        auto project = google_oauth_env_var(prefix, "QUOTA_PROJECT");
        // Blank values already came back as none, so a prefix with nothing but blank variables is
        // passed over. If MIRROWLANE sets just the secret and PLUMTAB sets all three, the loop
        // ends at MIRROWLANE and the result is none.
        if (!id && !secret && !project) continue;
        // The first prefix that says anything decides, complete or not.
        if (!id || !project) return std::nullopt;
        auto client = check_google_client({std::move(*id), secret.value_or(""), std::move(*project)});
        if (!client) return std::nullopt;
        return std::move(*client);
    }
    return std::nullopt;
}

Result<GoogleGrant> google_grant_from_json(std::string_view text) {
    TextReader r(text);
    GoogleGrant grant;
    // These tell a member that was sent from a default left in place: expires_in starts at 0,
    // which a reply may also contain.
    bool access = false, expires = false;
    constexpr std::array<std::string_view, 3> known{"access_token", "refresh_token", "expires_in"};
    Result<void> members =
        read_members(r, "struct GoogleGrant", known, [&](std::size_t index, TextReader& in) -> Result<void> {
            if (index == 0) {
                grant.access_token = TRY(in.read_string());
                access = true;
            } else if (index == 1) {
                // An explicit null counts as no refresh token, the same as leaving the member out.
                if (!TRY(in.take_null())) grant.refresh_token = TRY(in.read_string());
            } else {
                grant.expires_in = TRY(in.read_integer<std::uint64_t>("u64"));
                expires = true;
            }
            return {};
        });
    TRY(std::move(members));
    TRY(require(r, access, "access_token"));
    TRY(require(r, expires, "expires_in"));
    TRY(r.end_object());
    TRY(r.finish());
    // The grant has the right shape, but its contents are unchecked until check_google_grant.
    return grant;
}

Result<void> check_google_grant(const GoogleGrant& grant) {
    const bool refresh_ok = !grant.refresh_token || ai::is_token_text(*grant.refresh_token, 512);
    // Only a lifetime of 0 is refused. One from 1 to 60 seconds passes, though apply_google_grant
    // then leaves no usable time.
    if (!ai::is_token_text(grant.access_token, 4096) || grant.expires_in == 0 || !refresh_ok)
        return Error(std::string(kBadGrant));
    return {};
}

void apply_google_grant(GeminiSession& session, const GoogleGrant& grant, std::chrono::steady_clock::time_point now) {
    // A reply without a refresh token leaves the old one in force; clearing it would end the
    // sign-in at the next refresh.
    if (grant.refresh_token) session.refresh_token = *grant.refresh_token;
    // Capped before it becomes a duration, because a huge 64-bit number of seconds could overflow
    // the time point below.
    const std::uint64_t lifetime = std::min(grant.expires_in, kLongestLifetime);
    // The comparison guards the unsigned subtraction, where 30 - 60 would wrap to a huge number.
    // So 3,600 gives 3,540 seconds, 100,000 is first capped to 86,400 and gives 86,340, and 30
    // gives 0.
    const std::uint64_t usable = lifetime < kLifetimeMargin ? 0 : lifetime - kLifetimeMargin;
    session.cached_access = ai::CachedGoogleAccess{grant.access_token, now + std::chrono::seconds(usable)};
}

std::string google_token_url() { return ai::endpoints().origin("google_oauth_token") + "/token"; }

std::string google_authorize_url() { return ai::endpoints().origin("google_oauth_authorize") + "/o/oauth2/v2/auth"; }

Result<GoogleGrant> request_google_grant(const http::Client& client,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::stop_token stop) {
    http::Request request = http::form_request(http::Method::post, google_token_url(), fields);
    request.timeout = kTokenExchangeLimit;
    request.body_limit = kReplyLimit;
    // Stays empty until a response head arrives, which is how a request without an answer is told
    // from an answer that broke off later.
    std::optional<int> status;
    std::string body;
    http::StreamHandlers handlers;
    // Carries on for error statuses too, since the body is needed to recognise "invalid_grant".
    handlers.on_head = [&](const http::ResponseHead& head) -> Result<http::Flow> {
        status = head.status;
        return http::Flow::proceed;
    };
    handlers.on_chunk = [&](std::string_view chunk) -> Result<http::Flow> {
        body.append(chunk);
        return http::Flow::proceed;
    };
    auto sent = client.stream(request, stop, handlers);
    const bool oversized = !sent && sent.error().kind() == ErrorKind::too_long;
    // Reads the error without testing `sent`, so it relies on stream not reporting success unless
    // on_head has been called.
    if (!status) return std::move(sent).error().context(std::string(kNoConnection));
    // The status is judged before any transfer failure, so a 503 whose body broke off is still
    // reported as a refusal with its status.
    if (*status < 200 || *status > 299) {
        // An unreadable or non-JSON body has no "error" to tell.
        if (sent && !oversized) {
            // {"error":"invalid_grant"} asks the user to sign in again. Another code, such as
            // "invalid_client", or a body that does not parse falls through to the message with
            // the status.
            auto reply = json::parse_value(body);
            if (reply && reply->is_object()) {
                auto error = reply->find("error");
                if (error != reply->end() && error->is_string() &&
                    error->get_ref<const std::string&>() == "invalid_grant")
                    return Error(std::string(kRevoked));
            }
        }
        return Error("Google отклонил запрос на вход (HTTP " + http::status_text(static_cast<std::uint16_t>(*status)) +
                     ")");
    }
    // Must stand before the general failure test: an oversized reply is also a failed transfer and
    // would otherwise be reported with the transport's own reason.
    if (oversized) return Error("the reply is larger than 1 MiB").context(std::string(kBadGrant));
    if (!sent) return std::move(sent).error().context(std::string(kBadGrant));
    auto grant = google_grant_from_json(body);
    if (!grant) return std::move(grant).error().context(std::string(kBadGrant));
    // Passed on without added context, because its error already is the bad-grant message.
    TRY(check_google_grant(*grant));
    return std::move(*grant);
}

Result<bool> refresh_google_session(const http::Client& client, GeminiSession& session, std::stop_token stop,
                                    std::chrono::steady_clock::time_point now) {
    // The caller must hold the table's lock: the session is read here and changed below without
    // any locking of its own.
    if (session.cached_access && now < session.cached_access->expires_at) return false;
    std::vector<std::pair<std::string, std::string>> fields{{"client_id", session.client.client_id}};
    if (!session.client.client_secret.empty()) fields.emplace_back("client_secret", session.client.client_secret);
    fields.emplace_back("grant_type", "refresh_token");
    fields.emplace_back("refresh_token", session.refresh_token);
    // A failure returns here, before anything in the session has changed.
    GoogleGrant grant = TRY(request_google_grant(client, fields, stop));
    // Compared before the grant is applied. Afterwards the session would already hold the new
    // token and the two would always match. A reply that repeats the old token is no rotation, so
    // the caller is spared a store write.
    const bool rotated = grant.refresh_token && *grant.refresh_token != session.refresh_token;
    // Uses the time taken when the call began, before the request, so the expiry errs on the early
    // side by however long Google took.
    apply_google_grant(session, grant, now);
    return rotated;
}

AuthorizeRequest google_authorize_request(const GoogleClient& client,
                                          std::function<Result<void>(const std::string& url)> open_url,
                                          Language language) {
    // Offline access asks Google for a refresh token, and the consent prompt makes it issue one
    // again for a user who has agreed before. exchange_google_code refuses a grant without one, so
    // neither parameter can be dropped.
    return {.authorize_url = google_authorize_url(),
            .redirect_param = "redirect_uri",
            .extra_params = {{"client_id", client.client_id},
                             {"response_type", "code"},
                             {"scope", std::string(kCloudScope)},
                             {"access_type", "offline"},
                             {"prompt", "consent"}},
            .open_url = std::move(open_url),
            .language = language};
}

// Only builds the session; putting it into the table and the credential store is left to the
// caller.
Result<GeminiSession> exchange_google_code(const http::Client& http, const GoogleClient& client,
                                           const AuthorizationCode& code, std::stop_token stop,
                                           std::chrono::steady_clock::time_point now) {
    std::vector<std::pair<std::string, std::string>> fields{{"client_id", client.client_id}};
    if (!client.client_secret.empty()) fields.emplace_back("client_secret", client.client_secret);
    fields.emplace_back("grant_type", "authorization_code");
    fields.emplace_back("code", code.code);
    // The verifier and the redirect address must belong to the same browser step as the code,
    // since the token endpoint compares them with what the authorization request carried.
    fields.emplace_back("code_verifier", code.code_verifier);
    fields.emplace_back("redirect_uri", code.redirect_uri);
    GoogleGrant grant = TRY(request_google_grant(http, fields, stop));
    // Without a refresh token the session could not be renewed once its first access token ran
    // out, so it is refused now.
    if (!grant.refresh_token) return Error("Google не выдал разрешение на повторный вход");
    // Starts without an access token; applying the grant fills it in with the same cap and margin
    // as a refresh.
    GeminiSession session{client, *grant.refresh_token, std::nullopt};
    apply_google_grant(session, grant, now);
    return session;
}

}  // namespace mirrowlane::app
