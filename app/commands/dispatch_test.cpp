/*
 * Runs calls through a command table from arguments to answer and compares the results with
 * literal texts. The fixture registers commands that exist only for these tests; a call names one,
 * its parameters are decoded in declared order, and the body's result, or the first decoding
 * failure, comes back as one answer in a CallRecord. Latches hold chosen bodies open so that the
 * tests can see what runs meanwhile. Bodies capture locals of the test by reference, so a test
 * that blocks one must release it and wait for its answer before returning.
 */
#include "app/commands/dispatch.hpp"

#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/test_support.hpp"
#include "core/model/json_forms.hpp"

namespace mirrowlane::app {
namespace {

using testing::error_answer;
using testing::json_answer;

// Listed in the order of the enumerators below, because the probe body indexes this array with the
// enumerator's value: `builtin` is 2 and gives "builtin". Reordering one without the other changes
// the echoed name.
constexpr std::array<std::string_view, 3> kAccessNames{"ask", "sensitive", "builtin"};
enum class Access : unsigned char { ask, sensitive, builtin };

// Expected rejections are built with the function under test, so the tests using this helper check
// the key, command and reason; the wording around them is pinned by the literal in AreExact.
std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
    return invalid_args_text(key, command, reason);
}

// Commands that exist only here: one that echoes every kind of argument it decoded, and a few
// that show how answers and failures travel.
class DispatchTest : public testing::ShellFixture {
protected:
    // Fresh for each test, since the framework constructs a new fixture every time. That lets
    // several tests add their own "ask", which would end the process if it were added twice to one
    // table.
    CommandTable table;

