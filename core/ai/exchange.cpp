/*
 * Carries one JSON request to a provider and its JSON answer back, turning a failure at any stage
 * into an Error with a kind and a message. send_ai_request builds the request and hands it to
 * exchange_json, which judges the head through map_ai_http_status before taking in the body, and
 * parses only after the transport has finished. openai_error_message stands apart from that path:
 * it works on an error object already parsed, where a known code usually outranks the status.
 */
#include "core/ai/exchange.hpp"

#include "core/ai/json_access.hpp"
#include "core/ai/providers/wire.hpp"

namespace mirrowlane::ai {

namespace {

// Used for both the "rate_limit_exceeded" code and a bare 429, so the two cannot drift apart in
// wording.
constexpr std::string_view kRateLimited = "OpenAI сообщил о превышении лимита запросов";

}  // namespace

Error ai_connection_error(ApiProvider provider, Error transport) {
    return std::move(transport).context("Не удалось связаться с " + std::string(display_name(provider)));
}

std::optional<Error> map_ai_http_status(ApiProvider provider, const ResponseHead& head) {
    const std::uint16_t status = head.status;
    if (status >= 200 && status <= 299) return std::nullopt;
    std::string name(display_name(provider));
    // Only families whose adapter sets this flag get the parameter message; for the others a 400
    // falls through to the general message at the end.
    if (status == 400 && adapter_for(wire_family(provider)).bad_request_names_parameters)
        return Error(name + " отклонил параметры запроса (HTTP 400)");
    if (status == 401 || status == 403)
        return Error(ErrorKind::refused, name + " не принял ключ API или доступ к модели");
    if (status == 413) return Error(ErrorKind::too_long, std::string(kMessageTooLong));
    if (status == 429) return Error(ErrorKind::limited, name + " сообщил о превышении квоты или лимита запросов");
    // status_text brings the number with it: "500 Internal Server Error" ends up as "HTTP 500
    // Internal Server Error".
    return Error(name + " вернул ошибку HTTP " + head.status_text);
}

// The order of the checks decides the answer. A 401 with "model_not_found" gives the model message
// with kind other, because the code is tested before the status; a 413 with that same code is
// too_long, because 413 is tested earlier still.
Error openai_error_message(bool chatgpt, std::uint16_t status, const json::Value& error, std::string_view model) {
    // A missing or non-string code leaves this null, so is() fails for each name and the status
    // alone decides.
    const std::string* code = text_of(at(error, "code"));
    auto is = [&](std::string_view c) { return code != nullptr && *code == c; };
    if (is("input_too_long") || is("context_length_exceeded"))
        return Error(ErrorKind::too_long, std::string(kMessageTooLong));
    if (is("subscription_sharing_usage_unavailable"))
        return Error(ErrorKind::refused, "Использование подписки ChatGPT недоступно для этой учётной записи");
    if (is("subscription_sharing_usage_limit_exceeded"))
        return Error(ErrorKind::limited, "Достигнут лимит использования подписки ChatGPT");
    if (is("subscription_sharing_unsupported_capability"))
        return Error(
            "Подписка ChatGPT не поддерживает эту модель или параметры запроса. Выберите другую доступную модель.");
    if (status == 413) return Error(ErrorKind::too_long, std::string(kMessageTooLong));
    if (is("model_not_found"))
        return Error("Модель " + std::string(model) + " недоступна для выбранного подключения OpenAI");
    if (is("insufficient_quota"))
        return Error(ErrorKind::limited, "Исчерпана квота OpenAI API. Проверьте баланс и лимиты проекта OpenAI.");
    if (is("rate_limit_exceeded")) return Error(ErrorKind::limited, std::string(kRateLimited));
    // Comes after the codes so that a failure reported in the stream keeps its specific message
    // when it has one.
    if (status == 0) return Error("OpenAI прервал обработку запроса");
    if (status == 401 || status == 403)
        return Error(ErrorKind::refused, chatgpt ? "OpenAI отклонил доступ к подписке. Выполните вход в ChatGPT заново."
                                                 : "OpenAI отклонил API-ключ или доступ к модели");
    if (status == 429) return Error(ErrorKind::limited, std::string(kRateLimited));
    return Error("OpenAI вернул ошибку HTTP " + std::to_string(status));
}

void set_json_body(HttpRequest& request, const json::Value& body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = compact(body);
}

Result<json::Value> exchange_json(const HttpTransport& transport, std::stop_token stop, ApiProvider provider,
                                  HttpRequest request, const UsageTarget* target,
                                  const std::optional<std::string>& model) {
    // Both callbacks write to these locals by reference, so they are read only after run_exchange
    // has returned.
    std::optional<Error> failure;
    std::string body;
    request.body_limit = kMaxJsonAnswer;
    auto outcome = run_exchange(
        transport, request, stop,
        [&](const ResponseHead& head) {
            if (target != nullptr) record_rate_limit_headers(provider, head, model, *target);
            // An error status is answered by its message alone; the body is not read.
            failure = map_ai_http_status(provider, head);
            return !failure;
        },
        [&](std::string_view chunk) {
            body.append(chunk);
            return true;
        });
    // A transport error wins over a status error. Without a head the provider was not reached. A
    // body over body_limit gets a new Error without the too_long kind, which elsewhere here means
    // the user's own message was too long.
    if (!outcome.transport) {
        if (!outcome.head_received) return ai_connection_error(provider, std::move(outcome.transport).error());
        if (outcome.transport.error().kind() == ErrorKind::too_long) return Error(std::string(kAnswerTooLarge));
        return std::move(outcome.transport).error();
    }
    if (failure) return std::move(*failure);
    auto value = json::parse_value(body);
    if (!value) return std::move(value).error().context(std::string(kAnswerInvalid));
    return std::move(*value);
}

Result<json::Value> send_ai_request(const HttpTransport& transport, std::stop_token stop, const UsageTarget& target,
                                    ApiProvider provider, std::string_view path, const RequestCredential& credential,
                                    const json::Value& body, std::chrono::nanoseconds time_limit) {
    HttpRequest request = TRY(ai_request_builder(provider, "POST", path, credential));
    set_json_body(request, body);
    request.time_limit = time_limit;
    // Taken from the body so that the recorded rate limits name the model actually asked for; it
    // stays empty when the body has no string "model".
    std::optional<std::string> model;
    if (const std::string* m = text_of(at(body, "model"))) model = *m;
    return exchange_json(transport, stop, provider, std::move(request), &target, model);
}

}  // namespace mirrowlane::ai
