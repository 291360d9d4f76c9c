// The card commands that have a model write, over a real store and real folders, against a
// scripted provider on loopback.

#include "app/card_writing/generation_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/ai_connections/ai_http.hpp"
#include "app/card_writing/card_request.hpp"
#include "app/sources/changed_sources.hpp"
#include "app/state/test_app.hpp"
#include "core/ai/endpoints.hpp"
#include "core/base/sha256.hpp"
#include "core/model/digests.hpp"
#include "core/sources/lines.hpp"
#include "core/store/history.hpp"
#include "core/store/projects.hpp"
#include "core/store/prompts.hpp"
#include "core/store/settings.hpp"
#include "tests/fakes/ai/fake_provider.hpp"

namespace mirrowlane::app {
namespace {

using json::Value;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, since inserting an unopened stream's
// buffer adds nothing. store_bytes() relies on this when the journal file is absent. Binary mode
// keeps the bytes exact, with no newline translation.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A Responses stream whose text arrives in two pieces.
fakes::ScriptedReply streamed(std::string_view text) {
    auto delta = [](std::string_view d) { return Value{{"type", "response.output_text.delta"}, {"delta", d}}; };
    // The cut is made by byte count, not at a character boundary, so a text with multi-byte
    // characters could be split inside one. The answers scripted in these tests are ASCII.
    const std::size_t half = text.size() / 2;
    // The completed event carries an empty output array, so the answer can come from nowhere but
    // the two deltas. A reader that took the final text from the completed event would get nothing
    // here.
    return fakes::sse_reply({delta(text.substr(0, half)), delta(text.substr(half)),
                             Value{{"type", "response.completed"}, {"response", {{"output", Value::array()}}}}});
}

// A stream cut before the provider confirmed the answer.
fakes::ScriptedReply cut_stream(std::string_view text) {
    // The delta may hold a complete, well-formed answer, as in the failure cases below. What makes
    // such a case fail is the absent response.completed event, not the text.
    return fakes::sse_reply({Value{{"type", "response.output_text.delta"}, {"delta", text}}});
}

// The source and card numbers are zero-based positions in the lists sent with the request, not
// ids. For example, {0}, {0} in the first test cites input["sources"][0], which is src/orders.cpp,
// and input["cards"][0], which is "step".
std::string card_answer(std::string_view title, std::string_view body, std::vector<int> sources = {},
                        std::vector<int> cards = {}, std::optional<std::string> icon = std::nullopt) {
    Value answer = {{"title", title}, {"body", body}, {"sourceIndexes", sources}, {"cardIndexes", cards}};
    // Without an icon the key is left out altogether rather than sent as null.
    // RefreshKeepsFailingCardsStale uses this to get an answer that a refresh rejects.
    if (icon) answer["layerIcon"] = *icon;
    return answer.dump();
}

platform::Channel recorder(std::vector<Value>& sent) {
    auto outlet = std::make_shared<platform::Outlet>();
    // The lambda holds the caller's vector by reference, so the vector has to outlive any use of
    // the channel. The tests declare it just before the call they pass the channel to. Messages
    // are parsed on arrival, so tests compare fields and not raw text.
    outlet->channel = [&sent](std::uint64_t, std::string_view text) { sent.push_back(Value::parse(text)); };
    return platform::Channel{3, outlet};
}

// googletest builds a new fixture for each test, so the store, the scripted replies and the list
// of received requests start fresh. That is why tests can use fixed request indexes such as
// sent_body(0).
class Generation : public ::testing::Test {
protected:
    void SetUp() override {
        auto client = platform::http::Client::create({});
        ASSERT_TRUE(client) << client.error().joined();
        app.state().http = std::move(*client);
        ai::Endpoints e = ai::default_endpoints();
        // Whatever provider a request would go to, its origin is now the fake's, so the commands
        // run their real HTTP path against loopback. This has to happen before a test calls a
        // command that talks to a model.
        for (auto& [name, origin] : e.origins) origin = fake.origin();
        ai::install_endpoints(std::move(e));
        // The credential and the stored preferences have to name the same provider. Both say
        // openai, which is why the scripted replies take the form of a Responses stream.
        app.state().ai.credentials.value[ai::ApiProvider::openai] = ai::ApiKeyCredential{"sk-test"};
        store::Preferences preferences;
        preferences.provider = "openai";
        preferences.model = "gpt-5";
        ASSERT_TRUE(store::write_preferences(app.state().store, preferences));
    }

    // Stores the map with the folder "repo" below the test's root as its repository.
    void store_project(model::Project project) {
        // The id is fixed because the commands under test are called with "p1". Title and root
        // card are filled in only when the test left them empty, and the root fallback takes the
        // first card, so a map without a rootCardId needs at least one card.
        project.projectId = "p1";
        if (project.title.empty()) project.title = "Orders";
        if (project.rootCardId.empty()) project.rootCardId = project.cards.front().id;
        auto view = store::import_project(app.state().store, std::move(project), std::nullopt, repo(), nullptr);
        ASSERT_TRUE(view) << view.error().joined();
    }
    fs::path repo() const { return app.root() / "repo"; }