    DispatchTest() {
        // The parameter descriptions after the body match its arguments by position, nine of each.
        // Their order is also the decoding order, which the failure cases below rely on.
        table.add(
            "probe", CommandMode::sync,
            [](std::string id, std::optional<std::string> title, std::uint64_t index, std::optional<std::uint64_t> line,
               std::optional<bool> flag, std::vector<std::string> ids, Access access, std::optional<Language> language,
               std::optional<model::Position> at) {
                // Absent optionals are written as explicit nulls, so every answer has all nine
                // keys. The expected texts list the keys alphabetically, so the order of these
                // assignments doesn't show.
                json::Value out = json::Value::object();
                out["id"] = id;
                out["title"] = title ? json::Value(*title) : json::Value();
                out["index"] = index;
                out["line"] = line ? json::Value(*line) : json::Value();
                out["flag"] = flag ? json::Value(*flag) : json::Value();
                out["ids"] = ids;
                out["access"] = kAccessNames[static_cast<std::size_t>(access)];
                out["language"] = language ? json::Value(language_text(*language)) : json::Value();
                out["at"] = at ? model::position_to_json_value(*at) : json::Value();
                return out;
            },
            param::text("id"), param::optional_text("title"), param::whole("index"), param::optional_whole("line"),
            param::optional_boolean("flag"), param::texts("ids"),
            param::enumeration<Access>("access", "Access", kAccessNames), param::optional_language(),
            param::optional_record<model::Position>("at", "Position", model::read_position));
        // The context goes in front of the original message, so the answer reads "Папка проекта
        // недоступна: Нет доступа".
        table.add("fail", CommandMode::sync,
                  []() -> Result<void> { return Error("Нет доступа").context("Папка проекта недоступна"); });
        table.add("nothing", CommandMode::sync, []() -> Result<void> { return {}; });
        // The length is given because the first byte is zero; built from the literal alone, the
        // string would be empty.
        table.add("bytes_back", CommandMode::sync, [] { return Reply::raw_bytes(std::string("\x00\xff", 2)); });
        // Takes the payload undecoded, so the body itself has to tell raw bytes from JSON
        // arguments.
        table.add(
            "take_bytes", CommandMode::sync,
            [](const Payload& payload) -> Result<std::string> {
                const auto* raw = std::get_if<RawBytes>(&payload);
                if (!raw) return Error("expected bytes");
                return std::to_string(raw->bytes.size());
            },
            param::payload);
        // The value comes from the window the call names, not from a key in its arguments, so `{}`
        // is enough to call it.
        table.add("window_of", CommandMode::sync, [](std::string window) { return window; }, param::window);
        // The longest name a command may have.
        table.add("generate_selection_document", CommandMode::sync, [] { return true; });
    }
};

TEST(CommandTexts, AreExact) {
    // The name is quoted as received: the trailing space of "ask " stays, which leaves two spaces
    // before "not found".
    EXPECT_EQ(command_not_found_text("ask "), "Command ask  not found");
    EXPECT_EQ(invalid_args_text("id", "get_project", "why"), "invalid args `id` for command `get_project`: why");
    EXPECT_EQ(missing_key_reason("get_project", "id"), "command get_project missing required key id");
    EXPECT_EQ(bytes_payload_reason("get_project", "id"),
              "command get_project expected a value for key id but the IPC call used a bytes payload");
    // Each added context goes to the front, so the last one added is read first and the root cause
    // last.
    EXPECT_EQ(command_error_text(Error("EACCES").context("Папка проекта недоступна").context("outer")),
              "outer: Папка проекта недоступна: EACCES");
    EXPECT_EQ(command_error_text(Error("SHARE_READ_ONLY")), "SHARE_READ_ONLY");
}

TEST_F(DispatchTest, OnlyWholeNamesOfServedLengthsAreTaken) {
    // With this three-letter name the table holds both ends of the range: "ask" with 3 characters
    // and "generate_selection_document" with 27. The refused names include one of 2 and one of 28,
    // besides near misses in case and spacing.
    table.add("ask", CommandMode::sync, [] { return true; });
    for (std::string_view name : {"as", "generate_selection_documents", "Ask", "ask ", " ask", "", "asks", "PROBE"}) {
        // For a call that isn't taken, the helper also checks that nothing was answered.
        EXPECT_FALSE(call(table, std::string(name), "{}").handled) << name;
    }
    for (std::string_view name : {"ask", "generate_selection_document"}) {
        auto outcome = call(table, std::string(name), "{}");
        EXPECT_TRUE(outcome.handled) << name;
        EXPECT_EQ(outcome.answer, json_answer("true")) << name;
    }
    // Four characters, the last one zero. A comparison that stopped at the zero would see "ask"
    // and wrongly take the call.
    EXPECT_FALSE(call(table, std::string("ask\0", 4), "{}").handled);
}

TEST_F(DispatchTest, DecodedArgumentsReachTheBody) {
    struct Case {
        std::string_view arguments;
        std::string_view answer;
    };
    // Answers are compared as text, so key order and number formatting count too. The index
    // 18446744073709551615 is the largest 64-bit unsigned value and would lose digits if it passed
    // through a double. In the last case `[1,2,true]` fills x, y and suggested in that order,
    // while the object form without `suggested` is echoed without it.
    for (
        auto [arguments, answer] : std::initializer_list<Case>{
            // Optional arguments absent, and null alike; keys it does not declare ignored.
            {R"({"id":"p","index":0,"ids":[],"access":"ask"})",
             R"({"access":"ask","at":null,"flag":null,"id":"p","ids":[],"index":0,"language":null,"line":null,"title":null})"},
            {R"({"id":"p","title":null,"index":0,"line":null,"flag":null,"ids":[],"access":"ask","language":null,"at":null,"extra":5,"cardId":{}})",
             R"({"access":"ask","at":null,"flag":null,"id":"p","ids":[],"index":0,"language":null,"line":null,"title":null})"},
            {R"({"id":"","title":"T","index":18446744073709551615,"line":7,"flag":false,"ids":["a","b"],"access":"builtin","language":"en","at":{"x":-3,"y":4}})",
             R"({"access":"builtin","at":{"x":-3,"y":4},"flag":false,"id":"","ids":["a","b"],"index":18446744073709551615,"language":"en","line":7,"title":"T"})"},
            // Records in positional form; enumerations in their one-key form.
            {R"({"id":"p","index":1,"ids":[],"access":{"sensitive":null},"at":[1,2,true]})",
             R"({"access":"sensitive","at":{"suggested":true,"x":1,"y":2},"flag":null,"id":"p","ids":[],"index":1,"language":null,"line":null,"title":null})"},
        }) {
        EXPECT_EQ(call(table, "probe", arguments).answer, json_answer(std::string(answer))) << arguments;
    }
}

TEST_F(DispatchTest, DecodingFailuresNameTheKeyTheCommandAndTheReason) {
    struct Case {
        std::string_view arguments;
        std::string_view key;
        std::string_view reason;
    };
    // Parameters are decoded in the order id, title, index, line, flag, ids, access, language, at,
    // so each case gives valid values for the required ones before the key it targets. Null and
    // absence differ for a required key: `{"id":null}` is a wrong type, `{}` a missing key. A
    // negative index is a wrong value, but 1.5 is a wrong type. For a bad list element the reason
    // describes the element, while the key stays `ids`.
    for (auto [arguments, key, reason] : std::initializer_list<Case>{
             {R"({})", "id", "command probe missing required key id"},
             {R"([])", "id", "command probe missing required key id"},
             {R"({"id":5})", "id", "invalid type: integer `5`, expected a string"},
             {R"({"id":null})", "id", "invalid type: null, expected a string"},
             // The first failing parameter wins; the later ones are not looked at.
             {R"({"id":true,"index":-1})", "id", "invalid type: boolean `true`, expected a string"},
             {R"({"id":"p","title":5})", "title", "invalid type: integer `5`, expected a string"},
             {R"({"id":"p"})", "index", "command probe missing required key index"},
             {R"({"id":"p","index":-1})", "index", "invalid value: integer `-1`, expected usize"},
             {R"({"id":"p","index":1.5})", "index", "invalid type: floating point `1.5`, expected usize"},
             {R"({"id":"p","index":"1"})", "index", "invalid type: string \"1\", expected usize"},
             {R"({"id":"p","index":0,"line":-2})", "line", "invalid value: integer `-2`, expected usize"},
             {R"({"id":"p","index":0,"flag":"yes"})", "flag", "invalid type: string \"yes\", expected a boolean"},
             {R"({"id":"p","index":0,"ids":"a"})", "ids", "invalid type: string \"a\", expected a sequence"},
             {R"({"id":"p","index":0,"ids":["a",1]})", "ids", "invalid type: integer `1`, expected a string"},
             {R"({"id":"p","index":0,"ids":null})", "ids", "invalid type: null, expected a sequence"},
             {R"({"id":"p","index":0,"ids":[]})", "access", "command probe missing required key access"},
             {R"({"id":"p","index":0,"ids":[],"access":"never"})", "access",
              "unknown variant `never`, expected one of `ask`, `sensitive`, `builtin`"},
             {R"({"id":"p","index":0,"ids":[],"access":"Ask"})", "access",
              "unknown variant `Ask`, expected one of `ask`, `sensitive`, `builtin`"},
             {R"({"id":"p","index":0,"ids":[],"access":null})", "access", "invalid type: null, expected string or map"},
             {R"({"id":"p","index":0,"ids":[],"access":"ask","language":"de"})", "language",
              "unknown variant `de`, expected `ru` or `en`"},
             {R"({"id":"p","index":0,"ids":[],"access":"ask","at":{"x":1}})", "at", "missing field `y`"},
             {R"({"id":"p","index":0,"ids":[],"access":"ask","at":[1]})", "at",
              "invalid length 1, expected struct Position with 3 elements"},
             {R"({"id":"p","index":0,"ids":[],"access":"ask","at":{"x":"1","y":2}})", "at",
              "invalid type: string \"1\", expected i32"},
             {R"({"id":"p","index":0,"ids":[],"access":"ask","at":"here"})", "at",
              "invalid type: string \"here\", expected struct Position"},
         }) {
        EXPECT_EQ(call(table, "probe", arguments).answer, error_answer(invalid(key, "probe", reason))) << arguments;
    }
}

// Bytes that happen to spell valid JSON are still not parsed as arguments. For `take_bytes` the
// count includes the final zero byte, and the answer is a quoted "5" because the body returns a
// string.
TEST_F(DispatchTest, ABytesPayloadFailsTheFirstKeyedParameter) {
    auto outcome = call_payload(table, "probe", RawBytes{"{\"id\":\"p\"}"});
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.answer,
              error_answer("invalid args `id` for command `probe`: command probe expected a value for key id but the "
                           "IPC call used a bytes payload"));
    // The command that takes the whole payload gets the bytes; one without keys ignores them.
    EXPECT_EQ(call_payload(table, "take_bytes", RawBytes{std::string("\x89PNG\0", 5)}).answer, json_answer("\"5\""));
    EXPECT_EQ(call_payload(table, "nothing", RawBytes{"x"}).answer, json_answer("null"));
}

