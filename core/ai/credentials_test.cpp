/*
 * Checks the two ways credential text enters the program: a typed API key, and a secret read back
 * from the credential store. Key checks run through one table of inputs and expected outcomes.
 * Stored secrets are first written and compared byte for byte, then read back and compared as
 * values, so both the format and the round trip are pinned. A last table feeds the reader
 * malformed, mismatched and aliased text, where a refusal is an empty optional and carries no
 * message.
 */
#include "core/ai/credentials.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::ai {
namespace {

// Folds both outcomes into one string so a table row needs a single expected value; the "<ok:"
// wrapper keeps an accepted key from being mistaken for an error message.
std::string error_of(const Result<std::string>& r) { return r ? "<ok:" + *r + ">" : r.error().joined(); }

TEST(CheckApiKey, TrimsThenKeepsPrintableAsciiUpTo2048Bytes) {
    struct Case {
        std::string text;
        std::string result;
    };
    // Emptiness is judged after trimming, so blanks alone get the "enter a key" message. The NUL
    // row passes its length of 4, since the literal would otherwise end at "sk". "!~" holds the
    // lowest and highest accepted bytes, 0x21 and 0x7E; 0x7F is just past them.
    const Case cases[] = {
        {"  sk-abc \n", "<ok:sk-abc>"},
        {"", "Введите API-ключ"},
        {" \t\r\n", "Введите API-ключ"},
        {"sk abc", "Некорректный API-ключ"},
        {"sk-ключ", "Некорректный API-ключ"},
        {"sk-a\r\nX-Injected: 1", "Некорректный API-ключ"},
        {std::string("sk\0a", 4), "Некорректный API-ключ"},
        {"sk\x7f", "Некорректный API-ключ"},
        {std::string(2048, 'k'), "<ok:" + std::string(2048, 'k') + ">"},
        {std::string(2049, 'k'), "Некорректный API-ключ"},
        {"!~", "<ok:!~>"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(check_api_key(c.text)), c.result) << c.text;
}

// The empty client secret and the quote in the refresh token make the written form show an empty
// member and an escaped character.
const GeminiSession kSession{{"id.apps.googleusercontent.com", "", "my-project"}, "1//refresh\"", std::nullopt};

TEST(StoredSecret, EachKindWritesItsFormAndReadsBack) {
    EXPECT_EQ(stored_secret_text(ApiKeyCredential{"sk-1"}), "sk-1");
    EXPECT_EQ(stored_secret_text(OpenRouterCredential{"sk-or-\"x"}), R"(slatecue-oauth:{"OpenRouter":"sk-or-\"x"})");
    GeminiSession with_token = kSession;
    with_token.cached_access = CachedGoogleAccess{"ya29.secret", std::chrono::steady_clock::now()};
    const std::string gemini = stored_secret_text(with_token);
    // The secret is written even when empty; the access token never.
    EXPECT_EQ(gemini, R"(slatecue-oauth:{"Gemini":{"client":{"client_id":"id.apps.googleusercontent.com",)"
                      R"("client_secret":"","project_id":"my-project"},"refresh_token":"1//refresh\""}})");
    // Compared with kSession, not with_token: equality covers the cached access, which does not
    // survive storage.
    EXPECT_EQ(credential_from_stored_secret(ApiProvider::gemini, gemini), ProviderCredential(kSession));
    EXPECT_EQ(credential_from_stored_secret(ApiProvider::openrouter, stored_secret_text(OpenRouterCredential{"k"})),
              ProviderCredential(OpenRouterCredential{"k"}));
}

TEST(StoredSecret, WhatDoesNotReadIsNoCredential) {
    struct Case {
        ApiProvider provider;
        std::string text;
        std::optional<ProviderCredential> result;
    };
    // "slatecue-oauth" has 14 bytes against the prefix's 15, so it reads as an API key; with the
    // colon added it must parse as a sign-in and fails.
    const std::vector<Case> cases = {
        {ApiProvider::openai, "sk-plain", ApiKeyCredential{"sk-plain"}},
        // Shorter than the prefix, even when it starts like it.
        {ApiProvider::openrouter, "slatecue-oauth", ApiKeyCredential{"slatecue-oauth"}},
        {ApiProvider::openrouter, "slatecue-oauth:{broken", std::nullopt},
        {ApiProvider::openrouter, "slatecue-oauth:", std::nullopt},
        {ApiProvider::openrouter, R"(slatecue-oauth:{"OpenRouter":"k","Gemini":{}})", std::nullopt},
        {ApiProvider::openrouter, R"(slatecue-oauth:{"Other":"k"})", std::nullopt},
        {ApiProvider::openrouter, R"(slatecue-oauth:{"OpenRouter":"k"} x)", std::nullopt},
        // Each kind belongs to one provider.
        {ApiProvider::gemini, R"(slatecue-oauth:{"OpenRouter":"k"})", std::nullopt},
        {ApiProvider::openrouter, stored_secret_text(kSession), std::nullopt},
        {ApiProvider::openai, R"(slatecue-oauth:{"OpenRouter":"k"})", std::nullopt},
        // The session's own rules: both members required, unknown ones skipped, aliases, no repeats.
        {ApiProvider::gemini, R"(slatecue-oauth:{"Gemini":{"client":{"client_id":"a","project_id":"p"}}})",
         std::nullopt},
        {ApiProvider::gemini,
         R"(slatecue-oauth:{"Gemini":{"x":1,"client":{"clientId":"a","projectId":"p","y":[]},"refresh_token":"r"}})",
         GeminiSession{{"a", "", "p"}, "r", std::nullopt}},
        {ApiProvider::gemini,
         R"(slatecue-oauth:{"Gemini":{"client":{"client_id":"a","clientId":"b","project_id":"p"},"refresh_token":"r"}})",
         std::nullopt},
        {ApiProvider::gemini, R"(slatecue-oauth:{"Gemini":{"client":{"client_id":"a"},"refresh_token":"r"}})",
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(credential_from_stored_secret(c.provider, c.text), c.result) << c.text;
}

}  // namespace
}  // namespace mirrowlane::ai
