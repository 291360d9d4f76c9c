#pragma once

// minisign signatures: Ed25519 over the file itself (legacy "Ed") or over its BLAKE2b-512 digest
// (prehashed "ED", what minisign writes by default), plus the signed trusted comment.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::platform::updater {

// A file larger than this is not read for a legacy signature, which needs it whole in memory.
inline constexpr std::uint64_t kMaxLegacySignedBytes = 256ull << 20;

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = true;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};  // over `signature` and the trusted comment
};

// Standard base64 with padding, nothing else (no line breaks, no spaces).
Result<std::string> decode_base64(std::string_view text);

// The text of a public-key file: its untrusted comment line, then the key line.
Result<MinisignKey> parse_minisign_key(std::string_view file_text);

// The text of a ".minisig" file: untrusted comment, signature, trusted comment, global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Passes when `signature` was made by `key` over the bytes of `file` and its trusted comment is
// the one that was signed.
Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                             const std::filesystem::path& file);

}  // namespace mirrowlane::platform::updater
