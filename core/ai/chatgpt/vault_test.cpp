/*
 * Pins down the text form and the sealed form of the account vault: how strict the JSON reader is,
 * the exact text of the writer, the account view derived from a vault, and the cipher layer. The
 * JSON tests compare an error fragment or the Vault that was read, and the writer test reads its
 * own output back. The cipher test seals the writer's output, so it runs through the key check,
 * sealing and opening in that order.
 */
#include "core/ai/chatgpt/vault.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace mirrowlane::ai::chatgpt {
namespace {

// Folds success into the marker "<ok>", so that one substring search in the table below handles
// accepted and rejected texts alike.
std::string error_of(const Result<Vault>& r) { return r ? "<ok>" : r.error().joined(); }

// With access set to false the scope stays but the access token is absent, which lets a test
// separate the two conditions of has_subscription_scope.
Tokens scoped(std::string scope, bool access = true) {
    Tokens t;
    if (access) t.access = "a";
    t.id = "id";
    t.scope = std::move(scope);
    return t;
}

TEST(VaultJson, StrictReaders) {
    struct Case {
        const char* text;
        const char* error;  // a part of the reader's error, or "<ok>"
    };
    // Unknown fields pass both at the top level and inside tokens, while a repeated or missing
    // known field does not. For expires, -1 has the right type but a wrong value, whereas 1.5
    // already has the wrong type.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"profiles":{}})", "<ok>"},
             {R"({"active":null,"profiles":{},"later":[1,{"x":2}]})", "<ok>"},
             {R"({"profiles":{"a":{"subject":"s","label":"l","tokens":{"id":"i","scope":"","expires":0,"new":1}}}})",
              "<ok>"},
             {R"({"active":"a"})", "missing field `profiles`"},
             {R"({"profiles":{"a":{"subject":"s"}}})", "missing field `label`"},
             {R"({"profiles":{"a":{"subject":"s","label":"l","tokens":{"id":"i","expires":0}}}})",
              "missing field `scope`"},
             {R"({"active":"a","active":"b","profiles":{}})", "duplicate field `active`"},
             {R"({"profiles":{"a":{"subject":"s","subject":"t","label":"l"}}})", "duplicate field `subject`"},
             {R"({"profiles":{"a":{"subject":"s","label":"l","tokens":{"id":"i","scope":"","expires":-1}}}})",
              "invalid value"},
             {R"({"profiles":{"a":{"subject":"s","label":"l","tokens":{"id":"i","scope":"","expires":1.5}}}})",
              "invalid type"},
             {R"({"profiles":{"a":{"subject":1,"label":"l"}}})", "invalid type"},
             {R"({"profiles":[]})", "invalid type"},
             {R"({"profiles":{}} x)", "trailing characters"},
         }) {
        const std::string got = error_of(read_vault_json(c.text));
        EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " -> " << got;
    }
    // A profile key repeated inside "profiles" keeps the later entry.
    auto vault = read_vault_json(R"({"profiles":{"a":{"subject":"1","label":"x"},"a":{"subject":"2","label":"y"}}})");
    ASSERT_TRUE(vault);
    EXPECT_EQ(vault->profiles.at("a").subject, "2");
    // Tokens without the two optional tokens read with both absent.
    vault =
        read_vault_json(R"({"profiles":{"a":{"subject":"s","label":"l","tokens":{"id":"i","scope":"","expires":7}}}})");
    ASSERT_TRUE(vault);
    EXPECT_EQ(vault->profiles.at("a").tokens, (Tokens{std::nullopt, std::nullopt, "i", "", 7}));
}

TEST(VaultJson, CompactWriterInTheRecordsOrder) {
    Vault v;
    v.active = "b";
    // The expiry is 2^64 - 1, the largest unsigned 64-bit number. A detour through a double or a
    // signed integer on either side would change it and break the comparison.
    v.profiles["b"] = {"sub-b", "Bee", Tokens{"acc", std::nullopt, "idt", "openid", 18446744073709551615u}};
    // Inserted after "b" but expected before it: the profiles are written in key order, not in the
    // order of insertion.
    v.profiles["a"] = {"sub-a", "Ay", std::nullopt};
    const std::string text = vault_json(v);
    EXPECT_EQ(text, R"({"active":"b","profiles":{"a":{"subject":"sub-a","label":"Ay","tokens":null},)"
                    R"("b":{"subject":"sub-b","label":"Bee","tokens":{"access":"acc","refresh":null,"id":"idt",)"
                    R"("scope":"openid","expires":18446744073709551615}}}})");
    EXPECT_EQ(read_vault_json(text), v);
}

