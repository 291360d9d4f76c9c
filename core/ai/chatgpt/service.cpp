/*
 * Talks to the sign-in service and the model catalog over the caller's transport and turns each
 * answer into a value, an error or a plain false. Small builders make the request, and one
 * function collects head, body and transport outcome into a record. Callers then judge that record
 * in order: whether a head came, the status where it matters, and the body only once it is known
 * to be whole. No state is kept here between calls; the usage tables belong to the caller.
 */
#include "core/ai/chatgpt/service.hpp"

#include "core/ai/endpoints.hpp"
#include "core/ai/exchange.hpp"
#include "core/ai/providers/catalog.hpp"
#include "core/ai/web_url.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai::chatgpt {

namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr auto kTokenLimit = 20s;
constexpr auto kKeySetLimit = 15s;
constexpr auto kCatalogLimit = 20s;
constexpr auto kConfigurationLimit = 6s;
// Set on each attempt separately, so a retry gets the full five seconds again.
constexpr auto kRevocationLimit = 5s;
constexpr int kRevocationAttempts = 3;
constexpr auto kRevocationPause = 350ms;
// Far above any real answer of these endpoints.
constexpr std::size_t kBodyLimit = 4u << 20;
constexpr std::string_view kDefaultSignIn = "https://auth.openai.com";
constexpr std::string_view kBadTokenReply = "Некорректный ответ авторизации ChatGPT";
constexpr std::string_view kNoKeys = "Не удалось получить ключи OpenAI";
constexpr std::string_view kNoModelList = "Не удалось получить список моделей ChatGPT";

// A head may have arrived while transport holds an error, when the body broke off or ran over the
// limit. Without a head, status stays 0.
struct Answer {
    bool head_received = false;
    std::uint16_t status = 0;
    std::string status_text;
    std::vector<Header> headers;
    std::string body;
    Result<void> transport = {};
    bool too_large = false;
};

// Failures come back inside the record for the caller to weigh. The request is taken by value, so
// the body cap is set on this copy.
Answer exchange(const HttpTransport& transport, HttpRequest request) {
    Answer out;
    request.body_limit = kBodyLimit;
    auto outcome = run_exchange(
        transport, request, {},
        [&](const ResponseHead& head) {
            out.status = head.status;
            out.status_text = head.status_text;
            out.headers = head.headers;
            return true;
        },
        [&](std::string_view chunk) {
            out.body.append(chunk);
            return true;
        });
    out.head_received = outcome.head_received;
    // Must be read before the next line moves the error out. Callers use the flag to say what was
    // too large.
    out.too_large = !outcome.transport && outcome.transport.error().kind() == ErrorKind::too_long;
    out.transport = std::move(outcome.transport);
    return out;
}

// On failure the body can still hold the chunks received so far, so parsing comes after this test.
bool body_whole(const Answer& a) { return a.transport.has_value(); }

HttpRequest get(std::string url, std::chrono::nanoseconds limit) {
    HttpRequest r;
    r.method = "GET";
    r.url = std::move(url);
    r.time_limit = limit;
    return r;
}

HttpRequest post_form(std::string url, const Form& form, std::chrono::nanoseconds limit) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.body = form_encode(form);
    r.time_limit = limit;
    return r;
}

// The HTTP client's own words for a request that failed or answered with an error status.
Error request_failure(const Answer& a, std::string_view url) {
    // The caller comes here either without a head or with a status from 400 to 599, which is why
    // everything under 500 can be called a client error.
    if (!a.head_received) return a.transport ? Error("no answer from " + std::string(url)) : a.transport.error();
    const std::string_view kind = a.status >= 500 ? "server" : "client";
    return Error("HTTP status " + std::string(kind) + " error (" + a.status_text + ") for url (" + std::string(url) +
                 ")");
}

