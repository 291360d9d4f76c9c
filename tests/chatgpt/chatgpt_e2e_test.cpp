// ChatGPT sign-in end to end: the real program, headless, signs in against a loopback stand-in of
// OpenAI's sign-in service, whose authorize page a small browser of ours follows from the
// address the program opened. The vault's key lives in a real gnome-keyring.

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "tests/secrets/child.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using mirrowlane::TempDir;
using mirrowlane::secrets_testing::Child;
using mirrowlane::secrets_testing::EnvChanges;
using mirrowlane::secrets_testing::read_file;

// Returned as an error although the local sign-out has been done. Tests that expect it therefore
// also check that the account is signed out.
constexpr std::string_view kNotRevoked =
    "Выход выполнен в Mirrowlane. OpenAI не подтвердил отзыв доступа. Доступом можно управлять в настройках ChatGPT.";
// The shared beginning of several token errors; a test appends the specific reason, such as ":
// InvalidSignature".
constexpr std::string_view kNotVerified = "Подпись или срок ID-токена ChatGPT не прошли проверку";

// Polls every 20 ms until the condition holds or the limit passes. The condition may run many
// times, so it must bear repeating. A steady clock keeps changes of the system time from
// shortening or stretching the wait.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return done();
}

// Returns finished lines only: "a\nb" gives just "a". The log is read while the program may be
// writing to it, and half an address must not be followed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// What a command returned. Status 0 with a null body means that no HTTP answer came at all.
struct Answer {
    int status = 0;
    Json body;
};

// Holds one fake service for the whole test and one program that can be stopped and started again
// over the same data directory. That is how the tests damage files between runs and check what
// survives a restart.
class ChatgptSignIn : public ::testing::Test {
protected:
    // The order matters: the service must report its port before the endpoints file can name it,
    // and the program is started last, with that file in its environment.
    void SetUp() override {
        // Skipping leaves SetUp at once, but TearDown still runs, so the cleanup has to cope with
        // processes that were never started.
        if (!std::getenv("MIRROWLANE_TEST_KEYRING_PASSWORD"))
            GTEST_SKIP() << "needs the keyring session that tests/secrets/run.sh starts";
        fake_.emplace(std::vector<std::string>{"python3", MIRROWLANE_FAKE_SIGN_IN, "--tls", ca_file().native()},
                      EnvChanges{});
        // Waits for the closing newline as well, since output can arrive in parts and a cut-off
        // port number would still parse.
        ASSERT_TRUE(eventually([&] { return fake_->out().starts_with("PORT ") && fake_->out().ends_with("\n"); }))
            << fake_->err();
        // Skips the five characters "PORT "; stoi then stops at the newline.
        fake_port_ = std::stoi(fake_->out().substr(5));
        origin_ = "https://127.0.0.1:" + std::to_string(fake_port_);
        data_ = root_ / "data";
        fs::create_directories(data_);
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // the program starts.
        std::ofstream(root_ / "endpoints.json")
            << Json{{"chatgpt_auth", origin_}, {"openai", origin_}, {"chatgpt", origin_}}.dump();
        start();
    }
    // The program goes first, while the service it may still be talking to is alive.
    void TearDown() override {
        stop();
        if (fake_) fake_->terminate();
    }

    // Starts the program and waits until it can be called. Entries in `extra` replace the defaults
    // of the same name, which is how a test breaks one part of the environment for a single run.
    void start(EnvChanges extra = {}) {
        EnvChanges env = {{"MIRROWLANE_HEADLESS", "1"},
                          {"MIRROWLANE_DATA_DIR", data_.native()},
                          {"MIRROWLANE_ENDPOINTS", (root_ / "endpoints.json").native()},
                          {"MIRROWLANE_OPENER_LOG", (root_ / "opened.log").native()},
                          {"MIRROWLANE_ENDPOINTS_CA", ca_file().native()},
                          {"OPENAI_API_KEY", std::nullopt}};
        for (auto& [name, value] : extra) env[name] = value;
        // A file left by the previous run would satisfy the wait below at once and give a dead
        // port and an old token.
        fs::remove(data_ / "bridge.json");
        program_.emplace(std::vector<std::string>{MIRROWLANE_PROGRAM}, env);
        ASSERT_TRUE(eventually([&] {
            // The file may be absent or half written. Parsing without exceptions gives a discarded
            // value then, and the wait goes on.
            auto bridge = Json::parse(read_file(data_ / "bridge.json"), nullptr, false);
            if (bridge.is_discarded() || !bridge.contains("port")) return false;
            port_ = bridge["port"].get<int>();
            token_ = bridge["token"].get<std::string>();
            return true;
        })) << program_->err();
    }
    // Ends the program and waits for its exit, so a test may edit its files afterwards. Calling it
    // again without a running program does nothing.
    void stop() {
        if (!program_) return;
        program_->terminate();
        EXPECT_TRUE(program_->wait(20s));
        program_.reset();
    }