    // A source citing lines of a file as it is written now.
    model::Source cite(const std::string& path, std::string_view text, std::uint64_t start, std::uint64_t end) {
        // Writes the file as well as building the record, so the digests match the disk until a
        // test rewrites the path. Lines count from 1 and both ends are included: 2 to 3 of "int
        // a;\nint b;\nint c;\n" cites "int b;\nint c;". The first digest covers the whole text,
        // which lets a refresh tell a changed file from a changed fragment.
        app.write("repo/" + path, text);
        const auto lines = sources::split_lines(text);
        model::Source source;
        source.path = path;
        source.sha256 = sha256_hex(text);
        source.startLine = start;
        source.endLine = end;
        source.fragmentSha256 = sources::fragment_sha256(lines, {start, end});
        // The anchor is the digest of the first cited line alone. start has to be at least 1 and
        // within the file, because it is turned into a zero-based index here.
        source.fragmentAnchor = sha256_hex(lines[start - 1]);
        source.excerpt = sources::excerpt_text(lines, sources::LineRange{start, end});
        return source;
    }

    // Reads the map back from the store, so a test can compare what was saved with what a command
    // returned. A failed load is recorded as a test failure and yields an empty view, letting the
    // test run on to its other checks.
    store::ProjectView stored() {
        auto view = store::load_project(app.state().store, "p1");
        EXPECT_TRUE(view) << view.error().joined();
        return view ? *view : store::ProjectView{};
    }
    // The database file (and its journal), to show a failure wrote nothing.
    std::string store_bytes() {
        const fs::path db = app.state().data_directory / "fernhold.db";
        // With a write-ahead log, SQLite can leave committed changes in the -wal file while the
        // main file stays the same. Comparing the main file alone could therefore miss a write.
        return file_bytes(db) + "|" + file_bytes(db.native() + "-wal");
    }
    Value sent_body(std::size_t i) { return Value::parse(fake.requests().at(i).body); }
    // The message content is itself JSON held in a string, so callers parse it a second time to
    // reach its fields. at() in sent_body throws if fewer requests were made than the test
    // expects.
    std::string sent_input(std::size_t i) { return sent_body(i)["input"][0]["content"].get<std::string>(); }

    testing::TestApp app;
    fakes::FakeProvider fake;
};

model::Card card(std::string id, std::string title, std::string body = "Text.") {
    return model::Card{.id = std::move(id), .title = std::move(title), .body = std::move(body)};
}

// Follows one question through the request, the previews, the stored card and the saved prompt,
// then asks it again. No language is given, so the default, Russian, decides both the "language"
// field of the request and the labels written on the card.
TEST_F(Generation, AskWritesOneCardUnderTheAskedCard) {
    model::Card root = card("root", "Orders", "All about orders.");
    root.children = std::vector<std::string>{"step"};
    root.sequence = {"step"};
    model::Card step = card("step", "Checkout");
    step.sources = {cite("src/orders.cpp", "int a;\nint b;\nint c;\n", 1, 2)};
    store_project({.cards = {root, step}});

    fake.reply(streamed(card_answer("Why checkout", "Because [a](source:src/orders.cpp#L1).", {0}, {0})));
    std::vector<Value> previews;
    auto reply = answer_question(app.state(), {.id = "p1", .cardId = "step", .question = "why?"}, recorder(previews));
    ASSERT_TRUE(reply) << reply.error().joined();
    EXPECT_TRUE(reply->cardId.starts_with("answer-"));
    const model::Card* written = model::find_card(reply->project.project, reply->cardId);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->title, "Why checkout");
    EXPECT_EQ(written->dependsOn, (std::vector<std::string>{"step"}));
    ASSERT_TRUE(written->origin);
    // The typed question is not what the origin shows: it holds a fixed label, while the text
    // "why?" is kept as a card prompt, checked further down.
    EXPECT_EQ(written->origin.value_or(model::Question{}).question, "Вопрос по карточке");
    EXPECT_EQ(written->layerTitle, "Пояснение");
    // The step's answer comes right after it in the sequence that holds it.
    EXPECT_EQ(model::find_card(reply->project.project, "root")->sequence,
              (std::vector<std::string>{"step", reply->cardId}));
    ASSERT_FALSE(previews.empty());
    // Previews are built while the answer is still arriving, so earlier ones may hold part of the
    // body. The last one has to hold all of it.
    EXPECT_EQ(previews.back()["body"], "Because [a](source:src/orders.cpp#L1).");

