/*
 * Runs assistant turns, web research and connection lookup through a real HTTP transport against a
 * fake provider, and checks both the bytes sent and the results parsed. The fixture points every
 * configured origin at the fake and builds a request that the tests then adjust. A test queues a
 * reply first, makes the call, then reads what was sent from the fake's request list, so that list
 * grows in call order within a test. Conversation history lives in the fixture's item list, and a
 * test that extends it has to hand it to the request again.
 */
#include "core/ai/tool_turn.hpp"

#include <gtest/gtest.h>

#include "core/ai/citations.hpp"
#include "core/ai/connection.hpp"
#include "core/ai/endpoints.hpp"
#include "core/ai/json_access.hpp"
#include "tests/fakes/ai/fake_provider.hpp"
#include "tests/fakes/ai/httplib_transport.hpp"

namespace mirrowlane::ai {
namespace {

using fakes::json_reply;
using fakes::sse_reply;
using json::Value;

// Shared state for the tests: one fake server, one transport and one prepared request. Each test
// gets a new instance, so queued replies and recorded previews do not carry over between tests.
class TurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        Endpoints e = default_endpoints();
        // Each known origin is replaced, whichever provider a test picks, so its calls reach the
        // local fake. This has to happen before the table is moved into the installer on the next
        // line.
        for (auto& [name, origin] : e.origins) origin = fake.origin();
        install_endpoints(std::move(e));
        items = {Value{{"role", "user"}, {"content", "go"}}};
        tools = {Value::parse(
            R"({"type":"function","name":"answer_in_chat","description":"d","parameters":{"type":"object"}})")};
        request.model = "gpt-5";
        request.instructions = "sys";
        request.items = items;
        request.tools = tools;
        request.preview_tool = "answer_in_chat";
        request.timeout = std::chrono::seconds(10);
    }

    // The first callback opens a new entry and the second appends a piece to the last one, so two
    // pieces after one reset appear as one string. Both capture the fixture, so the preview must
    // not outlive the test.
    ToolPreview recorder() {
        return {[this] { shown.emplace_back(); },
                [this](std::string_view p) {
                    // A piece may come before any reset, and calling back() on an empty vector is
                    // undefined.
                    if (shown.empty()) shown.emplace_back();
                    shown.back() += p;
                }};
    }

    fakes::FakeProvider fake;
    HttpTransport transport = fakes::httplib_transport();
    UsageTables tables;
    // Holds the address of the usage tables declared just above, so the two must live equally
    // long.
    UsageTarget target{"key", &tables};
    std::vector<Value> items, tools;
    ToolRequest request;
    std::vector<std::string> shown;  // one entry per reset
};

