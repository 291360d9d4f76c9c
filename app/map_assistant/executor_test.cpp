/*
 * The tests drive the map tools from outside: most hand JSON arguments to call_map_tool, compare
 * the JSON output or the joined error text, and then look at the draft through staged_project or
 * take_map_outcome. Nearly all start from the five-card project of small_map, wrapped into a
 * server by server_of, so the expected counts, IDs and link texts depend on that fixture. Others
 * check the tool catalog and the card views directly. The last ones move outward, to the MCP
 * result of a call and to a client and server talking over a pipe.
 */
#include "app/map_assistant/executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "app/map_assistant/card_views.hpp"
#include "app/map_assistant/map_tool_server.hpp"
#include "app/map_assistant/tool_catalog.hpp"
#include "core/model/digests.hpp"
#include "core/model/validation.hpp"

using namespace mirrowlane;
using namespace mirrowlane::app;

namespace {

// Fields other than the ID, title and body keep their defaults, so a card starts with no children
// list, no question origin and the edited flag unset; later tests read changes against exactly
// that state.
model::Card card(std::string id, std::string title, std::string body = "Body.") {
    model::Card c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.body = std::move(body);
    return c;
}

// root -> a, b (explicit); a's body links c; d is a question card asked on a.
model::Project small_map() {
    model::Project p;
    p.projectId = "p";
    p.title = "Map";
    p.rootCardId = "root";
    auto root = card("root", "Root", "The root.");
    root.children = std::vector<std::string>{"a", "b"};
    // There is no children list here: c counts as a child of a just because the body links it.
    // That lets the save and connect tests see when a tool writes the list out as {"c"}.
    auto a = card("a", "Alpha API", "Alpha uses [Gamma](card:c) for storage.");
    auto b = card("b", "Beta", "Beta body.");
    // The layer title differs from the title on purpose, so a test can tell which of the two a
    // view, a search or a generated link used.
    b.layerTitle = "Beta layer";
    auto c = card("c", "Gamma", "Gamma body.");
    auto d = card("d", "Why storage?", "Because.");
    // The quoted word "storage" also stands in a's body, which is what lets set_branches turn that
    // very word into a link when the question is detached from a.
    d.origin = model::Question{"a", "storage", std::nullopt, "Why storage?"};
    // Several tests reach cards by position: cards[1] is a, cards[2] is b and cards[3] is c. New
    // cards belong at the end, and one more card also shifts the expected totals, such as the 100
    // in FindCards and the cardCount of 5 in EditDiagram.
    p.cards = {root, a, b, c, d};
    return p;
}

// Builds a fresh draft for each call, so tests and table cases don't see each other's staged
// changes. Without `folders` the list stays empty, which puts the folder tools out of scope.
MapToolServer server_of(model::Project p, bool folders = false) {
    std::vector<sources::ProjectFolder> list;
    if (folders) list.push_back({"primary", "repo", "/tmp"});
    return make_map_draft(std::move(p), Language::en, list);
}

// Gives the whole error chain as one string for an exact comparison. A call that succeeds by
// mistake yields "<ok>", which matches none of the expected messages, so the failure shows up as a
// plain text difference.
std::string error_of(const Result<json::Value>& r) { return r ? "<ok>" : r.error().joined(); }

TEST(MapToolArguments, ReadingErrorsAreTheReadersMessages) {
    struct Case {
        std::string_view tool, arguments, message;
    };
    // The folder is needed here: without it the search_folder_files and read_folder_file cases
    // would stop at the scope check and never reach the argument reader.
    auto server = server_of(small_map(), true);
    // The cases fix which error wins and how strict the reader is. A key in the wrong case counts
    // as absent, so {"Offset":0} reports a missing `offset`; 2.0 is not accepted as an integer;
    // with both `path` and `endLine` wrong, the one on `endLine` is reported. A record may also
    // come as an array of its fields in order, which is why ["x","y"] fails on its length, 2
    // instead of 4, and not on its type.
    for (auto [tool, arguments, message] : std::initializer_list<Case>{
             {"find_cards", "{}", "missing field `offset`"},
             {"find_cards", R"({"offset":-1})", "invalid value: integer `-1`, expected u64"},
             {"find_cards", R"({"offset":2.0})", "invalid type: floating point `2.0`, expected u64"},
             {"find_cards", R"({"offset":"2"})", "invalid type: string \"2\", expected u64"},
             {"find_cards", R"({"Offset":0})", "missing field `offset`"},
             {"find_cards", R"({"query":5})", "invalid type: integer `5`, expected a string"},
             {"search_folder_files", "{}", "missing field `folderId`"},
             {"search_folder_files", R"({"folderId":"primary","offset":0})", "missing field `query`"},
             {"read_folder_file", R"({"path":5,"endLine":-1})", "invalid value: integer `-1`, expected u64"},
             {"save_cards", R"({"cards":null})", "invalid type: null, expected a sequence"},
             {"save_cards", R"({"cards":[["x","y"]]})", "invalid length 2, expected struct CardEdit with 4 elements"},
             {"save_cards", R"({"cards":[["x","y",null,null,1]]})",
              "invalid length 5, expected fewer elements in array"},
             {"save_cards", R"({"cards":["x"]})", "invalid type: string \"x\", expected struct CardEdit"},
             {"save_cards", R"({"cards":[{"id":"x","title":"T","body":"B"},{"title":"T"}]})", "missing field `id`"},
             {"ask_user", R"({"question":"Q"})", "missing field `options`"},
             {"set_branches", R"({"parents":[{"id":"a","children":[]}]})", "missing field `sequence`"},
             {"connect_cards", R"({"links":[["a","b"]]})", "invalid length 2, expected struct Link with 3 elements"},
             {"read_cards", "null", "missing field `ids`"},
         }) {
        auto parsed = json::parse_value(arguments);
        ASSERT_TRUE(parsed) << arguments;
        // The arguments text "null" stands for a call that brings no arguments at all: `args`
        // stays empty, and the reader must still name the first missing field instead of failing
        // in another way.
        std::optional<json::Value> args;
        if (!parsed->is_null()) args = *parsed;
        EXPECT_EQ(error_of(call_map_tool(server, tool, args)), "Invalid map tool arguments: " + std::string(message))
            << tool << " " << arguments;
    }
}

// Every object schema, nested ones included, is strict: no other keys, every property required.
void expect_strict(const json::Value& schema, const std::string& where) {
    // The list under "anyOf" arrives here as an array; its alternatives are checked one by one
    // under the same `where`, since they describe the same place in the arguments.
    if (schema.is_array()) {
        for (const auto& item : schema) expect_strict(item, where);
        return;
    }
    if (!schema.is_object()) return;
    if (schema.contains("properties")) {
        EXPECT_EQ(schema["type"], "object") << where;
        EXPECT_EQ(schema["additionalProperties"], false) << where;
        // `keys` is filled by walking the JSON object, which hands out its keys in sorted order,
        // while "required" follows the record's field order. Sorting `required` makes the two
        // comparable; this checks that they name the same properties, and the order itself is
        // checked in the catalog test.
        std::vector<std::string> keys, required;
        for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) keys.push_back(it.key());
        for (const auto& r : schema["required"]) required.push_back(r.get<std::string>());
        std::ranges::sort(required);
        EXPECT_EQ(keys, required) << where;
        for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it)
            expect_strict(it.value(), where + "." + it.key());
    }
    if (schema.contains("items")) expect_strict(schema["items"], where + "[]");
    if (schema.contains("anyOf")) expect_strict(schema["anyOf"], where);
}

