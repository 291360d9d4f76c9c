/*
 * Feeds literal JSON to the account readers and compares what the writers produce character for
 * character. A profile row goes through profile_from and then profile_json, so it checks both
 * directions at once. Texts that must be refused stand in lists of their own. The loops stream
 * their input into the failure message, which is how a failing row is found.
 */
#include "core/account/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mirrowlane::account {
namespace {

// The header offers no reader from text for a bare profile, so this wraps read_profile in
// read_whole_text. That wrapper is what makes the row with " x" after the object fail.
Result<Profile> profile_from(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) { return read_profile(r); });
}

TEST(AccountRecords, ProfilesReadAndWriteBackInTheirOwnOrder) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    // The expected texts follow the writer's order, not the input's: in the third row revision
    // comes first and is written last. Its value is the largest u64, which a double could not hold
    // exactly. In the second row "Id" differs from "id" only in case, so it is skipped and not
    // taken for a repeat.
    const Case cases[] = {
        // Without avatar and background: no avatarUrl key, a null background.
        {R"({"email":"d@example.com","name":"Дарья","id":"a1"})",
         R"({"id":"a1","name":"Дарья","email":"d@example.com","chatBackground":null})"},
        // Keys of the service's own are skipped and not written again; null optionals are none.
        {R"({"id":"a1","name":"N","email":"e","avatarUrl":null,"chatBackground":null,"plan":{"x":[1]},"Id":"other"})",
         R"({"id":"a1","name":"N","email":"e","chatBackground":null})"},
        {R"( {"id":"a1","name":"N","email":"e","avatarUrl":"https://a.example/p.png",
              "chatBackground":{"revision":18446744073709551615,"preset":"custom","imageId":"0c9e","extra":true}} )",
         R"({"id":"a1","name":"N","email":"e","avatarUrl":"https://a.example/p.png",)"
         R"("chatBackground":{"preset":"custom","imageId":"0c9e","revision":18446744073709551615}})"},
        {R"({"id":"a1","name":"N","email":"e","chatBackground":{"preset":"grid","revision":0}})",
         R"({"id":"a1","name":"N","email":"e","chatBackground":{"preset":"grid","imageId":null,"revision":0}})"},
    };
    for (const Case& c : cases) {
        auto profile = profile_from(c.text);
        // ASSERT, because the next line dereferences the result. It leaves the whole test, so rows
        // after a refused one do not run.
        ASSERT_TRUE(profile) << c.text << ": " << profile.error().joined();
        EXPECT_EQ(profile_json(*profile), c.written) << c.text;
    }
}

TEST(AccountRecords, InvalidProfilesAreRefusedWhole) {
    // 1e3 is a whole number by value, yet it is refused like 2.5: the exponent form does not count
    // as an integer here.
    const std::string_view cases[] = {
        R"({"id":"a1","name":"N"})",                        // no email
        R"({"id":"a1","name":"N","email":"e","id":"a2"})",  // a key twice
        R"({"id":1,"name":"N","email":"e"})",               // wrong type
        R"({"id":"a1","name":null,"email":"e"})",           // required text null
        R"(["a1","N","e"])",                                // not an object
        R"(null)",                                          // null is no profile
        R"({"id":"a","name":"N","email":"e","chatBackground":{"preset":"p","revision":-1}})",
        R"({"id":"a","name":"N","email":"e","chatBackground":{"preset":"p","revision":2.5}})",
        R"({"id":"a","name":"N","email":"e","chatBackground":{"preset":"p","revision":1e3}})",
        R"({"id":"a","name":"N","email":"e","chatBackground":{"preset":"p"}})",
        R"({"id":"a","name":"N","email":"e","avatarUrl":7})",
        R"({"id":"a","name":"N","email":"e"} x)",  // text after the value
    };
    for (auto text : cases) EXPECT_FALSE(profile_from(text)) << text;
}

TEST(AccountRecords, SessionRepliesAndUsers) {
    // The user comes before the token and an unknown x follows, so neither order nor extra keys
    // may matter.
    auto reply = session_reply_from_text(R"({"user":{"id":"a","name":"N","email":"e"},"token":"t","x":1})");
    ASSERT_TRUE(reply) << reply.error().joined();
    EXPECT_EQ(reply->token, "t");
    EXPECT_EQ(reply->user.id, "a");
    // In turn: a null user, an absent one, a repeated token, and a second value after the record.
    for (auto text : {R"({"token":"t","user":null})", R"({"token":"t"})",
                      R"({"token":"t","token":"u","user":{"id":"a","name":"N","email":"e"}})",
                      R"({"token":"t","user":{"id":"a","name":"N","email":"e"}}{})"})
        EXPECT_FALSE(session_reply_from_text(text)) << text;

    // The session request's reply: an absent or null user is nobody.
    for (auto text : {"{}", R"({"user":null})", R"( {"other":[1,2]} )"}) {
        auto user = session_user_from_text(text);
        ASSERT_TRUE(user) << text;
        // user is the Result and *user the optional inside it: reading succeeded and found nobody.
        EXPECT_FALSE(*user) << text;
    }
    auto user = session_user_from_text(R"({"user":{"id":"a","name":"N","email":"e"}})");
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->id, "a");
    // A bare null fails because the reply itself must be an object; null is allowed only as the
    // member's value. An empty user object fails for lack of id, name and email.
    for (auto text : {"null", R"({"user":null,"user":null})", R"({"user":{}})", R"({"user":null} 1)"})
        EXPECT_FALSE(session_user_from_text(text)) << text;
}