TEST_F(DispatchTest, AnswersAndFailuresOfTheBody) {
    EXPECT_EQ(call(table, "fail", "{}").answer, error_answer("Папка проекта недоступна: Нет доступа"));
    // A command without parameters still accepts arguments and ignores them; a successful empty
    // result answers null.
    EXPECT_EQ(call(table, "nothing", R"({"language":"ru"})").answer, json_answer("null"));
    // The extra parentheses keep the macro from splitting the braced value at its comma.
    EXPECT_EQ(call(table, "bytes_back", "{}").answer, (Answer{Answer::Kind::bytes, std::string("\x00\xff", 2)}));
    // The last argument replaces the helper's default window, "main".
    EXPECT_EQ(call(table, "window_of", "{}", "settings").answer, json_answer("\"settings\""));
}

TEST_F(DispatchTest, ChannelsComeFromTheirHandles) {
    // The body both sends a message and returns the id, so one call shows that the decoded handle
    // reaches the right channel.
    table.add(
        "stream", CommandMode::sync,
        [](Channel channel) {
            channel.send(json::Value{{"percent", 50}});
            return channel.id;
        },
        param::channel("onProgress"));

    // Called by hand rather than through `call`, which keeps its record to itself, while this test
    // also reads the channel messages. The record must be owned by a shared_ptr, because its
    // resolver and outlet take shared_from_this.
    auto record = std::make_shared<testing::CallRecord>();
    auto parsed = json::parse_value(R"({"onProgress":{"__channel":7}})");
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(invoke_handler(table, shell, record->invocation("stream", *parsed)));
    EXPECT_EQ(record->wait(), json_answer("7"));
    // Safe to read now without a further wait: the body sends before it returns, so the message
    // was recorded before the answer.
    auto messages = record->messages();
    // Stops the test here on a wrong count, since the lines below index the first message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, 7u);
    EXPECT_EQ(messages[0].second, (json::Value{{"percent", 50}}));

    struct Case {
        std::string_view arguments;
        std::string_view reason;
    };
    // A handle is an object whose sole key is `__channel`, holding an unsigned integer. A wrong
    // shape, such as an extra key, is reported against the whole handle; a bad id inside a right
    // shape is reported as a number, expecting u64.
    for (auto [arguments, reason] : std::initializer_list<Case>{
             {R"({})", "command stream missing required key onProgress"},
             {R"({"onProgress":null})", "invalid type: null, expected a channel handle {\"__channel\": ID}"},
             {R"({"onProgress":"__CHANNEL__:7"})",
              "invalid type: string \"__CHANNEL__:7\", expected a channel handle {\"__channel\": ID}"},
             {R"({"onProgress":{"id":7}})", "invalid value: map, expected a channel handle {\"__channel\": ID}"},
             {R"({"onProgress":{"__channel":7,"x":1}})",
              "invalid value: map, expected a channel handle {\"__channel\": ID}"},
             {R"({"onProgress":{"__channel":"7"}})", "invalid type: string \"7\", expected u64"},
             {R"({"onProgress":{"__channel":-7}})", "invalid value: integer `-7`, expected u64"},
         }) {
        EXPECT_EQ(call(table, "stream", arguments).answer, error_answer(invalid("onProgress", "stream", reason)))
            << arguments;
    }
}