TEST(MapToolCatalog, EveryInputSchemaIsStrictAndOrdered) {
    for (const MapTool& tool : map_tool_catalog()) expect_strict(tool.inputSchema, tool.name);
    // The properties are required in the argument record's field order.
    const auto& find = map_tool_catalog()[4];
    // Index 4 is find_cards and index 9 below is edit_diagram, in the order listed in the scope
    // test, so inserting a tool before them breaks these lines. The order query, branchId, offset
    // is not alphabetical, which shows that it comes from the record.
    EXPECT_EQ(find.inputSchema["required"], json::Value({"query", "branchId", "offset"}));
    // An optional argument is still listed as required and allows null instead. The reader is more
    // lenient than the schema: {"offset":0} alone is a valid call, as the FindCards cases show.
    EXPECT_EQ(find.inputSchema["properties"]["query"]["type"], json::Value({"string", "null"}));
    const auto& diagram = map_tool_catalog()[9];
    // An optional choice carries null as one more enum value, next to the three relation kinds.
    EXPECT_EQ(diagram.inputSchema["properties"]["relations"]["items"]["properties"]["kind"]["enum"],
              json::Value({"flow", "dependency", "association", nullptr}));
}

TEST(MapToolScope, ListingAndCallsFollowTheRequestsScope) {
    const std::vector<std::string> all = {"list_folder_files", "search_folder_files",
                                          "read_folder_file",  "attach_folder_evidence",
                                          "find_cards",        "read_cards",
                                          "save_cards",        "set_branches",
                                          "connect_cards",     "edit_diagram",
                                          "answer_in_chat",    "ask_user",
                                          "finish_edit"};
    ASSERT_EQ(map_tool_catalog().size(), 13u);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(map_tool_catalog()[i].name, all[i]);
    struct Case {
        bool folders, read_only, links;
        std::size_t count;
    };
    // The counts show how the restrictions combine. Without a folder an unrestricted request loses
    // the four folder tools, 13 to 9. For a links or a read-only request the folder makes a
    // difference of just three, 9 to 6 and 7 to 4, so one folder tool is withheld from them even
    // when a folder is there.
    for (auto [folders, read_only, links, count] : std::initializer_list<Case>{{true, false, false, 13},
                                                                               {false, false, false, 9},
                                                                               {true, false, true, 9},
                                                                               {false, false, true, 6},
                                                                               {true, true, false, 7},
                                                                               {false, true, false, 4}}) {
        auto server = server_of(small_map(), folders);
        server.read_only = read_only;
        // share_value takes the selected branches as lists of card IDs and returns a server that
        // may only link cards across them; here each branch is a single card.
        if (links) server = share_value(server, {{"a"}, {"b"}});
        // A cursor is passed although none was ever given out: the listing ignores it and returns
        // the tools in one page, without a nextCursor.
        auto listed = map_tool_handler(server).list_tools(std::string("cursor"));
        ASSERT_TRUE(listed);
        EXPECT_EQ((*listed)["tools"].size(), count) << folders << read_only << links;
        EXPECT_FALSE(listed->contains("nextCursor"));
    }
    auto read_only = server_of(small_map());
    read_only.read_only = true;
    // The empty object lacks `cards`, yet the answer is the scope error, so scope is checked
    // before the arguments are read. The misspelled find_card below is reported as unknown and not
    // as out of scope.
    EXPECT_EQ(error_of(call_map_tool(read_only, "save_cards", json::Value::object())), kOutOfScope);
    EXPECT_EQ(error_of(call_map_tool(read_only, "finish_edit", json::Value{{"text", "x"}})), kOutOfScope);
    EXPECT_EQ(error_of(call_map_tool(read_only, "find_card", json::Value::object())), kUnknownMapTool);
}