// The revocation endpoint must live on the sign-in host itself. A sign-in origin pointed at
// this machine for tests is compared whole, port included.
bool acceptable_revocation_endpoint(std::string_view text) {
    auto url = parse_web_url(text);
    if (!url) return false;
    const std::string origin = sign_in_origin();
    if (origin != kDefaultSignIn) {
        // The path is left out: with localhost port 9000 configured, any path on port 9000 matches
        // and port 9001 does not.
        const std::string got = url->scheme + "://" + url->host + (url->port ? ":" + std::to_string(*url->port) : "");
        return got == origin;
    }
    auto expected = parse_web_url(origin);
    // A default port written out is dropped by the parser, and so accepted.
    return url->scheme == "https" && expected && url->host == expected->host && !url->port;
}

}  // namespace

std::string sign_in_origin() { return endpoints().origin("chatgpt_auth"); }
std::string api_base() { return provider_base_url(ApiProvider::openai); }
std::string web_origin() { return endpoints().origin("chatgpt"); }

std::string form_encode(const Form& fields) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&](std::string_view text) {
        // The byte must be unsigned: a negative value would index before the digit table. The
        // UTF-8 bytes of é, C3 and A9, become %C3%A9.
        for (unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    for (const auto& [name, value] : fields) {
        // Works as a first-pair test because each pair writes at least its "=", even with an empty
        // name and value.
        if (!out.empty()) out += '&';
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

// An expired grant is a successful result holding ExpiredGrant, so callers must look inside the
// outcome: the absence of an error does not mean tokens were issued.
Result<TokenOutcome> token_request(const HttpTransport& transport, const Form& form) {
    const Answer a = exchange(transport, post_form(sign_in_origin() + "/api/accounts/oauth/token", form, kTokenLimit));
    if (!a.head_received) {
        Error cause = a.transport ? Error("the connection closed without an answer") : a.transport.error();
        return std::move(cause).context("Не удалось связаться со страницей входа OpenAI");
    }
    if (a.status >= 200 && a.status <= 299) {
        // A cut-off body and an unreadable one end in the same message; the empty error only
        // carries the failure to the next line.
        auto reply = body_whole(a) ? read_token_reply(a.body) : Result<TokenReply>(Error(""));
        if (!reply) return Error(std::string(kBadTokenReply));
        return TokenOutcome(std::move(*reply));
    }
    // A body that did not arrive whole becomes a null value, fails the object test and falls
    // through to the plain status error.
    auto body = body_whole(a) ? json::parse_value(a.body) : Result<Value>(Value());
    if (body && body->is_object()) {
        auto error = body->find("error");
        if (error != body->end() && error->is_string() && error->get_ref<const std::string&>() == "invalid_grant")
            return TokenOutcome(ExpiredGrant{});
    }
    return Error("OpenAI отклонил авторизацию Mirrowlane (HTTP " + std::to_string(a.status) + ")");
}

Result<Identity> verify_chatgpt_id_token(const HttpTransport& transport, std::string_view token,
                                         std::string_view client_id, const std::optional<std::string>& nonce,
                                         std::uint64_t now) {
    // Everything the token alone can refuse is refused before any request.
    const IdTokenHeader header = TRY(read_id_token_header(token));
    const std::string url = sign_in_origin() + "/.well-known/jwks.json";
    const Answer a = exchange(transport, get(url, kKeySetLimit));
    // The status is judged before the body, so a 404 whose body broke off is still reported as a
    // 404.
    if (!a.head_received || (a.status >= 400 && a.status <= 599)) return request_failure(a, url);
    if (!body_whole(a)) {
        Error cause = a.too_large ? Error("the key set is too large") : a.transport.error();
        return std::move(cause).context(std::string(kNoKeys));
    }
    auto keys = read_key_set(a.body);
    if (!keys) return std::move(keys).error().context(std::string(kNoKeys));
    // The set was fetched just now, so a missing key id is final and not fetched again. The set
    // stays in scope until the check below has used the key.
    const Value* key = find_key(*keys, header.kid);
    if (!key) return Error("OpenAI не предоставил ключ подписи ID-токена");
    return verify_id_token(token, header, *key, {sign_in_origin(), std::string(client_id), nonce, now});
}

bool revoke_refresh_token(const HttpTransport& transport, std::string_view client_id, std::string_view refresh_token,
                          const std::function<void(std::chrono::milliseconds)>& pause) {
    // Any failure from here to the address check returns false before the refresh token has been
    // sent anywhere.
    const Answer config =
        exchange(transport, get(sign_in_origin() + "/.well-known/openid-configuration", kConfigurationLimit));
    if (!config.head_received || (config.status >= 400 && config.status <= 599) || !body_whole(config)) return false;
    auto document = json::parse_value(config.body);
    if (!document || !document->is_object()) return false;
    auto endpoint = document->find("revocation_endpoint");
    if (endpoint == document->end() || !endpoint->is_string()) return false;
    // Refers into the parsed document, which must outlive the retry loop.
    const std::string& url = endpoint->get_ref<const std::string&>();
    if (!acceptable_revocation_endpoint(url)) return false;
    const Form form = {{"client_id", std::string(client_id)},
                       {"token", std::string(refresh_token)},
                       {"token_type_hint", "refresh_token"}};
    for (int attempt = 0; attempt < kRevocationAttempts; ++attempt) {
        const Answer a = exchange(transport, post_form(url, form, kRevocationLimit));
        if (a.head_received && a.status >= 200 && a.status <= 299) return true;
        // Only a missing head or a 5xx status is tried again; a 400 or a redirect status ends the
        // loop at once.
        if (a.head_received && (a.status < 500 || a.status >= 600)) return false;
        // The wait doubles: 350 ms after the first failure, 700 ms after the second. The third has
        // no wait, since nothing follows it.
        if (attempt + 1 < kRevocationAttempts) pause(kRevocationPause * (1 << attempt));
    }
    return false;
}

Result<std::vector<ApiModel>> fetch_chatgpt_models(const HttpTransport& transport, std::string_view access_token,
                                                   UsageTables& usage) {
    HttpRequest request = get(api_base() + "/models", kCatalogLimit);
    // A token with control characters never reaches the header.
    request.headers.push_back(TRY(bearer_header(access_token)));
    const Answer a = exchange(transport, std::move(request));
    if (!a.head_received) {
        Error cause = a.transport ? Error("the connection closed without an answer") : a.transport.error();
        return std::move(cause).context(std::string(kNoModelList));
    }
    // Usage first: an error answer reports the windows too.
    ResponseHead head{a.status, a.headers, a.status_text};
    auto windows = usage_windows(head);
    // An answer without windows leaves the tables as they were.
    if (!windows.empty()) store_provider_usage({credential_key(access_token), &usage}, std::move(windows));
    if (a.status < 200 || a.status > 299)
        return Error("Не удалось получить модели подписки ChatGPT (HTTP " + a.status_text + ")");
    if (!body_whole(a)) {
        Error cause = a.too_large ? Error("the model list is too large") : a.transport.error();
        return std::move(cause).context(std::string(kNoModelList));
    }
    auto body = json::parse_value(a.body);
    if (!body) return std::move(body).error().context("Некорректный список моделей ChatGPT");
    auto models = body->is_object() ? body->find("models") : body->end();
    if (!body->is_object() || models == body->end() || !models->is_array())
        return Error("В ответе ChatGPT отсутствует список моделей");
    std::vector<ApiModel> out;
    // An entry that is hidden or unreadable drops out alone, so a list with no usable entry gives
    // an empty vector, not an error.
    for (const Value& entry : *models) {
        if (!entry.is_object()) continue;
        auto visibility = entry.find("visibility");
        if (visibility == entry.end() || !visibility->is_string() ||
            visibility->get_ref<const std::string&>() != "list")
            continue;
        // A copy, because the capabilities are parsed below from the untouched entry, which still
        // has the key erased here.
        Value plain = entry;
        // Our reader takes its own profile form under "reasoning"; the catalog's capabilities
        // are read below instead.
        plain.erase("reasoning");
        auto model = read_api_model(plain);
        if (!model) continue;
        model->reasoning = parse_reasoning_capabilities("chatgpt", model->slug, entry);
        out.push_back(std::move(*model));
    }
    return out;
}

}  // namespace mirrowlane::ai::chatgpt
