/*
 * Tests ID token checking, token reply merging and the base64url pair without a network or a real
 * clock. TestKey generates a key pair, signs tokens with it and offers the public half as a JSON
 * Web Key, so the code under test goes through its real OpenSSL path. The IdToken fixture adds
 * standard claims and runs header reading and verification in the order a caller would. Most
 * checks compare joined error text, with "<ok>" standing for success, so that the message and its
 * cause are both fixed.
 */
#include "core/ai/chatgpt/id_token.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <initializer_list>
#include <memory>

namespace mirrowlane::ai::chatgpt {
namespace {

using json::Value;

// The fixed current time for the tests. Claims are written relative to it, so results do not
// change with the day they are run.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kIssuer = "https://auth.example.test";

// Reduces a result to one string so that success and failure fit in the same table column.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "<ok>" : r.error().joined();
}

// A signing key made for the test, with its public half as a JSON Web Key.
class TestKey {
public:
    explicit TestKey(SigningAlgorithm alg) : alg_(alg) {
        key_.reset(alg == SigningAlgorithm::rs256 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
        if (alg == SigningAlgorithm::rs256) {
            BIGNUM* n = nullptr;
            BIGNUM* e = nullptr;
            // OpenSSL allocates a new number when given a null pointer, so both have to be freed
            // after they are encoded.
            EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
            EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e);
            jwk_ = {{"kty", "RSA"}, {"kid", "r"}, {"n", b64_of(n)}, {"e", b64_of(e)}};
            BN_free(n);
            BN_free(e);
        } else {
            // Room for an uncompressed P-256 point: one prefix byte and two coordinates of 32. The
            // slices below start at 1 and 33 to skip the prefix.
            unsigned char point[65];
            std::size_t length = 0;
            EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
            const std::string p(reinterpret_cast<char*>(point), length);
            jwk_ = {{"kty", "EC"},
                    {"kid", "e"},
                    {"crv", "P-256"},
                    {"x", base64url_encode(p.substr(1, 32))},
                    {"y", base64url_encode(p.substr(33, 32))}};
        }
    }
    const Value& jwk() const { return jwk_; }

