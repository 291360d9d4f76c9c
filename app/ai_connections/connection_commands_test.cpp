// The selection rules, the settings view, the model catalog and provider access over a real store
// and a loopback provider fake. The credential table is filled directly: nothing here writes the
// desktop's credential store (tests/secrets does, against a real keyring).

#include "app/ai_connections/connection_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/ai_connections/credentials.hpp"
#include "app/ai_connections/model_catalog.hpp"
#include "app/state/test_app.hpp"
#include "core/ai/endpoints.hpp"
#include "tests/fakes/ai/fake_provider.hpp"

namespace mirrowlane::app {
namespace {

using ai::ApiProvider;
using json::Value;
using testing::error_of;

// Passing no levels makes a model that is listed but offers no effort. The tests treat that
// differently from a model absent from the list.
ai::ApiModel model(std::string slug, std::vector<ai::ReasoningEffort> levels = {}) {
    return {slug, slug, {std::move(levels), std::nullopt}};
}

class Connections : public ::testing::Test {
protected:
    // Each test gets a new fixture, and with it a new fake, so the client and the endpoints are
    // set up again every time. A failed assertion here keeps the test body from running.
    void SetUp() override {
        auto client = platform::http::Client::create({});
        ASSERT_TRUE(client) << client.error().joined();
        state().http = std::move(*client);
        ai::Endpoints e = ai::default_endpoints();
        // Every origin is replaced, whatever its name, because one left at its default would let a
        // test send requests to the real service.
        for (auto& [name, origin] : e.origins) origin = fake.origin();
        ai::install_endpoints(std::move(e));
    }
    AppState& state() { return app.state(); }
    // Replaces a credential already held, so a test can swap a key or a kind of sign-in by
    // connecting the same provider twice. It takes no lock and tests nothing about the key.
    void connect(ApiProvider provider, ai::ProviderCredential credential) {
        state().ai.credentials.value.insert_or_assign(provider, std::move(credential));
    }
    // Reads the store again on each call, so a test sees what was really written. The result is
    // dereferenced unchecked, so the read has to succeed.
    store::Preferences preferences() { return *store::read_preferences(state().store); }
    // Goes round the checks of set_model on purpose: tests can select a provider that is not
    // connected or a model nobody lists. The stored effort is carried over from the current
    // preferences.
    void select(std::string provider, std::string model) {
        store::Preferences p = preferences();
        p.provider = std::move(provider);
        p.model = std::move(model);
        ASSERT_TRUE(store::write_preferences(state().store, p));
    }
    std::string settings() { return settings_view_to_json(*load_settings(state())); }