TEST(VaultAccounts, SubscriptionScopeAndViews) {
    const std::string full = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
    struct Case {
        Tokens tokens;
        bool scoped;
    };
    // Both names must appear as whole words, in any order and with exact case, next to an access
    // token. White space separates words, including the no-break, em and ideographic spaces, but a
    // comma does not, so the comma case is one unknown word.
    for (const auto& [tokens, expected] : std::initializer_list<Case>{
             {scoped(full), true},
             {scoped(full, false), false},
             {scoped("resource.invoke,chatgpt.tokens.use.direct"), false},
             {scoped("chatgpt.tokens.use.direct  \nresource.invoke"), true},
             {scoped("\u00a0resource.invoke\u2003chatgpt.tokens.use.direct\u3000"), true},
             {scoped("Resource.invoke chatgpt.tokens.use.direct"), false},
             {scoped("resource.invoke"), false},
             {scoped(""), false},
         }) {
        EXPECT_EQ(has_subscription_scope(tokens), expected) << tokens.scope;
    }
    Vault v;
    // No profile has this key. The view hands the active id on as it stands instead of clearing
    // it.
    v.active = "gone";
    v.profiles["b"] = {"s", "No plan", scoped("openid")};
    v.profiles["a"] = {"s", "Plan", scoped(full)};
    // Without tokens a profile is still listed, with both flags false.
    v.profiles["c"] = {"s", "Signed out", std::nullopt};
    EXPECT_EQ(accounts_text(accounts_of(v)),
              R"({"active":"gone","accounts":[{"id":"a","label":"Plan","signedIn":true,"planEnabled":true},)"
              R"({"id":"b","label":"No plan","signedIn":true,"planEnabled":false},)"
              R"({"id":"c","label":"Signed out","signedIn":false,"planEnabled":false}]})");
    EXPECT_EQ(accounts_text(accounts_of(Vault{})), R"({"active":null,"accounts":[]})");
}

TEST(VaultCipher, SealsWithAFreshNonceAndRefusesAnyChange) {
    // The lengths 31 and 33 sit on either side of the one accepted length, 32 bytes.
    EXPECT_EQ(gcm_cipher_from_key(std::string(31, 'k')).error().message(), "Некорректный ключ хранилища ChatGPT");
    EXPECT_FALSE(gcm_cipher_from_key(std::string(33, 'k')));
    auto cipher = gcm_cipher_from_key(random_bytes(32));
    ASSERT_TRUE(cipher);
    const std::string json = vault_json(Vault{});
    auto one = seal_vault(*cipher, json);
    auto two = seal_vault(*cipher, json);
    ASSERT_TRUE(one && two);
    // The sealed form is a 12-byte nonce, the ciphertext, as long as the text, and a 16-byte tag,
    // so it is 28 bytes longer than the text.
    EXPECT_EQ(one->size(), 12 + json.size() + 16);
    // Equal texts under one key must still seal differently. A repeated GCM nonce would let two
    // ciphertexts be compared with each other and would undermine the tag.
    EXPECT_NE(*one, *two);
    EXPECT_EQ(open_vault(*cipher, *one), json);
    EXPECT_EQ(open_vault(*cipher, *two), json);
    // Fewer than 28 bytes cannot hold both nonce and tag, so every such prefix, the empty one
    // included, has to give an error.
    for (std::size_t n = 0; n < 28; ++n) EXPECT_FALSE(open_vault(*cipher, one->substr(0, n))) << n;
    for (std::size_t i = 0; i < one->size(); ++i) {
        std::string changed = *one;
        // Flips one bit in one byte per round. The loop covers the whole file, so a change to
        // nonce, ciphertext or tag is each shown to be refused.
        changed[i] ^= 0x20;
        EXPECT_FALSE(open_vault(*cipher, changed)) << i;
    }
    auto other = gcm_cipher_from_key(random_bytes(32));
    EXPECT_FALSE(open_vault(*other, *one));
    // An empty vault text still seals to the smallest file that opens.
    auto empty = seal_vault(*cipher, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 28u);
    EXPECT_EQ(open_vault(*cipher, *empty), "");
}

}  // namespace
}  // namespace mirrowlane::ai::chatgpt