    const Value body = sent_body(0);
    EXPECT_EQ(body["text"]["format"]["name"], "fernhold_card");
    EXPECT_EQ(body["max_output_tokens"], 8000);
    const Value input = Value::parse(sent_input(0));
    EXPECT_EQ(input["question"], "why?");
    EXPECT_EQ(input["language"], "Russian");
    EXPECT_EQ(input["existingCard"], nullptr);
    EXPECT_EQ(input["cards"][0]["id"], "step");
    EXPECT_EQ(input["sources"][0]["code"], "int a;\nint b;");
    EXPECT_EQ(written->sources, step.sources);

    auto prompts = store::card_prompts_of(app.state().store, "p1", reply->cardId);
    ASSERT_TRUE(prompts);
    ASSERT_EQ(prompts->size(), 1u);
    EXPECT_EQ((*prompts)[0].text, "why?");

    // The same question again is answered by the same card, without a request.
    std::vector<Value> none;
    auto again = answer_question(app.state(), {.id = "p1", .cardId = "step", .question = "why?"}, recorder(none));
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_EQ(again->cardId, reply->cardId);
    // The count is still 1 after the second call. No second reply was scripted either, so a
    // repeated request would have had no answer to use.
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Generation, FailedAnswersStoreNothing) {
    store_project({.cards = {card("root", "Orders", "See [b](card:b)."), card("b", "B")}});
    // Taken once, after the import, and compared after every case. A write left behind by one case
    // would therefore show up at that case.
    const std::string before = store_bytes();
    struct Case {
        AskArgs args;
        std::optional<fakes::ScriptedReply> reply;
        std::string error;
    };
    const std::string long_selection(1201, 'x');
    // The first four cases script no reply, because they have to be refused on their arguments
    // alone. The others get an answer and are refused on its content. The map has two cards and
    // neither cites a source, so source index 0 and card index 5 both lie outside the lists. An
    // answer to a question without a card may not link to cards, even to "b", which exists.
    std::vector<Case> cases = {
        {{.id = "p1", .cardId = "root", .selection = " " + long_selection}, {}, "Сократите вопрос или выделение"},
        {{.id = "p1", .cardId = "root", .question = "   "}, {}, "Введите вопрос"},
        {{.id = "p1", .selection = "a"}, {}, "Карточка не найдена"},
        {{.id = "p1", .cardId = "zz", .question = "q"}, {}, "Карточка не найдена"},
        {{.id = "p1", .question = "new topic"},
         streamed(card_answer("T", "Links [b](card:b).")),
         "Ответ на отдельный вопрос должен быть самостоятельным"},
        {{.id = "p1", .cardId = "root", .question = "q"},
         streamed(card_answer("T", "Body", {0})),
         "Модель сослалась на неизвестный исходник"},
        {{.id = "p1", .cardId = "root", .question = "q"},
         streamed(card_answer("T", "Body", {}, {5})),
         "Модель сослалась на неизвестную карточку"},
        {{.id = "p1", .cardId = "root", .question = "q"},
         streamed(card_answer("", "Body")),
         "Модель вернула некорректный заголовок"},
        {{.id = "p1", .cardId = "root", .question = "q"},
         cut_stream(card_answer("T", "Body")),
         "Ответ OpenAI завершился без подтверждения результата"},
    };
    for (Case& c : cases) {
        // A reply is queued only for the case that uses it. An unused one would stay in the queue
        // and answer a later case.
        if (c.reply) fake.reply(std::move(*c.reply));
        std::vector<Value> previews;
        auto reply = answer_question(app.state(), c.args, recorder(previews));
        EXPECT_EQ(testing::error_of(reply), c.error);
        EXPECT_EQ(store_bytes(), before) << c.error;
    }
}

TEST_F(Generation, ExplanationIdComesFromTheQuestion) {
    store_project({.cards = {card("root", "Orders", "Orders are paid at checkout.")}});
    fake.reply(streamed(card_answer("Checkout", "Explained.")));
    std::vector<Value> previews;
    auto first =
        answer_question(app.state(), {.id = "p1", .cardId = "root", .selection = " checkout "}, recorder(previews));
    ASSERT_TRUE(first) << first.error().joined();
    // The id is derived from the parent, the trimmed selection and the question text built around
    // it, cut to 24 characters of the digest. " checkout " and "checkout" thus lead to one id, and
    // the second call finds the card already there. Changing the wording of the built question
    // would change the ids of new answers.
    model::Question question{.parentId = "root",
                             .selection = "checkout",
                             .question = "Объясни «checkout» в контексте этой карточки."};
    EXPECT_EQ(first->cardId, "answer-" + model::content_digest(question).substr(0, 24));
    // A selection ties the answer only by origin and dependency.
    EXPECT_FALSE(model::find_card(first->project.project, "root")->children);
    auto second =
        answer_question(app.state(), {.id = "p1", .cardId = "root", .selection = "checkout"}, recorder(previews));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->cardId, first->cardId);
    EXPECT_EQ(fake.requests().size(), 1u);
}