    // Posts one command to the running program with the token of its current start. Commands can
    // be called from several threads, as each call makes its own client.
    Answer call(const std::string& command, const Json& args = Json::object()) const {
        httplib::Client client("127.0.0.1", port_);
        // A sign-in command answers only after the browser step, so the wait for its answer has to
        // be long.
        client.set_read_timeout(60, 0);
        auto result =
            client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        if (!result) return {0, nullptr};
        return {result->status, Json::parse(result->body, nullptr, false)};
    }
    // Gives the body before parsing, for checks on key order, which a parsed Json would lose.
    std::string raw(const std::string& command) const {
        httplib::Client client("127.0.0.1", port_);
        auto result = client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, "{}", "application/json");
        return result ? result->body : std::string();
    }
    // Uses EXPECT because a function that returns a value cannot use ASSERT; after a failure the
    // test goes on with whatever body came.
    Json ok(const std::string& command, const Json& args = Json::object()) const {
        Answer answer = call(command, args);
        EXPECT_EQ(answer.status, 200) << command << ": " << answer.body.dump();
        return answer.body;
    }
    // A failed command answers 400 with its message as a JSON string. Any other body is dumped, so
    // the mismatch shows up in the test output.
    std::string error_of(const std::string& command, const Json& args = Json::object()) const {
        Answer answer = call(command, args);
        EXPECT_EQ(answer.status, 400) << command << ": " << answer.body.dump();
        return answer.body.is_string() ? answer.body.get<std::string>() : answer.body.dump();
    }

    // The stand-in speaks HTTPS under its own test authority, as the real service does.
    httplib::Result fake_get(const std::string& path) const {
        httplib::SSLClient client("127.0.0.1", fake_port_);
        client.set_ca_cert_path(ca_file().c_str());
        return client.Get(path);
    }
    // Changes how the service behaves from now on. Accounts given once stay for later calls, so a
    // test can name only the next registration. A change to the ID token is used up by one
    // sign-in: the damaged-vault test signs in successfully after a forged one without resetting
    // it.
    void plan(const Json& changes) const {
        httplib::SSLClient client("127.0.0.1", fake_port_);
        client.set_ca_cert_path(ca_file().c_str());
        ASSERT_TRUE(client.Post("/__plan", changes.dump(), "application/json"));
    }
    // If the log cannot be fetched the result is an empty array, so counts taken from it read as
    // zero.
    Json fake_log() const {
        auto result = fake_get("/__log");
        return result ? Json::parse(result->body) : Json::array();
    }
    // The log covers the service's whole life, including restarts of the program, so tests compare
    // with an earlier count or a running total.
    std::vector<Json> requests_to(std::string_view path) const {
        std::vector<Json> out;
        for (const Json& entry : fake_log())
            if (entry["path"] == path) out.push_back(entry);
        return out;
    }
    // Addresses from earlier runs stay in the log, as each start normally gets the same path.
    std::vector<std::string> opened() const { return lines_of(read_file(root_ / "opened.log")); }

    // Runs chatgpt_login while a browser follows the address it opens: the authorize page, then
    // the redirect back to the program. The browser's last page status is kept in `page_status_`.
    Answer sign_in(const Json& args = Json::object()) {
        // Counted before the command starts, so an address left from an earlier sign-in is not
        // taken for the new one.
        const std::size_t before = opened().size();
        // The command does not return until the callback has arrived, so it needs a thread of its
        // own while this one plays the browser.
        auto answer = std::async(std::launch::async, [&] { return call("chatgpt_login", args); });
        // When no address appears, the command has usually failed early and its error is the
        // answer wanted; get() waits for it.
        if (!eventually([&] { return opened().size() > before; }, 20s)) return answer.get();
        const std::string url = opened().back();
        last_authorize_ = url;
        // An address outside the fake service is not followed; the caller gets whatever the
        // command itself returns.
        if (!url.starts_with(origin_)) return answer.get();
        auto authorize = fake_get(url.substr(origin_.size()));
        if (authorize && authorize->status == 302) {
            const std::string back = authorize->get_header_value("Location");
            const std::string base = "http://127.0.0.1:";
            // The base is 17 characters long, so with port 5000 the slash is found at 21:
            // characters 17 to 20 are the port, and the rest is the path with its query.
            const std::size_t slash = back.find('/', base.size());
            httplib::Client callback("127.0.0.1", std::stoi(back.substr(base.size(), slash - base.size())));
            auto page = callback.Get(back.substr(slash));
            // Zero means that the callback got no answer. Without a redirect the value of the
            // previous sign-in stays.
            page_status_ = page ? page->status : 0;
        }
        return answer.get();
    }
    // A sign-in that is expected to succeed, reduced to the account list it returns.
    Json signed_in(const Json& args = Json::object()) {
        Answer answer = sign_in(args);
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body;
    }

    fs::path ca_file() const { return root_ / "authority.pem"; }
    fs::path vault_file() const { return data_ / "chatgpt-credentials.v1"; }
    // The user name of the key's keyring entry: a hash of the vault's path with the quotes
    // included. Each temporary directory therefore has its own entry, and the tests can look up or
    // clear exactly that one.
    std::string key_account() const { return mirrowlane::sha256_hex("\"" + vault_file().native() + "\""); }

    // Declared first because the next member is initialised from it. It is also destroyed last,
    // after both child processes that use the directory.
    TempDir temp_;
    fs::path root_ = temp_.path();
    fs::path data_;
    std::optional<Child> fake_;
    std::optional<Child> program_;
    int fake_port_ = 0;
    std::string origin_;
    // The port and the token are replaced by each start.
    int port_ = 0;
    std::string token_;
    std::string last_authorize_;
    int page_status_ = 0;
};

