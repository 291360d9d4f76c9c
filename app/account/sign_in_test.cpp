#include "app/account/sign_in.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/service.hpp"
#include "app/state/test_app.hpp"
#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/base/uuid.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "platform/http/url.hpp"

namespace mirrowlane::app {
namespace {

namespace fs = std::filesystem;

const std::string kCode(64, 'c');

void write_text_file(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }
const std::string kState = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

TEST(SignInLink, OnlyTheExactFormIsASignInLink) {
    const std::string query = "?code=" + kCode + "&state=" + kState;
    struct Case {
        std::string url;
        bool accepted;
    };
    const Case cases[] = {
        {"mirrowlane://account/complete" + query, true},
        {"mirrowlane://account/complete?state=" + kState + "&code=" + kCode, true},
        {"plumtab://account/complete" + query, true},
        {"slatecue://account/complete" + query, true},
        {"MIRROWLANE://account/complete" + query, true},
        // Form decoding comes before the checks.
        {"mirrowlane://account/complete?%63ode=" + kCode + "&state=" + kState, true},
        {"mirrowlane://account/complete/" + query, false},
        {"mirrowlane://account/complete" + query + "&extra=1", false},
        {"mirrowlane://account/complete" + query + "&code=" + kCode, false},
        {"mirrowlane://account/complete?code=" + kCode, false},
        {"mirrowlane://account/complete?code=" + kCode.substr(1) + "&state=" + kState, false},
        {"mirrowlane://account/complete?code=" + kCode.substr(1) + "g&state=" + kState, false},
        {"mirrowlane://account:8080/complete" + query, false},
        {"mirrowlane://user@account/complete" + query, false},
        {"mirrowlane://account/complete" + query + "#top", false},
        {"mirrowlane://Account.example/complete" + query, false},
        {"mirrowlane://account/Complete" + query, false},
        {"https://account/complete" + query, false},
        {"mirrowlane://account/complete", false},
        {"not a link", false},
    };
    for (const Case& c : cases) {
        auto link = parse_sign_in_link(c.url);
        EXPECT_EQ(link.has_value(), c.accepted) << c.url;
        if (link && c.accepted) {
            EXPECT_EQ(link->code, kCode) << c.url;
            // Sent on as given: case kept.
            EXPECT_EQ(link->state, kState) << c.url;
        }
    }
}

TEST(SignInPage, CarriesTheStateAndTheVerifiersDigest) {
    auto pending = new_pending_sign_in(1000);
    EXPECT_EQ(pending.expires_at, 1900u);
    EXPECT_EQ(pending.state.size(), 64u);
    EXPECT_EQ(pending.state.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(pending.verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(pending.state, pending.verifier);
    EXPECT_NE(new_pending_sign_in(1000).state, pending.state);

    for (auto [language, page] : {std::pair{Language::en, "en"}, std::pair{Language::ru, "ru"}}) {
        auto url = sign_in_page_url("https://web.example/site/", language, pending);
        ASSERT_TRUE(url);
        EXPECT_EQ(*url, "https://web.example/site/" + std::string(page) +
                            "/sign-in/?client=app&scheme=mirrowlane&state=" + pending.state +
                            "&challenge=" + sha256_hex(pending.verifier));
    }
}

TEST(AccountAddresses, EndpointsBelowTheAccountApi) {
    struct Case {
        std::string_view base;
        std::string_view path;
        std::string_view url;
    };
    const Case cases[] = {
        {"https://h.example/", "browser/exchange", "https://h.example/api/account/browser/exchange"},
        {"https://h.example/api/", "sign-out", "https://h.example/api/account/sign-out"},
        {"https://h.example/v2/srv/", "chat-background/image",
         "https://h.example/v2/srv/account/chat-background/image"},
        {"http://127.0.0.1:9000/", "chat-background", "http://127.0.0.1:9000/api/account/chat-background"},
    };
    for (const Case& c : cases) {
        auto url = account_api_url(c.base, c.path);
        ASSERT_TRUE(url) << c.base;
        EXPECT_EQ(*url, c.url);
    }
    AccountService account;
    account.api_url = "https://h.example/api/";
    EXPECT_EQ(api_url(account, "session").value(), "https://h.example/api/session");
    EXPECT_EQ(api_url(account, "v1/sync/revision").value(), "https://h.example/api/v1/sync/revision");
}

TEST(AccountErrors, AFailedReplysCodeOrUnavailable) {
    struct Case {
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {R"({"error":"SHARE_READ_ONLY"})", "SHARE_READ_ONLY"},
        {R"( {"message":"x","error":"UNAUTHENTICATED"} )", "UNAUTHENTICATED"},
        {R"({"error":42})", "ACCOUNT_UNAVAILABLE"},
        {R"({"error":null})", "ACCOUNT_UNAVAILABLE"},
        {R"(["error"])", "ACCOUNT_UNAVAILABLE"},
        {"", "ACCOUNT_UNAVAILABLE"},
        {"<html><body>502 Bad Gateway</body></html>", "ACCOUNT_UNAVAILABLE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(account_error({.status = 500, .body = c.body}).joined(), c.text) << c.body;
        EXPECT_EQ(read_json_reply(platform::http::Response{.status = 403, .body = c.body}).error().joined(), c.text);
    }
    EXPECT_TRUE(read_json_reply(platform::http::Response{.status = 204})->is_null());
    auto trailing = read_background_reply(platform::http::Response{.status = 200, .body = "null"});
    ASSERT_FALSE(trailing);
    EXPECT_TRUE(trailing.error().joined().starts_with("error decoding response body: ")) << trailing.error().joined();
}

// Only 204 answers null without a body; any other success must hold one JSON value, and one
// that does not (an empty body included) fails with the reader's own message.
TEST(AccountReplies, OnlyNoContentIsNullAndEveryOtherSuccessReadsItsBody) {
    const auto reader = [](std::string_view body) {
        return "error decoding response body: " + json::parse_value(body).error().joined();
    };
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> value;  // the compact JSON answered, else the reader's failure
    };
    const Case cases[] = {
        {204, "", "null"},
        {200, "", std::nullopt},
        {201, "", std::nullopt},
        {299, "", std::nullopt},
        {200, " \n", std::nullopt},
        {200, "null", "null"},
        {200, R"({"code":"abc"})", R"({"code":"abc"})"},
        {202, "[1,2]", "[1,2]"},
        {200, "{", std::nullopt},
        {200, "{} {}", std::nullopt},
    };
    for (const Case& c : cases) {
        auto reply = read_json_reply(platform::http::Response{.status = c.status, .body = c.body});
        if (c.value) {
            ASSERT_TRUE(reply) << c.status << " " << c.body << ": " << reply.error().joined();
            EXPECT_EQ(json::to_text(*reply), *c.value) << c.status << " " << c.body;
        } else {
            ASSERT_FALSE(reply) << c.status << " " << c.body;
            EXPECT_EQ(reply.error().joined(), reader(c.body)) << c.status << " " << c.body;
        }
    }
}

TEST(AccountSession, RequestsNeedAToken) {
    AccountService account;
    account.api_url = "https://h.example/api/";
    auto refused = account_request(account, platform::http::Method::get, "chat-background");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(), "UNAUTHENTICATED");
    account.session.value.token = "tok";
    auto request = account_request(account, platform::http::Method::get, "chat-background");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, "https://h.example/api/account/chat-background");
    EXPECT_EQ(request->headers.find("Authorization"), "Bearer tok");
    EXPECT_EQ(request->timeout, limits::kAccountRequest);
    // A token of the wrong form is refused before the credential store is touched.
    for (const std::string& token : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        auto stored = store_session(account, {.token = token, .user = {.id = "a", .name = "N", .email = "e"}});
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().joined(), "ACCOUNT_UNAVAILABLE");
        EXPECT_EQ(session_token(account), "tok");
        EXPECT_FALSE(cached_profile(account));
    }
}

TEST(PendingSignInFile, WrittenPrivatelyAndNeverThroughALink) {
    TempDir dir;
    const fs::path target = dir.path() / ".browser-sign-in-k.json";
    const fs::path elsewhere = dir.path() / "elsewhere";
    std::ofstream(elsewhere) << "keep";
    fs::create_symlink(elsewhere, target);
    ASSERT_TRUE(save_pending_sign_in(target, R"({"a":1})"));
    EXPECT_FALSE(fs::is_symlink(target));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream kept(elsewhere);
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text, "keep");
    // Only the two files: no temporary is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    EXPECT_EQ(save_pending_sign_in("file.json", "x").error().joined(), "Account directory missing");
    EXPECT_FALSE(save_pending_sign_in(dir.path() / "missing" / "f.json", "x"));
    ASSERT_TRUE(remove_file_if_present(target));
    EXPECT_TRUE(remove_file_if_present(target));
}

