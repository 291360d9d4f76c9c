/*
 * Follows sharing requests from the page's JSON into typed actions, and from there to the bodies
 * for the service. Success and refusal are tested apart: the first checks which alternative of the
 * variant is held and its members, the second the exact error text. The remaining tests cover the
 * form of join codes and the optional string members of replies and requests.
 */
#include "core/sync/sharing.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace mirrowlane::sync {
namespace {

// A text that doesn't parse marks the test as failed and yields a default value, so the caller
// goes on and a typing slip in a case is reported with its text.
json::Value parse(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value) ADD_FAILURE() << text << ": " << value.error().joined();
    return value ? *value : json::Value();
}

// Each request as the page sends it, read back into its action with its members.
TEST(LinkRequest, EachActionReadsItsMembers) {
    // The extra member must be skipped, not refused.
    auto list = read_link_request(parse(R"({"action":"list","extra":1})"));
    ASSERT_TRUE(list) << list.error().joined();
    EXPECT_TRUE(std::holds_alternative<ListShared>(*list));

    auto create =
        read_link_request(parse(R"({"action":"create","projectId":"p1","scheme":{"b":1,"a":[2]},"canEdit":true})"));
    ASSERT_TRUE(create) << create.error().joined();
    const auto& made = std::get<CreateLink>(*create);
    EXPECT_EQ(made.projectId, "p1");
    // The keys were given as b, a and come out as a, b: the value holds them sorted, not in the
    // order of the text.
    EXPECT_EQ(json::to_text(made.scheme), R"({"a":[2],"b":1})");
    EXPECT_TRUE(made.canEdit);

    // The largest unsigned 64-bit number must be read without loss, which a detour through a
    // signed or floating type would break. The null scheme shows that a member may be present and
    // null.
    auto update =
        read_link_request(parse(R"({"action":"update","id":"u","scheme":null,"version":18446744073709551615})"));
    ASSERT_TRUE(update) << update.error().joined();
    const auto& changed = std::get<UpdateShared>(*update);
    EXPECT_EQ(changed.id, "u");
    EXPECT_TRUE(changed.scheme.is_null());
    EXPECT_EQ(changed.version, 18446744073709551615u);

    // The short code "c" is accepted here because reading a request doesn't check the code's form;
    // that is left to is_link_code.
    auto join = read_link_request(parse(R"({"action":"join","code":"c"})"));
    ASSERT_TRUE(join) << join.error().joined();
    EXPECT_EQ(std::get<JoinLink>(*join).code, "c");
    auto get = read_link_request(parse(R"({"action":"get","id":"g"})"));
    ASSERT_TRUE(get) << get.error().joined();
    EXPECT_EQ(std::get<GetShared>(*get).id, "g");
    auto leave = read_link_request(parse(R"({"action":"leave","id":"l"})"));
    ASSERT_TRUE(leave) << leave.error().joined();
    EXPECT_EQ(std::get<LeaveShared>(*leave).id, "l");
}

TEST(LinkRequest, RefusedWithTheMemberAtFault) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The create and update cases leave out or spoil one member at a time, with those read before
    // it valid, so each reaches its own check. A null code counts as present with the wrong type,
    // not as missing, and "List" shows that actions are matched by exact case.
    for (const auto& [text, error] : std::initializer_list<Case>{
             {R"(["list"])", "invalid type: expected an object tagged by `action`"},
             {R"({})", "missing field `action`"},
             {R"({"action":1})", "invalid type for `action`: expected a string"},
             {R"({"action":"share"})",
              "unknown variant `share`, expected one of `list`, `create`, `join`, `get`, `update`, `leave`"},
             {R"({"action":"List"})",
              "unknown variant `List`, expected one of `list`, `create`, `join`, `get`, `update`, `leave`"},
             {R"({"action":"create","scheme":{},"canEdit":true})", "missing field `projectId`"},
             {R"({"action":"create","projectId":"p","canEdit":true})", "missing field `scheme`"},
             {R"({"action":"create","projectId":"p","scheme":{}})", "missing field `canEdit`"},
             {R"({"action":"create","projectId":"p","scheme":{},"canEdit":1})",
              "invalid type for `canEdit`: expected a boolean"},
             {R"({"action":"join","code":null})", "invalid type for `code`: expected a string"},
             {R"({"action":"get"})", "missing field `id`"},
             {R"({"action":"update","id":"u","version":1})", "missing field `scheme`"},
             {R"({"action":"update","id":"u","scheme":{}})", "missing field `version`"},
             {R"({"action":"update","id":"u","scheme":{},"version":-1})",
              "invalid type for `version`: expected an unsigned 64-bit integer"},
             {R"({"action":"update","id":"u","scheme":{},"version":1.5})",
              "invalid type for `version`: expected an unsigned 64-bit integer"},
         }) {
        auto request = read_link_request(parse(text));
        ASSERT_FALSE(request) << text;
        // The whole message is compared, so rewording an error or reordering the list of actions
        // shows up here.
        EXPECT_EQ(request.error().joined(), error) << text;
    }
}