TEST_F(DispatchTest, AsynchronousCommandsAnswerFromATaskAfterTheCallWasTaken) {
    // Keeps the body from finishing until the test has seen that no answer exists yet.
    std::latch release(1);
    std::thread::id body_thread;
    // The stop token is supplied by `param::stop` and needs no key in the arguments.
    table.add(
        "ask", CommandMode::async,
        [&](std::string id, std::stop_token) -> Result<std::string> {
            release.wait();
            // Written before the answer is delivered. The test reads it only after `wait`, and the
            // record's mutex orders the two accesses.
            body_thread = std::this_thread::get_id();
            if (id == "bad") return Error("no such card");
            return "answer for " + id;
        },
        param::text("id"), param::stop);

    auto record = std::make_shared<testing::CallRecord>();
    auto arguments = json::parse_value(R"({"id":"p1","language":"ru"})");
    ASSERT_TRUE(arguments);
    // Returning at all shows that the body isn't run inside the call: on this thread it would
    // block on the latch, which is opened only further down.
    ASSERT_TRUE(invoke_handler(table, shell, record->invocation("ask", *arguments)));
    EXPECT_EQ(record->answer_count(), 0u);  // the body waits for the release
    release.count_down();
    EXPECT_EQ(record->wait(), json_answer("\"answer for p1\""));
    EXPECT_NE(body_thread, std::this_thread::get_id());

    // Decoding happens in the task too: the call is taken first, the rejection comes later.
    auto outcome = call(table, "ask", R"({"id":5})");
    // Taken even though decoding fails, so `handled` tells only that the command exists. The latch
    // stays open once it reaches zero, so this and later calls don't block.
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.answer,
              error_answer("invalid args `id` for command `ask`: invalid type: integer `5`, expected a string"));
    EXPECT_EQ(call(table, "ask", R"({"id":"bad"})").answer, error_answer("no such card"));
    EXPECT_EQ(call_payload(table, "ask", RawBytes{"x"}).answer,
              error_answer("invalid args `id` for command `ask`: command ask expected a value for key id but the IPC "
                           "call used a bytes payload"));
}

