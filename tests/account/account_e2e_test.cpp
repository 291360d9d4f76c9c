// The account end to end: the real program, headless, against the loopback fake of the account
// service, with the session token in a real gnome-keyring (run.sh starts one). Sign-in goes the
// whole way: the page address through the opener hook, the fake's sign-in page answering with the
// deep link, and a second launch of the program carrying that link to the running instance.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/model/digests.hpp"
#include "platform/secrets/store.hpp"
#include "tests/secrets/child.hpp"

namespace mirrowlane {
namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;
using Json = nlohmann::json;
using secrets_testing::Child;
using secrets_testing::EnvChanges;
using namespace std::chrono_literals;

constexpr std::string_view kCredentialService = "app.fernhold.reader.account";

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

std::string read_text(const fs::path& path) { return secrets_testing::read_file(path); }

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The fake account service (tests/fakes/account_service.py) on a free loopback port.
class FakeService {
public:
    FakeService() : child_({"python3", MIRROWLANE_ACCOUNT_FAKE}, {}) {
        eventually([&] { return child_.out().starts_with("port ") && child_.out().ends_with("\n"); }, 10s);
        const auto out = child_.out();
        if (out.starts_with("port ")) port_ = std::stoi(out.substr(5));
    }
    ~FakeService() { stop(); }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void stop() {
        child_.terminate();
        (void)child_.wait(5s);
    }

    Json control_get(const std::string& name) {
        httplib::Client client("127.0.0.1", port_);
        auto reply = client.Get("/__fake/" + name);
        return reply ? Json::parse(reply->body) : Json();
    }
    void control_post(const std::string& name, const Json& body) {
        httplib::Client client("127.0.0.1", port_);
        client.Post("/__fake/" + name, body.dump(), "application/json");
    }
    // The requests made so far to `path`.
    std::vector<Json> requests_to(std::string_view path) {
        std::vector<Json> out;
        for (const auto& entry : control_get("log"))
            if (entry["path"] == path) out.push_back(entry);
        return out;
    }
    std::size_t requests() { return control_get("log").size(); }

private:
    Child child_;
    int port_ = 0;
};

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One start of the program, headless, on `data`, with the fake as its account service.
class Program {
public:
    Program(const fs::path& data, const EnvChanges& env, std::vector<std::string> args)
        : child_(with_program(std::move(args)), env), data_(data) {
        Json bridge;
        eventually([&] {
            bridge = Json::parse(read_text(data / "bridge.json"), nullptr, false);
            return bridge.is_object() && bridge.contains("port");
        });
        if (!bridge.is_object() || !bridge.contains("port")) {
            ADD_FAILURE() << "no bridge.json\n" << child_.err();
            return;
        }
        port_ = bridge["port"].get<int>();
        token_ = bridge["token"].get<std::string>();
        events_ = std::thread([this] { read_events(); });
    }
    ~Program() { stop(); }

    bool up() const { return port_ != 0; }

    struct Answer {
        int status = 0;
        std::string body;
        std::string type;
        Json json() const { return Json::parse(body, nullptr, false); }
    };
    Answer call(const std::string& command, const std::string& body = "{}",
                const std::string& type = "application/json") const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30s);
        auto reply = client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, body, type);
        if (!reply) return {};
        return {reply->status, reply->body, reply->get_header_value("Content-Type")};
    }

    // The payloads of the sign-in events so far.
    std::vector<Json> sign_in_events() {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        std::size_t start = 0;
        while (true) {
            auto end = events_text_.find('\n', start);
            if (end == std::string::npos) break;
            auto line = Json::parse(events_text_.substr(start, end - start), nullptr, false);
            if (line.is_object() && line.value("event", "") == "mirrowlane-browser-sign-in")
                out.push_back(line["payload"]);
            start = end + 1;
        }
        return out;
    }
    bool wait_for_events(std::size_t count) {
        return eventually([&] { return sign_in_events().size() >= count; });
    }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
        child_.terminate();
        auto finished = child_.wait();
        if (events_.joinable()) events_.join();
        if (!finished) {
            ADD_FAILURE() << "the program did not end";
            return;
        }
        status_ = finished->status;
        out_ = finished->out + finished->err;
        // A clean end, and in a sanitizer build no report.
        EXPECT_EQ(status_, 0) << out_;
        EXPECT_EQ(out_.find("Sanitizer"), std::string::npos) << out_;
        EXPECT_EQ(out_.find("runtime error:"), std::string::npos) << out_;
    }
    int status() const { return status_; }
    const std::string& output() const { return out_; }