    testing::TestApp app;
    fakes::FakeProvider fake;
};

TEST_F(Connections, SettingsViewListsTheTableAndAsksTheSelectedProvider) {
    // The whole text is compared, so a new field, another key order or a changed default of a
    // fresh store shows up here.
    EXPECT_EQ(settings(),
              R"({"preferences":{"provider":"chatgpt","model":"gpt-6.2-sol","effort":"medium","syncUrl":"",)"
              R"("lastProject":null},"toolAccess":"ask","connectedProviders":[],"oauthProviders":[],)"
              R"("googleOAuthReady":false,"aiConnected":false,"mobile":false})");
    // The three are connected in the order openrouter, gemini, openai, while the view must answer
    // openai, gemini, openrouter: the order does not come from the order of connecting.
    connect(ApiProvider::openrouter, ai::OpenRouterCredential{"sk-or-secret"});
    // The session has no cached access token, and still counts as connected, as an OAuth sign-in
    // and as a ready Google client.
    connect(ApiProvider::gemini, ai::GeminiSession{{"c.apps.googleusercontent.com", "", "proj-1"}, "rt", std::nullopt});
    connect(ApiProvider::openai, ai::ApiKeyCredential{"sk-openai-secret"});
    auto view = *load_settings(state());
    EXPECT_EQ(view.connectedProviders, (std::vector<std::string>{"openai", "gemini", "openrouter"}));
    EXPECT_EQ(view.oauthProviders, (std::vector<std::string>{"gemini", "openrouter"}));
    EXPECT_TRUE(view.googleOAuthReady);
    // A fresh install's provider is the subscription, which is not connected.
    EXPECT_FALSE(view.aiConnected);
    // aiConnected follows the selected provider alone; the credentials are the same as in the
    // check above, where it was false.
    select("openrouter", "a/b");
    EXPECT_TRUE(load_settings(state())->aiConnected);
    // The same providers now hold plain keys. They stay connected, but the kind of credential
    // decides the OAuth list, so it becomes empty.
    connect(ApiProvider::gemini, ai::ApiKeyCredential{"g"});
    connect(ApiProvider::openrouter, ai::ApiKeyCredential{"o"});
    view = *load_settings(state());
    EXPECT_TRUE(view.oauthProviders.empty());
    EXPECT_FALSE(view.googleOAuthReady);
    // A client from the environment is enough for googleOAuthReady, even though Gemini holds only
    // an API key here.
    state().ai.google_env_client = ai::GoogleClient{"c.apps.googleusercontent.com", "", "proj-1"};
    EXPECT_TRUE(load_settings(state())->googleOAuthReady);
    // No secret ever reaches the view.
    EXPECT_EQ(settings().find("secret"), std::string::npos);
}

TEST_F(Connections, SetModelChecksTheNameThenTheConnection) {
    connect(ApiProvider::openai, ai::ApiKeyCredential{"k"});
    connect(ApiProvider::openrouter, ai::ApiKeyCredential{"k"});
    // For a refused case the stored field stays empty and is not read, since the preferences are
    // compared with their earlier state instead.
    struct Case {
        std::string provider;
        std::string model;
        std::string result;  // "<ok>" or the error
        std::string stored;  // the model stored on success
    };
    // The blank name for "claude", which is not connected, gives the name error, so the name is
    // checked before the connection. A name of 160 characters passes and one of 161 does not, and
    // surrounding white space is trimmed while a space inside is refused. An OpenRouter name needs
    // exactly one slash with text on both sides. "OpenAI" fails at the connection check because
    // provider ids are case-sensitive.
    const std::vector<Case> cases = {
        {"openai", "   ", "Укажите название модели", ""},
        {"claude", " ", "Укажите название модели", ""},
        {"openai", "-gpt", "Некорректное название модели", ""},
        {"openai", std::string(161, 'g'), "Некорректное название модели", ""},
        {"openai", "gpt 5", "Некорректное название модели", ""},
        {"openrouter", "gpt-5", "Некорректное название модели", ""},
        {"openrouter", "/gpt-5", "Некорректное название модели", ""},
        {"openrouter", "openai/", "Некорректное название модели", ""},
        {"openrouter", "openai/gpt/5", "Некорректное название модели", ""},
        {"OpenAI", "gpt-5", "Подключите AI в настройках", ""},
        {"chatgpt", "gpt-6.2-sol", "Подключите AI в настройках", ""},
        {"claude", "claude-x", "Подключите AI в настройках", ""},
        {"openai", std::string(160, 'g'), "<ok>", std::string(160, 'g')},
        {"openai", "  gpt-5\n", "<ok>", "gpt-5"},
        {"openrouter", "openai/gpt-5", "<ok>", "openai/gpt-5"},
    };
    for (const Case& c : cases) {
        // Taken anew in each pass, because the successful cases change the store for those after
        // them.
        const store::Preferences before = preferences();
        EXPECT_EQ(error_of(set_model(state(), c.provider, c.model)), c.result) << c.provider << " " << c.model;
        if (c.result == "<ok>") {
            EXPECT_EQ(preferences().provider, c.provider);
            EXPECT_EQ(preferences().model, c.stored);
            // Choosing a model must not touch the effort, even if the new model offers other
            // levels.
            EXPECT_EQ(preferences().effort, before.effort);
        } else {
            EXPECT_EQ(preferences(), before) << c.provider << " " << c.model;
        }
    }
}

TEST_F(Connections, EffortFollowsTheListedProfileThenTheBuiltInOne) {
    using E = ai::ReasoningEffort;
    connect(ApiProvider::openai, ai::ApiKeyCredential{"k"});
    ASSERT_TRUE(set_model(state(), "openai", "gpt-5"));
    // The built-in profile of gpt-5: minimal to high.
    EXPECT_TRUE(set_effort(state(), E::high));
    EXPECT_EQ(preferences().effort, store::ReasoningEffort::high);
    // An effort the model does not offer is still answered with success, so only the stored value
    // shows that nothing changed.
    EXPECT_TRUE(set_effort(state(), E::xhigh));
    EXPECT_EQ(preferences().effort, store::ReasoningEffort::high);
    // A listed profile wins over the built-in one; a model missing from the list falls back.
    remember_models(state(), "openai", {model("gpt-5", {E::low, E::medium}), model("plain")});
    // minimal belongs to the built-in profile but not to the listed one (low, medium), so it is
    // refused. The stored high stays, although the listed profile does not offer it either.
    EXPECT_TRUE(set_effort(state(), E::minimal));
    EXPECT_EQ(preferences().effort, store::ReasoningEffort::high);
    EXPECT_TRUE(set_effort(state(), E::low));
    EXPECT_EQ(preferences().effort, store::ReasoningEffort::low);
    // "plain" is listed without levels, and that empty profile counts as an answer: medium is not
    // taken from a built-in profile, and low stays.
    ASSERT_TRUE(set_model(state(), "openai", "plain"));
    EXPECT_TRUE(set_effort(state(), E::medium));
    EXPECT_EQ(preferences().effort, store::ReasoningEffort::low);

    struct Case {
        ai::ApiModel listed;
        std::string requested;
        std::string sent;
    };
    // With no default, a request the model does not offer becomes medium where medium is listed:
    // xhigh over low, medium, high gives medium. In the two cases without medium it becomes the
    // first listed level: minimal over high, xhigh gives high, and bogus over low, high gives low.
    // An empty request takes the model's default, here high and not the first level. A model
    // without levels gives an empty name.
    const std::vector<Case> cases = {
        {model("m", {E::low, E::medium, E::high}), "xhigh", "medium"},
        {model("m", {E::high, E::xhigh}), "minimal", "high"},
        {model("m"), "high", ""},
        {{"m", "m", {{E::low, E::high}, E::high}}, "", "high"},
        {model("m", {E::low, E::high}), "bogus", "low"},
    };
    for (const Case& c : cases) {
        // Each pass replaces the list of the same provider, so "m" has only the current case's
        // profile. No credential is needed, since the effort is worked out from the remembered
        // list.
        remember_models(state(), "kimi", {c.listed});
        EXPECT_EQ(effective_effort_name(state(), "kimi", "m", c.requested), c.sent) << c.requested;
    }
    // "chatgpt" with a model it has not listed: the built-in profile of the OpenAI family.
    remember_models(state(), "chatgpt", {model("other")});
    // minimal comes back unchanged because the built-in profile offers it. Falling back to medium
    // here would mean that the profile was not found.
    EXPECT_EQ(effective_effort_name(state(), "chatgpt", "gpt-5", "minimal"), "minimal");
}

TEST_F(Connections, CommitChoosesTheSelectionByTheRules) {
    // The flash model stands first, so a result of gemini-3-pro proves that the earlier model was
    // matched and not just the first one taken.
    const std::vector<ai::ApiModel> gemini_models = {model("gemini-3-flash"), model("gemini-3-pro")};
    // gemini_for is set only in the cases that demand a Gemini model of OpenRouter; its language
    // picks the message of a refusal. The two selected fields are the state expected afterwards,
    // which for a refusal is the state before.
    struct Case {
        std::string name;
        std::string provider;  // selected before
        std::string model;
        ApiProvider connecting;
        std::vector<ai::ApiModel> listed;
        std::optional<Language> gemini_for;
        std::string result;
        std::string selected_provider;
        std::string selected_model;
    };
    // The Claude lists put c2 before c1: keeping c1 shows that a listed selection survives, while
    // a lost one (c0, or another provider's model) becomes c2, the first entry. "google/gemini" in
    // the English case lacks the final hyphen of the prefix and so does not count as a Gemini
    // model.
    const std::vector<Case> cases = {
        {"nothing usable selected",
         "chatgpt",
         "gpt-6.2-sol",
         ApiProvider::claude,
         {model("c2"), model("c1")},
         std::nullopt,
         "<ok>",
         "claude",
         "c2"},
        {"the same provider keeps a listed model",
         "claude",
         "c1",
         ApiProvider::claude,
         {model("c2"), model("c1")},
         std::nullopt,
         "<ok>",
         "claude",
         "c1"},
        {"the same provider, model gone",
         "claude",
         "c0",
         ApiProvider::claude,
         {model("c2"), model("c1")},
         std::nullopt,
         "<ok>",
         "claude",
         "c2"},
        {"another connected provider stays",
         "openai",
         "gpt-5",
         ApiProvider::claude,
         {model("c2")},
         std::nullopt,
         "<ok>",
         "openai",
         "gpt-5"},
        {"Gemini through OpenRouter moves to Gemini itself", "openrouter", "google/gemini-3-pro", ApiProvider::gemini,
         gemini_models, std::nullopt, "<ok>", "gemini", "gemini-3-pro"},
        {"Gemini without that model", "openrouter", "google/gemini-9", ApiProvider::gemini, gemini_models, std::nullopt,
         "<ok>", "gemini", "gemini-3-flash"},
        {"OpenRouter for Gemini",
         "openai",
         "gpt-5",
         ApiProvider::openrouter,
         {model("openai/gpt-5"), model("google/gemini-3-pro")},
         Language::ru,
         "<ok>",
         "openrouter",
         "google/gemini-3-pro"},
        {"OpenRouter without Gemini, in English",
         "openai",
         "gpt-5",
         ApiProvider::openrouter,
         {model("openai/gpt-5"), model("google/gemini")},
         Language::en,
         "This OpenRouter account has no available Gemini models.",
         "openai",
         "gpt-5"},
        {"OpenRouter without Gemini",
         "openai",
         "gpt-5",
         ApiProvider::openrouter,
         {model("openai/gpt-5")},
         Language::ru,
         "В этом аккаунте OpenRouter нет доступных моделей Gemini.",
         "openai",
         "gpt-5"},
    };
    for (const Case& c : cases) {
        // Both tables are emptied for each case. A list left by an earlier case would make the
        // catalog check below pass or fail for the wrong reason.
        state().ai.credentials.value.clear();
        state().ai.model_catalog.value.clear();
        // Every provider with a credential is connected, yet "chatgpt" is not: its access does not
        // come from this table, which is why the first case counts as having nothing usable
        // selected.
        for (ApiProvider p : ai::kProviders) connect(p, ai::ApiKeyCredential{"k"});
        select(c.provider, c.model);
        // No new credential is passed, so the commit relies on the one already held and never
        // writes to the desktop's credential store.
        auto view = commit_provider_connection(state(), c.connecting, std::nullopt, c.listed, c.gemini_for);
        EXPECT_EQ(error_of(view), c.result) << c.name;
        EXPECT_EQ(preferences().provider, c.selected_provider) << c.name;
        EXPECT_EQ(preferences().model, c.selected_model) << c.name;
        // The list is remembered exactly when the commit succeeds: also when the selection stays
        // with another provider, and not after a refusal.
        EXPECT_EQ(state().ai.model_catalog.value.contains(std::string(ai::provider_id(c.connecting))),
                  c.result == "<ok>")
            << c.name;
    }
    // Without a new credential the provider must already hold one.
    state().ai.credentials.value.clear();
    // With "chatgpt" not connected the rules would pick kimi's model "k". The missing credential
    // is found before the preferences are written, so the old selection must survive.
    select("chatgpt", "gpt-6.2-sol");
    EXPECT_EQ(error_of(
                  commit_provider_connection(state(), ApiProvider::kimi, std::nullopt, {model("k")}, std::nullopt)),
              "Подключите провайдера AI в настройках");
    EXPECT_EQ(preferences().provider, "chatgpt");
}

TEST_F(Connections, LostSelectionMovesToTheFirstProviderThatListsModels) {
    connect(ApiProvider::openai, ai::ApiKeyCredential{"k-openai"});
    connect(ApiProvider::claude, ai::ApiKeyCredential{"k-claude"});
    // Selected and connected: nothing is asked.
    select("openai", "anything");
    ASSERT_TRUE(ensure_connected_selection(state()));
    EXPECT_TRUE(fake.requests().empty());

    // The selected model name belongs to neither the selected provider nor the first entry of a
    // list. The replies are used in order: openai is asked first and fails with 500, then claude
    // lists two models, and claude-b is kept by name although claude-a comes first.
    select("kimi", "claude-b");
    fake.reply(fakes::json_reply(Value{{"error", "down"}}, 500));
    fake.reply(fakes::json_reply(Value::parse(R"({"data":[{"id":"claude-a"},{"id":"claude-b"}]})")));
    ASSERT_TRUE(ensure_connected_selection(state()));
    EXPECT_EQ(preferences().provider, "claude");
    EXPECT_EQ(preferences().model, "claude-b");
    ASSERT_EQ(fake.requests().size(), 2u);
    // The key in the header proves that the second request went to claude with its own credential.
    EXPECT_EQ(fake.requests()[1].header("x-api-key"), "k-claude");

    // Nothing lists anything: the selection stays.
    select("grok", "g");
    // No reply is queued for these listings. Their failure is not the caller's error, so the call
    // succeeds without moving the selection.
    ASSERT_TRUE(ensure_connected_selection(state()));
    EXPECT_EQ(preferences().provider, "grok");
    // With no provider connected there is nobody to ask, and this too is a success that leaves the
    // selection alone.
    state().ai.credentials.value.clear();
    ASSERT_TRUE(ensure_connected_selection(state()));
    EXPECT_EQ(preferences().provider, "grok");
}

TEST_F(Connections, ModelCatalogKeepsTheLastSuccessfulListing) {
    // The id is matched with its case: "ChatGPT" is unknown, while "chatgpt" is known but needs
    // its own sign-in message.
    EXPECT_EQ(error_of(fetch_model_catalog(state(), "ChatGPT")), "Неизвестный провайдер AI");
    EXPECT_EQ(error_of(fetch_model_catalog(state(), "chatgpt")), "Войдите через ChatGPT в настройках Mirrowlane");
    EXPECT_EQ(error_of(fetch_model_catalog(state(), "kimi")), "Подключите провайдера AI в настройках");
    connect(ApiProvider::kimi, ai::ApiKeyCredential{"k"});
    fake.reply(fakes::json_reply(Value::parse(R"({"data":[{"id":"kimi-a"},{"id":"kimi-b"}]})")));
    auto listed = fetch_model_catalog(state(), "kimi");
    ASSERT_TRUE(listed) << listed.error().joined();
    EXPECT_EQ(listed->size(), 2u);
    fake.reply(fakes::json_reply(Value::object(), 401));
    EXPECT_NE(error_of(fetch_model_catalog(state(), "kimi")), "<ok>");
    // The 401 must not clear or replace what the earlier call remembered.
    EXPECT_EQ(state().ai.model_catalog.value.at("kimi"), *listed);
    // Two requests in all also shows that the three refusals at the start were decided without
    // asking a provider.
    EXPECT_TRUE(fake.requests().size() == 2 && fake.requests()[0].header("authorization") == "Bearer k");
}

TEST_F(Connections, LimitsAnswerOnlyForTheCredentialHeldNow) {
    // Files an observation under the key derived from a secret, the way the lookup compares it
    // with the credential held now. The table has its own mutex, which is held for the write.
    const auto observe = [&](ApiProvider provider, std::string_view secret) {
        std::lock_guard lock(state().ai_usage.provider_mutex);
        state().ai_usage.provider[provider] = {ai::credential_key(secret), {17, "m", {{"requests", 10, 9, "1s"}}}};
    };
    const std::string observation =
        R"({"observedAt":17,"model":"m","windows":[{"name":"requests","limit":10,"remaining":9,"reset":"1s"}]})";
    EXPECT_EQ(provider_limits_text(state(), ApiProvider::openai), "null");
    observe(ApiProvider::openai, "sk-1");
    // An observation alone is not enough: without a credential there is nothing to match it with.
    EXPECT_EQ(provider_limits_text(state(), ApiProvider::openai), "null");
    connect(ApiProvider::openai, ai::ApiKeyCredential{"sk-1"});
    EXPECT_EQ(provider_limits_text(state(), ApiProvider::openai), observation);
    // After a change of key the old observation is still stored but belongs to sk-1, so the answer
    // is "null" again.
    connect(ApiProvider::openai, ai::ApiKeyCredential{"sk-2"});
    EXPECT_EQ(provider_limits_text(state(), ApiProvider::openai), "null");

    // A Google session counts only while its access token is usable, and is never refreshed here.
    const auto now = std::chrono::steady_clock::now();
    // The token expires at this very moment, which already makes it unusable, so the matching
    // observation below is not shown.
    ai::GeminiSession session{{"c.apps.googleusercontent.com", "", "proj-1"},
                              "rt",
                              ai::CachedGoogleAccess{"ya29", now}};
    connect(ApiProvider::gemini, session);
    observe(ApiProvider::gemini, "ya29");
    EXPECT_EQ(provider_limits_text(state(), ApiProvider::gemini), "null");
    session.cached_access->expires_at = now + std::chrono::hours(1);
    // The table holds its own copy of the session, so a change to the local one takes effect only
    // after connecting again. The observation matches the access token "ya29", not the refresh
    // token.
    connect(ApiProvider::gemini, session);
    EXPECT_EQ(provider_limits_text(state(), ApiProvider::gemini), observation);
    session.cached_access.reset();
    connect(ApiProvider::gemini, session);
    EXPECT_EQ(provider_limits_text(state(), ApiProvider::gemini), "null");
    // A refresh attempt for the expired or the missing token would have left a request here.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Connections, ProviderAccessByKind) {
    EXPECT_EQ(error_of(provider_access(state().ai, state().http, ApiProvider::grok)),
              "Подключите провайдера AI в настройках");
    connect(ApiProvider::grok, ai::ApiKeyCredential{"xai-key"});
    connect(ApiProvider::openrouter, ai::OpenRouterCredential{"or-key"});
    auto grok = provider_access(state().ai, state().http, ApiProvider::grok);
    ASSERT_TRUE(grok);
    EXPECT_EQ(grok->token, "xai-key");
    // Only a Google session brings a project along; a plain key has none.
    EXPECT_EQ(grok->quota_project, std::nullopt);
    EXPECT_EQ(provider_access(state().ai, state().http, ApiProvider::openrouter)->token, "or-key");
    // A Google token that is still valid is used as it is, with the client's project.
    connect(ApiProvider::gemini,
            ai::GeminiSession{{"c.apps.googleusercontent.com", "", "proj-1"},
                              "rt",
                              ai::CachedGoogleAccess{"ya29.valid",
                                                     std::chrono::steady_clock::now() + std::chrono::minutes(5)}});
    auto gemini = provider_access(state().ai, state().http, ApiProvider::gemini);
    ASSERT_TRUE(gemini) << gemini.error().joined();
    EXPECT_EQ(gemini->token, "ya29.valid");
    EXPECT_EQ(gemini->quota_project, "proj-1");
    // Five minutes of remaining life are enough to use the token without a refresh.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Connections, GoogleSessionRefreshesOnceForEveryWaitingCaller) {
    // Nothing is cached, so each of the four callers finds that a refresh is needed.
    ai::GeminiSession session{{"c.apps.googleusercontent.com", "", "proj-1"}, "rt-old", std::nullopt};
    connect(ApiProvider::gemini, session);
    // Same refresh token back: nothing to store (this state has no credential store to write to).
    fake.reply(
        fakes::json_reply(Value{{"access_token", "ya29.fresh"}, {"expires_in", 3600}, {"refresh_token", "rt-old"}}));
    std::vector<std::thread> callers;
    callers.reserve(4);
    // Every slot starts as an error, so a caller that never stored its answer fails the test. The
    // vector has its full size before the threads start, and each thread writes only its own slot.
    std::vector<Result<ai::ProviderAccess>> results(4, Error("not run"));
    for (std::size_t i = 0; i < results.size(); ++i)
        callers.emplace_back([&, i] { results[i] = provider_access(state().ai, state().http, ApiProvider::gemini); });
    // All threads must have ended before the results and the captured references are used further.
    for (auto& caller : callers) caller.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().joined();
        EXPECT_EQ(r->token, "ya29.fresh");
        EXPECT_EQ(r->quota_project, "proj-1");
    }
    // One request for four callers: those that waited must look at the session again and use the
    // token the first one fetched.
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].path, "/token");
    // The client has an empty secret, and the form then leaves out client_secret altogether
    // instead of sending it empty.
    EXPECT_EQ(fake.requests()[0].body,
              "client_id=c.apps.googleusercontent.com&grant_type=refresh_token&refresh_token=rt-old");

    // A token that lives a minute or less is kept, but is no access.
    state().ai.credentials.value.at(ApiProvider::gemini) = session;
    fake.reply(fakes::json_reply(Value{{"access_token", "ya29.short"}, {"expires_in", 60}}));
    EXPECT_EQ(error_of(provider_access(state().ai, state().http, ApiProvider::gemini)),
              "Разрешение Google истекло. Войдите через Google ещё раз.");
    const auto& cached =
        std::get<ai::GeminiSession>(state().ai.credentials.value.at(ApiProvider::gemini)).cached_access;
    // The fallback value turns a missing token into a failed comparison instead of reading an
    // empty optional.
    EXPECT_EQ(cached.value_or(ai::CachedGoogleAccess{}).token, "ya29.short");

    // A refused refresh leaves the session as it was.
    state().ai.credentials.value.at(ApiProvider::gemini) = session;
    fake.reply(fakes::json_reply(Value{{"error", "invalid_grant"}}, 400));
    EXPECT_EQ(error_of(provider_access(state().ai, state().http, ApiProvider::gemini)),
              "Разрешение Google истекло или отозвано. Войдите через Google ещё раз.");
    // The whole credential is compared: neither the refresh token may be dropped nor a cached
    // token appear after the refusal.
    EXPECT_EQ(state().ai.credentials.value.at(ApiProvider::gemini), ai::ProviderCredential(session));
}

