// The vault's memory and file, and the access token's refresh, against a loopback token
// endpoint. The cipher is handed in, so that no credential store is needed here.

#include "app/ai_connections/chatgpt_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/chatgpt_vault.hpp"
#include "app/ai_connections/environment.hpp"
#include "app/state/test_app.hpp"
#include "core/ai/chatgpt/service.hpp"
#include "core/ai/endpoints.hpp"
#include "tests/fakes/ai/fake_provider.hpp"

namespace mirrowlane::app {
namespace {

namespace fs = std::filesystem;
using ai::chatgpt::Tokens;
using ai::chatgpt::Vault;
using json::Value;

// Holds both subscription scopes; a refresh reply that carries only "openid" fails the scope check
// below.
constexpr std::string_view kScope = "openid resource.invoke chatgpt.tokens.use.direct";

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The account's tokens; none reads as empty ones, which no check here expects.
Tokens tokens_of(const Vault& v) { return v.profiles.at("agent-1").tokens.value_or(Tokens{}); }

// Success reads as "<ok>", so one string comparison covers both outcomes. Context and cause are
// joined into one text, which lets the tests see the whole chain.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "<ok>" : r.error().joined();
}

class ChatgptVaultAndAccess : public ::testing::Test {
protected:
    // Every test gets its own data folder paths and a random key, and the sign-in origin points at
    // the fake provider, so a refresh goes over the real client to loopback.
    void SetUp() override {
        auto client = platform::http::Client::create({});
        ASSERT_TRUE(client);
        app.state().http = std::move(*client);
        fs::create_directories(app.state().data_directory);
        chatgpt().paths = chatgpt_paths(app.state().data_directory);
        chatgpt().cipher = *ai::chatgpt::gcm_cipher_from_key(ai::chatgpt::random_bytes(32));
        ai::Endpoints e = ai::default_endpoints();
        e.origins["chatgpt_auth"] = fake.origin();
        ai::install_endpoints(std::move(e));
    }
    // The endpoints are installed for the whole process, so the redirect is undone before another
    // test runs.
    void TearDown() override { ai::install_endpoints(ai::default_endpoints()); }

    ChatgptCredentials& chatgpt() { return app.state().chatgpt; }
    // Saves a vault with one active account whose access token expires `in` seconds from now.
    void save_account(std::uint64_t in, std::optional<std::string> refresh = "r-1") {
        Vault v;
        v.active = "agent-1";
        v.profiles["agent-1"] = {"s-1", "Ann",
                                 Tokens{"a-1", std::move(refresh), "id-1", std::string(kScope), unix_now() + in}};
        // save_vault and load_vault are called with the vault lock held, as the application's
        // callers do.
        std::lock_guard lock(chatgpt().vault);
        ASSERT_TRUE(save_vault(chatgpt(), std::move(v)));
    }
    // Returns a copy, so that tests can compare it after the lock is gone and after later saves.
    Vault cached() {
        std::lock_guard lock(chatgpt().vault);
        return **load_vault(chatgpt());
    }
    Result<std::string> access() { return chatgpt_access(chatgpt(), ai_http_transport(app.state().http)); }