// Each batch answered with its own cards, in reverse order.
std::string branch_answer(const std::vector<std::string>& ids, std::string_view body = "Rewritten.",
                          std::string_view icon = "workflow") {
    Value cards = Value::array();
    // The reversed order makes sure that answers are matched to cards by id. If they were applied
    // by position, "c1" would receive the title "New c8" in the first batch of small cards.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        cards.push_back({{"id", *it}, {"title", "New " + *it}, {"body", body}, {"layerIcon", icon}});
    return Value{{"cards", cards}}.dump();
}

std::vector<std::string> ids_from(int first, int last) {
    // Both ends are included: ids_from(9, 15) gives seven ids, c9 to c15.
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back("c" + std::to_string(i));
    return out;
}

// A root and 19 children: ten small ones, nine of 6,000 characters. The root goes alone, then
// 8 small cards (the count limit), then 2 small and 5 large (the byte budget), then 4 large.
model::Project branch_of_twenty() {
    model::Project project;
    model::Card root = card("root", "Root");
    std::vector<std::string> children;
    project.cards.push_back(root);
    for (int i = 1; i < 20; ++i) {
        const std::string id = "c" + std::to_string(i);
        children.push_back(id);
        // The third batch holds c9 to c15, with 2 × 100 + 5 × 6,000 = 30,200 characters of body. A
        // sixth large card would make it 36,200, past the 32,768 bytes checked in the test, so c16
        // opens a new batch. Changing these sizes or the count moves the batch borders that the
        // test spells out.
        model::Card child = card(id, "Card " + std::to_string(i), std::string(i <= 10 ? 100 : 6000, 'a'));
        child.position = model::Position{i * 10, 5, false};
        child.dependsOn = {"root"};
        project.cards.push_back(child);
    }
    // Set through the stored copy, because push_back copied root before its children were known. A
    // reference to the first card taken before the loop would not do, since push_back may move the
    // elements.
    project.cards.front().children = std::move(children);
    return project;
}

TEST_F(Generation, RegenerateABranchOfTwenty) {
    store_project(branch_of_twenty());
    const model::Project before = stored().project;
    // The replies are queued in this order and have to meet the requests in the same order, since
    // each one names the cards of its own batch. A different split would give a batch an answer
    // for other cards, which is refused.
    const std::vector<std::vector<std::string>> batches = {{"root"}, ids_from(1, 8), ids_from(9, 15), ids_from(16, 19)};
    for (const auto& ids : batches) fake.reply(streamed(branch_answer(ids)));

    std::vector<Value> progress;
    auto view = regenerate_branch(app.state(), {.id = "p1", .cardId = "root", .note = "  keep it short ", .depth = 1},
                                  recorder(progress));
    ASSERT_TRUE(view) << view.error().joined();

    ASSERT_EQ(fake.requests().size(), batches.size());
    for (std::size_t k = 0; k < batches.size(); ++k) {
        const Value body = sent_body(k);
        EXPECT_EQ(body["text"]["format"]["name"], "fernhold_branch_revision");
        const std::string input = sent_input(k);
        const Value message = Value::parse(input);
        // The note travels and is stored with its surrounding spaces, unlike a selection, which is
        // trimmed before use.
        EXPECT_EQ(message["branchRevisionNote"], "  keep it short ");
        std::vector<std::string> sent;
        for (const Value& c : message["cards"]) sent.push_back(c["id"]);
        EXPECT_EQ(sent, batches[k]) << k;
        // The budget is measured on the compact JSON of the cards array with its "cards" key, in
        // bytes. The note and the other fields of the message are not counted in this check.
        EXPECT_LE(compact(Value::object({{"cards", message["cards"]}})).size(), 32768u);
    }

    // Ids, order and places are kept; text, icon, edited and digests are new.
    const model::Project& after = view->project;
    ASSERT_EQ(after.cards.size(), before.cards.size());
    for (std::size_t i = 0; i < after.cards.size(); ++i) {
        const model::Card& c = after.cards[i];
        EXPECT_EQ(c.id, before.cards[i].id);
        EXPECT_EQ(c.position, before.cards[i].position);
        EXPECT_EQ(c.title, "New " + c.id);
        EXPECT_EQ(c.layerIcon, "workflow");
        EXPECT_TRUE(c.edited);
        if (c.id != "root") {
            // The digest has to be that of the root as rewritten. With the digest of the old text
            // the children would look out of date to the next refresh, which compares the recorded
            // digest with the card's current one.
            EXPECT_EQ(c.dependencyHashes.at("root"), model::card_content_hash(after.cards.front()));
        }
    }
    EXPECT_EQ(stored().project, after);
    auto note = store::latest_card_prompt(app.state().store, "p1", "root", store::CardPromptKind::regeneration);
    // Two layers are checked: that the read succeeded, and that a prompt was found. Both have to
    // hold before the double dereference below.
    ASSERT_TRUE(note && *note);
    EXPECT_EQ(**note, "  keep it short ");

    std::vector<std::pair<int, std::string>> events;
    events.reserve(progress.size());
    for (const Value& e : progress) events.emplace_back(e["percent"].get<int>(), e["message"].get<std::string>());
    EXPECT_EQ(events.front(), std::pair(6, std::string("Собираем исходники и связанные карточки")));
    EXPECT_EQ(events[1], std::pair(18, std::string("Модель перегенерирует пакет 1 из 4")));
    EXPECT_EQ(events.back(), std::pair(100, std::string("Перегенерация завершена")));
    EXPECT_EQ(progress.back()["cards"], 20);
}

