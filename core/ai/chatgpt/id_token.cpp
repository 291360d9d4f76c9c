/*
 * Turns the sign-in service's JSON into checked values. For tokens, read_token_reply parses the
 * reply and check_token_reply merges it with the tokens already held. For identity, a caller reads
 * the token's header, finds the entry with that key id in the list from read_key_set, and hands
 * token, header and key to verify_id_token. That builds an OpenSSL key, checks the signature over
 * the encoded text and only then reads the claims. The functions share no mutable state, and the
 * current time comes in as an argument.
 */
#include "core/ai/chatgpt/id_token.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <limits>
#include <memory>

#include "core/json/decode.hpp"
#include "core/json/reader.hpp"

namespace mirrowlane::ai::chatgpt {

namespace {

using json::Field;
using json::TextReader;
using json::Value;

// In seconds. It widens both time checks: a token is still taken 5 s after its expiry, and 5 s
// before its issue time.
constexpr std::uint64_t kLeeway = 5;
// Becomes the outer message for failures of the verifier's part, with the specific reason as its
// cause. The checks made after it in verify_id_token have messages of their own.
constexpr std::string_view kNotVerified = "Подпись или срок ID-токена ChatGPT не прошли проверку";
// A key of another type than the header's algorithm: the token fails, not the key.
constexpr std::string_view kWrongKeyType = "InvalidAlgorithm";

// A JSON null gives an empty optional, so callers cannot tell it from a key that was left out.
Result<std::optional<std::string>> nullable_text(TextReader& in) {
    return json::read_nullable(in, [](TextReader& x) { return json::read_text(x); });
}

struct TokenReplyFields {
    using Record = TokenReply;
    static constexpr std::string_view expecting = "struct TokenReply";
    static constexpr std::string_view length_expecting = "struct TokenReply with 6 elements";
    // The position in this list is the number read() switches on. Moving or adding an entry means
    // changing the cases, the element count and length_expecting together.
    static constexpr std::array<Field, 6> fields = {
        {{"access_token"}, {"refresh_token"}, {"id_token"}, {"expires_in"}, {"token_type"}, {"scope"}}};
    static Result<void> read(TokenReply& r, std::size_t field, TextReader& in) {
        switch (field) {
        case 0: r.access_token = TRY(nullable_text(in)); break;
        case 1: r.refresh_token = TRY(nullable_text(in)); break;
        case 2: r.id_token = TRY(nullable_text(in)); break;
        case 3:
            // Only an unsigned 64-bit whole number is taken, so -1 or 1.5 fails the whole reply
            // instead of being rounded.
            r.expires_in =
                TRY(json::read_nullable(in, [](TextReader& x) { return json::read_int<std::uint64_t>(x, "u64"); }));
            break;
        case 4: r.token_type = TRY(nullable_text(in)); break;
        default: r.scope = TRY(nullable_text(in)); break;
        }
        return {};
    }
};

struct IdentityFields {
    using Record = Identity;
    static constexpr std::string_view expecting = "struct Identity";
    static constexpr std::string_view length_expecting = "struct Identity with 7 elements";
    // The order is tied to the case numbers in read(), as in TokenReplyFields.
    static constexpr std::array<Field, 7> fields = {
        {{"sub", true, false}, {"iat", true, false}, {"nonce"}, {"email"}, {"name"}, {"azp"}, {"aud", true, false}}};
    static Result<void> read(Identity& id, std::size_t field, TextReader& in) {
        switch (field) {
        case 0: id.sub = TRY(json::read_text(in)); break;
        case 1: id.iat = TRY(json::read_int<std::uint64_t>(in, "u64")); break;
        case 2: id.nonce = TRY(nullable_text(in)); break;
        case 3: id.email = TRY(nullable_text(in)); break;
        case 4: id.name = TRY(nullable_text(in)); break;
        case 5: id.azp = TRY(nullable_text(in)); break;
        // Kept as raw JSON because the claim may be one string or an array, and verify_id_token
        // later needs to know which it was and how many entries it had.
        default: id.aud = TRY(in.read_value()); break;
        }
        return {};
    }
};

// Folds A to Z only and does not depend on the locale. No trimming is done: "BEARER" equals
// "bearer", but "bearer " fails on its length.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The comparison subtracts instead of adding, so it cannot wrap itself. With b = 5, an a above max
// - 5 gives max; without this a huge expiry would wrap round to a small, long past time.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Returns the decoded bytes of one member of the key. A missing member, one that is not a string,
// bad base64url and an empty value are all errors, so callers get at least one byte.
Result<std::string> key_member(const Value& key, std::string_view name) {
    auto it = key.find(name);
    if (it == key.end() || !it->is_string()) return Error("the key has no " + std::string(name));
    auto bytes = base64url_decode(it->get_ref<const std::string&>());
    if (!bytes || bytes->empty()) return Error("the key's " + std::string(name) + " is not base64url");
    return *bytes;
}

// A public key from its JSON Web Key form, of the type the algorithm needs.
Result<Key> public_key(const Value& jwk, SigningAlgorithm alg) {
    if (!jwk.is_object()) return Error("the key is not an object");
    auto kty = jwk.find("kty");
    const std::string_view wanted = alg == SigningAlgorithm::rs256 ? "RSA" : "EC";
    // The refused kind is a signal to verify_id_token: this mismatch is reported as a failed
    // token, while the other errors here are passed on as faults of the key.
    if (kty == jwk.end() || !kty->is_string() || kty->get_ref<const std::string&>() != wanted)
        return Error(ErrorKind::refused, std::string(kWrongKeyType));
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // These numbers and the point below are declared outside the branches because the builder only
    // refers to them until OSSL_PARAM_BLD_to_param copies them. Inside a branch they would be gone
    // by then.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(nullptr, BN_free), e(nullptr, BN_free);
    std::string point;
    const char* type = nullptr;
    if (alg == SigningAlgorithm::rs256) {
        const std::string n_bytes = TRY(key_member(jwk, "n"));
        const std::string e_bytes = TRY(key_member(jwk, "e"));
        // Both members are big-endian unsigned integers, which is the form BN_bin2bn reads.
        n.reset(BN_bin2bn(bytes_of(n_bytes), static_cast<int>(n_bytes.size()), nullptr));
        e.reset(BN_bin2bn(bytes_of(e_bytes), static_cast<int>(e_bytes.size()), nullptr));
        if (!build || !n || !e || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
            !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
            return Error("the RSA key cannot be built");
        type = "RSA";
    } else {
        auto crv = jwk.find("crv");
        if (crv == jwk.end() || !crv->is_string() || crv->get_ref<const std::string&>() != "P-256")
            return Error("the EC key is not on the P-256 curve");
        const std::string x = TRY(key_member(jwk, "x"));
        const std::string y = TRY(key_member(jwk, "y"));
        // Each coordinate has a fixed width, leading zeros included. A shorter one would shift the
        // bytes of the joined point.
        if (x.size() != 32 || y.size() != 32) return Error("the EC key's coordinates are not 32 bytes");
        // The uncompressed point form: the byte 0x04, then x, then y, 1 + 32 + 32 = 65 bytes in
        // all.
        point = "\x04" + x + y;
        // OpenSSL's name for the curve that JSON Web Keys call P-256.
        if (!build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
            !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
            return Error("the EC key cannot be built");
        type = "EC";
    }
    // The build pointer is not null here, since both branches return early when it is.
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return Error("the key cannot be used for verification");
    // Takes ownership of the raw pointer at once, so the early return below still frees the key.
    Key key(raw);
    if (alg == SigningAlgorithm::es256) {
        // A point off the curve must not pass as a key.
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                          EVP_PKEY_CTX_free);
        if (!check || EVP_PKEY_public_check(check.get()) != 1) return Error("the EC key is not a valid point");
    }
    return key;
}

// JWS signatures of ES256 are r and s side by side; OpenSSL verifies their DER form.
std::optional<std::string> der_of_raw_ecdsa(std::string_view raw) {
    // P-256 gives 32 bytes for r and 32 for s, so any other length is refused before the fixed
    // offsets below are read.
    if (raw.size() != 64) return std::nullopt;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(bytes_of(raw), 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes_of(raw) + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they still belong to
    // this function and are freed here, which is harmless for a null; after success, freeing them
    // would be a double free.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    unsigned char* der = nullptr;
    // Given a null output pointer, i2d_ECDSA_SIG allocates the buffer itself, so it has to be
    // released with OPENSSL_free after the copy.
    int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) return std::nullopt;
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

// Hashes signed_part with SHA-256 and checks the signature with the key's own type. For ES256 the
// raw 64 bytes are first rewritten as DER; an RS256 signature is used as it came.
Result<void> verify_signature(EVP_PKEY* key, SigningAlgorithm alg, std::string_view signed_part,
                              std::string_view signature) {
    std::string sig(signature);
    if (alg == SigningAlgorithm::es256) {
        auto der = der_of_raw_ecdsa(signature);
        if (!der) return Error("InvalidSignature");
        sig = std::move(*der);
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return Error("the signature cannot be checked");
    // OpenSSL returns 1 only for a match. Zero and negative results both count as an invalid
    // signature.
    if (EVP_DigestVerify(ctx.get(), bytes_of(sig), sig.size(), bytes_of(signed_part), signed_part.size()) != 1)
        return Error("InvalidSignature");
    return {};
}

// The verifier's part: signature, required claims, issuer, audience and expiry.
Result<Identity> verify_claims(std::string_view token, const IdTokenHeader& header, EVP_PKEY* key,
                               const IdTokenExpectations& expect) {
    // Relies on read_id_token_header having accepted this same token, which proves that both dots
    // exist. Without them the positions below would be npos and the slices wrong.
    const std::size_t last = token.rfind('.');
    const std::size_t first = token.rfind('.', last - 1);
    // The signature covers the encoded text "header.payload", not the decoded JSON, so the slice
    // is taken from the token as it came.
    const std::string_view signed_part = token.substr(0, last);
    const std::string_view payload_part = token.substr(first + 1, last - first - 1);
    auto signature = base64url_decode(token.substr(last + 1));
    if (!signature) return Error("InvalidSignature");
    // Comes before the payload is decoded, so no claim is looked at until the signature has
    // matched.
    TRY(verify_signature(key, header.alg, signed_part, *signature));

    auto payload = base64url_decode(payload_part);
    if (!payload) return Error("the claims are not base64url");
    auto claims = TRY(json::parse_value(*payload));
    if (!claims.is_object()) return Error("the claims are not an object");
    for (std::string_view name : {"sub", "iss", "aud", "exp", "iat"})
        if (!claims.contains(name)) return Error("Missing required claim: " + std::string(name));
    const Value& exp = claims["exp"];
    // A whole number may be held as signed or unsigned, so both are taken as long as it is not
    // negative. That makes the unsigned read below exact.
    if (!exp.is_number_unsigned() && !(exp.is_number_integer() && exp.get<std::int64_t>() >= 0))
        return Error("the exp claim is not a whole number of seconds");
    // With now = 1000, an exp of 995 still passes because 995 + 5 is not below 1000, while 994
    // gives 999 and is expired.
    if (saturating_add(exp.get<std::uint64_t>(), kLeeway) < expect.now) return Error("ExpiredSignature");
    const Value& iss = claims["iss"];
    // Compared byte for byte: a trailing slash makes it another issuer.
    if (!iss.is_string() || iss.get_ref<const std::string&>() != expect.issuer) return Error("InvalidIssuer");
    const Value& aud = claims["aud"];
    bool audience = aud.is_string() && aud.get_ref<const std::string&>() == expect.client_id;
    // In an array one matching entry is enough, and entries that are not strings are passed over.
    // Whether several audiences are acceptable is decided later in verify_id_token.
    if (aud.is_array())
        for (const Value& one : aud) audience = audience || (one.is_string() && one == expect.client_id);
    if (!audience) return Error("InvalidAudience");
    // Reads the payload text a second time, now into the typed record. This is where an optional
    // claim of the wrong type, such as a number for email, is turned down.
    return json::read_whole_text(*payload, [](TextReader& r) { return json::read_record<IdentityFields>(r); });
}

}  // namespace

Result<TokenReply> read_token_reply(std::string_view text) {
    return json::read_whole_text(text, [](TextReader& r) -> Result<TokenReply> {
        // An object only: a token reply is never an array.
        if (r.skip_whitespace() != '{') return r.error_at_next("invalid type, expected struct TokenReply");
        return json::read_record<TokenReplyFields>(r);
    });
}

Result<Tokens> check_token_reply(TokenReply reply, const std::optional<Tokens>& previous, std::uint64_t now) {
    Tokens out;
    // An empty access token counts as none, and then the token type is not checked either. A
    // missing one is not filled in from the previous tokens, unlike the other parts.
    if (reply.access_token && !reply.access_token->empty()) out.access = std::move(reply.access_token);
    if (out.access && !(reply.token_type && equals_ignoring_ascii_case(*reply.token_type, "bearer")))
        return Error("OpenAI вернул неподдерживаемый тип токена");
    // Without expires_in the expiry is the current moment, so no lifetime is assumed. With now =
    // 1700000000 and 3600 it becomes 1700003600.
    out.expires = reply.expires_in ? saturating_add(now, *reply.expires_in) : now;
    if (reply.refresh_token) out.refresh = std::move(reply.refresh_token);
    else if (previous) out.refresh = previous->refresh;
    // The ID token is the one part that must exist after merging: a first sign-in has to bring it,
    // while a later reply may leave it out.
    if (reply.id_token) out.id = std::move(*reply.id_token);
    else if (previous) out.id = previous->id;
    else return Error("Отсутствует ID-токен ChatGPT");
    if (reply.scope) out.scope = std::move(*reply.scope);
    else if (previous) out.scope = previous->scope;
    return out;
}

Result<IdTokenHeader> read_id_token_header(std::string_view token) {
    constexpr std::string_view kBadToken = "Некорректный ID-токен ChatGPT";
    const std::size_t last = token.rfind('.');
    // A dot at position 0 is ruled out first, because last - 1 would wrap and search the whole
    // text again.
    const std::size_t first =
        last == std::string_view::npos || last == 0 ? std::string_view::npos : token.rfind('.', last - 1);
    if (first == std::string_view::npos) return Error("InvalidToken").context(std::string(kBadToken));
    // Everything before the second dot from the end is the header. With more than two dots it
    // would contain a dot itself, which is not in the alphabet, so such a token fails here.
    auto bytes = base64url_decode(token.substr(0, first));
    if (!bytes) return Error("the header is not base64url").context(std::string(kBadToken));
    auto header = json::parse_value(*bytes);
    if (!header) return std::move(header).error().context(std::string(kBadToken));
    if (!header->is_object()) return Error("the header is not an object").context(std::string(kBadToken));
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string())
        return Error("the header has no alg").context(std::string(kBadToken));
    IdTokenHeader out;
    // The name is matched exactly and before the key id is looked at, so an unsupported algorithm
    // is reported even when kid is missing too.
    const std::string& name = alg->get_ref<const std::string&>();
    if (name == "RS256") out.alg = SigningAlgorithm::rs256;
    else if (name == "ES256") out.alg = SigningAlgorithm::es256;
    else return Error("Неподдерживаемая подпись ID-токена ChatGPT");
    auto kid = header->find("kid");
    if (kid == header->end() || !kid->is_string()) return Error("В ID-токене нет идентификатора ключа");
    out.kid = kid->get<std::string>();
    return out;
}

Result<std::vector<Value>> read_key_set(std::string_view text) {
    auto set = TRY(json::parse_value(text));
    if (!set.is_object()) return Error("the key set is not an object");
    auto keys = set.find("keys");
    if (keys == set.end() || !keys->is_array()) return Error("the key set has no keys array");
    std::vector<Value> out;
    for (const Value& key : *keys) {
        // One bad entry fails the whole set. The kid is not required here, since find_key passes
        // over entries without it.
        if (!key.is_object() || !key.contains("kty") || !key["kty"].is_string())
            return Error("a key of the set has no key type");
        out.push_back(key);
    }
    return out;
}

// The first match wins if an id is repeated. The pointer leads into the caller's vector and is
// valid only while that vector is alive and unchanged.
const Value* find_key(const std::vector<Value>& keys, std::string_view kid) {
    for (const Value& key : keys) {
        auto it = key.find("kid");
        if (it != key.end() && it->is_string() && it->get_ref<const std::string&>() == kid) return &key;
    }
    return nullptr;
}

// The header must be the one read from this token, since it chooses the key type and the signature
// check. Failures of verify_claims get the common message, while the later checks return their own
// text without it.
Result<Identity> verify_id_token(std::string_view token, const IdTokenHeader& header, const Value& key,
                                 const IdTokenExpectations& expect) {
    auto public_key_of = public_key(key, header.alg);
    if (!public_key_of) {
        if (public_key_of.error().kind() == ErrorKind::refused)
            return std::move(public_key_of).error().context(std::string(kNotVerified));
        return std::move(public_key_of).error();
    }
    auto verified = verify_claims(token, header, public_key_of->get(), expect);
    if (!verified) return std::move(verified).error().context(std::string(kNotVerified));
    Identity id = std::move(*verified);
    if (id.sub.empty()) return Error("В ID-токене нет субъекта");
    // With now = 1000, an iat of 1005 passes and 1006 is refused.
    if (id.iat > saturating_add(expect.now, kLeeway)) return Error("ID-токен ChatGPT выпущен в будущем");
    // When a nonce is expected, a token without one also fails, because an empty optional differs
    // from any value. When none is expected, the token's nonce is ignored.
    if (expect.nonce && id.nonce != expect.nonce) return Error("Проверка одноразового кода входа не прошла");
    if (id.azp && *id.azp != expect.client_id) return Error("ID-токен выпущен для другого клиента");
    // With several audiences, azp has to say which client the token was issued for; the line above
    // has already compared it with client_id if present. An array of one needs no azp.
    if (id.aud.is_array() && id.aud.size() > 1 && !id.azp) return Error("Не удалось подтвердить получателя ID-токена");
    return id;
}

std::string base64url_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The exact length without padding: 1, 2 and 3 bytes give 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        // One left over byte gives two characters and two give three, with the missing low bits as
        // zeros. For 0xfb 0xff the six-bit groups are 62, 63 and 60, which is "-_8".
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // A single character beyond whole groups of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) return std::nullopt;
        // Bits already written out are shifted off the top of the 32-bit buffer. Only the lowest
        // bits, fewer than eight between rounds, still matter.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // The unused low bits of the last character must be zero, so each text has one decoding.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace mirrowlane::ai::chatgpt