// A slow synchronous call holds up neither the calling thread nor the calls after it; those
// that change something still take effect in the order they were made.
TEST_F(DispatchTest, ASlowSynchronousCallHoldsUpNoOther) {
    // One latch for each body to be held, so the listing can stay blocked while the routes are
    // released and finish.
    std::latch listing_may_end(1), first_route_may_end(1);
    std::mutex mutex;
    std::vector<std::string> routes;
    table.add("list_projects", CommandMode::sync, [&] {
        listing_may_end.wait();
        return true;
    });
    table.add("get_project", CommandMode::sync, [](std::string id) { return id; }, param::text("id"));
    table.add(
        "save_route", CommandMode::sync,
        [&](std::string id) {
            // Waits before taking the lock. If "second" were started early it could still append
            // itself, and the order check at the end would catch it; waiting with the mutex held
            // would hide that.
            if (id == "first") first_route_may_end.wait();
            std::lock_guard lock(mutex);
            routes.push_back(id);
            return true;
        },
        param::text("id"));

    // Returns the record without waiting for its answer, so several calls can be pending at once.
    // It uses EXPECT because the ASSERT macros can't be used in a function that returns a value.
    auto send = [&](const std::string& name, std::string_view arguments) {
        auto record = std::make_shared<testing::CallRecord>();
        auto parsed = json::parse_value(arguments);
        EXPECT_TRUE(parsed);
        EXPECT_TRUE(invoke_handler(table, shell, record->invocation(name, *parsed)));
        return record;
    };
    auto listing = send("list_projects", "{}");
    auto project = send("get_project", R"({"id":"p"})");
    // This answer arrives while the listing is still blocked; if calls ran strictly one after
    // another, the wait would time out.
    EXPECT_EQ(project->wait(), json_answer("\"p\""));
    EXPECT_EQ(listing->answer_count(), 0u) << "the listing is still running";

    auto first = send("save_route", R"({"id":"first"})");
    auto second = send("save_route", R"({"id":"second"})");
    // The read overtakes both the listing and the blocked routes, so only the second route has to
    // wait for the first.
    EXPECT_EQ(send("get_project", R"({"id":"q"})")->wait(), json_answer("\"q\""));
    first_route_may_end.count_down();
    EXPECT_EQ(first->wait(), json_answer("true"));
    EXPECT_EQ(second->wait(), json_answer("true"));
    // Read without the mutex: both routes have answered, so no body writes to the vector any more.
    EXPECT_EQ(routes, (std::vector<std::string>{"first", "second"}));
    // Needed before the test returns, as the listing's body still waits on this local latch.
    listing_may_end.count_down();
    EXPECT_EQ(listing->wait(), json_answer("true"));
}