TEST_F(Generation, FailedRegenerationsStoreNothing) {
    model::Project project;
    // Card "a" links to two cards, so the cases can tell a new link from a kept one and, at the
    // end, show both dropped links coming back. Depth stays 0 in these calls, so "a" is the one
    // card being rewritten.
    project.cards = {card("a", "A", "Uses [b](card:b) and [c](card:c)."), card("b", "Bee"), card("c", "Sea")};
    store_project(project);
    const std::string before = store_bytes();
    struct Case {
        fakes::ScriptedReply reply;
        std::string error;
    };
    auto one = [](std::string_view title, std::string_view body, std::string_view icon = "workflow") {
        return Value{{"cards", {{{"id", "a"}, {"title", title}, {"body", body}, {"layerIcon", icon}}}}}.dump();
    };
    // Icon names are case-sensitive, so "Workflow" is unknown. The fourth body is 2 spaces +
    // 11,999 letters = 12,001 characters. An answer with no cards and one with "a" twice both
    // count as a different set of cards. A null icon fails earlier, as a malformed answer, and its
    // empty error string selects the prefix check below, because that message goes on with
    // details.
    std::vector<Case> cases = {
        {streamed(one("T", "Keeps [b](card:b) and [c](card:c).", "Workflow")), "Неизвестная иконка для карточки a"},
        {streamed(one(std::string(161, 't'), "x")), "Некорректный заголовок карточки a"},
        {streamed(one("T", "   ")), "Некорректный текст карточки a"},
        {streamed(one("T", std::string(11999, 'x').insert(0, "  "))), "Некорректный текст карточки a"},
        {streamed(one("T", "[b](card:b) [c](card:c) [a2](card:zz)")), "В карточке a появились новые ссылки"},
        {streamed(R"({"cards":[]})"), "Модель вернула другой набор карточек"},
        {streamed(R"({"cards":[{"id":"a","title":"t","body":"b","layerIcon":"workflow"},)"
                  R"({"id":"a","title":"t","body":"b","layerIcon":"workflow"}]})"),
         "Модель вернула другой набор карточек"},
        {streamed(R"({"cards":[{"id":"a","title":"t","body":"b","layerIcon":null}]})"), ""},
        {cut_stream(one("T", "x")), "Ответ OpenAI завершился без подтверждения результата"},
    };
    for (Case& c : cases) {
        fake.reply(std::move(c.reply));
        std::vector<Value> progress;
        auto view = regenerate_branch(app.state(), {.id = "p1", .cardId = "a", .note = "n"}, recorder(progress));
        if (c.error.empty())
            EXPECT_TRUE(testing::error_of(view).starts_with("Модель вернула некорректный ответ для ветки: "))
                << testing::error_of(view);
        else EXPECT_EQ(testing::error_of(view), c.error);
        // Checked after each case, so the rewritten card, the note "n" and the history all have to
        // stay unwritten when the answer is refused.
        EXPECT_EQ(store_bytes(), before) << c.error;
    }

    // Dropped links come back after the heading, by the cards' labels.
    fake.reply(streamed(one(" Title ", "Only text.")));
    std::vector<Value> progress;
    auto view =
        regenerate_branch(app.state(), {.id = "p1", .cardId = "a", .language = Language::en}, recorder(progress));
    ASSERT_TRUE(view) << view.error().joined();
    const model::Card& a = view->project.cards.front();
    EXPECT_EQ(a.title, "Title");
    EXPECT_NE(a.body.find("Related cards"), std::string::npos) << a.body;
    // Compares the links as a set of ids taken from the new body, so the test does not fix how the
    // added list is laid out. The heading checked above is English because this call passes
    // Language::en.
    EXPECT_EQ(card_link_set(a.body), (std::vector<std::string>{"b", "c"}));
}