TEST_F(Connections, RotatedRefreshTokenThatCannotBeStoredFailsButIsKeptForThisRun) {
    // A user name with a NUL byte is refused by the credential store before any bus is asked.
    state().ai.credential_scope = std::string("scope\0x", 7);
    connect(ApiProvider::gemini, ai::GeminiSession{{"c.apps.googleusercontent.com", "s3cret", "proj-1"}, "rt-old", {}});
    // The provider answers with another refresh token, which has to be stored; that is what leads
    // to the failing write.
    fake.reply(
        fakes::json_reply(Value{{"access_token", "ya29.new"}, {"expires_in", 3600}, {"refresh_token", "rt-new"}}));
    const std::string failure = error_of(provider_access(state().ai, state().http, ApiProvider::gemini));
    EXPECT_TRUE(
        failure.starts_with("Не удалось сохранить обновлённый вход Google; при следующем запуске потребуется "
                            "снова войти через Google: "))
        << failure;
    // The message carries the store's own error after the fixed text, so it is searched for both
    // refresh tokens, the access token and the client secret.
    for (std::string_view secret : {"rt-new", "rt-old", "ya29.new", "s3cret"})
        EXPECT_EQ(failure.find(secret), std::string::npos) << secret;
    const auto& kept = std::get<ai::GeminiSession>(state().ai.credentials.value.at(ApiProvider::gemini));
    // The new refresh token replaces the old one in memory although the write failed, so this run
    // can go on without another sign-in.
    EXPECT_EQ(kept.refresh_token, "rt-new");
    // The next call uses the token it already has.
    auto again = provider_access(state().ai, state().http, ApiProvider::gemini);
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_EQ(again->token, "ya29.new");
    // Still the one request of the first call: the access token was kept together with the refresh
    // token, so the second call does not refresh.
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(
        fake.requests()[0].body,
        "client_id=c.apps.googleusercontent.com&client_secret=s3cret&grant_type=refresh_token&refresh_token=rt-old");
}

}  // namespace
}  // namespace mirrowlane::app