TEST(Uuid, ParsesItsUsualFormsToOne) {
    const std::string id = "0c9e8f3a-5b1d-4c2e-9f00-a1b2c3d4e5f6";
    for (const std::string& form :
         {id, std::string("0C9E8F3A-5B1D-4C2E-9F00-A1B2C3D4E5F6"), std::string("0c9e8f3a5b1d4c2e9f00a1b2c3d4e5f6"),
          "{" + id + "}", "urn:uuid:" + id, "URN:UUID:" + id}) {
        auto parsed = parse_uuid(form);
        ASSERT_TRUE(parsed) << form << ": " << parsed.error().joined();
        EXPECT_EQ(*parsed, id);
    }
    for (const std::string& bad :
         {std::string(""), std::string("not-a-uuid"), id + "0", "{" + id, id.substr(0, 35) + "g",
          std::string("0c9e8f3a-5b1d4c2e-9f00-a1b2c3d4e5f6a"), std::string("{0c9e8f3a5b1d4c2e9f00a1b2c3d4e5f6}"),
          std::string("urn:uuid:0c9e8f3a5b1d4c2e9f00a1b2c3d4e5f6")})
        EXPECT_FALSE(parse_uuid(bad)) << bad;
}

// The expiry's edge, by the clock the completion is handed: at expires_at the link is refused
// and the file goes without a request; a second earlier the exchange is made.
TEST(SignInCompletion, ExpiresExactlyAtItsTime) {
    httplib::Server service;
    std::atomic<int> exchanges = 0;
    service.Post("/api/account/browser/exchange", [&](const httplib::Request&, httplib::Response& res) {
        ++exchanges;
        res.status = 400;
        res.set_content(R"({"error":"INVALID_LOGIN_CODE"})", "application/json");
    });
    const int port = service.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { service.listen_after_bind(); });

    testing::TestApp app;
    AppState& state = app.state();
    state.http = platform::http::Client::create({}).value();
    const fs::path dir = state.data_directory;
    state.account->api_url = "http://127.0.0.1:" + std::to_string(port) + "/api/";
    state.account->pending_sign_in = dir / ".browser-sign-in-k.json";
    const account::BrowserSignIn pending{.state = kState, .verifier = std::string(64, 'v'), .expires_at = 5000};
    const SignInLink link{.state = kState, .code = kCode};

    ASSERT_TRUE(save_pending_sign_in(state.account->pending_sign_in, account::browser_sign_in_json(pending)));
    auto outcome = complete_sign_in_link(state, link, [] { return std::uint64_t{4999}; });
    EXPECT_EQ(outcome.kind, SignInOutcome::Kind::failed);
    EXPECT_EQ(exchanges, 1);
    EXPECT_TRUE(fs::exists(state.account->pending_sign_in)) << "a refused exchange keeps the pending sign-in";

    outcome = complete_sign_in_link(state, link, [] { return std::uint64_t{5000}; });
    EXPECT_EQ(outcome.kind, SignInOutcome::Kind::failed);
    EXPECT_EQ(exchanges, 1);
    EXPECT_FALSE(fs::exists(state.account->pending_sign_in));
    // Nothing pending any more: ignored.
    EXPECT_EQ(complete_sign_in_link(state, link).kind, SignInOutcome::Kind::ignored);

    // A link of a state in another letter case is another state.
    ASSERT_TRUE(save_pending_sign_in(state.account->pending_sign_in, account::browser_sign_in_json(pending)));
    std::string upper = kState;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(complete_sign_in_link(state, {.state = upper, .code = kCode}, [] { return std::uint64_t{1}; }).kind,
              SignInOutcome::Kind::ignored);
    // A pending file that does not read fails the link and stays for the next start to replace.
    write_text_file(state.account->pending_sign_in, "{\"state\":");
    EXPECT_EQ(complete_sign_in_link(state, link).kind, SignInOutcome::Kind::failed);
    EXPECT_EQ(exchanges, 1);

    service.stop();
    serving.join();
}