// A card whose context would pass the budget loses excerpts, then referring cards, then body
// before it is refused; its notes are sent whole.
TEST_F(Generation, AnOversizedCardIsCutNotRefused) {
    // Four-byte characters drive character counts and byte counts apart: 11,000 characters are
    // 44,000 bytes, over the 32,768-byte budget from the body alone. Code that confused the two
    // units would pass with ASCII text and fail here.
    auto wide = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "\xF0\x9F\x98\x80";  // four bytes each
        return out;
    };
    model::Project project;
    model::Card big = card("big", "Big", wide(11000));
    big.editorialNote = wide(1600);
    for (int i = 0; i < 6; ++i) big.sources.push_back(cite("f" + std::to_string(i) + ".txt", wide(700) + "\n", 1, 1));
    big.sources[5].sha256 = std::string(64, '0');  // a changed file whose fragment still reads the same
    project.cards.push_back(big);
    for (int i = 0; i < 6; ++i) {
        model::Card linking = card("l" + std::to_string(i), "L", wide(300));
        // The dependency is what makes these six cards show up in "linkedFrom" of the big card.
        linking.dependsOn = {"big"};
        project.cards.push_back(linking);
    }
    store_project(project);
    fake.reply(
        streamed(Value{{"cards", {{{"id", "big"}, {"title", "B"}, {"body", "x"}, {"layerIcon", "workflow"}}}}}.dump()));
    std::vector<Value> progress;
    auto view = regenerate_branch(app.state(), {.id = "p1", .cardId = "big", .deepResearch = true}, recorder(progress));
    ASSERT_TRUE(view) << view.error().joined();
    const Value message = Value::parse(sent_input(0));
    const Value& sent = message["cards"][0];
    EXPECT_EQ(sent["revisionNote"], *big.editorialNote);
    EXPECT_LE(compact(Value::object({{"cards", message["cards"]}})).size(), 32768u);
    EXPECT_LT(sent["sources"].size(), 6u);
    EXPECT_EQ(sent["linkedFrom"].size(), 6u);
    // The body is cut to 1,400 whole characters, which is 5,600 bytes; size() counts bytes, hence
    // the factor 4. The note keeps its full 1,600 characters, or 6,400 bytes.
    EXPECT_EQ(sent["body"].get<std::string>().size(), 1400u * 4);
    EXPECT_EQ(sent_body(0)["reasoning"]["effort"], "high");
    // A source that was not shown keeps its stored form.
    EXPECT_EQ(model::find_card(view->project, "big")->sources[5].sha256, std::string(64, '0'));
}

TEST_F(Generation, RefreshRewritesTheChangedCard) {
    model::Card root = card("root", "Orders", "All about orders.");
    root.sources = {cite("src/orders.cpp", "int a;\nint b;\nint c;\n", 2, 3)};
    model::Card moved = card("moved", "Moved", "Still here.");
    moved.sources = {cite("src/moved.cpp", "keep;\n", 1, 1)};
    store_project({.cards = {root, moved}});
    app.write("repo/src/orders.cpp", "int a;\nint B = 2;\nint c;\n");
    app.write("repo/src/moved.cpp", "new first line;\nkeep;\n");

    auto flagged = changed_source_cards(app.state(), "p1", true);
    ASSERT_TRUE(flagged);
    // The ids come back sorted, not in the order of the map, where "root" is first.
    EXPECT_EQ(*flagged, (std::vector<std::string>{"moved", "root"}));

    auto history_before = store::list_operations(app.state().store, "p1");
    ASSERT_TRUE(history_before);
    // A refresh answer has to name a layer icon, unlike an answer to a question. Source index 0
    // keeps the citation on the card; the excerpt stored with it is the one read again from disk.
    fake.reply(streamed(card_answer("Orders", "B is two now.", {0}, {}, "workflow")));
    std::vector<Value> progress;
    auto reply = refresh_project(app.state(), "p1", Language::en, recorder(progress));
    ASSERT_TRUE(reply) << reply.error().joined();
    EXPECT_EQ(reply->updated, 1u);
    EXPECT_EQ(reply->relocated, 1u);
    EXPECT_EQ(reply->checked, 2u);
    EXPECT_TRUE(reply->errors.empty());
    EXPECT_TRUE(reply->project.stale.empty());

    const model::Card& rewritten = *model::find_card(reply->project.project, "root");
    EXPECT_EQ(rewritten.body, "B is two now.");
    ASSERT_EQ(rewritten.sources.size(), 1u);
    EXPECT_EQ(rewritten.sources[0].sha256, sha256_hex("int a;\nint B = 2;\nint c;\n"));
    EXPECT_EQ(rewritten.sources[0].excerpt, "int B = 2;\nint c;");
    const model::Card& relocated = *model::find_card(reply->project.project, "moved");
    EXPECT_EQ(relocated.sources[0].startLine, 2u);
    EXPECT_EQ(relocated.sources[0].sha256, sha256_hex("new first line;\nkeep;\n"));

    const Value input = Value::parse(sent_input(0));
    EXPECT_EQ(input["question"], "Update the explanation: Orders");
    EXPECT_EQ(sent_body(0)["text"]["format"]["name"], "fernhold_refresh_card");

    EXPECT_EQ(stored().project, reply->project.project);
    auto flagged_after = changed_source_cards(app.state(), "p1", true);
    ASSERT_TRUE(flagged_after);
    EXPECT_TRUE(flagged_after->empty());
    // One history operation of kind "assistant" for the whole run.
    auto history_after = store::list_operations(app.state().store, "p1");
    ASSERT_TRUE(history_after);
    // Counted against the earlier length, so operations recorded before the refresh do not matter.
    // The newest operation is at the front and names both cards, the rewritten and the relocated
    // one.
    ASSERT_EQ(history_after->size(), history_before->size() + 1);
    EXPECT_EQ(history_after->front().kind, model::OperationKind::assistant);
    EXPECT_EQ(history_after->front().cardIds, (std::vector<std::string>{"moved", "root"}));

    std::vector<int> percents;
    percents.reserve(progress.size());
    for (const Value& e : progress) percents.push_back(e["percent"]);
    EXPECT_EQ(percents.front(), 4);
    EXPECT_EQ(percents.back(), 100);
}