TEST(LinkRequest, JoinCodesHaveTheServicesForm) {
    struct Case {
        std::string code;
        bool valid;
    };
    // The cases of 21 and 23 letters sit just either side of the required length. Those with a
    // dot, slash or space have the right length and fail on the character alone. The last looks
    // one character short, but é takes two bytes in UTF-8, so its 20 letters and é make 22 bytes
    // and it too is refused for its characters.
    for (const auto& [code, valid] : std::initializer_list<Case>{
             {"abcdefghijklmnopqrstuv", true},
             {"ABCDEFGHIJ0123456789-_", true},
             {std::string(21, 'a'), false},
             {std::string(23, 'a'), false},
             {"", false},
             {"abcdefghijklmnopqrstu.", false},
             {"abcdefghijklmnopqrst/u", false},
             {"abcdefghijklmnopqrst u", false},
             {"abcdefghijklmnopqrsté", false},
         }) {
        EXPECT_EQ(is_link_code(code), valid) << code;
    }
}

// The bodies go to the service byte for byte: members in their order, the scheme as the page
// gave it (its keys in the value's order), text escaped by the writer.
TEST(LinkRequest, BodiesForTheService) {
    // The quotes in the id must come out escaped while the Cyrillic letters stay as they are. The
    // scheme's keys z, a are written as a, z, nested values included.
    const CreateLink create{.projectId = "карта \"1\"",
                            .scheme = parse(R"({"z":[1,{"y":null}],"a":"b"})"),
                            .canEdit = false};
    EXPECT_EQ(create_link_body(create),
              R"({"canEdit":false,"projectId":"карта \"1\"","scheme":{"a":"b","z":[1,{"y":null}]}})");
    // The id "u" must not appear in the body, and the largest version must be written in full
    // digits.
    const UpdateShared update{.id = "u", .version = 18446744073709551615u, .scheme = parse("[]")};
    EXPECT_EQ(update_shared_body(update), R"({"scheme":[],"version":18446744073709551615})");
}

TEST(LinkRequest, TheServicesMembersAreStringsOrNone) {
    struct Case {
        std::string_view text;
        std::optional<std::string> value;
    };
    // Every text carries both member names with the same value, or neither, so one expected result
    // serves both functions. An empty string is still a string and must not become none. The last
    // three are not objects, and the array even holds the names as elements.
    for (const auto& [text, value] : std::initializer_list<Case>{
             {R"({"code":"c1","accountId":"c1"})", "c1"},
             {R"({"code":"","accountId":""})", ""},
             {R"({"code":7,"accountId":7})", std::nullopt},
             {R"({"code":null,"accountId":null})", std::nullopt},
             {R"({})", std::nullopt},
             {R"(["code","accountId"])", std::nullopt},
             {R"("c1")", std::nullopt},
             {"null", std::nullopt},
         }) {
        const json::Value reply = parse(text);
        EXPECT_EQ(created_link_code(reply), value) << text;
        EXPECT_EQ(chat_request_account(reply), value) << text;
    }
}

}  // namespace
}  // namespace mirrowlane::sync
