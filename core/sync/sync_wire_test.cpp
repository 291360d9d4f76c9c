/*
 * Tests how a patch is made and how the sync bodies are written and read. project_delta gets the
 * project the server is taken to hold and a local one, and the tests look at what differs between
 * the two. Hand-filled patches then check the exact text of a push. Replies are tested from both
 * sides, with one rich text that must be read and a list of faulty ones that must be refused.
 */
#include "core/sync/sync_wire.hpp"

#include <gtest/gtest.h>

#include "core/base/sha256.hpp"
#include "core/history/json_forms.hpp"
#include "core/model/digests.hpp"
#include "core/model/json_forms.hpp"

namespace mirrowlane::sync {
namespace {

model::Card card(std::string id, std::string title) {
    model::Card c;
    c.id = std::move(id);
    c.title = std::move(title);
    return c;
}

// Two calls give equal projects, so a case that changes nothing must yield an empty delta. The
// topic is set so that taking it away is a change.
model::Project two_cards() {
    model::Project p;
    p.projectId = "p";
    p.title = "T";
    p.rootCardId = "a";
    p.topic = "topic";
    p.cards = {card("a", "A"), card("b", "B")};
    return p;
}

TEST(SyncWire, APatchCarriesWhatDiffersFromTheServersMap) {
    const model::Project remote = two_cards();

    // Never synced: the header, every card, nothing to compare against.
    Patch first = project_delta(nullptr, remote, {}, 3);
    EXPECT_TRUE(first.delta.header);
    EXPECT_FALSE(first.beforeHeader);
    EXPECT_EQ(first.delta.cards.size(), 2u);
    for (const auto& [id, hash] : first.beforeCards) EXPECT_FALSE(hash) << id;

    // The header flag stands for both the header and its earlier hash, which must come together;
    // cards holds the expected ids in ascending order.
    struct Case {
        const char* name;
        void (*change)(model::Project&);
        bool header;
        std::vector<std::string> cards;
    };
    // The schema version belongs to the header, so changing it alone sends the header and no card.
    // A new position counts as a change of that card, so only b is sent.
    const std::vector<Case> cases = {
        {"nothing", [](model::Project&) {}, false, {}},
        {"the topic removed", [](model::Project& p) { p.topic.reset(); }, true, {}},
        {"only the schema version", [](model::Project& p) { p.schemaVersion = 2; }, true, {}},
        {"a card moved", [](model::Project& p) { p.cards[1].position = model::Position{.x = 1, .y = 0}; }, false, {"b"}},
        {"a card removed and one added",
         [](model::Project& p) {
             p.cards.pop_back();
             p.cards.push_back(card("c", "C"));
         },
         false,
         {"b", "c"}},
    };
    for (const Case& c : cases) {
        model::Project local = two_cards();
        c.change(local);
        const Patch patch = project_delta(&remote, local, {}, 3);
        EXPECT_EQ(patch.delta.header.has_value(), c.header) << c.name;
        EXPECT_EQ(patch.beforeHeader.has_value(), c.header) << c.name;
        std::vector<std::string> ids;
        ids.reserve(patch.delta.cards.size());
        for (const auto& [id, entry] : patch.delta.cards) ids.push_back(id);
        // The map yields its ids in ascending order, so the lists compare directly; the last case
        // removes b and adds c, which gives b, c.
        EXPECT_EQ(ids, c.cards) << c.name;
        // card_delta has to find the same differences on its own, so the two functions cannot
        // drift apart unnoticed.
        EXPECT_EQ(card_delta(&remote, local), patch.delta) << c.name;
    }
    // A removed card goes as none with the server's hash; an added one whole with none.
    model::Project local = two_cards();
    local.cards.pop_back();
    local.cards.push_back(card("c", "C"));
    const Patch patch = project_delta(&remote, local, {}, 3);
    EXPECT_FALSE(patch.delta.cards.at("b"));
    EXPECT_EQ(patch.beforeCards.at("b"), model::card_fingerprint(remote.cards[1]));
    EXPECT_TRUE(patch.delta.cards.at("c"));
    EXPECT_FALSE(patch.beforeCards.at("c"));
}

TEST(SyncWire, ThePushKeepsItsMembersInTheirOrderAndLeavesOutWhatIsEmpty) {
    // In both maps b goes in before a, while the expected text has a first, so the order must come
    // from the maps and not from the calls.
    Patch full;
    full.projectId = "p1";
    full.baseCursor = 7;
    full.beforeHeader = "hh";
    full.delta.header = model::ProjectHeader{.schemaVersion = 1, .title = "T", .rootCardId = "b", .topic = {}};
    full.delta.cards.emplace("b", card("b", "B"));
    full.delta.cards.emplace("a", std::nullopt);
    full.beforeCards.emplace("b", std::nullopt);
    full.beforeCards.emplace("a", "ha");
    full.resolves = {"c1", "c2"};
    history::Operation op;
    op.id = "op1";
    full.history = {op};

    // Nothing to say but a resolved conflict: no header, so no beforeHeader either.
    Patch bare;
    bare.projectId = "p2";
    bare.baseCursor = 7;
    bare.beforeHeader = "stale";
    bare.resolves = {"c3"};

    // The card and the operation are written by their own functions, so this test fixes the
    // members around them and not the form of a card or an operation.
    std::string cards;
    model::write_card_json(card("b", "B"), cards);
    const std::string expected =
        R"({"cursor":7,"patches":[{"projectId":"p1","baseCursor":7,"beforeHeader":"hh","beforeCards":{"a":"ha","b":null},)"
        R"("delta":{"header":{"schemaVersion":1,"title":"T","rootCardId":"b"},"cards":{"a":null,"b":)" +
        cards + R"(}},"resolves":["c1","c2"],"history":[)" + history::operation_to_json(op) +
        R"(]},{"projectId":"p2","baseCursor":7,"beforeCards":{},"delta":{},"resolves":["c3"]}]})";
    // The 7 of the upload becomes the outer cursor; each patch writes its own baseCursor besides.
    EXPECT_EQ(write_sync_push({{full, bare}, 7}), expected);
    EXPECT_EQ(write_sync_push({{}, 0}), R"({"cursor":0,"patches":[]})");
}

TEST(SyncWire, TheScopeIsTheDigestOfTheAddressAndTheAccount) {
    // The digest is taken over the compact JSON array of the two strings, with the address exactly
    // as given, closing slash included.
    EXPECT_EQ(account_sync_scope("https://mirrowlane.app/api/", "acct-1"),
              "account:" + sha256_hex(std::string_view(R"(["https://mirrowlane.app/api/","acct-1"])")));
}

TEST(SyncWire, AReplyIsReadWholeOrRefused) {
    // Unknown members stand in the reply, the event and the delta, and the cursor comes after the
    // events; neither may matter. The first event gives history and access as null, the second
    // leaves history out and names an access.
    const auto reply = read_sync_reply(
        R"({"extra":1,"events":[{"revision":4,"projectId":"p","delta":{"cards":{"a":null},"x":1},"conflicts":[],)"
        R"("resolved":["c1"],"history":null,"access":null,"more":[]},{"revision":5,"projectId":"p","delta":{},)"
        R"("conflicts":[{"id":"c2","projectId":"p","label":"L","alternative":{}}],"resolved":[],"access":"view"}],)"
        R"("cursor":5})");
    ASSERT_TRUE(reply) << reply.error().joined();
    EXPECT_EQ(reply->cursor, 5u);
    ASSERT_EQ(reply->events.size(), 2u);
    EXPECT_EQ(reply->events[0].delta.cards.size(), 1u);
    EXPECT_FALSE(reply->events[0].history);
    EXPECT_FALSE(reply->events[0].access);
    EXPECT_EQ(reply->events[0].resolved, std::vector<std::string>{"c1"});
    EXPECT_EQ(reply->events[1].access, ProjectAccess::view);
    EXPECT_EQ(reply->events[1].conflicts.at(0).label, "L");

    // The members an event needs besides its revision, so that a text built from it has just the
    // one fault added below.
    const std::string event = R"("projectId":"p","delta":{},"conflicts":[],"resolved":[])";
    // The faults are missing members, a cursor that is negative, fractional or a string, a wrong
    // container, a text that is no JSON object, and an unknown access. A fault inside one event
    // refuses the whole reply.
    for (const std::string& bad : {
             std::string("{}"),
             std::string(R"({"cursor":1})"),
             std::string(R"({"events":[]})"),
             std::string(R"({"cursor":-1,"events":[]})"),
             std::string(R"({"cursor":1.5,"events":[]})"),
             std::string(R"({"cursor":"1","events":[]})"),
             std::string(R"({"cursor":1,"events":{}})"),
             std::string(R"([])"),
             std::string("<html>"),
             R"({"cursor":1,"events":[{"revision":1,)" + event + R"(,"access":"Owner"}]})",
             R"({"cursor":1,"events":[{"revision":-1,)" + event + "}]}",
             std::string(R"({"cursor":1,"events":[{"revision":1,"projectId":"p","delta":{},"conflicts":[]}]})"),
             std::string(R"({"cursor":1,"events":[{"revision":1,"projectId":"p","conflicts":[],"resolved":[]}]})"),
             R"({"cursor":1,"events":[{"revision":1,)" + event + R"(,"history":{}}]})",
         })
        EXPECT_FALSE(read_sync_reply(bad)) << bad;

    // A refused text would come out as 0 here, which cannot pass for 12.
    EXPECT_EQ(read_revision_reply(R"({"cursor":12,"other":true})").value_or(0), 12u);
    // The last text is valid JSON but no object.
    for (std::string_view bad : {"{}", R"({"cursor":-3})", R"({"cursor":null})", "12"})
        EXPECT_FALSE(read_revision_reply(bad)) << bad;
}

}  // namespace
}  // namespace mirrowlane::sync
