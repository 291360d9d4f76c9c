/*
 * Checks the text and ErrorKind that map_ai_http_status and openai_error_message give for failed
 * answers, with no transport involved. Both tests walk a table and compare joined() and kind(),
 * printing the status so that a failing row can be found. Apart from kMessageTooLong the expected
 * texts are written out in full, so a change of wording in the code under test must be repeated
 * here.
 */
#include "core/ai/exchange.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::ai {
namespace {

// A research run shows refused and limited failures and a too long message, and hides the rest,
// so each provider answer must say which kind it is.
TEST(ProviderErrors, StatusesTellTheirKind) {
    struct Case {
        std::uint16_t status;
        ErrorKind kind;
        std::string_view text;
    };
    // The 400 row also pins the Claude adapter's bad_request_names_parameters flag: without it the
    // text would be "HTTP " followed by status_text.
    for (const auto& [status, kind, text] : std::initializer_list<Case>{
             {400, ErrorKind::other, "Claude отклонил параметры запроса (HTTP 400)"},
             {401, ErrorKind::refused, "Claude не принял ключ API или доступ к модели"},
             {403, ErrorKind::refused, "Claude не принял ключ API или доступ к модели"},
             {413, ErrorKind::too_long, kMessageTooLong},
             {429, ErrorKind::limited, "Claude сообщил о превышении квоты или лимита запросов"},
             {500, ErrorKind::other, "Claude вернул ошибку HTTP 500 Internal Server Error"},
         }) {
        // The transport names the status; only a status without a message of its own shows the name.
        const ResponseHead head{status, {}, status == 500 ? "500 Internal Server Error" : "named by the transport"};
        // If no error comes back, the fallback text "no error" matches no row, so the case fails
        // by comparison instead of reading an empty optional.
        const Error error = map_ai_http_status(ApiProvider::claude, head).value_or(Error("no error"));
        EXPECT_EQ(error.joined(), text) << status;
        EXPECT_EQ(error.kind(), kind) << status;
    }
    EXPECT_FALSE(map_ai_http_status(ApiProvider::claude, ResponseHead{200, {}, "200 OK"}).has_value());
}

TEST(ProviderErrors, OpenAiAnswersTellTheirKind) {
    struct Case {
        bool chatgpt;
        std::uint16_t status;
        std::string_view code;
        ErrorKind kind;
        std::string_view text;
    };
    // Rows with both a status and a code pin the precedence: 401 with "model_not_found" must be
    // other, though 401 alone is refused. Rows with status 0 stand for failures reported inside a
    // stream, where only the code can tell the kind.
    for (const auto& [chatgpt, status, code, kind, text] : std::initializer_list<Case>{
             {false, 401, "", ErrorKind::refused, "OpenAI отклонил API-ключ или доступ к модели"},
             {true, 403, "", ErrorKind::refused, "OpenAI отклонил доступ к подписке. Выполните вход в ChatGPT заново."},
             {false, 429, "", ErrorKind::limited, "OpenAI сообщил о превышении лимита запросов"},
             {false, 413, "", ErrorKind::too_long, kMessageTooLong},
             {false, 0, "context_length_exceeded", ErrorKind::too_long, kMessageTooLong},
             {false, 0, "rate_limit_exceeded", ErrorKind::limited, "OpenAI сообщил о превышении лимита запросов"},
             {false, 0, "insufficient_quota", ErrorKind::limited,
              "Исчерпана квота OpenAI API. Проверьте баланс и лимиты проекта OpenAI."},
             {true, 0, "subscription_sharing_usage_limit_exceeded", ErrorKind::limited,
              "Достигнут лимит использования подписки ChatGPT"},
             {true, 0, "subscription_sharing_usage_unavailable", ErrorKind::refused,
              "Использование подписки ChatGPT недоступно для этой учётной записи"},
             {false, 401, "model_not_found", ErrorKind::other, "Модель m недоступна для выбранного подключения OpenAI"},
             {false, 0, "", ErrorKind::other, "OpenAI прервал обработку запроса"},
             {false, 500, "", ErrorKind::other, "OpenAI вернул ошибку HTTP 500"},
         }) {
        // An empty code stands for an answer without an error object, which sends the function to
        // its status checks. Otherwise the nested braces build an object with the single member
        // "code".
        const json::Value error = code.empty() ? json::Value(nullptr) : json::Value{{"code", code}};
        const Error made = openai_error_message(chatgpt, status, error, "m");
        EXPECT_EQ(made.joined(), text) << status << " " << code;
        EXPECT_EQ(made.kind(), kind) << status << " " << code;
    }
}

}  // namespace
}  // namespace mirrowlane::ai