// The exchange sync and sharing make: bearer and body as given, the service's code on refusal.
TEST(AccountExchange, SendsTheTokenAndBodyAndPassesTheServicesCodeOn) {
    httplib::Server service;
    std::vector<std::string> seen;
    service.Post("/api/v1/sync", [&](const httplib::Request& req, httplib::Response& res) {
        seen.push_back(req.get_header_value("Authorization") + "|" + req.get_header_value("Content-Type") + "|" +
                       req.body);
        if (req.body == "{}") res.set_content(R"({"cursor":7})", "application/json");
        else {
            res.status = 409;
            res.set_content(R"({"error":"SHARE_VERSION_CONFLICT"})", "application/json");
        }
    });
    service.Get("/api/v1/sync/revision", [&](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // "/api/padded/N": a JSON object padded with spaces to N bytes.
    service.Get(R"(/api/padded/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string object = R"({"cursor":8})";
        res.set_content(object + std::string(std::stoul(req.matches[1]) - object.size(), ' '), "application/json");
    });
    const int port = service.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { service.listen_after_bind(); });

    testing::TestApp app;
    AppState& state = app.state();
    state.http = platform::http::Client::create({}).value();
    state.account->api_url = "http://127.0.0.1:" + std::to_string(port) + "/api/";
    const auto url = [&](std::string_view reference) { return api_url(*state.account, reference).value(); };
    using platform::http::Method;

    auto refused = send_account_json(state, Method::post, url("v1/sync"), limits::kSync, "{}");
    EXPECT_EQ(refused.error().joined(), "UNAUTHENTICATED");
    EXPECT_TRUE(seen.empty());

    state.account->session.value.token = "tok";
    auto reply = send_account_json(state, Method::post, url("v1/sync"), limits::kSync, "{}");
    ASSERT_TRUE(reply) << reply.error().joined();
    EXPECT_EQ((*reply)["cursor"], 7);
    EXPECT_EQ(send_account_json(state, Method::post, url("v1/sync"), limits::kSync, "[]").error().joined(),
              "SHARE_VERSION_CONFLICT");
    EXPECT_EQ(seen, (std::vector<std::string>{"Bearer tok|application/json|{}", "Bearer tok|application/json|[]"}));
    auto empty = send_account_json(state, Method::get, url("v1/sync/revision"), limits::kSyncRevision);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->is_null());

    // A reply is read up to the account limit and refused past it.
    const std::string at_limit = "padded/" + std::to_string(limits::kAccountReply);
    auto whole = send_account_json(state, Method::get, url(at_limit), limits::kSync);
    ASSERT_TRUE(whole) << whole.error().joined();
    EXPECT_EQ((*whole)["cursor"], 8);
    auto past = send_account_json(state, Method::get, url("padded/" + std::to_string(limits::kAccountReply + 1)),
                                  limits::kSync);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind(), ErrorKind::too_long);
    EXPECT_EQ(past.error().joined(), "Ответ сервера больше допустимого размера");

    service.stop();
    serving.join();
}