TEST(MapToolScope, CompleteRequestRefusesEveryCallInScope) {
    auto server = server_of(small_map());
    // One successful terminal tool completes the request. The text is stored trimmed, and the
    // unknown icon "nope" is dropped without failing the call, as the empty chatIcon below
    // confirms.
    ASSERT_TRUE(call_map_tool(server, "answer_in_chat", json::Value{{"text", " Done "}, {"chatIcon", "nope"}}));
    EXPECT_EQ(error_of(call_map_tool(server, "find_cards", json::Value{{"offset", 0}})), kRequestComplete);
    // An unknown name also gets the completion message here, so completeness is looked at before
    // the name is resolved.
    EXPECT_EQ(error_of(call_map_tool(server, "find_card", json::Value::object())), kRequestComplete);
    const auto outcome = take_map_outcome(server).value_or(MapOutcome{});
    EXPECT_EQ(std::get<AnswerOutcome>(outcome.kind).text, "Done");
    EXPECT_FALSE(outcome.chatIcon);
    // Taking the outcome removes it from the draft; a second take finds nothing, so a caller must
    // keep what the first one returned.
    EXPECT_FALSE(take_map_outcome(server));
}

TEST(FindCards, PagesFiltersAndBranches) {
    model::Project p = small_map();
    // 95 extra cards and the five of the fixture make 100, enough for two full pages of 48 and a
    // last one of 4.
    for (int i = 0; i < 95; ++i) p.cards.push_back(card("extra-" + std::to_string(i), "Extra"));
    auto server = server_of(p);
    struct Case {
        json::Value args;
        std::size_t page;
        json::Value next;
        std::uint64_t total;
    };
    // `total` counts the matches and not the page, and `nextOffset` is null once nothing follows:
    // offset 0 gives 48 cards and next 48, offset 96 gives the last 4 and null. An offset past the
    // end, such as 500, is an empty page and no error. The query is trimmed, compared without
    // regard to case, and matched against layer titles as well as titles.
    for (const auto& [args, page, next, total] : std::vector<Case>{
             {{{"offset", 0}}, 48, 48, 100},
             {{{"query", nullptr}, {"offset", 96}}, 4, nullptr, 100},
             {{{"offset", 500}}, 0, nullptr, 100},
             {{{"query", "  API "}, {"offset", 0}}, 1, nullptr, 1},
             {{{"query", "beta LAYER"}, {"offset", 0}}, 1, nullptr, 1},
             {{{"query", "storage"}, {"offset", 0}}, 1, nullptr, 1},  // the question's title, not a body
             {{{"branchId", "a"}, {"offset", 0}}, 3, nullptr, 3},     // a, its linked child c and question d
         }) {
        auto r = call_map_tool(server, "find_cards", args);
        ASSERT_TRUE(r) << r.error().joined();
        EXPECT_EQ((*r)["cards"].size(), page) << args.dump();
        EXPECT_EQ((*r)["nextOffset"], next) << args.dump();
        EXPECT_EQ((*r)["total"], total) << args.dump();
    }
    // A search entry holds just the ID and one title, and the layer title takes precedence where
    // the card has one: "Beta layer" and not "Beta".
    auto b = call_map_tool(server, "find_cards", json::Value{{"query", "beta"}, {"offset", 0}});
    EXPECT_EQ((*b)["cards"][0], (json::Value{{"id", "b"}, {"title", "Beta layer"}}));
    EXPECT_EQ(error_of(call_map_tool(server, "find_cards", json::Value{{"branchId", "zz"}, {"offset", 0}})),
              "Unknown card ID: zz");
    // A change of the staged map is seen by the next search.
    ASSERT_TRUE(call_map_tool(server, "save_cards",
                              json::Value{{"cards", {{{"id", "n1"}, {"title", "Ünïcode"}, {"body", "B"}}}}}));
    // The query differs from the saved title in the case of "ï" too, so case folding has to work
    // beyond ASCII.
    auto fresh = call_map_tool(server, "find_cards", json::Value{{"query", "ÜNÏ"}, {"offset", 0}});
    EXPECT_EQ((*fresh)["total"], 1);
}