private:
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        args.insert(args.begin(), MIRROWLANE_PROGRAM);
        return args;
    }
    void read_events() {
        while (!stopping_) {
            httplib::Client client("127.0.0.1", port_);
            client.set_read_timeout(1s);
            client.Get("/events", {{"Authorization", "Bearer " + token_}}, [&](const char* data, std::size_t size) {
                std::lock_guard lock(mutex_);
                events_text_.append(data, size);
                return !stopping_.load();
            });
        }
    }

    Child child_;
    fs::path data_;
    int port_ = 0;
    std::string token_;
    std::thread events_;
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
    std::mutex mutex_;
    std::string events_text_;
    int status_ = -1;
    std::string out_;
};

class AccountEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("MIRROWLANE_TEST_KEYRING_PASSWORD"))
            GTEST_SKIP() << "needs the keyring session that tests/secrets/run.sh starts";
        fake_ = std::make_unique<FakeService>();
        ASSERT_NE(fake_->port(), 0) << "the fake account service did not start";
        fs::create_directories(data_);
        api_ = fake_->origin() + "/api/";
        account_key_ = model::content_digest(std::vector<std::string>{api_, data_.native()});
    }
    void TearDown() override {
        if (!account_key_.empty()) (void)secrets::remove(kCredentialService, account_key_);
    }

    EnvChanges env() const {
        return {{"MIRROWLANE_HEADLESS", "1"},
                {"MIRROWLANE_DATA_DIR", data_.native()},
                {"MIRROWLANE_BRIDGE_PORT", std::nullopt},
                {"MIRROWLANE_API_URL", api_},
                {"MIRROWLANE_WEB_URL", fake_->origin() + "/"},
                {"MIRROWLANE_OPENER_LOG", opener_log_.native()}};
    }
    std::unique_ptr<Program> start(std::vector<std::string> args = {}) {
        auto program = std::make_unique<Program>(data_, env(), std::move(args));
        EXPECT_TRUE(program->up());
        return program;
    }
    // A later launch with `args`, which hands them to the running instance and ends.
    void launch_with(const std::vector<std::string>& links) {
        std::vector<std::string> args{MIRROWLANE_PROGRAM};
        args.insert(args.end(), links.begin(), links.end());
        auto finished = secrets_testing::run(args, env());
        EXPECT_EQ(finished.status, 0) << finished.err;
        EXPECT_NE(finished.err.find("already running"), std::string::npos) << finished.err;
    }

    // The addresses the program handed to the opener so far.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream in(opener_log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Starts a browser sign-in and follows the page the program opened to the fake's redirect:
    // the deep link the browser would be sent to.
    std::string start_sign_in(Program& program) {
        const auto before = opened().size();
        auto answer = program.call("account_start_browser_login", R"({"language":"en"})");
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, "null");
        auto pages = opened();
        if (pages.size() != before + 1) {
            ADD_FAILURE() << "the sign-in page was not opened";
            return {};
        }
        const std::string& page = pages.back();
        const std::string prefix = fake_->origin() + "/en/sign-in/";
        EXPECT_TRUE(page.starts_with(prefix)) << page;
        httplib::Client browser("127.0.0.1", fake_->port());
        auto reply = browser.Get(page.substr(fake_->origin().size()));
        if (!reply || reply->status != 302) {
            ADD_FAILURE() << "the sign-in page did not redirect: " << page;
            return {};
        }
        return reply->get_header_value("Location");
    }
    fs::path pending_file() const { return data_ / (".browser-sign-in-" + account_key_ + ".json"); }
    std::optional<std::string> stored_token() const {
        auto stored = secrets::read(kCredentialService, account_key_);
        if (!stored) return std::nullopt;
        return *stored;
    }
    // Signs in without the browser: a live session at the fake and its token in the keyring.
    std::string store_session() {
        const std::string token = sha256_hex(std::string_view(data_.native()));
        fake_->control_post("session", {{"token", token}});
        EXPECT_TRUE(secrets::write(kCredentialService, account_key_, token));
        return token;
    }

    TempDir root_;
    fs::path data_ = root_.path() / "data";
    fs::path opener_log_ = root_.path() / "opened.log";
    std::unique_ptr<FakeService> fake_;
    std::string api_;
    std::string account_key_;
};