    // A compact JWT of `header` and `payload` (JSON texts as given, so repeats survive).
    std::string token(const std::string& header, const std::string& payload) const {
        const std::string input = base64url_encode(header) + "." + base64url_encode(payload);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t length = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        // With a null buffer this call only reports the largest signature size. The second call
        // signs and sets the real length, which for ECDSA can be shorter, hence the resize.
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::string sig(length, '\0');
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        sig.resize(length);
        if (alg_ == SigningAlgorithm::es256) {
            // d2i_ECDSA_SIG moves the pointer it is given forward, so it gets a pointer of its
            // own.
            const unsigned char* der = reinterpret_cast<const unsigned char*>(sig.data());
            ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
            std::string raw(64, '\0');
            // A JWS signature needs exactly 32 bytes per number, so small values are padded with
            // zeros on the left. Both numbers belong to the parsed object and are copied before it
            // is freed.
            BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
            ECDSA_SIG_free(parsed);
            sig = raw;
        }
        return input + "." + base64url_encode(sig);
    }

private:
    static std::string b64_of(const BIGNUM* n) {
        // The shortest big-endian form, without leading zero bytes, as a JSON Web Key expects for
        // n and e.
        std::string bytes(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
        return base64url_encode(bytes);
    }
    struct Free {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    SigningAlgorithm alg_;
    std::unique_ptr<EVP_PKEY, Free> key_;
    Value jwk_;
};

class IdToken : public ::testing::Test {
protected:
    // Runs once for the whole suite, because generating an RSA key is slow. The tests share both
    // keys and must not change them.
    static void SetUpTestSuite() {
        rsa_ = new TestKey(SigningAlgorithm::rs256);
        ec_ = new TestKey(SigningAlgorithm::es256);
    }
    static void TearDownTestSuite() {
        delete rsa_;
        delete ec_;
    }

    // A payload that passes every check as it stands, so a case needs to state only what it
    // changes.
    static Value claims() {
        return {{"iss", kIssuer}, {"sub", "user-1"}, {"aud", "agent-1"}, {"exp", kNow + 600}, {"iat", kNow}};
    }
    // The header is read from the token itself, while the key is chosen by the test. That lets a
    // test pair a token with a key that did not sign it.
    static Result<Identity> verify(const std::string& token, const TestKey& key,
                                   std::optional<std::string> nonce = {}) {
        auto header = read_id_token_header(token);
        if (!header) return std::move(header).error();
        return verify_id_token(token, *header, key.jwk(), {std::string(kIssuer), "agent-1", nonce, kNow});
    }
    static std::string rs(const Value& payload) { return rsa_->token(R"({"alg":"RS256","kid":"r"})", payload.dump()); }

    static inline TestKey* rsa_ = nullptr;
    static inline TestKey* ec_ = nullptr;
};

TEST_F(IdToken, TheClaimsRules) {
    // The joined text puts the cause after the message and ": ", so this prefix marks a failure
    // inside verify_claims. Expected errors without it come from the later checks.
    const std::string bad = "Подпись или срок ID-токена ChatGPT не прошли проверку: ";
    struct Case {
        const char* name;
        Value changes;  // merged into the claims; null removes one
        std::optional<std::string> nonce;
        std::string error;
    };
    // The time cases stand on both sides of the 5 s leeway: an exp of kNow - 4 reaches kNow + 1
    // and passes, while kNow - 6 reaches only kNow - 1.
    for (const auto& c : std::initializer_list<Case>{
             {"as issued", Value::object(), std::nullopt, "<ok>"},
             {"issued 5 s ahead", {{"iat", kNow + 5}}, std::nullopt, "<ok>"},
             {"issued 6 s ahead", {{"iat", kNow + 6}}, std::nullopt, "ID-токен ChatGPT выпущен в будущем"},
             {"expired 4 s ago", {{"exp", kNow - 4}}, std::nullopt, "<ok>"},
             {"expired 6 s ago", {{"exp", kNow - 6}}, std::nullopt, bad + "ExpiredSignature"},
             {"no iat", {{"iat", nullptr}}, std::nullopt, bad + "Missing required claim: iat"},
             {"another issuer", {{"iss", "https://auth.example.test/"}}, std::nullopt, bad + "InvalidIssuer"},
             {"another audience", {{"aud", "agent-2"}}, std::nullopt, bad + "InvalidAudience"},
             {"one audience in an array", {{"aud", {"agent-1"}}}, std::nullopt, "<ok>"},
             {"two audiences", {{"aud", {"agent-1", "x"}}}, std::nullopt, "Не удалось подтвердить получателя ID-токена"},
             {"two audiences and azp", {{"aud", {"agent-1", "x"}}, {"azp", "agent-1"}}, std::nullopt, "<ok>"},
             {"azp of another client", {{"azp", "x"}}, std::nullopt, "ID-токен выпущен для другого клиента"},
             {"empty subject", {{"sub", ""}}, std::nullopt, "В ID-токене нет субъекта"},
             {"any nonce when none is expected", {{"nonce", "whatever"}}, std::nullopt, "<ok>"},
             {"the expected nonce", {{"nonce", "n-1"}}, "n-1", "<ok>"},
             {"no nonce", Value::object(), "n-1", "Проверка одноразового кода входа не прошла"},
             {"a claim of the wrong type", {{"email", 5}}, std::nullopt, bad + "invalid type"},
         }) {
        Value payload = claims();
        // Null means removal here, so the table cannot express a claim that is present with a null
        // value.
        for (auto& [k, v] : c.changes.items()) {
            if (v.is_null()) payload.erase(k);
            else payload[k] = v;
        }
        const std::string got = error_of(verify(rs(payload), *rsa_, c.nonce));
        // The reader's own words follow the type error; the rest are whole.
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name << ": " << got;
    }
    // A claim given twice is refused, whichever value would have won.
    const std::string twice = rsa_->token(
        R"({"alg":"RS256","kid":"r"})",
        R"({"iss":"https://auth.example.test","sub":"user-1","sub":"user-2","aud":"agent-1","exp":1700000600,"iat":1700000000})");
    EXPECT_EQ(error_of(verify(twice, *rsa_)).find(bad), 0u);
    Value named = claims();
    named.update({{"email", "a@b"}, {"name", "A"}});
    auto identity = verify(rs(named), *rsa_);
    ASSERT_TRUE(identity) << identity.error().joined();
    EXPECT_EQ(identity->sub, "user-1");
    EXPECT_EQ(identity->email, "a@b");
    EXPECT_EQ(identity->iat, kNow);
}

TEST_F(IdToken, SignaturesAndHeaders) {
    EXPECT_EQ(error_of(verify(ec_->token(R"({"alg":"ES256","kid":"e"})", claims().dump()), *ec_)), "<ok>");
    // Signed by another key, or with the other half of the token changed.
    const TestKey stranger(SigningAlgorithm::rs256);
    // The stranger's token names the same key id, "r", so only the signature tells the two keys
    // apart.
    EXPECT_EQ(error_of(verify(stranger.token(R"({"alg":"RS256","kid":"r"})", claims().dump()), *rsa_)),
              "Подпись или срок ID-токена ChatGPT не прошли проверку: InvalidSignature");
    std::string token = rs(claims());
    // Changes the third character of the payload. JSON starting with a brace, a quote and a
    // lowercase letter encodes to "eyJ", so J becomes K: still a valid character, but no longer
    // the text that was signed.
    token[token.find('.') + 3] ^= 1;
    EXPECT_NE(error_of(verify(token, *rsa_)), "<ok>");
    // The header's algorithm chooses the check, and only two are taken.
    EXPECT_EQ(error_of(verify(rsa_->token(R"({"alg":"ES256","kid":"r"})", claims().dump()), *rsa_)),
              "Подпись или срок ID-токена ChatGPT не прошли проверку: InvalidAlgorithm");
    // "e30" is the encoding of "{}" and the signature is empty, which is enough because the header
    // reader looks at neither. The last header also lacks a kid, showing that the algorithm is
    // judged first.
    for (const char* header : {R"({"alg":"HS256","kid":"r"})", R"({"alg":"none","kid":"r"})", R"({"alg":"RS384"})"})
        EXPECT_EQ(error_of(read_id_token_header(base64url_encode(header) + ".e30.")),
                  "Неподдерживаемая подпись ID-токена ChatGPT")
            << header;
    EXPECT_EQ(error_of(read_id_token_header(base64url_encode(R"({"alg":"RS256"})") + ".e30.")),
              "В ID-токене нет идентификатора ключа");
    // The first three have fewer than two dots; the last has both, but its header is not
    // base64url.
    for (const char* broken : {"", "abc", "abc.def", "!!.e30.x"})
        EXPECT_EQ(error_of(read_id_token_header(broken)).find("Некорректный ID-токен ChatGPT: "), 0u) << broken;
    // A key whose parts do not make a key fails with the verifier's own words.
    Value broken_key = rsa_->jwk();
    broken_key["n"] = "!";
    auto header = read_id_token_header(rs(claims()));
    // No common prefix is expected: a key that cannot be read is a fault of the key set, not of
    // the token.
    EXPECT_EQ(error_of(verify_id_token(rs(claims()), *header, broken_key, {std::string(kIssuer), "agent-1", {}, kNow})),
              "the key's n is not base64url");
}

TEST(TokenReply, ReadAndChecked) {
    // In turn: a repeated key, a negative and a fractional lifetime, a wrong type, an array, and
    // text after the object.
    for (const char* text : {R"({"access_token":"a","access_token":"b"})", R"({"expires_in":-1})",
                             R"({"expires_in":1.5})", R"({"scope":7})", "[]", R"({} x)"})
        EXPECT_FALSE(read_token_reply(text)) << text;
    auto empty = read_token_reply(R"({"id_token":null,"other":1})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(error_of(check_token_reply(*empty, std::nullopt, kNow)), "Отсутствует ID-токен ChatGPT");
    const Tokens previous{"old", "r-old", "id-old", "s-old", 1};
    auto kept = check_token_reply(*empty, previous, kNow);
    ASSERT_TRUE(kept);
    // Refresh token, ID token and scope are carried over, but the old access token is not, and the
    // expiry moves to the current time.
    EXPECT_EQ(*kept, (Tokens{std::nullopt, "r-old", "id-old", "s-old", kNow}));

    struct Case {
        const char* reply;
        std::string error;
    };
    // The type is compared without regard to case but with its length, so the trailing space
    // fails. The last case passes with "mac" because an empty access token leaves no type to
    // check.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"access_token":"a","token_type":"Bearer","id_token":"i"})", "<ok>"},
             {R"({"access_token":"a","token_type":"BEARER","id_token":"i"})", "<ok>"},
             {R"({"access_token":"a","token_type":"bearer ","id_token":"i"})",
              "OpenAI вернул неподдерживаемый тип токена"},
             {R"({"access_token":"a","id_token":"i"})", "OpenAI вернул неподдерживаемый тип токена"},
             {R"({"access_token":"","token_type":"mac","id_token":"i"})", "<ok>"},
         }) {
        EXPECT_EQ(error_of(check_token_reply(*read_token_reply(c.reply), std::nullopt, kNow)), c.error) << c.reply;
    }
    auto later = check_token_reply(*read_token_reply(R"({"expires_in":3600,"id_token":"i"})"), std::nullopt, kNow);
    EXPECT_EQ(later->expires, kNow + 3600);
    // The lifetime is the largest 64-bit value, so adding kNow would wrap; the sum stops at the
    // maximum instead.
    auto saturated = check_token_reply(*read_token_reply(R"({"expires_in":18446744073709551615,"id_token":"i"})"),
                                       std::nullopt, kNow);
    EXPECT_EQ(saturated->expires, 18446744073709551615u);
}

TEST(Base64url, RoundTripsAndRefusesOtherAlphabets) {
    // The lengths from 0 to 4 cover full groups of three as well as one and two bytes left over.
    for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"})
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), std::string(bytes));
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    // Each text breaks one rule: an impossible length, padding, the characters of standard base64,
    // and unused bits that are not zero. "Zh" would give "f" with 0001 left over; the accepted
    // spelling is "Zg".
    for (std::string_view text : {"a", "ab==", "a+b/", "Zh"}) EXPECT_FALSE(base64url_decode(text)) << text;
}

}  // namespace
}  // namespace mirrowlane::ai::chatgpt