TEST(ReadCards, ViewsBudgetsAndErrors) {
    model::Project p = small_map();
    // The leading "a" makes the single-byte part 3001 bytes long, an odd number. With two-byte
    // letters after it, an even byte limit falls in the middle of a letter, which the size check
    // below depends on.
    p.cards[2].body = "a" + std::string(3000, 'x');
    for (int i = 0; i < 5000; ++i) p.cards[2].body += "я";  // two bytes each
    auto server = server_of(p);
    auto one = call_map_tool(server, "read_cards", json::Value{{"ids", {"b"}}});
    ASSERT_TRUE(one) << one.error().joined();
    EXPECT_EQ((*one)["cards"][0]["truncated"], false);
    // Repeated IDs are not merged: each of the six gets its own view and its own share of the size
    // budget.
    auto six = call_map_tool(server, "read_cards", json::Value{{"ids", {"b", "b", "b", "b", "b", "b"}}});
    ASSERT_TRUE(six);
    // A cut at 4000 bytes would split a letter: 3001 bytes and 499 letters of two bytes make 3999,
    // and one more letter would end at 4001. The body is therefore cut back to the last whole
    // character, which keeps the output valid UTF-8.
    EXPECT_EQ((*six)["cards"][0]["body"].get<std::string>().size(), 3999u);
    EXPECT_EQ((*six)["cards"][5]["truncated"], true);
    auto c = call_map_tool(server, "read_cards", json::Value{{"ids", {"c"}}});
    // The parent is found through the link in a's body, since no children list names c.
    EXPECT_EQ((*c)["cards"][0]["parents"], json::Value({"a"}));
    EXPECT_EQ((*c)["cards"][0]["position"], nullptr);
    EXPECT_EQ((*c)["cards"][0]["questionParent"], nullptr);
    auto a = call_map_tool(server, "read_cards", json::Value{{"ids", {"a"}}});
    EXPECT_EQ((*a)["cards"][0]["linkedCards"], json::Value({"c"}));
    EXPECT_EQ((*a)["cards"][0]["parents"], json::Value({"root"}));
    EXPECT_EQ(error_of(call_map_tool(server, "read_cards", json::Value{{"ids", json::Value::array()}})),
              "Read between one and six cards per call");
    // Seven times the same ID is still seven: the limit counts entries, not distinct cards.
    EXPECT_EQ(error_of(call_map_tool(server, "read_cards", json::Value{{"ids", {"a", "a", "a", "a", "a", "a", "a"}}})),
              "Read between one and six cards per call");
    // One unknown ID fails the whole read, even though a comes first and exists; there is no
    // partial answer.
    EXPECT_EQ(error_of(call_map_tool(server, "read_cards", json::Value{{"ids", {"a", "zz"}}})), "Unknown card ID: zz");
}

TEST(CardViews, RelationsParentsAndBranchSummaries) {
    model::Project p = small_map();
    // Both ways of having a child meet here, the explicit list and the body link. Each parent must
    // still be named once, so the expected list is a, b and not a, b, b.
    p.cards[2].children = std::vector<std::string>{"c", "c"};  // b lists c twice; a links it too
    p.cards[2].relations = {{"c", model::RelationKind::flow, model::Direction::forward, "first"},
                            {"c", model::RelationKind::dependency, model::Direction::both, {}}};
    model::Source source;
    source.path = "src/x.cpp";
    p.cards[3].sources = {source};
    const auto tree = model::card_tree(p, true);
    auto view = card_relations_view(p, tree, "c", std::nullopt);
    ASSERT_TRUE(view) << view.error().joined();
    EXPECT_EQ((*view)["parents"], json::Value({"a", "b"}));
    // b has two relations to c, but the view keeps one incoming relation per source card, the
    // first in b's list, hence the label "first".
    ASSERT_EQ((*view)["incomingRelations"].size(), 1u);
    EXPECT_EQ((*view)["incomingRelations"][0]["relation"]["label"], "first");
    // A source that names no folder is shown as belonging to "primary", and line numbers that are
    // not set appear as null instead of being left out.
    EXPECT_EQ(
        (*view)["sources"][0],
        (json::Value{{"folderId", "primary"}, {"path", "src/x.cpp"}, {"startLine", nullptr}, {"endLine", nullptr}}));
    // The helper returns links in text order and keeps repeats, so a caller that needs distinct
    // IDs has to remove them itself. The link to b is skipped because it sits inside the
    // alternative text of an image.
    EXPECT_EQ(linked_card_ids("[a](card:a) ![see [b](card:b)](img.png) [again](card:a)"),
              (std::vector<std::string>{"a", "a"}));
    // cardCount includes the selected card itself, so a leaf counts 1. Without a layer title the
    // summary falls back to the title, while b below shows its layer title.
    auto leaf = resolve_selected_branch(p, tree, "c");
    ASSERT_TRUE(leaf);
    EXPECT_EQ(*leaf, (json::Value{{"cardCount", 1}, {"id", "c"}, {"title", "Gamma"}}));
    auto branch = resolve_selected_branch(p, tree, "b");
    EXPECT_EQ((*branch)["title"], "Beta layer");
    EXPECT_EQ(resolve_selected_branch(p, tree, "zz").error().message(), "Выбранная ветка больше не существует");
}