// The value of one query parameter of `url`, decoded.
std::string query_param(const std::string& url, const std::string& name) {
    const std::size_t query = url.find('?');
    httplib::Params params;
    httplib::detail::parse_query_text(url.substr(query + 1), params);
    auto it = params.find(name);
    // A missing parameter and an empty one both give an empty string.
    return it == params.end() ? std::string() : it->second;
}

// A GET of the program's callback address with `query`: the page's status.
int callback_status(const std::string& authorize_url, const std::string& query) {
    const std::string redirect = query_param(authorize_url, "redirect_uri");
    const std::string base = "http://127.0.0.1:";
    // The number is followed by the callback path, where stoi stops: "5000/auth/callback" gives
    // 5000.
    httplib::Client client("127.0.0.1", std::stoi(redirect.substr(base.size())));
    auto page = client.Get("/auth/callback?" + query);
    // Zero means that nothing answered on the port, which the timeout test uses to show that it is
    // closed.
    return page ? page->status : 0;
}

// An expected entry of the account list. Signing out clears both flags, while a sign-in without
// the subscription scope clears only the second.
Json account(const std::string& id, const std::string& label, bool signed_in = true, bool plan = true) {
    return {{"id", id}, {"label", label}, {"signedIn", signed_in}, {"planEnabled", plan}};
}

