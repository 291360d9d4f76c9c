#pragma once

// One JSON request to a provider and one JSON body back, with the messages users see when
// the exchange or the provider fails.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/ai/providers/catalog.hpp"
#include "core/ai/transport.hpp"
#include "core/ai/usage.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

// What a provider's "too long" answers, and a question past the size limit, tell the user.
inline constexpr std::string_view kMessageTooLong =
    "Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова.";

inline constexpr std::size_t kMaxJsonAnswer = 16 * 1024 * 1024;
inline constexpr std::string_view kAnswerTooLarge = "Ответ AI слишком большой";
inline constexpr std::string_view kAnswerInvalid = "AI вернул некорректный ответ";

// Sends `request` and reads its body as JSON, up to 16 MiB, recording the head's rate limits
// with `model` when `target` is given. Error statuses become the provider's messages.
Result<json::Value> exchange_json(const HttpTransport& transport, std::stop_token stop, ApiProvider provider,
                                  HttpRequest request, const UsageTarget* target,
                                  const std::optional<std::string>& model);

// POST of a JSON body to a model path of the provider.
Result<json::Value> send_ai_request(const HttpTransport& transport, std::stop_token stop, const UsageTarget& target,
                                    ApiProvider provider, std::string_view path, const RequestCredential& credential,
                                    const json::Value& body, std::chrono::nanoseconds time_limit);

// "Не удалось связаться с " + display name, with the transport error beneath.
Error ai_connection_error(ApiProvider provider, Error transport);

// The message for an error status; none for 2xx.
std::optional<Error> map_ai_http_status(ApiProvider provider, const ResponseHead& head);

// The message of a failed OpenAI Responses request; status 0 for a failure reported in the stream.
Error openai_error_message(bool chatgpt, std::uint16_t status, const json::Value& error, std::string_view model);

// A JSON body with the "application/json" content type.
void set_json_body(HttpRequest& request, const json::Value& body);

}  // namespace mirrowlane::ai
