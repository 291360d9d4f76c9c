/*
 * Builds the browser step for OpenRouter and then trades the code it brings back for an API key.
 * The exchange posts the code and its verifier as JSON, collects the streamed reply under a time
 * and a size limit, and hands a complete body to a strict reader that takes out the key. Failures
 * are worded by how far the exchange got: no response head, a refusing status, or a reply that
 * yields no key.
 */
#include "app/ai_connections/openrouter_sign_in.hpp"

#include "core/ai/endpoints.hpp"
#include "core/ai/providers/catalog.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/http/status_text.hpp"

namespace mirrowlane::app {

namespace {

namespace http = platform::http;
using json::TextReader;

constexpr std::string_view kNoConnection = "Не удалось связаться с OpenRouter";
constexpr std::string_view kNoKey = "OpenRouter не вернул ключ после входа";
constexpr std::chrono::seconds kExchangeLimit{20};
// A key reply is tiny; anything near this is not one.
constexpr std::size_t kReplyLimit = 1 << 20;

// The "key" of the exchange's reply; other members are skipped, a second "key" fails.
Result<std::string> read_key(std::string_view body) {
    TextReader r(body);
    std::optional<std::string> key;
    TRY(r.begin_object("struct Grant"));
    TextReader::Items items;
    while (auto name = TRY(r.next_key(items))) {
        const bool is_key = *name == "key";
        TRY(r.colon());
        if (!is_key) {
            TRY(r.skip_value());
            continue;
        }
        // Refused as soon as the name repeats, before its value is read, so neither of two keys is
        // silently preferred.
        if (key) return r.record_error(TextReader::Shape::object, json::duplicate_field("key"));
        key = TRY(r.read_string());
    }
    // Checked before the object is closed, so the error points at the closing brace: column 15 for
    // `{"user_id":"u"}`.
    if (!key) return r.record_error(TextReader::Shape::object, json::missing_field("key"));
    TRY(r.end_object());
    TRY(r.finish());
    return std::move(*key);
}

}  // namespace

std::string openrouter_auth_url() { return ai::endpoints().origin("openrouter") + "/auth"; }

std::string openrouter_key_exchange_url() { return ai::provider_url(ai::ApiProvider::openrouter, "/auth/keys"); }

AuthorizeRequest openrouter_authorize_request(std::function<Result<void>(const std::string& url)> open_url,
                                              Language language) {
    return {.authorize_url = openrouter_auth_url(),
            .redirect_param = "callback_url",
            .extra_params = {{"key_label", "Mirrowlane"}},
            .open_url = std::move(open_url),
            .language = language};
}

std::string openrouter_key_exchange_body(std::string_view code, std::string_view verifier) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("code");
    w.string(code);
    w.key("code_challenge_method");
    w.string("S256");
    w.key("code_verifier");
    w.string(verifier);
    w.end_object();
    return out;
}

Result<std::string> exchange_openrouter_code(const http::Client& client, const AuthorizationCode& code,
                                             std::stop_token stop) {
    http::Request request = http::json_request(http::Method::post, openrouter_key_exchange_url(),
                                               openrouter_key_exchange_body(code.code, code.code_verifier));
    request.timeout = kExchangeLimit;
    request.body_limit = kReplyLimit;
    // Stays empty until a response head arrives, which is how the code below tells a server that
    // never answered from a reply that broke off.
    std::optional<int> status;
    std::string body;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) -> Result<http::Flow> {
        status = head.status;
        // A refusal's body says nothing we use.
        return head.status >= 200 && head.status <= 299 ? http::Flow::proceed : http::Flow::stop;
    };
    handlers.on_chunk = [&](std::string_view chunk) -> Result<http::Flow> {
        body.append(chunk);
        return http::Flow::proceed;
    };
    auto sent = client.stream(request, stop, handlers);
    // Noted before the error is moved from, since the size failure gets its own wording below.
    const bool oversized = !sent && sent.error().kind() == ErrorKind::too_long;
    // The order of these checks matters. Without a status nothing was answered; a refusing status
    // then wins over whatever ended the stream, as on_head itself cuts that stream short; what is
    // left concerns the body of an accepted reply.
    if (!status) return std::move(sent).error().context(std::string(kNoConnection));
    if (*status < 200 || *status > 299)
        return Error("OpenRouter отклонил запрос на вход (HTTP " +
                     http::status_text(static_cast<std::uint16_t>(*status)) + ")");
    if (oversized) return Error("the reply is larger than 1 MiB").context(std::string(kNoKey));
    // A timeout or stop after a 2xx head ends here, so a partly received body is never parsed.
    if (!sent) return std::move(sent).error().context(std::string(kNoKey));
    auto key = read_key(body);
    if (!key) return std::move(key).error().context(std::string(kNoKey));
    return std::move(*key);
}

}  // namespace mirrowlane::app
