#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace mirrowlane {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Sets SHA-256 up on the calling thread, ahead of hashing on the shared workers: OpenSSL keeps
// what it set itself up with on the thread that first asked, until that thread ends, and the
// workers never end (a leak checker would report it).
void sha256_ready();

// The SHA-256 digest of `bytes`.
Sha256Digest sha256_digest(std::string_view bytes);
Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);

// The SHA-256 digest of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// As above, and releases `owned` once hashed.
std::string sha256_hex(std::vector<std::uint8_t>&& owned);

// `bytes` as lower-case hex digits, two per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Incremental SHA-256, for input that arrives in pieces.
class Sha256 {
public:
    // Starts an empty message.
    Sha256();
    ~Sha256();
    // A moved-from hasher may only be assigned to or destroyed.
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    // Appends `bytes` to the message.
    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes);

    // The digest of the message so far; the hasher then starts a new, empty message.
    Sha256Digest finish();
    // finish() as 64 lower-case hex digits.
    std::string finish_hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace mirrowlane