// Follows two turns with a chat-completions provider. The first reply is turned into history
// items, and the second request shows those items translated back into the provider's own message
// format.
TEST_F(TurnTest, ProviderTurnReplaysAndParses) {
    request.model = "grok-4.5";
    // The tool arguments are JSON text inside a JSON string. They stay text all the way through,
    // which is why the escaped quotes reappear in the expected values below.
    fake.reply(json_reply(Value::parse(R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[
        {"id":"c1","type":"function","function":{"name":"answer_in_chat","arguments":"{\"text\":\"hi\"}"}}]}}]})")));
    ResolvedConnection grok{"xai-key", ConnectionKind::provider_key, ApiProvider::grok, {}};
    // The empty first argument is a default stop token, which can never report a stop, so this
    // turn runs to its end.
    auto turn = run_assistant_turn({}, transport, grok, target, request, recorder());
    ASSERT_TRUE(turn) << turn.error().joined();
    // A successful turn is a variant of new items or an interruption; std::get throws if it holds
    // the latter.
    auto& new_items = std::get<std::vector<Value>>(*turn);
    ASSERT_EQ(new_items.size(), 2u);
    // Item 0 is the provider's message and item 1 is the flattened call: the nested function
    // fields move up and the provider's id "c1" becomes call_id.
    EXPECT_EQ(compact(new_items[1]),
              R"({"arguments":"{\"text\":\"hi\"}","call_id":"c1","name":"answer_in_chat","type":"function_call"})");
    // This reply was not streamed, yet the preview still receives the complete arguments as a
    // single entry.
    EXPECT_EQ(shown, std::vector<std::string>{"{\"text\":\"hi\"}"});
    auto sent = fake.requests().at(0);
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer xai-key");
    // The instructions become the leading system message, and the flat tool definition is wrapped
    // in a "function" object. The body is compared as text, so a change in key order also fails
    // here.
    EXPECT_EQ(
        sent.body,
        R"({"max_tokens":16000,"messages":[{"content":"sys","role":"system"},{"content":"go","role":"user"}],"model":"grok-4.5",)"
        R"("tool_choice":"required","tools":[{"function":{"description":"d","name":"answer_in_chat","parameters":{"type":"object"}},"type":"function"}]})");

    // The next turn carries the provider's message and the tool's output back.
    items.insert(items.end(), new_items.begin(), new_items.end());
    // The call_id has to equal the one in the parsed call; it is what links this output to the
    // call when the history is sent.
    items.push_back(Value{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "{\"ok\":true}"}});
    // The request was given the list before it grew, so it must be assigned again for the new
    // items to be sent.
    request.items = items;
    // An empty choice list is enough, as only the outgoing history matters here. It also shows
    // that a well-formed reply without a choice is an error, not an empty success.
    fake.reply(json_reply(Value::parse(R"({"choices":[]})")));
    auto second = run_tool_turn(transport, {}, target, request, {"xai-key", std::nullopt}, ApiProvider::grok);
    EXPECT_EQ(second.error().joined(), "AI вернул ответ без результата");
    // Four items give four messages, but not one for one: the instructions add the system message,
    // and the flattened call adds none because the assistant message already contains it.
    EXPECT_EQ(
        compact(Value::parse(fake.requests().at(1).body)["messages"]),
        R"([{"content":"sys","role":"system"},{"content":"go","role":"user"},)"
        R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"text\":\"hi\"}","name":"answer_in_chat"},"id":"c1","type":"function"}]},)"
        R"({"content":"{\"ok\":true}","role":"tool","tool_call_id":"c1"}])");
}

// Covers the streamed format: how argument pieces reach the preview, where the final items come
// from, and which error text each kind of failure gives.
TEST_F(TurnTest, ResponsesTurnStreamsThePreview) {
    // The item has two identifiers: "fc_1" ties the streamed pieces to it, while "call_1" is the
    // one a tool output would refer to.
    Value call = Value::parse(
        R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"answer_in_chat","arguments":"{\"a\":1}"})");
    // The first event names the tool, so pieces for "fc_1" can be matched to the previewed one.
    // The piece for "other" is dropped, and {"a" followed by :1} gives {"a":1}. The done event
    // repeats the whole arguments and must not show them twice.
    fake.reply(sse_reply({
        Value::parse(
            R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","name":"answer_in_chat","arguments":""}})"),
        Value::parse(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{\"a\""})"),
        Value::parse(R"({"type":"response.function_call_arguments.delta","item_id":"other","delta":"xx"})"),
        Value::parse(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":":1}"})"),
        Value{{"type", "response.output_item.done"}, {"item", call}},
        Value{{"type", "response.completed"},
              {"response",
               {{"output", Value::array({Value::parse(R"({"type":"reasoning","encrypted_content":"e"})"), call})}}}},
    }));
    ResolvedConnection key{"sk", ConnectionKind::openai_key, ApiProvider::openai, {}};
    auto turn = run_assistant_turn({}, transport, key, target, request, recorder());
    ASSERT_TRUE(turn) << turn.error().joined();
    auto& out = std::get<std::vector<Value>>(*turn);
    // The reasoning item is kept beside the call. The request asks for its encrypted content and
    // sets "store" to false, so the history held here is what carries it on.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], call);
    EXPECT_EQ(shown, std::vector<std::string>{"{\"a\":1}"});
    auto sent = fake.requests().at(0);
    EXPECT_EQ(sent.path, "/v1/responses");
    // Here the items go out as "input" and the tool stays flat, unlike the chat-completions body,
    // where both are reshaped.
    EXPECT_EQ(
        sent.body,
        R"({"include":["reasoning.encrypted_content"],"input":[{"content":"go","role":"user"}],"instructions":"sys","max_output_tokens":16000,)"
        R"("model":"gpt-5","store":false,"stream":true,"tool_choice":"required",)"
        R"("tools":[{"description":"d","name":"answer_in_chat","parameters":{"type":"object"},"type":"function"}]})");

    // Without deltas the whole arguments are shown when the call is done.
    shown.clear();
    // The stream stops after a finished call but without response.completed. The preview has been
    // filled by then, yet the turn fails, so a shown preview does not prove that a turn succeeded.
    fake.reply(sse_reply({Value{{"type", "response.output_item.done"}, {"item", call}}}));
    auto cut = run_assistant_turn({}, transport, key, target, request, recorder());
    EXPECT_EQ(cut.error().joined(), "Ответ OpenAI завершился без подтверждения результата");
    EXPECT_EQ(shown, std::vector<std::string>{"{\"a\":1}"});

    // A call without call_id could not be answered later, so the turn fails and names the missing
    // field.
    fake.reply(sse_reply(
        {Value::parse(R"({"type":"response.output_item.done","item":{"type":"function_call","name":"x"}})")}));
    EXPECT_EQ(run_assistant_turn({}, transport, key, target, request, recorder()).error().joined(),
              "Повреждён вызов инструмента OpenAI: missing field `call_id`");
    fake.reply(json_reply(Value{{"error", {{"code", "rate_limit_exceeded"}}}}, 429));
    EXPECT_EQ(run_assistant_turn({}, transport, key, target, request, recorder()).error().joined(),
              "OpenAI сообщил о превышении лимита запросов");
    // Same provider as above but another connection kind: for a subscription, a 401 tells the user
    // to sign in again.
    ResolvedConnection chatgpt{"tok", ConnectionKind::chatgpt, ApiProvider::openai, {}};
    fake.reply(json_reply(Value::object(), 401));
    EXPECT_EQ(run_assistant_turn({}, transport, chatgpt, target, request, recorder()).error().joined(),
              "OpenAI отклонил доступ к подписке. Выполните вход в ChatGPT заново.");
}