TEST(AccountRecords, PendingSignInFileAndExchangeBody) {
    // The two strings use different letters so that swapping state and verifier in the writer or
    // the reader would show. Designated initializers must keep the order in which the members are
    // declared.
    const BrowserSignIn pending{.state = std::string(64, 'a'), .verifier = std::string(64, 'b'), .expires_at = 1900};
    const std::string text = browser_sign_in_json(pending);
    EXPECT_EQ(text, R"({"state":")" + std::string(64, 'a') + R"(","verifier":")" + std::string(64, 'b') +
                        R"(","expires_at":1900})");
    auto back = browser_sign_in_from_text(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pending);
    // Reversed order, an unknown member and one-letter strings all pass, since the reader sets no
    // length.
    EXPECT_TRUE(browser_sign_in_from_text(R"({"expires_at":1,"verifier":"v","state":"s","other":null})"));
    // 18446744073709551616 is one more than the largest u64 and must be refused, not wrapped round
    // to 0.
    for (auto bad :
         {R"({"state":"s","verifier":"v"})", R"({"state":"s","verifier":"v","expires_at":-1})",
          R"({"state":"s","verifier":"v","expires_at":1.5})",
          R"({"state":"s","verifier":"v","expires_at":18446744073709551616})",
          R"({"state":"s","state":"s","verifier":"v","expires_at":1})", R"({"state":1,"verifier":"v","expires_at":1})",
          R"({"state":"s","verifier":"v","expires_at":1},)", ""})
        EXPECT_FALSE(browser_sign_in_from_text(bad)) << bad;

    EXPECT_EQ(exchange_body("C", "S", "V\""), R"({"code":"C","platform":"windows","state":"S","verifier":"V\""})");
}

TEST(AccountRecords, AFailedReplysErrorCode) {
    struct Case {
        std::string_view body;
        std::optional<std::string> code;
    };
    // The list type is spelled out because a range-for cannot deduce an element type from nested
    // braces.
    for (const auto& [body, code] : std::initializer_list<Case>{
             {R"({"error":"SHARE_READ_ONLY"})", "SHARE_READ_ONLY"},
             {R"( {"message":"x","error":"UNAUTHENTICATED"} )", "UNAUTHENTICATED"},
             {R"({"error":"A","error":"B"})", "B"},
             {R"({"error":""})", ""},
             {R"({"error":42})", std::nullopt},
             {R"({"error":null})", std::nullopt},
             {R"({"error":{"code":"X"}})", std::nullopt},
             {R"(["error"])", std::nullopt},
             {R"("error")", std::nullopt},
             {R"({"error":"X"} trailing)", std::nullopt},
             {"", std::nullopt},
             {"<html><body>502 Bad Gateway</body></html>", std::nullopt},
         }) {
        EXPECT_EQ(error_code(body), code) << body;
    }
}

TEST(AccountRecords, SessionTokensAndTheBackgroundBody) {
    struct Case {
        // An owning string, unlike the views in the other tables: these rows are computed, and
        // their text must live as long as the loop.
        std::string token;
        bool valid;
    };
    // The third row uses every accepted character once and fills up with nines, 22 + 42 = 64.
    // Lengths 63 and 65 sit on either side of the limit, and g is the first letter past f.
    for (const auto& [token, valid] : std::initializer_list<Case>{
             {std::string(64, 'a'), true},
             {std::string(32, 'F') + std::string(32, '0'), true},
             {"0123456789abcdefABCDEF" + std::string(42, '9'), true},
             {std::string(63, 'a'), false},
             {std::string(65, 'a'), false},
             {std::string(63, 'a') + "g", false},
             {std::string(63, 'a') + " ", false},
             {"", false},
         }) {
        EXPECT_EQ(is_session_token(token), valid) << token;
    }
    EXPECT_EQ(chat_background_body("aurora"), R"({"preset":"aurora"})");
    EXPECT_EQ(chat_background_body("мох \"1\""), R"({"preset":"мох \"1\""})");
}

}  // namespace
}  // namespace mirrowlane::account