    testing::TestApp app;
    fakes::FakeProvider fake;
};

TEST_F(ChatgptVaultAndAccess, TheFileAndItsMemory) {
    {
        std::lock_guard lock(chatgpt().vault);
        // A missing file reads as an empty vault, not as an error, and reading it does not create
        // the file.
        EXPECT_EQ(**load_vault(chatgpt()), Vault{});
    }
    EXPECT_FALSE(fs::exists(chatgpt().paths.credentials));
    save_account(3600);
    struct stat st{};
    ASSERT_EQ(::stat(chatgpt().paths.credentials.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string first = read_all(chatgpt().paths.credentials);
    const Vault saved = cached();
    save_account(3600);
    EXPECT_NE(read_all(chatgpt().paths.credentials), first);  // a new nonce every write

    // A fresh start with the same key reads what was saved.
    ChatgptCredentials again;
    // This object starts with no memory of its own, so the label below can only come from the
    // file.
    again.paths = chatgpt().paths;
    again.cipher = chatgpt().cipher;
    EXPECT_EQ(read_vault_file(again)->profiles.at("agent-1").label, "Ann");

    // A damaged file: the failure is remembered, the file is not read again, nothing is lost.
    std::string damaged = read_all(chatgpt().paths.credentials);
    // One flipped bit is enough: GCM authenticates the data, so decryption fails instead of giving
    // altered text.
    damaged.back() ^= 1;
    std::ofstream(chatgpt().paths.credentials, std::ios::binary | std::ios::trunc) << damaged;
    // Files cut this short are reported as damaged storage, a different error from the failed
    // decryption of a full-length file.
    for (std::size_t size : {std::size_t{0}, std::size_t{11}}) {
        ChatgptCredentials shorter;
        shorter.paths = chatgpt().paths;
        // A separate path keeps the full-length damaged file in place for the checks that follow.
        shorter.paths.credentials += ".short";
        std::ofstream(shorter.paths.credentials, std::ios::binary) << damaged.substr(0, size);
        std::lock_guard lock(shorter.vault);
        EXPECT_EQ(error_of(load_vault(shorter)), "Повреждено хранилище ChatGPT") << size;
    }
    // With the cache emptied, the next load has to read the damaged file.
    again.cache = {};
    {
        std::lock_guard lock(again.vault);
        EXPECT_EQ(error_of(load_vault(again)), "Не удалось расшифровать хранилище ChatGPT");
        // A missing file would load as an empty vault, so getting the same error again proves that
        // the failure came from memory.
        fs::remove(chatgpt().paths.credentials);
        EXPECT_EQ(error_of(load_vault(again)), "Не удалось расшифровать хранилище ChatGPT");
    }
    // The damaged file is put back because the next steps need a regular file at this path.
    std::ofstream(chatgpt().paths.credentials, std::ios::binary) << damaged;

    // A save that cannot be written leaves the memory and the file as they were.
    ChatgptCredentials nowhere;
    // The parent of this path is a regular file, so the write fails with "Not a directory"
    // whatever the permissions are.
    nowhere.paths.credentials = chatgpt().paths.credentials / "inside-a-file";
    nowhere.cipher = chatgpt().cipher;
    // With the cache filled in advance, loading does not touch the unusable path, and the later
    // comparison shows whether the failed save changed the memory.
    nowhere.cache = saved;
    {
        std::lock_guard lock(nowhere.vault);
        EXPECT_EQ(error_of(save_vault(nowhere, Vault{})), "Not a directory");
        EXPECT_EQ(**load_vault(nowhere), saved);
    }

    // Only a file that can never be opened is replaced: the new vault takes its place whole, and
    // the old file is kept under a name of its own, never over an earlier one.
    EXPECT_FALSE(vault_never_opens(nowhere));
    // A failed write does not make a vault unopenable, while the remembered decryption failure
    // does.
    EXPECT_TRUE(vault_never_opens(again));
    Vault fresh;
    fresh.active = "agent-9";
    fresh.profiles["agent-9"] = {"s-9", "Zoe", std::nullopt};
    const fs::path aside = chatgpt().paths.credentials.native() + ".unreadable-1234";
    std::ofstream(chatgpt().paths.credentials.native() + ".unreadable-1234-2") << "earlier";
    // The first round finds the plain name free. In the second that name and "-2" are both taken,
    // so the old file must land on "-3".
    for (const std::string& expected_aside : {aside.native(), aside.native() + "-3"}) {
        ChatgptCredentials damaged_again;
        damaged_again.paths = chatgpt().paths;
        damaged_again.cipher = chatgpt().cipher;
        // The previous round left a readable vault here, so each round writes the damaged bytes
        // anew.
        std::ofstream(chatgpt().paths.credentials, std::ios::binary | std::ios::trunc) << damaged;
        std::lock_guard lock(damaged_again.vault);
        // The load must fail first, since replacement is meant for a vault that cannot be opened.
        ASSERT_FALSE(load_vault(damaged_again));
        auto replaced = replace_unreadable_vault(damaged_again, fresh, 1234);
        ASSERT_TRUE(replaced) << replaced.error().joined();
        EXPECT_EQ(replaced->active, "agent-9");
        EXPECT_EQ(**load_vault(damaged_again), fresh);
        // The file set aside must hold the damaged bytes unchanged, so that nothing is lost by the
        // replacement.
        EXPECT_EQ(read_all(expected_aside), damaged) << expected_aside;
        // A second object with an empty cache shows that the new vault is on disk and not just in
        // memory.
        ChatgptCredentials reread;
        reread.paths = chatgpt().paths;
        reread.cipher = chatgpt().cipher;
        EXPECT_EQ(*read_vault_file(reread), fresh);
        struct stat mode{};
        ASSERT_EQ(::stat(chatgpt().paths.credentials.c_str(), &mode), 0);
        EXPECT_EQ(mode.st_mode & 0777, 0600u);
    }
    // The file that already held the "-2" name must survive both rounds untouched.
    EXPECT_EQ(read_all(chatgpt().paths.credentials.native() + ".unreadable-1234-2"), "earlier");
    // Neither the successful writes nor the replacements may leave a temporary file behind in the
    // folder.
    for (const auto& entry : fs::directory_iterator(chatgpt().paths.credentials.parent_path()))
        EXPECT_FALSE(entry.path().filename().native().starts_with(".tmp")) << entry.path();
}

TEST_F(ChatgptVaultAndAccess, RefreshWhenDueAndWhatItKeeps) {
    // An expiry 100 seconds away lies outside the margin of 90, so the stored token is returned
    // and no request goes out.
    save_account(100);
    EXPECT_EQ(access(), "a-1");
    EXPECT_TRUE(fake.requests().empty());

    // Due: one refresh for two callers at once, the new tokens saved, the old refresh token kept.
    save_account(90);
    // The reply names no refresh token, id token or scope, so all three must be carried over from
    // the old tokens. Only one reply is queued, because only one request is expected.
    fake.reply(fakes::json_reply(Value{{"access_token", "a-2"}, {"token_type", "bearer"}, {"expires_in", 3600}}));
    // Whichever caller gets the vault lock first refreshes. The other waits, then finds "a-2" with
    // an hour left and returns it without a request.
    auto one = std::async(std::launch::async, [&] { return access(); });
    auto two = std::async(std::launch::async, [&] { return access(); });
    EXPECT_EQ(one.get(), "a-2");
    EXPECT_EQ(two.get(), "a-2");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].path, "/api/accounts/oauth/token");
    // The account id serves as the client id, and the resource address must arrive percent-encoded
    // in the form body.
    EXPECT_EQ(fake.requests()[0].body, "grant_type=refresh_token&client_id=agent-1&refresh_token=r-1&resource=" +
                                           std::string("https%3A%2F%2Fapi.openai.com%2Fv1"));
    const Tokens kept = tokens_of(cached());
    EXPECT_EQ(kept.refresh, "r-1");
    EXPECT_EQ(kept.id, "id-1");
    EXPECT_EQ(kept.scope, kScope);

    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;
    };
    // None of these replies is a dead grant, so none may sign the account out. The first four are
    // refused before anything is stored; the last is well formed and stored, but lacks the
    // subscription scopes.
    for (const auto& c : std::initializer_list<Case>{
             {"another error", 400, R"({"error":"invalid_request"})",
              "OpenAI отклонил авторизацию Mirrowlane (HTTP 400)"},
             {"no JSON", 400, "<html>", "OpenAI отклонил авторизацию Mirrowlane (HTTP 400)"},
             {"a broken reply", 200, R"({"expires_in":-5})", "Некорректный ответ авторизации ChatGPT"},
             {"another token type", 200, R"({"access_token":"x","token_type":"mac"})",
              "OpenAI вернул неподдерживаемый тип токена"},
             {"no subscription any more", 200, R"({"access_token":"a-3","token_type":"bearer","scope":"openid"})",
              "Разрешение на использование подписки ChatGPT отсутствует"},
         }) {
        // An expiry of now makes the token due again, so each case starts from the same vault and
        // sends a refresh.
        save_account(0);
        const Vault before = cached();
        fake.reply({c.status, {{"content-type", "application/json"}}, {c.body}});
        EXPECT_EQ(error_of(access()), c.error) << c.name;
        // The last case is left out because its new tokens replace the old ones in the vault.
        if (std::string_view(c.name) != "no subscription any more") {
            EXPECT_EQ(cached(), before) << c.name;
        }
    }
    // The scope-less tokens stay saved; the account then asks for the browser again.
    EXPECT_EQ(tokens_of(cached()).access, "a-3");
    // The scope is checked before the expiry, so this call ends without a request; no reply is
    // queued for it.
    EXPECT_EQ(error_of(access()), "Подтвердите разрешение на использование подписки в браузере");

