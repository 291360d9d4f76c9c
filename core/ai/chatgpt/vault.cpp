/*
 * Converts the account vault between its in-memory form, JSON text and sealed bytes, and derives
 * the account list shown to callers. Saving runs from the vault through the JSON writer to
 * sealing; loading opens the bytes first and then parses the text with one field table per record,
 * nested from vault to profile to tokens. The writer and the tables name the same keys and must
 * change together, or a saved vault will not load again. The account list leaves the tokens out
 * and carries only two flags worked out from them. The functions keep no state; key and vault are
 * passed in.
 */
#include "core/ai/chatgpt/vault.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "core/base/text.hpp"
#include "core/json/decode.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::ai::chatgpt {

namespace {

using json::Field;
using json::TextReader;

constexpr std::string_view kSubscriptionScope = "chatgpt.tokens.use.direct";
constexpr std::string_view kInvokeScope = "resource.invoke";
constexpr std::string_view kNotSealed = "Не удалось зашифровать учётную запись ChatGPT";

Result<std::optional<std::string>> nullable_text(TextReader& in) {
    return json::read_nullable(in, [](TextReader& x) { return json::read_text(x); });
}

// Ties the JSON keys to the struct by position: the index handed to read is the place in the
// fields array, so id, third in the array, is case 2. A new field needs its entry, its case and
// the element count in the text changed together, and the last one is taken by default.
struct TokensFields {
    using Record = Tokens;
    static constexpr std::string_view expecting = "struct Tokens";
    static constexpr std::string_view length_expecting = "struct Tokens with 5 elements";
    static constexpr std::array<Field, 5> fields = {
        {{"access"}, {"refresh"}, {"id", true, false}, {"scope", true, false}, {"expires", true, false}}};
    static Result<void> read(Tokens& t, std::size_t field, TextReader& in) {
        switch (field) {
        case 0: t.access = TRY(nullable_text(in)); break;
        case 1: t.refresh = TRY(nullable_text(in)); break;
        case 2: t.id = TRY(json::read_text(in)); break;
        case 3: t.scope = TRY(json::read_text(in)); break;
        default: t.expires = TRY(json::read_int<std::uint64_t>(in, "u64")); break;
        }
        return {};
    }
};

struct ProfileFields {
    using Record = Profile;
    static constexpr std::string_view expecting = "struct Profile";
    static constexpr std::string_view length_expecting = "struct Profile with 3 elements";
    static constexpr std::array<Field, 3> fields = {{{"subject", true, false}, {"label", true, false}, {"tokens"}}};
    static Result<void> read(Profile& p, std::size_t field, TextReader& in) {
        switch (field) {
        case 0: p.subject = TRY(json::read_text(in)); break;
        case 1: p.label = TRY(json::read_text(in)); break;
        default:
            // A null leaves the profile without tokens, which is the signed-out state; an object
            // must satisfy the whole token table.
            p.tokens = TRY(json::read_nullable(in, [](TextReader& x) { return json::read_record<TokensFields>(x); }));
            break;
        }
        return {};
    }
};

// A profile key given twice: the later entry stands, as in any JSON map.
Result<std::map<std::string, Profile>> read_profiles(TextReader& in) {
    std::map<std::string, Profile> out;
    TRY(in.begin_object("a map"));
    TextReader::Items items;
    while (auto key = TRY(in.next_key(items))) {
        // Copied before the reader moves on, so the map entry owns its name. One unreadable
        // profile fails the whole vault.
        std::string name(*key);
        TRY(in.colon());
        out.insert_or_assign(std::move(name), TRY(json::read_record<ProfileFields>(in)));
    }
    TRY(in.end_object());
    return out;
}

struct VaultFields {
    using Record = Vault;
    static constexpr std::string_view expecting = "struct Vault";
    static constexpr std::string_view length_expecting = "struct Vault with 2 elements";
    static constexpr std::array<Field, 2> fields = {{{"active"}, {"profiles", true, false}}};
    static Result<void> read(Vault& v, std::size_t field, TextReader& in) {
        switch (field) {
        case 0: v.active = TRY(nullable_text(in)); break;
        default: v.profiles = TRY(read_profiles(in)); break;
        }
        return {};
    }
};

void write_optional(json::Writer& w, const std::optional<std::string>& text) {
    if (text) w.string(*text);
    else w.null();
}

// Lets each early return in sealing and opening release the context; unique_ptr does not call it
// for a null pointer.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The length of the white space character that starts at `s[i]`, or 0 (also inside a
// character or at an invalid byte).
std::size_t white_space_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the UTF-8 length. A continuation byte matches no pattern and
    // gives 0, which lets callers step byte by byte through a character.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // The mask keeps the lead byte's payload: 0x1f for two bytes, 0x0f for three, 0x07 for four.
    // For C2 A0, C2 leaves 2, and 2 shifted by six plus 0x20 gives U+00A0.
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if ((next >> 6) != 2) return 0;
        c = (c << 6) | (next & 0x3f);
    }
    return is_white_space(c) ? n : 0;
}

unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Both scope words are required, in any order and among any others. Without an access token the
// answer is false whatever the scope says.
bool has_subscription_scope(const Tokens& tokens) {
    if (!tokens.access) return false;
    bool subscription = false, invoke = false;
    const std::string_view scope = tokens.scope;
    std::size_t i = 0;
    // Words split at any Unicode white space; runs and ends give no empty words.
    while (i < scope.size()) {
        std::size_t step = white_space_length(scope, i);
        if (step != 0) {
            i += step;
            continue;
        }
        std::size_t end = i;
        while (end < scope.size() && white_space_length(scope, end) == 0) ++end;
        // Whole words are compared, so "resource.invoke.read" does not count as "resource.invoke".
        const std::string_view word = scope.substr(i, end - i);
        subscription = subscription || word == kSubscriptionScope;
        invoke = invoke || word == kInvokeScope;
        i = end;
    }
    return subscription && invoke;
}

std::vector<AccountView> account_views(const Vault& vault) {
    std::vector<AccountView> out;
    out.reserve(vault.profiles.size());
    // The map's order carries over, so the list is sorted by id. The scope is looked at only when
    // there are tokens to read it from.
    for (const auto& [id, profile] : vault.profiles)
        out.push_back({id, profile.label, profile.tokens.has_value(),
                       profile.tokens.has_value() && has_subscription_scope(*profile.tokens)});
    return out;
}

Accounts accounts_of(const Vault& vault) { return {vault.active, account_views(vault)}; }

std::string accounts_text(const Accounts& accounts) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("active");
    write_optional(w, accounts.active);
    w.key("accounts");
    w.begin_array();
    for (const AccountView& a : accounts.accounts) {
        w.begin_object();
        w.key("id");
        w.string(a.id);
        w.key("label");
        w.string(a.label);
        w.key("signedIn");
        w.boolean(a.signed_in);
        w.key("planEnabled");
        w.boolean(a.plan_enabled);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

Result<Vault> read_vault_json(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) { return json::read_record<VaultFields>(r); });
}

std::string vault_json(const Vault& vault) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("active");
    write_optional(w, vault.active);
    w.key("profiles");
    w.begin_object();
    // Map order makes the text repeatable: equal vaults give the same bytes before sealing.
    for (const auto& [id, profile] : vault.profiles) {
        w.key(id);
        w.begin_object();
        w.key("subject");
        w.string(profile.subject);
        w.key("label");
        w.string(profile.label);
        w.key("tokens");
        if (!profile.tokens) {
            w.null();
        } else {
            const Tokens& t = *profile.tokens;
            w.begin_object();
            w.key("access");
            write_optional(w, t.access);
            w.key("refresh");
            write_optional(w, t.refresh);
            w.key("id");
            w.string(t.id);
            w.key("scope");
            w.string(t.scope);
            w.key("expires");
            w.integer(t.expires);
            w.end_object();
        }
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return out;
}

Result<VaultCipher> gcm_cipher_from_key(std::string_view key) {
    // The size must be checked before the copy, which writes into a fixed array of 32 bytes.
    if (key.size() != kKeyBytes) return Error("Некорректный ключ хранилища ChatGPT");
    VaultCipher cipher;
    std::copy(key.begin(), key.end(), cipher.key.begin());
    return cipher;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // A failing generator is treated as a broken invariant, not as an ordinary error, because the
    // zero-filled buffer must not pass for random bytes.
    if (n != 0 && RAND_bytes(bytes_of(out), static_cast<int>(n)) != 1) invariant_failed("secure random source");
    return out;
}

Result<std::string> seal_vault(const VaultCipher& cipher, std::string_view plaintext) {
    // GCM's counter allows at most 2^36 - 32 bytes under one nonce; EVP takes an int length.
    constexpr std::size_t kLimit = 1u << 30;
    if (plaintext.size() > kLimit) return Error(std::string(kNotSealed));
    // A fresh nonce for each call matters: GCM loses its protection if one nonce serves two texts
    // under the same key. The resize keeps these bytes at the front.
    std::string out = random_bytes(kNonceBytes);
    out.resize(kNonceBytes + plaintext.size() + kTagBytes);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int written = 0, last = 0;
    // The 12-byte nonce is GCM's default length in EVP, so none is set. The tag exists only after
    // the final step, hence the order. A 100-byte text gives 128 bytes: nonce at 0, ciphertext at
    // 12, tag at 112.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, cipher.key.data(), bytes_of(out)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes_of(out) + kNonceBytes, &written, bytes_of(plaintext),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes_of(out) + kNonceBytes + written, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            bytes_of(out) + kNonceBytes + plaintext.size()) != 1)
        return Error(std::string(kNotSealed));
    return out;
}

std::optional<std::string> open_vault(const VaultCipher& cipher, std::string_view file_bytes) {
    // Guards the subtractions below, which would wrap around on shorter input. Exactly 28 bytes is
    // accepted as an empty text with its nonce and tag.
    if (file_bytes.size() < kNonceBytes + kTagBytes) return std::nullopt;
    const std::string_view nonce = file_bytes.substr(0, kNonceBytes);
    const std::string_view sealed = file_bytes.substr(kNonceBytes, file_bytes.size() - kNonceBytes - kTagBytes);
    // A copy, since the control call takes a pointer to non-const data.
    std::string tag(file_bytes.substr(file_bytes.size() - kTagBytes));
    std::string plain(sealed.size(), '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int written = 0, last = 0;
    // Decryption fills the buffer before anything is verified; the final step compares the tag,
    // which must be set by then. The text is therefore returned only after that step succeeds, and
    // each failure gives the same empty result.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, cipher.key.data(), bytes_of(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &written, bytes_of(sealed), static_cast<int>(sealed.size())) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), bytes_of(tag)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + written, &last) != 1)
        return std::nullopt;
    return plain;
}

}  // namespace mirrowlane::ai::chatgpt