// The stop is requested before the turn starts, while a complete reply is queued. The result must
// still be an interruption, which counts as success and not as an error, and the preview stays
// untouched.
TEST_F(TurnTest, StopEndsTheTurnAsInterrupted) {
    std::stop_source run_state;
    run_state.request_stop();
    fake.reply(sse_reply({Value::parse(R"({"type":"response.completed","response":{"output":[]}})")}));
    ResolvedConnection key{"sk", ConnectionKind::openai_key, ApiProvider::openai, {}};
    auto turn = run_assistant_turn(run_state.get_token(), transport, key, target, request, recorder());
    ASSERT_TRUE(turn);
    EXPECT_TRUE(std::holds_alternative<Interrupted>(*turn));
    EXPECT_TRUE(shown.empty());
}

// One request object is reused for every provider, so fields set for an earlier one, such as the
// topic and the effort, still apply to the later ones.
TEST_F(TurnTest, WebResearch) {
    WebResearchRequest r;
    r.provider = ApiProvider::kimi;
    r.credential = {"k", std::nullopt};
    // A topic of nothing but spaces counts as missing and is refused before anything is sent.
    r.request = Value{{"topic", "   "}};
    EXPECT_EQ(request_web_research(transport, {}, target, r).error().joined(), "Укажите тему поиска");
    EXPECT_TRUE(fake.requests().empty());

    // The 500-character topic is cut to 400 in the query below, which leaves no room for the
    // question.
    r.request = Value{{"topic", std::string(500, 't')}, {"question", "q"}};
    fake.reply(json_reply(Value::parse(R"({"search_results":[
        {"title":"A","url":"https://a.example","chunks":[{"text":"1"},{"text":""},{"text":"3"},{"text":"4"}]},
        {"title":"F","url":"ftp://f.example/"},
        {"title":"B","url":"https://b.example/","snippet":"s"},
        {"title":"C","url":"https://c.example/"},{"title":"D","url":"https://d.example/"},{"title":"E","url":"https://e.example/"},
        {"title":"G","url":"https://g.example/"}]})")));
    auto kimi = request_web_research(transport, {}, target, r);
    ASSERT_TRUE(kimi) << kimi.error().joined();
    // The first five results are A, F, B, C and D; F is dropped for its ftp address, leaving four.
    // Within A the empty chunk uses up one of three places, so "4" is left out. Each entry is
    // title, newline, text, and entries are joined by a blank line, so C without text gives three
    // newlines in a row.
    EXPECT_EQ(kimi->notes, "A\n1\n\n3\n\nB\ns\n\nC\n\n\nD\n");
    EXPECT_EQ(kimi->citations.size(), 4u);
    // The address is normalised on the way: a bare host gains its trailing slash.
    EXPECT_EQ(kimi->citations[0].url, "https://a.example/");
    EXPECT_EQ(fake.requests().back().path, "/v1/tools/search_pro");
    EXPECT_EQ(fake.requests().back().body,
              R"({"limit":5,"text_query":")" + std::string(400, 't') + R"(","timeout_seconds":30})");

    r.provider = ApiProvider::openai;
    EXPECT_EQ(request_web_research(transport, {}, target, r).error().joined(),
              "Веб-поиск недоступен для этого подключения");

    r.provider = ApiProvider::claude;
    r.model = "claude-opus-5";
    r.request = Value{{"topic", "x"}};
    // Both citations point to one address, so a single one remains, with the title seen first.
    fake.reply(json_reply(Value::parse(R"({"content":[{"type":"text","text":"notes","citations":[
        {"type":"web_search_result_location","url":"https://s.example/p","title":"S"},
        {"type":"web_search_result_location","url":"https://s.example/p","title":"S again"}]}]})")));
    auto claude = request_web_research(transport, {}, target, r);
    ASSERT_TRUE(claude);
    EXPECT_EQ(web_research_text(*claude),
              R"({"notes":"notes","citations":[{"title":"S","url":"https://s.example/p"}]})");
    Value body = Value::parse(fake.requests().back().body);
    EXPECT_EQ(compact(body["tools"]), R"([{"max_uses":5,"name":"web_search","type":"web_search_20250305"}])");
    EXPECT_EQ(body["max_tokens"], 5000);
    // The request object itself, as compact JSON text, is the user's message.
    EXPECT_EQ(body["messages"][0]["content"][0]["text"], R"({"topic":"x"})");

    r.provider = ApiProvider::grok;
    r.model = "grok-4.5";
    r.effort = "high";
    fake.reply(json_reply(Value::parse(
        R"({"output":[{"content":[{"type":"output_text","text":"g","annotations":[{"type":"url_citation","url":"https://x.example","title":"X"}]}]}]})")));
    auto grok = request_web_research(transport, {}, target, r);
    ASSERT_TRUE(grok);
    // Grok's annotations end up in the same citation type, with the same slash added.
    EXPECT_EQ(grok->citations, (std::vector<Citation>{{"X", "https://x.example/"}}));
    Value grok_body = Value::parse(fake.requests().back().body);
    EXPECT_EQ(fake.requests().back().path, "/v1/responses");
    EXPECT_EQ(compact(grok_body["tools"]), R"([{"type":"web_search"}])");
    EXPECT_EQ(grok_body["store"], false);
    // Unlike the Claude request, which caps its answer at 5000 tokens, this one sends no cap.
    EXPECT_FALSE(grok_body.contains("max_output_tokens"));

    // Gemini and OpenRouter search through a tool of their own in their usual request; the body
    // around the prompt is compared byte for byte.
    struct Case {
        ApiProvider provider;
        const char* model;
        const char* reply;
        const char* path;
        // The text before and after the system prompt. The split keeps the long prompt out of the
        // table; where it falls depends on key order, late in Gemini's body and early in
        // OpenRouter's.
        std::string_view before_prompt, after_prompt;
    };
    for (const Case& c : std::initializer_list<Case>{
             {ApiProvider::gemini, "gemini-2.5-pro",
              R"({"candidates":[{"content":{"parts":[{"text":"n"}]},"groundingMetadata":{"groundingChunks":[{"web":{"uri":"https://w.example/","title":"W"}}]}}]})",
              "/v1beta/models/gemini-2.5-pro:generateContent",
              R"({"contents":[{"parts":[{"text":"{\"topic\":\"x\"}"}],"role":"user"}],"generationConfig":{"maxOutputTokens":5000,)"
              R"("thinkingConfig":{"thinkingBudget":8192}},"systemInstruction":{"parts":[{"text":")",
              R"("}]},"tools":[{"googleSearch":{}}]})"},
             {ApiProvider::openrouter, "openai/gpt-5",
              R"({"choices":[{"message":{"content":"n","annotations":[{"type":"url_citation","url_citation":{"url":"https://w.example/","title":"W"}}]}}]})",
              "/api/v1/chat/completions", R"({"max_tokens":5000,"messages":[{"content":")",
              R"(","role":"system"},{"content":"{\"topic\":\"x\"}","role":"user"}],"model":"openai/gpt-5",)"
              R"("reasoning":{"effort":"high"},"tools":[{"type":"openrouter:web_search"}]})"},
         }) {
        r.provider = c.provider;
        r.model = c.model;
        fake.reply(json_reply(Value::parse(c.reply)));
        auto answer = request_web_research(transport, {}, target, r);
        ASSERT_TRUE(answer) << answer.error().joined();
        EXPECT_EQ(web_research_text(*answer),
                  R"({"notes":"n","citations":[{"title":"W","url":"https://w.example/"}]})");
        const std::string sent = fake.requests().back().body;
        EXPECT_EQ(fake.requests().back().path, c.path);
        EXPECT_TRUE(sent.starts_with(c.before_prompt)) << sent;
        EXPECT_TRUE(sent.ends_with(c.after_prompt)) << sent;
        // The two comparisons above would also accept an empty prompt, so a phrase from it is
        // looked for as well.
        EXPECT_NE(sent.find("Prepare concise research notes"), std::string::npos);
    }
}

