/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, over text fed in parts to a hasher or
 * over one whole buffer, and writes them as lower-case hex. Both ways share one digest object,
 * fetched on first use. A failed OpenSSL call goes to invariant_failed instead of coming back as
 * an error result.
 */
#include "core/base/sha256.hpp"

#include "core/base/error.hpp"

#include <openssl/evp.h>

namespace mirrowlane {
namespace {

// Fetched once: looking the digest up again on every start costs more than hashing a short text.
const EVP_MD* sha256_md() {
    // Initialising a local static is thread-safe, so concurrent first callers share one fetch; the
    // object is kept for the life of the process.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) invariant_failed("SHA-256");
    return md;
}

void start(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) invariant_failed("SHA-256");
}

// One text at once, without a hasher that would start over after finishing.
Sha256Digest digest_of(const void* data, std::size_t size) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, sha256_md(), nullptr) != 1 || length != digest.size())
        invariant_failed("SHA-256");
    return digest;
}

}  // namespace

// Makes the fetch happen now, so that the first hash does not pay for it.
void sha256_ready() { (void)sha256_md(); }

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) invariant_failed("SHA-256");
    start(ctx_.get());
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    // An empty view may hold a null pointer, and adding nothing leaves the digest unchanged.
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) invariant_failed("SHA-256");
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) invariant_failed("SHA-256");
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size()) {
        invariant_failed("SHA-256");
    }
    // A finished context takes no more updates until it is initialised again. After this the
    // hasher begins a new text, so a second finish() straight away gives the digest of empty text.
    start(ctx_.get());
    return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Sha256Digest sha256_digest(std::string_view bytes) { return digest_of(bytes.data(), bytes.size()); }

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) { return digest_of(bytes.data(), bytes.size()); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256_digest(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256_digest(bytes)); }

std::string sha256_hex(std::vector<std::uint8_t>&& owned) {
    std::string hex = to_hex(sha256_digest(std::span<const std::uint8_t>(owned)));
    // Swapping with an empty vector frees the buffer before returning, where clear() would keep
    // its capacity.
    std::vector<std::uint8_t>().swap(owned);
    return hex;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half of the byte comes first: 0x3A is written as "3" and then "a".
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

}  // namespace mirrowlane