    // The token is due and there is nothing to refresh it with, so both the token call and the
    // usability check must say no.
    save_account(0, std::nullopt);
    EXPECT_EQ(error_of(access()), "Войдите через ChatGPT ещё раз");
    EXPECT_FALSE(chatgpt_usable(chatgpt()));
    save_account(0);
    // The access token is just as expired here, but a refresh token alone makes the account
    // usable.
    EXPECT_TRUE(chatgpt_usable(chatgpt()));

    // A dead refresh token signs the account out, on disk too.
    fake.reply(fakes::json_reply(Value{{"error", "invalid_grant"}}, 401));
    // Unlike the other errors, "invalid_grant" is taken as a dead refresh token, and it brings its
    // own message.
    EXPECT_EQ(error_of(access()), "Сессия ChatGPT истекла. Выполните вход заново.");
    ChatgptCredentials reread;
    reread.paths = chatgpt().paths;
    reread.cipher = chatgpt().cipher;
    // Read through a new object, so this is the file's content: the profile is kept, but its
    // tokens and the active mark are gone.
    const Vault ended = *read_vault_file(reread);
    EXPECT_EQ(ended.active, std::nullopt);
    EXPECT_EQ(ended.profiles.at("agent-1").tokens, std::nullopt);
    // With no active account the call now fails at its first check, before any token is looked at.
    EXPECT_EQ(error_of(access()), "Войдите через ChatGPT в настройках Mirrowlane");
}