// Checks how a connection id and a credential source become a connection, then sends one request
// through that path.
TEST_F(TurnTest, ConfiguredConnection) {
    CredentialSource credentials;
    credentials.provider_access = [](ApiProvider p) -> Result<ProviderAccess> {
        if (p == ApiProvider::gemini) return ProviderAccess{"ya29.token", "quota-proj"};
        if (p == ApiProvider::claude) return ProviderAccess{"sk-ant", std::nullopt};
        // The source's own error has to reach the caller unchanged, as the "kimi" lookup below
        // expects.
        return Error("Подключите провайдера AI в настройках");
    };
    credentials.chatgpt_access = []() -> Result<std::string> { return std::string("chatgpt-token"); };
    // Answers "high" whatever is asked, so the last check can tell its answer from the "max" in
    // the request.
    credentials.effort = [](std::string_view, std::string_view, std::string_view) { return std::string("high"); };
    AiContext context{&transport, &credentials, &tables};
    // Ids are matched exactly: an empty one or one in another case is not connected.
    for (std::string_view bad : {"", "CHATGPT", "OpenAI"})
        EXPECT_EQ(resolve_ai_connection(context, bad).error().joined(), "Подключите AI в настройках");
    EXPECT_EQ(resolve_ai_connection(context, "gemini")->kind, ConnectionKind::google_session);
    EXPECT_EQ(resolve_ai_connection(context, "gemini")->quota_project, "quota-proj");
    EXPECT_EQ(resolve_ai_connection(context, "chatgpt")->kind, ConnectionKind::chatgpt);
    EXPECT_EQ(resolve_ai_connection(context, "kimi").error().joined(), "Подключите провайдера AI в настройках");

    fake.reply(json_reply(Value::parse(R"({"content":[{"type":"text","text":"{\"t\":1}"}]})")));
    AiRequest r;
    r.connection_id = "claude";
    r.model = "claude-opus-5";
    r.requested_effort = "max";
    r.schema = R"({"type":"object"})";
    r.prompt = "p";
    auto text = run_ai_request(context, r);
    ASSERT_TRUE(text) << text.error().joined();
    EXPECT_EQ(*text, R"({"t":1})");
    // The effort sent is the one the credential source chose, not the one requested.
    EXPECT_EQ(Value::parse(fake.requests().back().body)["output_config"]["effort"], "high");
}

}  // namespace
}  // namespace mirrowlane::ai