TEST(SaveCards, ErrorsLeaveTheWholeBatchUnstaged) {
    struct Case {
        json::Value cards;
        std::string message;
    };
    // An ID may not start with a hyphen, contain a space or run to 97 characters, and these checks
    // come before the demand for a title and body. An existing card may be sent with any part of
    // its fields; a new one needs both. In the case with "ok" and "new" the first card is valid,
    // yet it must not be staged, because the second one fails.
    for (const auto& [cards, message] : std::vector<Case>{
             {json::Value::array(), "Save between one and twelve cards per call"},
             {{{{"id", "-x"}}}, "Invalid card ID: -x"},
             {{{{"id", "a b"}}}, "Invalid card ID: a b"},
             {{{{"id", std::string(97, 'a')}}}, "Invalid card ID: " + std::string(97, 'a')},
             {{{{"id", "a"}, {"layerIcon", "nope"}}}, "Unknown built-in icon: nope"},
             {{{{"id", "a"}, {"title", "   "}}}, "Text must contain between 1 and 160 characters"},
             {{{{"id", "ok"}, {"title", "T"}, {"body", "B"}}, {{"id", "new"}, {"title", "T"}}},
              "A new card requires a Markdown body"},
             {{{{"id", "new"}, {"body", "B"}}}, "A new card requires a title"},
         }) {
        auto server = server_of(small_map());
        EXPECT_EQ(error_of(call_map_tool(server, "save_cards", json::Value{{"cards", cards}})), message);
        EXPECT_EQ(staged_project(server), small_map()) << message;
    }
}

TEST(SaveCards, EditsKeepTreeChildrenAndLayerTitles) {
    auto server = server_of(small_map());
    auto saved =
        call_map_tool(server, "save_cards",
                      json::Value{
                          {"cards",
                           {{{"id", "a"}, {"body", "No links now."}},
                            {{"id", "b"}, {"title", "Beta 2"}},
                            {{"id", "c"}, {"title", "Gamma"}, {"body", "Gamma body."}},
                            {{"id", "9.new_card-1"}, {"title", "New"}, {"body", "Fresh"}, {"layerIcon", nullptr}}}}});
    ASSERT_TRUE(saved) << saved.error().joined();
    EXPECT_EQ((*saved)["saved"], json::Value({"a", "b", "c", "9.new_card-1"}));
    auto p = staged_project(server);
    // The new body no longer links c, which would drop c from the tree. The save therefore writes
    // the previous child into an explicit list. The question d is not in it, as it hangs on a
    // through its origin.
    EXPECT_EQ(model::find_card(p, "a")->children, (std::vector<std::string>{"c"}));
    EXPECT_TRUE(model::find_card(p, "a")->edited);
    // The edit sends just a title, yet the layer title follows it; otherwise b would go on showing
    // "Beta layer" in searches and links.
    EXPECT_EQ(model::find_card(p, "b")->layerTitle, "Beta 2");
    // Sending back the same title and body is not an edit, so the flag stays unset although c is
    // reported as saved.
    EXPECT_FALSE(model::find_card(p, "c")->edited);
    // A new card gets an empty children list, which is not the same as an unset one: the
    // comparison would fail if the list were missing.
    EXPECT_EQ(model::find_card(p, "9.new_card-1")->children, std::vector<std::string>());
}

TEST(ConnectCards, LinksOncePerPairAndKeepsDependencyHashes) {
    model::Project p = small_map();
    // b depends on a as it stood; writing links into a must not make b look stale.
    p.cards[2].dependencyHashes["a"] = model::card_content_hash(p.cards[1]);
    auto server = server_of(p);
    auto added = call_map_tool(server, "connect_cards",
                               json::Value{{"links",
                                            {{{"fromId", "a"}, {"toId", "c"}},
                                             {{"fromId", "a"}, {"toId", "b"}, {"mention", nullptr}},
                                             {{"fromId", "a"}, {"toId", "b"}}}}});
    ASSERT_TRUE(added) << added.error().joined();
    // Of the three pairs one is added: a already links c in its body, and the second a to b
    // repeats the first. A null mention means the same as a missing one.
    EXPECT_EQ((*added)["added"], 1);
    auto staged = staged_project(server);
    const auto& a = *model::find_card(staged, "a");
    // With no mention to turn into a link, a new paragraph is appended, and its link text is the
    // layer title of the target.
    EXPECT_TRUE(a.body.ends_with("\n\nRead more — [Beta layer](card:b)")) << a.body;
    // Linking must not change the hierarchy. Since a body link can make a child, the children are
    // fixed to what they were before the new link to b was written.
    EXPECT_EQ(a.children, (std::vector<std::string>{"c"}));
    // The appended link changed a's content and thus its hash, so the hash stored in b has to move
    // along with it.
    EXPECT_EQ(staged.cards[2].dependencyHashes["a"], model::card_content_hash(a));
    for (auto [links, message] : std::initializer_list<std::pair<json::Value, std::string>>{
             {json::Value::array(), "Connect between one and twenty-four pairs per call"},
             {{{{"fromId", "a"}, {"toId", "a"}}}, "A card cannot link to itself"},
             {{{{"fromId", "a"}, {"toId", "zz"}}}, "Unknown card ID: zz"}})
        EXPECT_EQ(error_of(call_map_tool(server, "connect_cards", json::Value{{"links", links}})), message);
}