const Json kProfile = {{"id", "acct-7f3a"},
                       {"name", "Дарья Лебедева"},
                       {"email", "daria@example.com"},
                       {"chatBackground", nullptr}};

TEST_F(AccountEndToEnd, SignInThroughTheBrowserAndASecondLaunchThenSignOut) {
    auto program = start();
    const std::string link = start_sign_in(*program);
    ASSERT_FALSE(link.empty());

    // The pending sign-in: private to the user, and the page carried its state and challenge.
    struct stat st{};
    ASSERT_EQ(::stat(pending_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto pending = Json::parse(read_text(pending_file()));
    const std::string page = opened().back();
    EXPECT_EQ(page, fake_->origin() +
                        "/en/sign-in/?client=app&scheme=mirrowlane&state=" + pending["state"].get<std::string>() +
                        "&challenge=" + sha256_hex(pending["verifier"].get<std::string>()));
    // The desktop now hands the program's links to this program.
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
        EXPECT_NE(read_text(fs::path(config) / "mimeapps.list").find("x-scheme-handler/mirrowlane=mirrowlane.desktop;"),
                  std::string::npos);
    }

    launch_with({link});
    ASSERT_TRUE(program->wait_for_events(1));
    EXPECT_EQ(program->sign_in_events()[0], (Json{{"profile", kProfile}, {"failed", false}}));

    // The exchange: no bearer, the four members in their order, the verifier of the pending file.
    auto exchanges = fake_->requests_to("/api/account/browser/exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_FALSE(exchanges[0]["headers"].contains("authorization"));
    const std::string code = link.substr(link.find("code=") + 5, 64);
    EXPECT_EQ(unhex(exchanges[0]["body"]), R"({"code":")" + code + R"(","platform":"windows","state":")" +
                                               pending["state"].get<std::string>() + R"(","verifier":")" +
                                               pending["verifier"].get<std::string>() + R"("})");
    EXPECT_FALSE(fs::exists(pending_file()));

    // The token lives in the keyring and nowhere in the data directory or the program's output.
    const auto sessions = fake_->control_get("sessions");
    ASSERT_EQ(sessions.size(), 1u);
    const std::string token = sessions[0];
    EXPECT_EQ(stored_token(), token);
    for (const auto& entry : fs::recursive_directory_iterator(data_))
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_text(entry.path()).find(token), std::string::npos) << entry.path();
        }

    EXPECT_EQ(program->call("account_profile").json(), kProfile);

    // A new start reads the token at set-up: signed in again, without the browser.
    program->stop();
    EXPECT_EQ(program->output().find(token), std::string::npos);
    program = start();
    EXPECT_EQ(program->call("account_profile").json(), kProfile);

    // Sign-out ends the session at the service and here.
    auto out = program->call("account_logout");
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.body, "null");
    auto sign_outs = fake_->requests_to("/api/account/sign-out");
    ASSERT_EQ(sign_outs.size(), 1u);
    EXPECT_EQ(sign_outs[0]["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(unhex(sign_outs[0]["body"]), "{}");
    EXPECT_TRUE(fake_->control_get("sessions").empty());
    EXPECT_EQ(stored_token(), std::nullopt);
    const auto before = fake_->requests();
    EXPECT_EQ(program->call("account_profile").body, "null");
    EXPECT_EQ(fake_->requests(), before) << "signed out, the profile asks nothing";
    program->stop();
    EXPECT_EQ(program->output().find(token), std::string::npos);
}

// Links that must not reach the service: each is handed over by a later launch, and only the
// good link of a delivery is exchanged, once.
TEST_F(AccountEndToEnd, OnlyTheExactLinkOfThePendingSignInIsExchangedOnce) {
    auto program = start();
    const std::string link = start_sign_in(*program);
    ASSERT_FALSE(link.empty());
    const std::string state = link.substr(link.find("state=") + 6, 64);
    const std::string code = link.substr(link.find("code=") + 5, 64);
    std::string other_state = state;
    other_state[0] = other_state[0] == 'a' ? 'b' : 'a';

    const std::string base = "mirrowlane://account/complete";
    launch_with({
        base + "?code=" + code + "&state=" + other_state,              // another page's state
        base + "/?code=" + code + "&state=" + state,                   // "/complete/"
        link + "&extra=1",                                             // a parameter more
        base + "?code=" + code + "&code=" + code + "&state=" + state,  // a code twice
        link,                                                          // the one exchanged
        link,                                                          // its replay: nothing pending
    });
    ASSERT_TRUE(program->wait_for_events(1));

    // A second sign-in; its old link is passed over, and one with a code the service never
    // issued is exchanged, refused and reported; the pending sign-in stays for another try.
    const std::string second = start_sign_in(*program);
    ASSERT_FALSE(second.empty());
    const std::string second_state = second.substr(second.find("state=") + 6, 64);
    const std::string forged(64, 'f');
    launch_with({link, base + "?code=" + forged + "&state=" + second_state});
    ASSERT_TRUE(program->wait_for_events(2));

    const auto events = program->sign_in_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Json{{"profile", kProfile}, {"failed", false}}));
    EXPECT_EQ(events[1], (Json{{"profile", nullptr}, {"failed", true}}));
    auto exchanges = fake_->requests_to("/api/account/browser/exchange");
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(Json::parse(unhex(exchanges[0]["body"]))["code"], code);
    EXPECT_EQ(Json::parse(unhex(exchanges[1]["body"]))["code"], forged);
    EXPECT_TRUE(fs::exists(pending_file()));
}

