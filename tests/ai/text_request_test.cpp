/*
 * Runs request_text over HTTP against a scripted fake provider and checks both ends: the bytes
 * that were sent, and the text, sink pieces or error message that came back. The fixture points
 * every endpoint origin at the fake. A test then queues a reply, takes a filled-in request,
 * adjusts it, sends it and reads what the fake recorded; the reply has to be queued before the
 * request goes out. Rate limits found in a reply are stored in the fixture's usage tables under
 * the request's key, where two tests read them back.
 */
#include "core/ai/text_request.hpp"

#include <gtest/gtest.h>

#include "core/ai/endpoints.hpp"
#include "core/ai/exchange.hpp"
#include "tests/fakes/ai/fake_provider.hpp"
#include "tests/fakes/ai/httplib_transport.hpp"

namespace mirrowlane::ai {
namespace {

using fakes::FakeProvider;
using fakes::json_reply;
using fakes::sse_reply;
using json::Value;

// The keys are deliberately not in alphabetical order here as far as the checks go: a body that
// holds the schema as JSON shows them sorted, while one that quotes this text keeps them as
// written.
constexpr std::string_view kSchema =
    R"({"type":"object","required":["title"],"properties":{"title":{"type":"string"}}})";

class TextRequestTest : public ::testing::Test {
protected:
    // Runs before each test, so the origins that TransportFailure installs do not carry over into
    // the next test of this fixture.
    void SetUp() override {
        Endpoints e = default_endpoints();
        for (auto& [name, origin] : e.origins) origin = fake.origin();
        install_endpoints(std::move(e));
    }

    // Builds a request that is complete for the given kind and provider, so that a test changes
    // just the fields it is about. The result holds plain pointers to the fixture's transport and
    // tables and must not outlive them.
    TextRequest request(ConnectionKind kind, ApiProvider provider = ApiProvider::openai) {
        TextRequest r;
        r.target = UsageTarget{"key", &tables};
        r.kind = kind;
        r.provider = provider;
        r.time_limit = std::chrono::seconds(10);
        // The name has to pass the model name check, or the request ends before anything is sent,
        // as InvalidModelSendsNothing shows. The chatgpt kind leaves provider at its default and
        // so gets gpt-5 as well.
        r.model = provider == ApiProvider::openai ? "gpt-5" : provider == ApiProvider::openrouter ? "a/b" : "m-1";
        r.effort = "low";
        r.schema_name = "card";
        r.schema = std::string(kSchema);
        r.instructions = "Be brief.";
        r.prompt = "Q";
        r.max_output_tokens = 100;
        r.client = &transport;
        // The tests look for this value in a different header by connection: a bearer
        // authorization for OpenAI and the Google session, x-api-key for Claude.
        r.secret = "sk-test";
        return r;
    }