TEST(SetBranches, ChecksCyclesRootAndLists) {
    struct Case {
        json::Value parents;
        std::string message;
    };
    // The batch is judged as a whole: b listing c and c listing b form a cycle only together, and
    // the message names the path b → c. A repeated child and a step that is not among the children
    // share one message.
    for (const auto& [parents, message] : std::vector<Case>{
             {json::Value::array(), "Change between one and twelve parents per call"},
             {{{{"id", "a"}, {"children", json::Value::array()}, {"sequence", json::Value::array()}},
               {{"id", "a"}, {"children", json::Value::array()}, {"sequence", json::Value::array()}}},
              "Each parent can occur only once in the batch"},
             {{{{"id", "a"}, {"children", {"b", "b"}}, {"sequence", json::Value::array()}}},
              "Children and sequence must be unique, and every step must be a child"},
             {{{{"id", "a"}, {"children", {"b"}}, {"sequence", {"c"}}}},
              "Children and sequence must be unique, and every step must be a child"},
             {{{{"id", "a"}, {"children", {"root"}}, {"sequence", json::Value::array()}}},
              "The project root cannot become a child"},
             {{{{"id", "b"}, {"children", {"c"}}, {"sequence", json::Value::array()}},
               {{"id", "c"}, {"children", {"b"}}, {"sequence", json::Value::array()}}},
              "The new hierarchy would create a cycle: b → c"},
             {{{{"id", "b"}, {"children", {"zz"}}, {"sequence", json::Value::array()}}}, "Unknown card ID: zz"},
         }) {
        auto server = server_of(small_map());
        EXPECT_EQ(error_of(call_map_tool(server, "set_branches", json::Value{{"parents", parents}})), message);
        EXPECT_EQ(staged_project(server), small_map()) << message;
    }
}

TEST(SetBranches, MovesCardsAndReanchorsDetachedQuestions) {
    auto empty = json::Value::array();
    // d was asked on the word "storage" of a; a's new list leaves it out and b takes it.
    auto server = server_of(small_map());
    auto updated = call_map_tool(server, "set_branches",
                                 json::Value{{"parents",
                                              {{{"id", "a"}, {"children", {"c"}}, {"sequence", empty}},
                                               {{"id", "b"}, {"children", {"d"}}, {"sequence", empty}}}}});
    ASSERT_TRUE(updated) << updated.error().joined();
    EXPECT_EQ((*updated)["updated"], json::Value({"a", "b"}));
    auto p = staged_project(server);
    // Since a no longer lists d, the quoted word in its body becomes the link to d, so the reader
    // can still get from the text to the question.
    EXPECT_EQ(model::find_card(p, "a")->body, "Alpha uses [Gamma](card:c) for [storage](card:d).");
    EXPECT_NE(model::find_card(p, "b")->body.find("(card:d)"), std::string::npos);
    const model::Card& moved = *model::find_card(p, "d");
    // The origin now points to b, and its quote is empty because the word "storage" was quoted
    // from a's text, not from b's. The question text itself is kept.
    EXPECT_EQ(moved.origin, (model::Question{"b", "", std::nullopt, "Why storage?"}));
    EXPECT_TRUE(moved.edited);

    // Listed by no updated parent, the question loses its origin; the link is still written.
    auto orphaned = server_of(small_map());
    ASSERT_TRUE(call_map_tool(orphaned, "set_branches",
                              json::Value{{"parents", {{{"id", "a"}, {"children", {"c"}}, {"sequence", empty}}}}}));
    auto q = staged_project(orphaned);
    EXPECT_FALSE(model::find_card(q, "d")->origin);
    EXPECT_NE(model::find_card(q, "a")->body.find("(card:d)"), std::string::npos);

    // A step of a sequence is never detached.
    auto stepped = server_of(small_map());
    ASSERT_TRUE(call_map_tool(stepped, "set_branches",
                              json::Value{{"parents",
                                           {{{"id", "a"}, {"children", {"c"}}, {"sequence", empty}},
                                            {{"id", "b"}, {"children", {"d"}}, {"sequence", {"d"}}}}}}));
    EXPECT_EQ(model::find_card(staged_project(stepped), "a")->body.find("card:d"), std::string::npos);
}