TEST_F(DispatchTest, ManyCallsInFlightEachGetTheirOwnAnswer) {
    table.add("echo", CommandMode::async, [](std::string id) { return id; }, param::text("id"));
    constexpr int kCalls = 32;
    // One record for each call, so an answer delivered to the wrong caller shows up as a wrong
    // number.
    std::vector<std::shared_ptr<testing::CallRecord>> records;
    for (int i = 0; i < kCalls; ++i) {
        records.push_back(std::make_shared<testing::CallRecord>());
        json::Value arguments{{"id", std::to_string(i)}};
        // All 32 calls are sent before the first wait, so that they can overlap.
        ASSERT_TRUE(invoke_handler(table, shell, records.back()->invocation("echo", arguments)));
    }
    for (int i = 0; i < kCalls; ++i) {
        // Record 5, for example, must hold the quoted text "5", whatever order the calls finish
        // in.
        EXPECT_EQ(records[static_cast<std::size_t>(i)]->wait(), json_answer("\"" + std::to_string(i) + "\""));
        EXPECT_EQ(records[static_cast<std::size_t>(i)]->answer_count(), 1u);
    }
}

TEST_F(DispatchTest, TheTableKnowsEachCommandsParameters) {
    auto probe = table.find("probe");
    // Stops before the pointer is followed; `find` gives null for an unknown name, as the last
    // check here shows.
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->mode, CommandMode::sync);
    // Counts every description given to `add`; the indexes below follow that same order, so 6 is
    // `access` and 7 is `language`.
    ASSERT_EQ(probe->params.size(), 9u);
    EXPECT_EQ(probe->params[0].key, "id");
    EXPECT_EQ(probe->params[0].type, "text");
    EXPECT_FALSE(probe->params[0].optional);
    EXPECT_EQ(probe->params[1].key, "title");
    EXPECT_TRUE(probe->params[1].optional);
    // This is the type name passed to `param::enumeration`, not one derived from the C++ type.
    EXPECT_EQ(probe->params[6].type, "Access");
    EXPECT_EQ(probe->params[7].type, "Language");
    // Parameters filled from outside the arguments are listed too, and `source` tells them apart.
    EXPECT_EQ(table.find("window_of")->params[0].source, ParamInfo::Source::window);
    EXPECT_EQ(table.find("probe "), nullptr);
}

// Each statement runs in a child process that must die with a matching message on its error
// output, so the test process survives a rejected name.
TEST(CommandTableDeathTest, NamesAreUniqueAndOfServedLengths) {
    auto add = [](std::string_view name) {
        CommandTable table;
        // Registered first, so that adding "ask" again fails as a duplicate, while "as" fails for
        // its length in an otherwise valid table.
        table.add("ask", CommandMode::sync, [] { return true; });
        table.add(name, CommandMode::sync, [] { return true; });
    };
    EXPECT_DEATH(add("ask"), "command table: ask");
    EXPECT_DEATH(add("as"), "command table: as");
    EXPECT_DEATH(add("generate_selection_documents"), "command table");
}

}  // namespace
}  // namespace mirrowlane::app