    // Declared first and therefore destroyed last, after the transport that talks to it.
    FakeProvider fake;
    HttpTransport transport = fakes::httplib_transport();
    UsageTables tables;
};

// The text, or the whole error message.
std::string error_of_text(const Result<std::string>& text) { return text ? *text : text.error().joined(); }

Value delta(std::string_view text) {
    return Value{{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0}, {"delta", text}};
}
// With the default empty output the result text has to come from earlier deltas. Passing an output
// exercises the other source, the text carried by the completed event itself.
Value completed(Value output = Value::array()) {
    return Value{{"type", "response.completed"}, {"response", Value{{"output", std::move(output)}}}};
}

TEST_F(TextRequestTest, ResponsesStreamExactRequestAndText) {
    // The delta after response.completed must reach neither the returned text nor the sink.
    auto reply = sse_reply({delta(" {\"title\""), delta(":\"A\"} "), completed(), delta("ignored")});
    // Limit 10 and remaining 9 become the single entry {"requests", 10, 9, empty} that is checked
    // at the end of this test.
    reply.headers.push_back({"x-ratelimit-limit-requests", "10"});
    reply.headers.push_back({"x-ratelimit-remaining-requests", "9"});
    fake.reply(reply);
    std::vector<std::string> pieces;
    auto r = request(ConnectionKind::openai_key);
    r.sink = [&](std::string_view p) { pieces.emplace_back(p); };
    auto text = request_text(r);
    ASSERT_TRUE(text) << text.error().joined();
    // The deltas are joined as they came: the space at each end stays, unlike the Claude answer in
    // ProviderFamiliesWithoutSink, which loses the whitespace around it.
    EXPECT_EQ(*text, " {\"title\":\"A\"} ");
    EXPECT_EQ(pieces, (std::vector<std::string>{" {\"title\"", ":\"A\"} "}));
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v1/responses");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    // Compared byte for byte, so key order counts. Keys are sorted at every level, the schema's
    // included: "properties" comes first here although kSchema starts with "type".
    EXPECT_EQ(
        sent[0].body,
        R"({"input":[{"content":"Q","role":"user"}],"instructions":"Be brief.","max_output_tokens":100,"model":"gpt-5",)"
        R"("reasoning":{"effort":"low"},"store":false,"stream":true,"text":{"format":{"name":"card","schema":)"
        R"({"properties":{"title":{"type":"string"}},"required":["title"],"type":"object"},"strict":true,"type":"json_schema"}}})");
    auto usage = provider_usage_for(tables, ApiProvider::openai, "key");
    // FAIL returns from the test, so the lines below do not read an empty result.
    if (!usage) FAIL() << "usage is empty";
    EXPECT_EQ(usage->model, "gpt-5");
    EXPECT_EQ(usage->windows, (std::vector<RateLimitEntry>{{"requests", 10, 9, std::nullopt}}));
}

// When no delta arrives, the text is taken from the output of the completed event, and the sink
// still gets it, as one piece.
TEST_F(TextRequestTest, ResponsesCompletedOutputWithoutDeltas) {
    fake.reply(
        sse_reply({completed(Value::parse(R"([{"content":[{"type":"output_text","text":"{\"title\":\"B\"}"}]}])"))}));
    std::vector<std::string> pieces;
    auto r = request(ConnectionKind::chatgpt);
    r.sink = [&](std::string_view p) { pieces.emplace_back(p); };
    EXPECT_EQ(request_text(r).value(), R"({"title":"B"})");
    EXPECT_EQ(pieces, std::vector<std::string>{R"({"title":"B"})"});
    // request() sets the limit to 100 for every kind. The openai_key body carries it, the chatgpt
    // body must leave it out.
    EXPECT_FALSE(Value::parse(fake.requests()[0].body).contains("max_output_tokens"));
}

TEST_F(TextRequestTest, ResponsesFailures) {
    struct Case {
        fakes::ScriptedReply reply;
        std::string_view message;
    };
    auto chunked = sse_reply({delta("a")});
    // A server-sent event ends at a blank line. This tail has none, so it never becomes an event,
    // and the expected message is the one for a missing completion, not the one for a damaged
    // event.
    chunked.chunks.push_back("data: {\"type\":\"response.output_text.delta\",\"delta\":");  // cut mid-event
    // Text received before a failure does not rescue the request: the cases that start with delta
    // "a" still end in an error. Whitespace alone counts as no text, so "  \n" gives the same
    // message as no delta at all. Among the HTTP errors, the code model_not_found selects the
    // message that names the model.
    for (auto& c : std::vector<Case>{
             {sse_reply({delta("a")}), "Ответ OpenAI завершился без подтверждения результата"},
             {chunked, "Ответ OpenAI завершился без подтверждения результата"},
             {sse_reply({delta("a"), Value{{"type", "response.incomplete"}}}), "OpenAI не успел завершить генерацию"},
             {sse_reply({Value{{"type", "error"}}}), "OpenAI прервал обработку запроса"},
             {sse_reply(
                  {Value{{"type", "response.failed"}, {"response", {{"error", {{"code", "rate_limit_exceeded"}}}}}}}),
              "OpenAI сообщил о превышении лимита запросов"},
             {sse_reply({Value{{"type", "response.output_text.delta"}, {"delta", 1}}}),
              "В ответе OpenAI отсутствует текст"},
             {sse_reply({completed()}), "OpenAI не вернул текст результата"},
             {sse_reply({delta("  \n"), completed()}), "OpenAI не вернул текст результата"},
             {json_reply(Value{{"error", {{"code", "model_not_found"}}}}, 404),
              "Модель gpt-5 недоступна для выбранного подключения OpenAI"},
             {json_reply(Value{{"error", {{"message", "secret detail"}}}}, 401),
              "OpenAI отклонил API-ключ или доступ к модели"},
             {json_reply(Value::object(), 413),
              "Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова."},
             {json_reply(Value::object(), 503), "OpenAI вернул ошибку HTTP 503"},
         }) {
        fake.reply(c.reply);
        auto text = request_text(request(ConnectionKind::openai_key));
        ASSERT_FALSE(text) << c.message;
        // Full equality also proves that the provider's own wording, such as "secret detail" in
        // the 401 case, does not leak into the message.
        EXPECT_EQ(text.error().joined(), c.message);
    }
    // Malformed events, a text delta with a number beyond a double's range among them.
    for (std::string_view data : {"{nope}", R"({"type":"response.output_text.delta","delta":"a","n":1e400})"}) {
        // Built by hand because sse_reply takes values that are already parsed, and neither of
        // these texts gets through the parser.
        fakes::ScriptedReply broken;
        broken.headers = {{"Content-Type", "text/event-stream"}};
        broken.chunks = {"data: " + std::string(data) + "\n\n"};
        fake.reply(broken);
        auto text = request_text(request(ConnectionKind::openai_key));
        ASSERT_FALSE(text) << data;
        EXPECT_TRUE(text.error().joined().starts_with("Повреждено событие OpenAI: ")) << text.error().joined();
    }
}

// The windows come from two places in one reply, the primary from headers and the secondary from
// an event in the stream, and must end up in one list. The event must also leave the answer text
// undisturbed.
TEST_F(TextRequestTest, ChatgptUsageWindows) {
    auto reply = sse_reply(
        {Value::parse(
             R"({"type":"codex.rate_limits","rate_limits":{"secondary":{"used_percent":5,"window_minutes":10080}}})"),
         delta(R"({"title":"x"})"), completed()});
    reply.headers.push_back({"x-codex-primary-used-percent", "12.5"});
    reply.headers.push_back({"x-codex-primary-window-minutes", "300"});
    fake.reply(reply);
    ASSERT_TRUE(request_text(request(ConnectionKind::chatgpt)));
    // Percentages are written as floating point, so 5 becomes 5.0 while 12.5 stays. Neither source
    // gives a reset time, hence the nulls.
    EXPECT_EQ(usage_windows_text(chatgpt_windows_for(tables, "key")),
              R"([{"name":"primary","usedPercent":12.5,"windowMinutes":300,"resetsAt":null},)"
              R"({"name":"secondary","usedPercent":5.0,"windowMinutes":10080,"resetsAt":null}])");
}

TEST_F(TextRequestTest, ProviderFamiliesWithoutSink) {
    // The answer sits in a json code fence with newlines around it; the fence and the newlines are
    // removed and the bare object is returned.
    fake.reply(
        json_reply(Value::parse(R"({"content":[{"type":"text","text":"\n```json\n{\"title\":\"C\"}\n```\n"}]})")));
    auto r = request(ConnectionKind::provider_key, ApiProvider::claude);
    EXPECT_EQ(request_text(r).value(), R"({"title":"C"})");
    auto sent = fake.requests().back();
    EXPECT_EQ(sent.path, "/v1/messages");
    EXPECT_EQ(sent.header("x-api-key"), "sk-test");
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    // The key travels in x-api-key alone; a second copy as a bearer token would fail here.
    EXPECT_FALSE(sent.has_header("authorization"));
    // The schema is appended to the instructions as text, so it keeps kSchema's own key order
    // while the keys of the body around it are sorted. Without a sink the body has no "stream"
    // key.
    EXPECT_EQ(
        sent.body,
        std::string(
            R"({"max_tokens":100,"messages":[{"content":[{"text":"Q","type":"text"}],"role":"user"}],"model":"m-1",)"
            R"("output_config":{"effort":"low"},"system":"Be brief.\n\nReturn only one JSON object matching this schema.\n)") +
            R"({\"type\":\"object\",\"required\":[\"title\"],\"properties\":{\"title\":{\"type\":\"string\"}}}"})");

    struct Case {
        std::string answer;
        std::string_view message;
    };
    // Fence removal is strict: an upper-case JSON tag, or a closing fence with no opening one,
    // leaves the text as it is and it fails to parse. The third answer parses but lacks the
    // required title. Empty content is reported as an incomplete answer, not as a wrong format.
    for (const auto& c : std::vector<Case>{
             {"```JSON\n{\"title\":\"C\"}\n```", "Модель вернула ответ вне формата карточек: "},
             {"{\"title\":\"C\"}```", "Модель вернула ответ вне формата карточек: "},
             {"{\"name\":\"C\"}", "Модель вернула ответ вне формата карточек"},
             {"", "Kimi не вернул полный ответ"},
         }) {
        fake.reply(json_reply(Value{{"choices", {{{"message", {{"content", c.answer}}}}}}}));
        auto text = request_text(request(ConnectionKind::provider_key, ApiProvider::kimi));
        ASSERT_FALSE(text) << c.answer;
        EXPECT_TRUE(text.error().joined().starts_with(c.message)) << text.error().joined();
    }
    // Reads the last request of the loop: for Kimi the body asks for a JSON object through
    // response_format.
    EXPECT_EQ(Value::parse(fake.requests().back().body)["response_format"], Value::parse(R"({"type":"json_object"})"));
}

TEST_F(TextRequestTest, AJsonAnswerIsReadUpToItsLimit) {
    // Spaces after a JSON value are legal, so padding changes the size without changing the
    // meaning. The answer must be shorter than the limit, or the unsigned subtraction below would
    // wrap around.
    const std::string answer = Value{{"choices", {{{"message", {{"content", R"({"title":"C"})"}}}}}}}.dump();
    for (const std::size_t size : {kMaxJsonAnswer, kMaxJsonAnswer + 1}) {
        // Sent in pieces with no declared length: the bytes are counted as they come.
        const std::string padded = answer + std::string(size - answer.size(), ' ');
        fakes::ScriptedReply reply{.status = 200, .headers = {{"Content-Type", "application/json"}}};
        // Each piece is at most 1 << 20 = 1048576 bytes; the last one holds what is left.
        for (std::size_t at = 0; at < padded.size(); at += 1 << 20) reply.chunks.push_back(padded.substr(at, 1 << 20));
        fake.reply(reply);
        auto text = request_text(request(ConnectionKind::provider_key, ApiProvider::kimi));
        // The limit is inclusive: exactly kMaxJsonAnswer bytes are accepted, one more is refused
        // even though the extra byte is a space.
        if (size == kMaxJsonAnswer) {
            EXPECT_EQ(error_of_text(text), R"({"title":"C"})");
        } else {
            EXPECT_EQ(error_of_text(text), "Ответ AI слишком большой");
        }
    }
}

TEST_F(TextRequestTest, StatusMessages) {
    struct Case {
        ApiProvider provider;
        int status;
        std::string_view message;
    };
    // The same status can read differently by provider: 400 has its own message for Kimi, but for
    // Gemini falls through to the general one with the reason phrase. 599 has no standard phrase,
    // so a placeholder appears in its place.
    for (const auto& c : std::initializer_list<Case>{
             {ApiProvider::kimi, 400, "Kimi отклонил параметры запроса (HTTP 400)"},
             {ApiProvider::gemini, 400, "Gemini вернул ошибку HTTP 400 Bad Request"},
             {ApiProvider::grok, 403, "Grok не принял ключ API или доступ к модели"},
             {ApiProvider::claude, 413,
              "Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова."},
             {ApiProvider::openrouter, 429, "OpenRouter сообщил о превышении квоты или лимита запросов"},
             {ApiProvider::kimi, 503, "Kimi вернул ошибку HTTP 503 Service Unavailable"},
             {ApiProvider::kimi, 599, "Kimi вернул ошибку HTTP 599 <unknown status code>"},
         }) {
        // An HTTP error must give the same message whether or not the caller asked for a stream,
        // and must not quote the provider's text.
        for (bool streamed : {false, true}) {
            fake.reply(json_reply(Value{{"error", "provider text"}}, c.status));
            auto r = request(ConnectionKind::provider_key, c.provider);
            if (streamed) r.sink = [](std::string_view) {};
            auto text = request_text(r);
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().joined(), c.message);
        }
    }
    // Two replies are queued for two requests. The first request, whose result is dropped, uses up
    // the null body; the second gets the reply without a body, which cannot be parsed as JSON.
    fake.reply(json_reply(Value(), 200));
    fake.requests();
    fakes::ScriptedReply empty;
    fake.reply(empty);
    (void)request_text(request(ConnectionKind::provider_key, ApiProvider::kimi));
    auto text = request_text(request(ConnectionKind::provider_key, ApiProvider::kimi));
    EXPECT_TRUE(text.error().joined().starts_with("AI вернул некорректный ответ: ")) << text.error().joined();
}

TEST_F(TextRequestTest, StreamedFamilies) {
    // Claude stops mid-chunk; the rest of that chunk is still read.
    fakes::ScriptedReply claude;
    claude.headers = {{"Content-Type", "text/event-stream"}};
    // The answer is split across chunks: {"title": arrives in the first and "D"} in the second,
    // which also holds message_stop. Both the result and the pieces joined in the sink must be the
    // whole object.
    claude.chunks = {
        "event: content_block_delta\ndata: "
        "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"{\\\"title\\\":\"}}\n\n",
        "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\\\"D\\\"}\"}}\n\ndata: "
        "{\"type\":\"message_stop\"}\n\n"};
    fake.reply(claude);
    std::string shown;
    auto r = request(ConnectionKind::provider_key, ApiProvider::claude);
    r.sink = [&](std::string_view p) { shown += p; };
    EXPECT_EQ(request_text(r).value(), R"({"title":"D"})");
    EXPECT_EQ(shown, R"({"title":"D"})");
    EXPECT_EQ(Value::parse(fake.requests().back().body)["stream"], true);

    // Here the end is marked by finishReason STOP inside the same event that carries the text,
    // with no separate closing event.
    fake.reply(sse_reply({Value::parse(
        R"({"candidates":[{"content":{"parts":[{"text":"{\"title\":\"G\"}"}]},"finishReason":"STOP"}]})")}));
    auto g = request(ConnectionKind::google_session, ApiProvider::gemini);
    g.model = "gemini-3-pro";
    g.quota_project = "proj";
    g.sink = [](std::string_view) {};
    EXPECT_EQ(request_text(g).value(), R"({"title":"G"})");
    auto sent = fake.requests().back();
    // For Gemini the path and alt=sse ask for the stream, which is why the body must not contain
    // the "stream" key that Claude's has.
    EXPECT_EQ(sent.path, "/v1beta/models/gemini-3-pro:streamGenerateContent?alt=sse");
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(sent.header("x-goog-user-project"), "proj");
    EXPECT_FALSE(Value::parse(sent.body).contains("stream"));
    EXPECT_EQ(Value::parse(sent.body)["generationConfig"]["responseMimeType"], "application/json");