TEST(TerminalTools, ChecksAndOutcomes) {
    struct Case {
        std::string_view tool;
        json::Value args;
        std::string message;
    };
    // Besides the messages, the cases fix the order of the checks: an empty question is reported
    // before the surplus of options. Options are compared after trimming, so "a" and " a " count
    // as equal.
    for (const auto& [tool, args, message] : std::vector<Case>{
             {"answer_in_chat", {{"text", " "}}, "Text must contain between 1 and 16000 characters"},
             {"ask_user",
              {{"question", ""}, {"options", {"1", "2", "3", "4", "5", "6"}}},
              "Text must contain between 1 and 1200 characters"},
             {"ask_user",
              {{"question", "Q"}, {"options", {"1", "2", "3", "4", "5", "6"}}},
              "Offer at most five options"},
             {"ask_user", {{"question", "Q"}, {"options", {"a", " a "}}}, "Options must be distinct"},
             {"ask_user", {{"question", "Q"}, {"options", {""}}}, "Text must contain between 1 and 180 characters"},
             {"finish_edit", {{"text", ""}}, "Text must contain between 1 and 4000 characters"},
         }) {
        auto server = server_of(small_map());
        EXPECT_EQ(error_of(call_map_tool(server, tool, args)), message) << tool;
        // A refused terminal call must not complete the request, or the model could not try again
        // with corrected arguments.
        EXPECT_FALSE(take_map_outcome(server));
    }
    auto server = server_of(small_map());
    ASSERT_TRUE(call_map_tool(server, "ask_user",
                              json::Value{{"question", " Which? "},
                                          {"options", {"A", "B"}},
                                          {"projectIdentity", {{"title", "T"}}},
                                          {"chatIcon", "database"}}));
    const auto outcome = take_map_outcome(server).value_or(MapOutcome{});
    EXPECT_EQ(std::get<ClarifyOutcome>(outcome.kind), (ClarifyOutcome{"Which?", {"A", "B"}}));
    EXPECT_EQ(outcome.projectIdentity, (json::Value{{"title", "T"}}));
    // A known icon is kept, in contrast to the unknown one in the test of complete requests.
    EXPECT_EQ(outcome.chatIcon, "database");

    // The map is checked before the summary.
    model::Project broken = small_map();
    // The relation points to a card that does not exist, so the map is invalid, and the empty
    // summary in the next call is invalid too. The map's error must win; it is compared with the
    // validator's own message, so its wording can change freely.
    broken.cards[1].relations.push_back({"nowhere", model::RelationKind::flow, model::Direction::forward, {}});
    auto finish = call_map_tool(server_of(broken), "finish_edit", json::Value{{"text", ""}});
    ASSERT_FALSE(finish);
    EXPECT_EQ(finish.error().joined(), model::validate_project(broken).error().joined());
}

TEST(EditDiagram, LinksOnlyRequestsAddRelationsBetweenBranches) {
    // a and c form one selected branch and b the other, so a to b crosses between branches while a
    // to c stays inside one.
    auto server = share_value(server_of(small_map()), {{"a", "c"}, {"b"}});
    auto relation = [](std::string from, std::string to) {
        return json::Value{
            {"fromId", from}, {"toId", to}, {"kind", "flow"}, {"direction", "forward"}, {"label", nullptr}};
    };
    auto applied = call_map_tool(server, "edit_diagram",
                                 json::Value{{"cards", json::Value::array()},
                                             {"relations", {relation("a", "b")}},
                                             {"removeIds", json::Value::array()}});
    ASSERT_TRUE(applied) << applied.error().joined();
    EXPECT_EQ(*applied, (json::Value{{"cardCount", 5}, {"rootCardId", "root"}}));
    EXPECT_EQ(model::find_card(staged_project(server), "a")->relations.size(), 1u);
    // The relation from c to b would be allowed by itself; the card edit beside it is what gets
    // the whole call refused.
    EXPECT_EQ(error_of(call_map_tool(server, "edit_diagram",
                                     json::Value{{"cards", {{{"id", "a"}, {"title", "New"}}}},
                                                 {"relations", {relation("c", "b")}},
                                                 {"removeIds", json::Value::array()}})),
              "This request can only add relationships between the selected branches");
    EXPECT_EQ(error_of(call_map_tool(server, "edit_diagram",
                                     json::Value{{"cards", json::Value::array()},
                                                 {"relations", {relation("a", "c")}},
                                                 {"removeIds", json::Value::array()}})),
              "Choose two cards that belong to different selected branches");
    EXPECT_EQ(error_of(call_map_tool(server_of(small_map()), "edit_diagram",
                                     json::Value{{"cards", {{{"id", "a"}, {"icon", "nope"}}}},
                                                 {"relations", json::Value::array()},
                                                 {"removeIds", json::Value::array()}})),
              "Неизвестная иконка карточки");
}