TEST_F(AccountEndToEnd, AnExpiredSignInIsRefusedWithoutAnExchange) {
    auto program = start();
    const std::string link = start_sign_in(*program);
    ASSERT_FALSE(link.empty());
    // As if the link came 900 seconds after the start: the file's own expiry is what counts.
    auto pending = Json::parse(read_text(pending_file()));
    pending["expires_at"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    write_text(pending_file(), pending.dump());

    launch_with({link});
    ASSERT_TRUE(program->wait_for_events(1));
    EXPECT_EQ(program->sign_in_events()[0], (Json{{"profile", nullptr}, {"failed", true}}));
    EXPECT_TRUE(fake_->requests_to("/api/account/browser/exchange").empty());
    EXPECT_FALSE(fs::exists(pending_file()));
    EXPECT_EQ(stored_token(), std::nullopt);
}

// A sign-in left unfinished: a start keeps its file while it may still complete and removes it
// once it has expired; a link that starts the program (closed meanwhile) still completes.
TEST_F(AccountEndToEnd, SignInAcrossARestart) {
    auto program = start();
    ASSERT_FALSE(start_sign_in(*program).empty());
    program->stop();
    program = start();
    EXPECT_EQ(program->call("account_profile").body, "null");
    EXPECT_TRUE(fs::exists(pending_file()));
    program->stop();

    auto pending = Json::parse(read_text(pending_file()));
    pending["expires_at"] = 1;
    write_text(pending_file(), pending.dump());
    program = start();
    EXPECT_TRUE(eventually([&] { return !fs::exists(pending_file()); }));

    const std::string link = start_sign_in(*program);
    ASSERT_FALSE(link.empty());
    program->stop();
    program = start({link});
    ASSERT_TRUE(program->wait_for_events(1));
    EXPECT_EQ(program->sign_in_events()[0], (Json{{"profile", kProfile}, {"failed", false}}));
    EXPECT_FALSE(fs::exists(pending_file()));
    EXPECT_EQ(program->call("account_profile").json(), kProfile);
}

// Sign-out does not depend on the service: one that never answers is given up after its time
// limit, one that is gone at once; the session ends here either way.
TEST_F(AccountEndToEnd, SignOutWithTheServiceSilentOrDownStillForgetsTheSession) {
    for (const bool down : {false, true}) {
        store_session();
        auto program = start();
        ASSERT_EQ(program->call("account_profile").json(), kProfile);
        start_sign_in(*program);
        ASSERT_TRUE(fs::exists(pending_file()));

        if (down) fake_->stop();
        else fake_->control_post("hang", {{"path", "/api/account/sign-out"}});
        const auto began = std::chrono::steady_clock::now();
        auto out = program->call("account_logout");
        EXPECT_EQ(out.status, 200) << out.body;
        EXPECT_EQ(out.body, "null");
        // The sign-out request has 5 seconds; the rest is slack for a busy machine.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << down;
        EXPECT_EQ(stored_token(), std::nullopt) << down;
        EXPECT_FALSE(fs::exists(pending_file())) << down;
        EXPECT_EQ(program->call("account_profile").body, "null") << down;
    }
}

TEST_F(AccountEndToEnd, TheProfileFollowsWhatTheServiceSays) {
    const std::string token = store_session();
    auto program = start();
    struct Case {
        std::string_view name;
        int status;
        std::string body;
        std::string answer;  // the error text, or the JSON answered
        bool signed_in_after;
    };
    const Case cases[] = {
        {"refused token", 401, R"({"error":"UNAUTHENTICATED"})", "UNAUTHENTICATED", true},
        {"HTML error page", 502, "<html>bad gateway</html>", "ACCOUNT_UNAVAILABLE", true},
        {"a code that is no text", 500, R"({"error":42})", "ACCOUNT_UNAVAILABLE", true},
        {"text after the reply", 200, R"({"user":null} {})", "", true},
        {"a profile without email", 200, R"({"user":{"id":"a","name":"N"}})", "", true},
        {"no user any more", 200, R"({"user":null})", "null", false},
    };
    for (const Case& c : cases) {
        fake_->control_post("reply", {{"path", "/api/session"}, {"status", c.status}, {"body", c.body}});
        auto answer = program->call("account_profile");
        if (c.answer == "null") {
            EXPECT_EQ(answer.status, 200) << c.name;
            EXPECT_EQ(answer.body, "null") << c.name;
        } else if (c.answer.empty()) {
            EXPECT_EQ(answer.status, 400) << c.name;
            EXPECT_TRUE(answer.json().get<std::string>().starts_with("error decoding response body: ")) << answer.body;
        } else {
            EXPECT_EQ(answer.status, 400) << c.name;
            EXPECT_EQ(answer.json(), c.answer) << c.name;
        }
        EXPECT_EQ(stored_token().has_value(), c.signed_in_after) << c.name;
    }
    const auto before = fake_->requests();
    EXPECT_EQ(program->call("account_profile").body, "null");
    EXPECT_EQ(fake_->requests(), before);
    EXPECT_EQ(program->call("account_logout").body, "null");
    EXPECT_EQ(fake_->requests(), before) << "signing out while signed out sends nothing";
    (void)token;
}

TEST_F(AccountEndToEnd, ChatBackgroundsGoAsRawBytesAndComeBackUnchanged) {
    auto program = start();
    // Signed out: refused before anything is sent.
    EXPECT_EQ(program->call("upload_chat_background", "abc", "application/octet-stream").json(), "UNAUTHENTICATED");
    EXPECT_EQ(program->call("set_chat_background", R"({"preset":"grid"})").json(), "UNAUTHENTICATED");
    EXPECT_EQ(fake_->requests(), 0u);
    program->stop();

    store_session();
    program = start();
    std::string image;
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 256; ++b) image.push_back(static_cast<char>(b));
    auto uploaded = program->call("upload_chat_background", image, "application/octet-stream");
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const Json background = uploaded.json();
    ASSERT_TRUE(background["imageId"].is_string()) << uploaded.body;
    EXPECT_EQ(background["preset"], "custom");
    auto puts = fake_->requests_to("/api/account/chat-background/image");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(unhex(puts[0]["body"]), image);
    EXPECT_FALSE(puts[0]["headers"].contains("content-type"));

    // Any form of the id asks for the same image, and its bytes come back as they went.
    std::string id = background["imageId"];
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& form : {id, upper, "{" + id + "}", "urn:uuid:" + id}) {
        auto loaded = program->call("load_chat_background", Json{{"imageId", form}}.dump());
        EXPECT_EQ(loaded.status, 200) << form;
        EXPECT_EQ(loaded.type, "application/octet-stream") << form;
        EXPECT_TRUE(loaded.body == image) << form;
    }
    auto missing = program->call("load_chat_background", R"({"imageId":"00000000-0000-4000-8000-000000000000"})");
    EXPECT_EQ(missing.json(), "ACCOUNT_UNAVAILABLE") << "the service's code is not passed on for an image";

    // Refused here, before anything is sent.
    const auto before = fake_->requests();
    EXPECT_EQ(program->call("upload_chat_background", R"({"image":"x"})").json(), "BACKGROUND_INVALID_IMAGE");
    EXPECT_EQ(program->call("upload_chat_background", std::string(8 * 1024 * 1024 + 1, 'x'), "application/octet-stream")
                  .json(),
              "BACKGROUND_TOO_LARGE");
    auto bad_id = program->call("load_chat_background", R"({"imageId":"not-a-uuid"})");
    EXPECT_TRUE(bad_id.json().get<std::string>().starts_with("BACKGROUND_INVALID_IMAGE: ")) << bad_id.body;
    EXPECT_EQ(fake_->requests(), before);
    // Exactly the limit is sent.
    EXPECT_EQ(
        program->call("upload_chat_background", std::string(8 * 1024 * 1024, 'y'), "application/octet-stream").status,
        200);

    auto preset = program->call("set_chat_background", R"({"preset":"aurora"})");
    ASSERT_EQ(preset.status, 200) << preset.body;
    EXPECT_EQ(preset.json()["preset"], "aurora");
    EXPECT_TRUE(preset.json()["imageId"].is_null());
    EXPECT_GT(preset.json()["revision"].get<std::uint64_t>(), background["revision"].get<std::uint64_t>());
    auto sets = fake_->requests_to("/api/account/chat-background");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(unhex(sets[0]["body"]), R"({"preset":"aurora"})");
    EXPECT_EQ(sets[0]["headers"]["content-type"], "application/json");
    // The service's code of a refusal is the error text.
    fake_->control_post("reply", {{"path", "/api/account/chat-background"},
                                  {"status", 400},
                                  {"body", R"({"error":"INVALID_FORM"})"}});
    EXPECT_EQ(program->call("set_chat_background", R"({"preset":"no such"})").json(), "INVALID_FORM");
    // The next profile refresh reports the service's current background.
    EXPECT_EQ(program->call("account_profile").json()["chatBackground"], preset.json());
}

TEST_F(AccountEndToEnd, TheProfilePageOpensInTheBrowser) {
    auto program = start();
    for (auto [language, page] : {std::pair{"en", "/en/profile/"}, std::pair{"ru", "/ru/profile/"}}) {
        auto answer = program->call("account_open_web", Json{{"language", language}, {"profile", true}}.dump());
        EXPECT_EQ(answer.body, "null") << answer.body;
        EXPECT_EQ(opened().back(), fake_->origin() + page);
    }
    EXPECT_EQ(program->call("account_open_web", R"({"language":"de"})").status, 400);
}

}  // namespace
}  // namespace mirrowlane