// One long story whose steps build on each other: later checks depend on the accounts, the host id
// and the number of revocations left by earlier ones.
TEST_F(ChatgptSignIn, TwoAccountsSignInSwitchAndSignOut) {
    // The first account has an e-mail with spaces around it, which the label keeps as it is; the
    // second has only a name, which becomes its label.
    plan({{"accounts",
           {{"agent-1", {{"sub", "s-1"}, {"email", " ann@example.org "}}},
            {"agent-2", {{"sub", "s-2"}, {"name", "Bob"}}}}},
          {"next_registration", "agent-1"}});
    EXPECT_EQ(ok("chatgpt_status"), Json::parse(R"({"active":null,"accounts":[]})"));
    // Asking for the status must not create a vault.
    EXPECT_FALSE(fs::exists(vault_file()));

    Json first = signed_in();
    EXPECT_EQ(first, (Json{{"active", "agent-1"}, {"accounts", {account("agent-1", " ann@example.org ")}}}));
    EXPECT_EQ(page_status_, 200);
    // The answer's own bytes: keys in their order, compact.
    EXPECT_EQ(raw("chatgpt_status"),
              R"({"active":"agent-1","accounts":[{"id":"agent-1","label":" ann@example.org ","signedIn":true,)"
              R"("planEnabled":true}]})");
    // The authorize address: the query in its fixed order, form-encoded.
    const std::string prefix =
        origin_ + "/api/accounts/authorize?client_id=dynamic_agent_client&ext_agent_host_id=" + "urn%3Auuid%3A";
    // A new account starts under the shared client id, together with the id of this installation.
    EXPECT_TRUE(last_authorize_.starts_with(prefix)) << last_authorize_;
    EXPECT_NE(last_authorize_.find("&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    // Spaces in the scope list become plus signs, while the resource is percent-encoded.
    EXPECT_NE(last_authorize_.find(
                  "&scope=openid+profile+email+offline_access+resource.invoke+chatgpt.tokens.use.direct&resource=" +
                  httplib::detail::encode_query_param(origin_ + "/v1") + "&state="),
              std::string::npos)
        << last_authorize_;
    EXPECT_TRUE(last_authorize_.ends_with("&code_challenge_method=S256&agent_name_hint=Mirrowlane")) << last_authorize_;
    const std::string host_id = read_file(data_ / "chatgpt-host-id");
    // "urn:uuid:" has 9 characters and the UUID has 36, which makes 45 and leaves no room for a
    // newline.
    EXPECT_EQ(host_id.size(), 45u);
    // The address contains the encoded prefix, so only the 36 UUID characters are compared, from
    // offset 9 in the file.
    EXPECT_EQ(last_authorize_.substr(prefix.size(), 36), host_id.substr(9));

    // Sealed: nothing of the tokens or the account is readable on disk, and only the user may read it.
    const std::string sealed = read_file(vault_file());
    EXPECT_EQ(sealed.find("access-"), std::string::npos);
    EXPECT_EQ(sealed.find("s-1"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(vault_file().c_str(), &st), 0);
    // The mask removes the file type and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Reads the key with a separate tool, which proves that it is in the keyring under the
    // expected attributes and not merely in the program's memory.
    auto key = mirrowlane::secrets_testing::run(
        {"secret-tool", "lookup", "service", "app.fernhold.reader.chatgpt", "user", key_account()});
    EXPECT_EQ(key.out.size(), 32u);

    // The settings move to the subscription, with its default model.
    Json settings = ok("get_settings");
    EXPECT_EQ(settings["connectedProviders"], Json::array({"chatgpt"}));
    EXPECT_EQ(settings["preferences"]["provider"], "chatgpt");
    EXPECT_EQ(settings["preferences"]["model"], "gpt-6.2-sol");
    EXPECT_EQ(settings["aiConnected"], true);

    // Only the registration changes; the details of "agent-2" come from the first plan.
    plan({{"next_registration", "agent-2"}});
    Json second = signed_in();
    EXPECT_EQ(second, (Json{{"active", "agent-2"},
                            {"accounts", {account("agent-1", " ann@example.org "), account("agent-2", "Bob")}}}));
    // The host id belongs to the data directory, not to an account, so a second sign-in must reuse
    // it.
    EXPECT_EQ(read_file(data_ / "chatgpt-host-id"), host_id);

    EXPECT_EQ(ok("chatgpt_select", {{"account", "agent-1"}})["active"], "agent-1");
    // An unknown account is refused, and the next line checks that the active one did not change.
    EXPECT_EQ(error_of("chatgpt_select", {{"account", "agent-9"}}), "Авторизуйте эту учётную запись");
    EXPECT_EQ(ok("chatgpt_status")["active"], "agent-1");

    // Renewing an account that holds the scopes sends its ID token as a hint.
    EXPECT_EQ(signed_in({{"account", "agent-1"}})["active"], "agent-1");
    // A renewal goes out under the account's own client id instead of the shared one.
    EXPECT_TRUE(last_authorize_.starts_with(origin_ + "/api/accounts/authorize?client_id=agent-1&"));
    EXPECT_NE(last_authorize_.find("&code_challenge_method=S256&id_token_hint="), std::string::npos);
    EXPECT_EQ(last_authorize_.find("prompt="), std::string::npos);
    EXPECT_EQ(error_of("chatgpt_login", {{"account", "agent-9"}}), "Учётная запись не найдена");

    // The catalog with the active account's token, and the usage its answer reported.
    Json models = ok("ai_models", {{"provider", "chatgpt"}});
    EXPECT_EQ(models,
              Json::parse(
                  R"([{"slug":"gpt-6.2-sol","displayName":"GPT-6.2 Sol","reasoning":{"levels":["low","medium","high"],)"
                  R"("defaultEffort":"medium"}}])"));
    EXPECT_EQ(ok("chatgpt_limits"),
              Json::parse(R"([{"name":"primary","usedPercent":25.5,"windowMinutes":300,"resetsAt":1900000000}])"));

    // The subscription's usage page opens in the browser.
    EXPECT_EQ(ok("chatgpt_usage"), nullptr);
    // The command returns null, so the opener log is the only trace of its work.
    EXPECT_EQ(opened().back(), origin_ + "/#settings/Usage");

    // A new start reads the same vault with the key from the keyring.
    const Json before = ok("chatgpt_status");
    stop();
    start();
    EXPECT_EQ(ok("chatgpt_status"), before);

    // Signing out revokes the refresh token and keeps the account, signed out.
    Json out = ok("chatgpt_logout");
    EXPECT_EQ(out,
              (Json{{"active", nullptr},
                    {"accounts", {account("agent-1", " ann@example.org ", false, false), account("agent-2", "Bob")}}}));
    auto revoked = requests_to("/oauth/revoke");
    // Has to be an ASSERT, as the next line reads the first element.
    ASSERT_EQ(revoked.size(), 1u);
    const std::string form = revoked[0]["form"];
    EXPECT_TRUE(form.starts_with("client_id=agent-1&token=refresh-")) << form;
    EXPECT_TRUE(form.ends_with("&token_type_hint=refresh_token")) << form;
    EXPECT_EQ(ok("chatgpt_limits"), Json::array());
    // No provider is connected although "agent-2" is signed in: the connection depends on the
    // active account.
    EXPECT_EQ(ok("get_settings")["connectedProviders"], Json::array());

    // A revocation the service does not confirm still signs out here, and says so.
    ok("chatgpt_select", {{"account", "agent-2"}});
    // Two statuses for two attempts. The total rises from 1 to 3, so the 503 was tried once more,
    // and the 400 then ended the attempts.
    plan({{"revocation", {503, 400}}});
    EXPECT_EQ(error_of("chatgpt_logout"), kNotRevoked);
    EXPECT_EQ(requests_to("/oauth/revoke").size(), 3u);
    EXPECT_EQ(ok("chatgpt_status")["accounts"][1], account("agent-2", "Bob", false, false));

    // A revocation endpoint anywhere but on the sign-in origin itself is never sent the token.
    const std::string other_port = "https://127.0.0.1:" + std::to_string(fake_port_ + 1) + "/oauth/revoke";
    // Three near misses: the same host and port over plain http (dropping "https", five
    // characters, and putting "http" in front), the next port, and another name for the same
    // machine. Comparing only part of the origin would let one of them through.
    for (const std::string& endpoint : {"http" + origin_.substr(5) + "/oauth/revoke", other_port,
                                        "https://localhost:" + std::to_string(fake_port_)}) {
        // The previous round signed the account out, so each round needs a new session to revoke.
        signed_in({{"account", "agent-1"}});
        plan({{"revocation_endpoint", endpoint}});
        EXPECT_EQ(error_of("chatgpt_logout"), kNotRevoked) << endpoint;
        // The total stays at 3, so the refresh token was not sent in any of the rounds.
        EXPECT_EQ(requests_to("/oauth/revoke").size(), 3u) << endpoint;
        EXPECT_EQ(ok("chatgpt_status")["active"], nullptr);
    }
}

// Each case alters one property of the ID token and expects its own error, so a check that stopped
// working is not hidden by another one. After every refusal the account list must still be empty.
TEST_F(ChatgptSignIn, ForgedIdTokensAreRefused) {
    // Whole seconds since the epoch, the unit of a token's time claims. It is read once, so the
    // offsets below leave a wide margin for the time the test takes.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    struct Case {
        const char* name;
        // Header fields, claims and the signing key to change in the next token. A null removes
        // the entry, as in the cases without an expiry or a key id.
        Json how;
        std::string error;
    };
    const std::string not_verified(kNotVerified);
    for (const auto& c : std::vector<Case>{
             {"another key", {{"key", "stranger"}}, not_verified + ": InvalidSignature"},
             {"no signature", {{"alg", "none"}, {"key", "none"}}, "Неподдерживаемая подпись ID-токена ChatGPT"},
             {"the public key as an HMAC secret",
              {{"alg", "HS256"}, {"key", "hs256"}},
              "Неподдерживаемая подпись ID-токена ChatGPT"},
             {"RS256 header over an EC key", {{"alg", "RS256"}, {"kid", "ec-1"}}, not_verified + ": InvalidAlgorithm"},
             {"another audience", {{"aud", "someone-else"}}, not_verified + ": InvalidAudience"},
             {"another issuer", {{"iss", "https://auth.example.org"}}, not_verified + ": InvalidIssuer"},
             {"expired", {{"exp", now - 60}}, not_verified + ": ExpiredSignature"},
             {"no expiry", {{"exp", nullptr}}, not_verified + ": Missing required claim: exp"},
             {"issued later", {{"iat", now + 120}}, "ID-токен ChatGPT выпущен в будущем"},
             {"another nonce", {{"nonce", "forged"}}, "Проверка одноразового кода входа не прошла"},
             {"no key id", {{"kid", nullptr}}, "В ID-токене нет идентификатора ключа"},
             {"an unknown key id", {{"kid", "rsa-9"}}, "OpenAI не предоставил ключ подписи ID-токена"},
             {"two audiences without azp",
              {{"aud", {"agent-1", "other"}}},
              "Не удалось подтвердить получателя ID-токена"},
             {"azp of another client", {{"azp", "other"}}, "ID-токен выпущен для другого клиента"},
         }) {
        plan({{"id_token", c.how}});
        // Taken before each case because the log keeps the requests of all earlier ones.
        const std::size_t key_sets = requests_to("/.well-known/jwks.json").size();
        Answer answer = sign_in();
        // What the token alone shows to be refused is refused before the key set is asked for.
        const bool header_only = c.error.starts_with("Неподдерживаемая") || c.error.starts_with("В ID-токене нет");
        // Three cases are refused on the header alone and fetch nothing. The others fetch exactly
        // once, even right after a previous fetch, so the key set is not reused between sign-ins.
        EXPECT_EQ(requests_to("/.well-known/jwks.json").size(), key_sets + (header_only ? 0 : 1)) << c.name;
        EXPECT_EQ(answer.status, 400) << c.name;
        EXPECT_EQ(answer.body, c.error) << c.name;
        EXPECT_EQ(ok("chatgpt_status"), Json::parse(R"({"active":null,"accounts":[]})")) << c.name;
    }
    // None of the refused tokens may have led to a vault being written.
    EXPECT_FALSE(fs::exists(vault_file()));
    // The same service signing with its EC key is trusted.
    plan({{"id_token", {{"alg", "ES256"}}}});
    EXPECT_EQ(signed_in()["active"], "agent-1");
}

// Follows one session from forced refreshes to its end. The short lifetime makes each request for
// the model list trigger a refresh, so that command serves as the probe throughout.
TEST_F(ChatgptSignIn, RefreshBeforeExpiryAndTheEndOfASession) {
    // Tokens that live less than the refresh margin are refreshed at every use.
    plan({{"expires_in", 60}, {"accounts", {{"agent-1", {{"sub", "s-1"}}}}}});
    signed_in();
    // The sign-in has used the token endpoint already, so only the increase after this point
    // counts as refreshing.
    const std::size_t grants = requests_to("/api/accounts/oauth/token").size();
    EXPECT_EQ(ok("ai_models", {{"provider", "chatgpt"}}).size(), 1u);
    auto token_requests = requests_to("/api/accounts/oauth/token");
    // One use causes exactly one refresh.
    ASSERT_EQ(token_requests.size(), grants + 1);
    const std::string refresh = token_requests.back()["form"];
    EXPECT_TRUE(refresh.starts_with("grant_type=refresh_token&client_id=agent-1&refresh_token=refresh-")) << refresh;
    EXPECT_TRUE(refresh.ends_with("&resource=" + httplib::detail::encode_query_param(origin_ + "/v1"))) << refresh;

    // A reply without an ID token keeps the stored one; a reply for another account is refused.
    plan({{"refresh", "no_id_token"}});
    EXPECT_EQ(ok("ai_models", {{"provider", "chatgpt"}}).size(), 1u);
    // The client id is unchanged and only the subject differs, so the subject decides whether it
    // is the same account.
    plan({{"refresh", "ok"}, {"accounts", {{"agent-1", {{"sub", "someone-else"}}}}}});
    EXPECT_EQ(error_of("ai_models", {{"provider", "chatgpt"}}), "OpenAI вернул другую учётную запись");
    // Refusing the reply fails that one request but does not end the session.
    EXPECT_EQ(ok("chatgpt_status")["active"], "agent-1");

    // The refreshed tokens were saved: a new start refreshes with the latest refresh token.
    plan({{"accounts", {{"agent-1", {{"sub", "s-1"}}}}}});
    stop();
    start();
    EXPECT_EQ(ok("ai_models", {{"provider", "chatgpt"}}).size(), 1u);

    // The service rejects the refresh token itself. Unlike the mismatch above, this signs the
    // account out.
    plan({{"refresh", "invalid_grant"}});
    EXPECT_EQ(error_of("ai_models", {{"provider", "chatgpt"}}), "Сессия ChatGPT истекла. Выполните вход заново.");
    EXPECT_EQ(ok("chatgpt_status"),
              (Json{{"active", nullptr}, {"accounts", {account("agent-1", "Учётная запись ChatGPT", false, false)}}}));
    // With no active account left, the second attempt gives a different text from the one that
    // reported the expiry.
    EXPECT_EQ(error_of("ai_models", {{"provider", "chatgpt"}}), "Войдите через ChatGPT в настройках Mirrowlane");
}

// Separates three causes of an unreadable vault: no keyring, damaged contents and a lost key. In
// each, the file must stay byte for byte until a sign-in has fully succeeded.
TEST_F(ChatgptSignIn, AnUnreadableVaultIsReportedThenSetAsideBySigningIn) {
    plan({{"accounts", {{"agent-1", {{"sub", "s-1"}, {"email", "ann@example.org"}}}}}});
    signed_in();
    stop();
    std::string damaged = read_file(vault_file());
    // Flips one bit in the middle, so the length stays the same and only decryption can notice.
    damaged[damaged.size() / 2] ^= 0x01;
    std::ofstream(vault_file(), std::ios::binary | std::ios::trunc) << damaged;

    // An unreachable keyring is no reason to give the file up.
    start({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").native()}});
    const std::string unreachable = error_of("chatgpt_status");
    EXPECT_TRUE(
        unreachable.starts_with("Системное хранилище не открыло ключ ChatGPT: Couldn't access platform secure "
                                "storage"))
        << unreachable;
    // Signing in fails with the same text as reading, so it cannot replace a vault whose key may
    // merely be out of reach.
    EXPECT_EQ(error_of("chatgpt_login"), unreachable);
    EXPECT_EQ(read_file(vault_file()), damaged);
    stop();

    start();
    // With the keyring back, the key is found and the error now concerns the contents.
    EXPECT_EQ(error_of("chatgpt_status"), "Не удалось расшифровать хранилище ChatGPT");
    // Commands that only depend on the session still answer, as if nobody were signed in.
    EXPECT_EQ(ok("chatgpt_limits"), Json::array());
    EXPECT_EQ(ok("get_settings")["connectedProviders"], Json::array());
    EXPECT_EQ(read_file(vault_file()), damaged);

    // A sign-in that fails, early or at its last check, leaves the file as it is, in its place.
    auto set_aside = [&] {
        // The order of directory entries is unspecified, so callers use the count, or the first
        // path when there is exactly one.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(data_))
            if (entry.path().filename().native().starts_with("chatgpt-credentials.v1.unreadable-"))
                aside.push_back(entry.path());
        return aside;
    };
    // The early failure: no registration id comes back, so there is no account to save.
    plan({{"next_registration", nullptr}});
    EXPECT_EQ(sign_in().body, "OpenAI не вернул идентификатор регистрации Mirrowlane");
    // The late failure: everything succeeds up to the signature of the ID token.
    plan({{"next_registration", "agent-2"},
          {"accounts", {{"agent-2", {{"sub", "s-2"}}}}},
          {"id_token", {{"key", "stranger"}}}});
    EXPECT_EQ(sign_in().body, std::string(kNotVerified) + ": InvalidSignature");
    EXPECT_EQ(read_file(vault_file()), damaged);
    EXPECT_EQ(set_aside(), std::vector<fs::path>());
    EXPECT_EQ(error_of("chatgpt_status"), "Не удалось расшифровать хранилище ChatGPT");

    // Signing in moves the file aside, whole, once the new vault is sealed, and starts afresh.
    EXPECT_EQ(signed_in(), (Json{{"active", "agent-2"}, {"accounts", {account("agent-2", "Учётная запись ChatGPT")}}}));
    const std::vector<fs::path> aside = set_aside();
    // Exactly one file, so the two failed sign-ins left no copies, and reading the first path
    // below is valid.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ok("chatgpt_status")["active"], "agent-2");
    EXPECT_EQ(read_file(aside[0]), damaged);
    // A restart shows that the new vault and the key in the keyring belong together, not just that
    // the account is in memory.
    stop();
    start();
    EXPECT_EQ(ok("chatgpt_status")["active"], "agent-2");

    // Without its key the file cannot be read; signing in then starts afresh too.
    stop();
    // The key is removed while the program is stopped, so the next start cannot have it in memory.
    mirrowlane::secrets_testing::run(
        {"secret-tool", "clear", "service", "app.fernhold.reader.chatgpt", "user", key_account()});
    start();
    EXPECT_EQ(
        error_of("chatgpt_status"),
        "Системное хранилище не открыло ключ ChatGPT: Platform secure storage failure: no matching entry found in "
        "secure storage");
    const std::string keyless = read_file(vault_file());
    plan({{"next_registration", nullptr}});
    EXPECT_EQ(sign_in().body, "OpenAI не вернул идентификатор регистрации Mirrowlane");
    EXPECT_EQ(read_file(vault_file()), keyless);
    // A failed sign-in must not leave a new key either: the keyring would then hold a key that
    // does not fit the old file.
    EXPECT_EQ(mirrowlane::secrets_testing::run(
                  {"secret-tool", "lookup", "service", "app.fernhold.reader.chatgpt", "user", key_account()})
                  .out,
              "");
    plan({{"next_registration", "agent-2"}});
    EXPECT_EQ(signed_in()["active"], "agent-2");
    // The vault starts empty, so only the new account is listed.
    EXPECT_EQ(ok("chatgpt_status")["accounts"].size(), 1u);
    // The damaged file from before and the one that lost its key: the second move did not
    // overwrite the first.
    EXPECT_EQ(set_aside().size(), 2u);
}

// Covers the time between opening the browser and the callback: competing commands, unusable
// answers, incomplete grants, timeouts and a browser that does not open.
TEST_F(ChatgptSignIn, TheBrowserStep) {
    // One sign-in at a time; account changes wait for it, reading does not.
    auto first = std::async(std::launch::async, [&] { return call("chatgpt_login"); });
    // Once the address is logged, the first sign-in is known to be waiting for its callback, so
    // the commands below really compete with it.
    ASSERT_TRUE(eventually([&] { return opened().size() == 1; }));
    const std::string url = opened().back();
    EXPECT_EQ(error_of("chatgpt_login"), "Вход в ChatGPT уже выполняется");
    EXPECT_EQ(error_of("chatgpt_select", {{"account", "agent-1"}}), "Дождитесь завершения входа в ChatGPT");
    EXPECT_EQ(ok("chatgpt_status"), Json::parse(R"({"active":null,"accounts":[]})"));
    // The refused second sign-in must not have opened another page.
    EXPECT_EQ(opened().size(), 1u);
    // A callback of another sign-in is answered 400 and the wait goes on; a refusal ends it.
    EXPECT_EQ(callback_status(url, "code=c&state=" + std::string(64, 'a')), 400);
    // This one carries the right state, taken from the opened address, so it is accepted as the
    // answer to this sign-in although it reports a refusal.
    EXPECT_EQ(callback_status(url, "error=access_denied&state=" + query_param(url, "state")), 200);
    Answer refused = first.get();
    EXPECT_EQ(refused.body, "Вход или доступ к подписке ChatGPT не подтверждён в браузере");

    struct Case {
        const char* name;
        // What the service is told before the sign-in; here only the registration id varies.
        Json plan;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"no registration id",
              {{"next_registration", nullptr}},
              "OpenAI не вернул идентификатор регистрации Mirrowlane"},
             {"the first client's own id",
              {{"next_registration", "dynamic_agent_client"}},
              "Некорректный идентификатор регистрации ChatGPT"},
             {"a slash in the id", {{"next_registration", "agent/1"}}, "Некорректный идентификатор регистрации ChatGPT"},
             {"257 characters",
              {{"next_registration", std::string(257, 'a')}},
              "Некорректный идентификатор регистрации ChatGPT"},
         }) {
        plan(c.plan);
        EXPECT_EQ(sign_in().body, c.error) << c.name;
    }
    // With the 257-character case above, this fixes the limit: 256 is the longest id accepted.
    plan({{"next_registration", std::string(256, 'a')}, {"accounts", {{std::string(256, 'a'), {{"sub", "s-1"}}}}}});
    EXPECT_EQ(signed_in()["active"], std::string(256, 'a'));

    // Renewing an account in whose place the browser signed in another one changes nothing.
    const Json before = ok("chatgpt_status");
    // The browser returns the same client id with another subject, which is enough to count as a
    // different account.
    plan({{"accounts", {{std::string(256, 'a'), {{"sub", "s-other"}}}}}});
    EXPECT_EQ(sign_in({{"account", std::string(256, 'a')}}).body, "В браузере выбрана другая учётная запись ChatGPT");
    EXPECT_EQ(ok("chatgpt_status"), before);

    // Granted without the subscription: saved, but no connection to choose.
    plan({{"next_registration", "agent-x"}, {"scope", "openid profile email offline_access resource.invoke"}});
    Json partial = signed_in();
    // The account becomes active even so, which is why no provider is connected until another one
    // is selected.
    EXPECT_EQ(partial["active"], "agent-x");
    EXPECT_EQ(partial["accounts"][1], account("agent-x", "Учётная запись ChatGPT", true, false));
    EXPECT_EQ(ok("get_settings")["connectedProviders"], Json::array());
    EXPECT_EQ(error_of("ai_models", {{"provider", "chatgpt"}}),
              "Подтвердите разрешение на использование подписки в браузере");
    EXPECT_EQ(ok("chatgpt_select", {{"account", std::string(256, 'a')}})["active"], std::string(256, 'a'));
    EXPECT_EQ(ok("get_settings")["connectedProviders"], Json::array({"chatgpt"}));
    // Kept to show that the failed sign-ins and restarts below change nothing in the stored
    // accounts.
    const Json settled = ok("chatgpt_status");

    // A host id the program cannot read stops every sign-in before the browser opens.
    stop();
    const std::string host_id = read_file(data_ / "chatgpt-host-id");
    // The extra newline makes the part after the 9-character prefix 37 characters long instead of
    // 36, the number the error reports.
    std::ofstream(data_ / "chatgpt-host-id", std::ios::trunc) << host_id << "\n";
    start();
    const std::size_t seen = opened().size();
    EXPECT_EQ(error_of("chatgpt_login"),
              "Некорректный идентификатор Mirrowlane: invalid length: expected length 32 for simple format, found 37");
    EXPECT_EQ(opened().size(), seen);
    stop();
    // Written back without the newline; otherwise the sign-ins below would stop at the same error
    // and not reach the browser step.
    std::ofstream(data_ / "chatgpt-host-id", std::ios::trunc) << host_id;

    // No callback within the limit (shortened for the test): the port closes, and a new
    // sign-in may start at once.
    start({{"MIRROWLANE_TEST_SIGN_IN_LIMIT_MS", "300"}});
    EXPECT_EQ(error_of("chatgpt_login"), "Время входа истекло. Откройте вход ещё раз.");
    // Even the correct state gets no answer now, because nothing listens on the port any more.
    EXPECT_EQ(callback_status(opened().back(), "code=c&state=" + query_param(opened().back(), "state")), 0);
    // Asking for English does not change this text, and getting the timeout again, not the error
    // about a running sign-in, shows that the first one was fully released.
    EXPECT_EQ(error_of("chatgpt_login", {{"language", "en"}}), "Время входа истекло. Откройте вход ещё раз.");
    EXPECT_EQ(ok("chatgpt_status"), settled);

    // A browser that cannot be opened: the one text in the page's language.
    stop();
    // The log path is now a directory, which cannot be opened for writing, so opening the address
    // fails.
    start({{"MIRROWLANE_OPENER_LOG", data_.native()}});
    EXPECT_EQ(error_of("chatgpt_login", {{"language", "en"}}), "Could not open the browser to sign in to ChatGPT");
    EXPECT_EQ(error_of("chatgpt_login", {{"language", "ru"}}), "Не удалось открыть браузер для входа в ChatGPT");
}

}  // namespace