TEST_F(ChatgptVaultAndAccess, ARefreshThatCannotBeSavedIsStillUsed) {
    save_account(0);
    // Makes sure the vault is in memory before the path below stops leading to it.
    cached();
    // The data folder is gone from under the running program.
    chatgpt().paths.credentials = app.state().data_directory / "gone" / "chatgpt-credentials.v1";
    // This reply brings a new refresh token, so going back to "r-1" after the failed write could
    // lose the sign-in.
    fake.reply(fakes::json_reply(
        Value{{"access_token", "a-2"}, {"token_type", "bearer"}, {"expires_in", 3600}, {"refresh_token", "r-2"}}));
    // The warning comes first and the cause of the failed write follows after a colon.
    EXPECT_EQ(error_of(access()),
              "Новый вход ChatGPT не сохранён на диске; при следующем запуске может понадобиться войти заново: No "
              "such file or directory");
    // The spent refresh token is not used again: the new tokens serve from memory.
    EXPECT_EQ(access(), "a-2");
    // The cache must hold the rotated refresh token too, ready for the next refresh.
    EXPECT_EQ(tokens_of(cached()).refresh, "r-2");
    // Still one request: the second call was answered from the cache.
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ChatgptVaultAndAccess, AnAccessTokenThatCannotBeAHeaderIsNeverSent) {
    Vault v;
    v.active = "agent-1";
    // The token is valid for an hour, so it is handed out without a refresh. Its line break would
    // start a second header if it were sent.
    v.profiles["agent-1"] = {"s-1", "Ann",
                             Tokens{"a-1\r\nX-Injected: 1", "r-1", "id-1", std::string(kScope), unix_now() + 3600}};
    {
        std::lock_guard lock(chatgpt().vault);
        ASSERT_TRUE(save_vault(chatgpt(), std::move(v)));
    }
    ai::Endpoints e = ai::default_endpoints();
    // The catalog's origin leads to the fake provider, so a request that did get out would be
    // recorded there.
    e.origins["openai"] = fake.origin();
    ai::install_endpoints(std::move(e));
    EXPECT_EQ(error_of(fetch_chatgpt_catalog(app.state())), "Ключ доступа содержит недопустимые символы");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ChatgptVaultAndAccess, TheSubscriptionsCatalog) {
    ai::Endpoints e = ai::default_endpoints();
    e.origins["openai"] = fake.origin();
    ai::install_endpoints(std::move(e));
    const ai::HttpTransport transport = ai_http_transport(app.state().http);
    // Usage arrives in the response headers, apart from the body, and so can come with a refusal
    // as well.
    const std::vector<std::pair<std::string, std::string>> usage = {{"x-codex-primary-used-percent", "40"},
                                                                    {"x-codex-primary-window-minutes", "300"}};
    fake.reply({401, usage, {R"({"error":"no"})"}});
    auto refused = ai::chatgpt::fetch_chatgpt_models(transport, "tok", app.state().ai_usage);
    EXPECT_EQ(error_of(refused), "Не удалось получить модели подписки ChatGPT (HTTP 401 Unauthorized)");
    // The windows of an error answer are kept all the same, under the token's digest.
    auto windows = ai::chatgpt_windows_for(app.state().ai_usage, ai::credential_key("tok"));
    // The two headers describe one window together: 40 percent used, over 300 minutes.
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].used_percent, 40);
    EXPECT_EQ(fake.requests()[0].path, "/v1/models");
    EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer tok");

    fake.reply(fakes::json_reply(Value::parse(R"({"models":[
        {"slug":"a","display_name":"A","visibility":"list","supported_reasoning_levels":["high",{"effort":"low"}]},
        {"slug":"b","display_name":"B","visibility":"hide"},
        {"display_name":"no slug","visibility":"list"},
        {"slug":"d","visibility":"list"},
        {"slug":"e","displayName":"E","visibility":"list"}]})")));
    auto listed = ai::chatgpt::fetch_chatgpt_models(transport, "tok", app.state().ai_usage);
    ASSERT_TRUE(listed) << listed.error().joined();
    // Of five entries two remain: "b" is hidden, the third has no slug, and "d" has no display
    // name.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].slug, "a");
    // A level may be a plain string or an object with an effort. The reply gives high before low,
    // and the result is ordered from low to high.
    EXPECT_EQ((*listed)[0].reasoning.levels,
              (std::vector<ai::ReasoningEffort>{ai::ReasoningEffort::low, ai::ReasoningEffort::high}));
    // The name is also accepted under the key "displayName".
    EXPECT_EQ((*listed)[1].display_name, "E");

    struct Case {
        std::string body;
        std::string error;
    };
    // The list is read up to 4 MiB.
    const std::string empty = R"({"models":[]})";
    // Trailing spaces keep the JSON valid while filling it up: 13 bytes of text and 4194291 spaces
    // make exactly 4194304 bytes. One more space must be refused.
    const std::string at_limit = empty + std::string((std::size_t{4} << 20) - empty.size(), ' ');
    for (const auto& c : std::initializer_list<Case>{
             {R"({"models":[]})", "<ok>"},
             {at_limit, "<ok>"},
             {at_limit + " ", "Не удалось получить список моделей ChatGPT: the model list is too large"},
             {R"({"data":[]})", "В ответе ChatGPT отсутствует список моделей"},
             {R"({"models":{}})", "В ответе ChatGPT отсутствует список моделей"},
             {"not json", "Некорректный список моделей ChatGPT"},
         }) {
        fake.reply({200, {{"content-type", "application/json"}}, {c.body}});
        const std::string got = error_of(ai::chatgpt::fetch_chatgpt_models(transport, "tok", app.state().ai_usage));
        // Only the beginning is compared, so an error may carry further detail after the expected
        // text.
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.body;
    }
}

}  // namespace
}  // namespace mirrowlane::app