TEST_F(Generation, RefreshKeepsFailingCardsStale) {
    model::Card a = card("a", "Alpha");
    a.sources = {cite("a.txt", "one\n", 1, 1)};
    model::Card b = card("b", "Beta");
    b.dependsOn = {"a"};
    store_project({.cards = {a, b}});
    app.write("repo/a.txt", "two\n");
    fake.reply(streamed(card_answer("Alpha", "x")));  // no layer icon
    std::vector<Value> progress;
    // The command succeeds even though a card failed: the failure is reported in the errors,
    // prefixed with the card's title. "b" has no sources of its own, but becomes stale because it
    // depends on "a", and no request is made for it. Both marks are saved, so a later refresh can
    // pick the cards up.
    auto reply = refresh_project(app.state(), "p1", Language::ru, recorder(progress));
    ASSERT_TRUE(reply) << reply.error().joined();
    EXPECT_EQ(reply->errors, (std::vector<std::string>{"Alpha: Модель не указала иконку карточки"}));
    EXPECT_EQ(reply->project.stale, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(reply->updated, 0u);
    EXPECT_EQ(stored().stale, reply->project.stale);
}

// Which cards a refresh rewrites: its own changed fragments, or a card it depends on that was
// rewritten with new text, is stale, or differs from the digest the card recorded of it.
TEST(RefreshAction, FromTheSourcesAndTheDependencies) {
    const model::Card dependency{.id = "dep", .title = "Dep", .body = "Now."};
    const std::string now = model::card_content_hash(dependency), before(64, '0');
    // Both flags false stands for a file that turned out the same. Intact without changed is a
    // fragment found elsewhere, giving relocate, and changed without intact is new text, giving
    // rewrite.
    auto record = [](bool changed, bool intact) {
        return sources::SourceRefresh{.source = model::Source{.path = "a.txt"}, .changed = changed, .intact = intact};
    };
    struct Case {
        std::string_view name;
        std::vector<sources::SourceRefresh> records;
        std::vector<std::string> dependsOn;
        std::map<std::string, std::string> hashes;
        std::set<std::string, std::less<>> changed_text;
        std::set<std::string> stale;
        RefreshAction action;
    };
    // The cases also fix the priority: one changed fragment outweighs a moved one, and a stale
    // dependency outweighs both, so the card waits instead of being rewritten from outdated text.
    // A dependency with no recorded digest, or with no card to compare against, gives no reason to
    // rewrite. The card's own stale mark does not count, only those of its dependencies.
    const std::vector<Case> cases = {
        {"nothing changed", {}, {}, {}, {}, {}, RefreshAction::keep},
        {"files unchanged on reading", {record(false, false)}, {}, {}, {}, {}, RefreshAction::keep},
        {"a fragment moved", {record(false, false), record(false, true)}, {}, {}, {}, {}, RefreshAction::relocate},
        {"a fragment changed", {record(false, true), record(true, false)}, {}, {}, {}, {}, RefreshAction::rewrite},
        {"a dependency rewritten with new text", {}, {"dep"}, {{"dep", now}}, {"dep"}, {}, RefreshAction::rewrite},
        {"a dependency's digest differs", {}, {"dep"}, {{"dep", before}}, {}, {}, RefreshAction::rewrite},
        {"a dependency's digest is the same", {}, {"dep"}, {{"dep", now}}, {}, {}, RefreshAction::keep},
        {"a dependency without a digest", {}, {"dep"}, {}, {}, {}, RefreshAction::keep},
        {"a dependency without a card", {}, {"gone"}, {{"gone", before}}, {}, {}, RefreshAction::keep},
        {"a moved fragment and a stale dependency",
         {record(false, true)},
         {"dep"},
         {},
         {},
         {"dep"},
         RefreshAction::mark_stale},
        {"a changed fragment and a stale dependency",
         {record(true, false)},
         {"dep"},
         {},
         {},
         {"dep"},
         RefreshAction::mark_stale},
        {"the card itself stale", {}, {}, {}, {}, {"card"}, RefreshAction::keep},
    };
    // Returns null for an id other than "dep", which is how the "gone" case gets a dependency
    // without a card.
    const auto card_of = [&](std::string_view id) { return id == "dep" ? &dependency : nullptr; };
    for (const Case& c : cases) {
        model::Card card{.id = "card", .title = "Card", .body = "Text."};
        card.dependsOn = c.dependsOn;
        card.dependencyHashes = c.hashes;
        EXPECT_EQ(refresh_action(card, c.records, c.changed_text, c.stale, card_of), c.action) << c.name;
    }
}

TEST_F(Generation, DocumentsInEachForm) {
    // The repeated link to "b" and the link to "x", which is left out of the selection, show what
    // the request does with duplicates and with cards outside it.
    model::Card a = card("a", "Alpha", "Goes to [b](card:b) and [b again](card:b) and [x](card:x).");
    a.relations = {model::Relation{.target = "b"}, model::Relation{.target = "x"}};
    model::Card b = card("b", "Beta");
    model::Card x = card("x", "Not selected");
    store_project({.cards = {a, b, x}});
    const std::string before = store_bytes();
    for (auto [format, name] : {std::pair{DocumentFormat::markdown, "markdown"},
                                {DocumentFormat::mermaid, "mermaid"},
                                {DocumentFormat::text, "text"}}) {
        fake.reply(streamed(Value{{"content", std::string("  doc ") + name + "\n"}}.dump()));
        auto document = generate_selection_document(
            app.state(),
            {.id = "p1", .cardIds = {"b", "a"}, .format = format, .title = " T ", .language = Language::en});
        ASSERT_TRUE(document) << document.error().joined();
        // The spaces before and the newline after the content are removed: "  doc markdown\n"
        // becomes "doc markdown".
        EXPECT_EQ(*document, std::string("doc ") + name);
        const Value body = sent_body(fake.requests().size() - 1);
        EXPECT_EQ(body["text"]["format"]["name"], "slatecue_selection_document");
        EXPECT_EQ(body["max_output_tokens"], 16000);
        const Value input = Value::parse(sent_input(fake.requests().size() - 1));
        EXPECT_EQ(input["format"], name);
        EXPECT_EQ(input["documentTitle"], "T");
        EXPECT_EQ(input["language"], "English");
        EXPECT_EQ(input["cards"][0]["id"], "b");
        // Links to "x" are dropped because it is not selected, while the second link to "b" stays.
        // "a" has no stored children, so its children are read from the same body links and repeat
        // "b" as well. The cards follow the order of cardIds, "b" before "a", not that of the map.
        EXPECT_EQ(input["cards"][1]["references"], Value({"b", "b"}));
        EXPECT_EQ(input["cards"][1]["children"], Value({"b", "b"}));
        EXPECT_EQ(input["cards"][1]["relations"][0]["target"], "b");
        EXPECT_EQ(input["cards"][1]["parent"], nullptr);
    }
    struct Case {
        DocumentArgs args;
        std::optional<fakes::ScriptedReply> reply;
        std::string error;
    };
    // An empty selection and a repeated id are refused with the same message. The title and the
    // instruction have separate limits but share one error. The last two cases reach the model:
    // content that is blank after trimming is an empty document, and an extra field next to
    // "content" makes the answer malformed.
    std::vector<Case> cases = {
        {{.id = "p1", .cardIds = {}}, {}, "Выберите карточки для документа"},
        {{.id = "p1", .cardIds = {"a", "a"}}, {}, "Выберите карточки для документа"},
        {{.id = "p1", .cardIds = {"a", "nope"}}, {}, "Карточка не найдена"},
        {{.id = "p1", .cardIds = {"a"}, .title = std::string(161, 't')}, {}, "Описание документа слишком длинное"},
        {{.id = "p1", .cardIds = {"a"}, .instruction = std::string(8193, 'i')},
         {},
         "Описание документа слишком длинное"},
        {{.id = "nope", .cardIds = {"a"}}, {}, "Проект не найден"},
        {{.id = "p1", .cardIds = {"a"}}, streamed(R"({"content":"  "})"), "Модель вернула пустой документ"},
        {{.id = "p1", .cardIds = {"a"}},
         streamed(R"({"content":"x","more":1})"),
         "Модель вернула некорректный документ"},
    };
    for (Case& c : cases) {
        if (c.reply) fake.reply(std::move(*c.reply));
        auto document = generate_selection_document(app.state(), c.args);
        // Compares the beginning only, as a message may go on with details after the fixed part.
        EXPECT_TRUE(testing::error_of(document).starts_with(c.error)) << testing::error_of(document);
    }
    // The bytes were taken before the first document, so this covers the successful runs as well
    // as the refused ones: generating a document leaves the store untouched.
    EXPECT_EQ(store_bytes(), before);
}

}  // namespace
}  // namespace mirrowlane::app