    // A JSON body where a stream was asked for is read whole.
    auto whole = json_reply(Value{{"choices", {{{"message", {{"content", "{\"title\":\"J\"}"}}}}}}});
    // The charset parameter is there on purpose for the check: the body must still be recognised
    // as JSON when the content type is followed by parameters.
    whole.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    fake.reply(whole);
    std::vector<std::string> pieces;
    auto k = request(ConnectionKind::provider_key, ApiProvider::grok);
    k.sink = [&](std::string_view p) { pieces.emplace_back(p); };
    EXPECT_EQ(request_text(k).value(), R"({"title":"J"})");
    // A body read whole reaches the sink as a single piece, so a caller that shows the stream
    // still sees the text.
    EXPECT_EQ(pieces, std::vector<std::string>{R"({"title":"J"})"});

    struct Case {
        fakes::ScriptedReply reply;
        std::string_view message;
    };
    // A stream that just stops, one that carries an error object and one cut off with
    // finish_reason "length" each have their own message. The partial "{" is not returned as a
    // result. Request k is reused, so its sink keeps adding to pieces, which is not checked again.
    for (auto& c : std::vector<Case>{
             {sse_reply({Value::parse(R"({"choices":[{"delta":{"content":"{"}}]})")}),
              "Поток Grok завершился без полного ответа"},
             {sse_reply({Value::parse(R"({"error":{"message":"x"}})")}), "Поток Grok прерван"},
             {sse_reply({Value::parse(R"({"choices":[{"delta":{"content":"{"},"finish_reason":"length"}]})")}),
              "Grok не завершил ответ"},
         }) {
        fake.reply(c.reply);
        auto text = request_text(k);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().joined(), c.message);
    }
}

TEST_F(TextRequestTest, TransportFailure) {
    // Starts from the defaults again, which drops the fake's origin for all providers. A request
    // in this test to any provider but the two changed below would not go to the fake.
    Endpoints e = default_endpoints();
    // Relies on nothing listening on port 1 of the local machine, so that connecting fails.
    e.origins["kimi"] = "http://127.0.0.1:1";
    e.origins["openai"] = "http://127.0.0.1:1";
    install_endpoints(std::move(e));
    auto text = request_text(request(ConnectionKind::provider_key, ApiProvider::kimi));
    // Just the start is compared, since what follows the colon is the detail of the failed
    // connection.
    EXPECT_TRUE(text.error().joined().starts_with("Не удалось связаться с Kimi: ")) << text.error().joined();
    text = request_text(request(ConnectionKind::openai_key));
    EXPECT_TRUE(text.error().joined().starts_with("Не удалось связаться с OpenAI: ")) << text.error().joined();
    EXPECT_EQ(request(ConnectionKind::openai_key).secret, "sk-test");
}

TEST_F(TextRequestTest, InvalidModelSendsNothing) {
    auto r = request(ConnectionKind::provider_key, ApiProvider::claude);
    // The space makes the name invalid.
    r.model = "bad model";
    EXPECT_EQ(request_text(r).error().joined(), "Некорректное название модели");
    // The name is checked before any HTTP traffic, so the fake must have recorded nothing.
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace mirrowlane::ai