TEST(FolderTools, MalformedArgumentsAndMissingFoldersAreRefused) {
    auto server = server_of(small_map(), true);
    // The arguments are rejected before the folder is touched, so this test does not depend on
    // what the folder's path holds.
    EXPECT_EQ(error_of(call_map_tool(server, "list_folder_files", json::Value::object())),
              "Invalid map tool arguments: missing field `folderId`");
    EXPECT_EQ(staged_project(server), small_map());
    // Without a folder they are out of scope.
    EXPECT_EQ(error_of(call_map_tool(server_of(small_map()), "list_folder_files", json::Value::object())), kOutOfScope);
}

TEST(MapToolFaults, AFailureInsideAToolIsAnErrorResultAndChangesNothing) {
    auto server = server_of(small_map());
    // The hook stays installed until it is replaced, across calls and tests. It must be cleared
    // before the second save below, and nothing between here and the reset should leave the test
    // early, such as a failing ASSERT.
    set_map_tool_fault_for_tests([](std::string_view tool) {
        if (tool == "save_cards") throw std::runtime_error("injected fault");
    });
    auto result = map_tool_result(
        call_map_tool(server, "save_cards", json::Value{{"cards", {{{"id", "x"}, {"title", "T"}, {"body", "B"}}}}}));
    set_map_tool_fault_for_tests(nullptr);
    EXPECT_TRUE(result.is_error);
    // The exception does not escape call_map_tool: it becomes an error whose text is the general
    // message followed by the exception's own.
    EXPECT_EQ(result.content[0]["text"], std::string(kToolFailed) + ": injected fault");
    EXPECT_EQ(staged_project(server), small_map());
    // The lock is free and the draft usable.
    auto again =
        call_map_tool(server, "save_cards", json::Value{{"cards", {{{"id", "x"}, {"title", "T"}, {"body", "B"}}}}});
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_TRUE(model::find_card(staged_project(server), "x"));
}

TEST(MapToolResult, OutputTwiceOrTheErrorChain) {
    auto ok = map_tool_result(json::Value{{"b", 1}, {"a", 2}});
    EXPECT_FALSE(ok.is_error);
    // Keys go in as b, a and come out as a, b: the text is compact with sorted keys, so equal
    // outputs give equal text.
    EXPECT_EQ(ok.content[0]["text"], R"({"a":2,"b":1})");
    EXPECT_EQ(ok.structured_content, (json::Value{{"a", 2}, {"b", 1}}));
    // Context added later stands first in the chain, so the outermost message is read first.
    auto failed = map_tool_result(Result<json::Value>(Error("inner").context("outer")));
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.content[0]["text"], "outer: inner");
    EXPECT_FALSE(failed.structured_content);
}

TEST(MapToolLink, HandshakeFailuresNameTheirSide) {
    {
        // The inner block ends the life of this pair, so the same names can be declared again for
        // the server's side below.
        auto [ours, theirs] = mcp::duplex_pipe();
        theirs->close();
        // The 30 seconds are just an upper limit; the expected text is that of a closed
        // connection, not of a timeout.
        auto client = connect_map_mcp(mcp::line_transport(std::move(ours)), std::chrono::seconds(30));
        ASSERT_FALSE(client);
        // Whether the write or the read meets the closed end first, the connection is what failed.
        EXPECT_TRUE(client.error().joined().starts_with("Could not connect to map MCP: The MCP connection closed"))
            << client.error().joined();
    }
    auto [ours, theirs] = mcp::duplex_pipe();
    // The session is started before the other end closes, so this covers a client that goes away
    // without having sent anything.
    auto session = serve_map_mcp(server_of(small_map()), mcp::line_transport(std::move(ours)));
    theirs->close();
    auto served = await_map_mcp(*session, std::chrono::seconds(30));
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().joined(),
              "Could not start map MCP: The MCP client closed the connection before the handshake ended");
}

TEST(MapToolLink, ClientListsAndCallsOverThePipe) {
    model::Project p = small_map();
    p.cards[2].body = std::string(100000, 'z');  // one answer of several pipe buffers
    auto link = start_map_mcp(server_of(p));
    ASSERT_TRUE(link) << link.error().joined();
    auto tools = link->client->list_tools();
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->size(), 9u);
    auto read = link->client->call_tool("read_cards", json::Value{{"ids", {"b"}}});
    ASSERT_TRUE(read) << read.error().joined();
    // A body read on its own comes through at full length, unlike the six-card read above, where
    // each body was cut.
    EXPECT_EQ((*read->structured_content)["cards"][0]["body"].get<std::string>().size(), 100000u);
    auto bad = link->client->call_tool("read_cards", std::nullopt);
    ASSERT_TRUE(bad);
    // A tool's failure travels as a normal reply with the error flag, so the call itself succeeds
    // and the model can read the message. A method the server does not offer, as below, fails the
    // request itself with the JSON-RPC code for "method not found".
    EXPECT_TRUE(bad->is_error);
    EXPECT_EQ(bad->content[0]["text"], "Invalid map tool arguments: missing field `ids`");
    auto refused = link->client->request("resources/list", json::Value::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "MCP error -32601: resources/list");
    // A second request builds its own link on its own draft.
    auto second = start_map_mcp(server_of(small_map()));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->client->ping());
}

}  // namespace