// The browser is opened only once the pending sign-in is written, and a page that could not be
// opened leaves no pending sign-in behind.
TEST(SignInStart, WritesThePendingSignInBeforeTheBrowserAndTakesItBackOnFailure) {
    testing::TestApp app;
    AppState& state = app.state();
    state.account->web_url = "https://web.example/";
    state.account->pending_sign_in = state.data_directory / ".browser-sign-in-k.json";
    std::vector<std::string> opened;
    bool pending_when_opened = false;
    AppHandle handle{.open_url = [&](const std::string& url) -> Result<void> {
        opened.push_back(url);
        pending_when_opened = fs::exists(state.account->pending_sign_in);
        return Error("xdg-open: no method available for opening the page");
    }};
    auto started = start_browser_login(state, handle, Language::ru, [] { return std::uint64_t{100}; });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().joined(), "xdg-open: no method available for opening the page");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with("https://web.example/ru/sign-in/?client=app&scheme=mirrowlane&state="));
    EXPECT_TRUE(pending_when_opened);
    EXPECT_FALSE(fs::exists(state.account->pending_sign_in));

    // A pending sign-in that cannot be written: the browser is not opened.
    state.account->pending_sign_in = state.data_directory / "missing" / ".browser-sign-in-k.json";
    EXPECT_FALSE(start_browser_login(state, handle, Language::en));
    EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace mirrowlane::app
