/*
 * Checks a file against a minisign Ed25519 signature with OpenSSL. The two parsers turn the text
 * of a key file and a signature file into fixed-size arrays, refusing wrong line counts, prefixes,
 * lengths or algorithm marks, so verify_minisign works on well-formed values. It then compares key
 * ids, verifies the signature over the file or its BLAKE2b digest, and last verifies the second
 * signature that covers the comment. Failures come back as Result errors with a message for the
 * user.
 */
#include "platform/updater/minisign.hpp"

#include "core/base/system_error.hpp"
#include "core/base/unique_fd.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace mirrowlane::platform::updater {
namespace {

constexpr std::string_view kNoBlake2b = "BLAKE2b недоступен в OpenSSL";
constexpr std::string_view kTooLargeForLegacy = "Пакет обновления слишком велик для подписи старого формата";

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The prehashed path holds one such block at a time, so its memory use does not depend on the
// package size.
constexpr std::size_t kReadBlock = 64 * 1024;

struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeMdContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Maps a character to its six bits, 0 to 63: 'b' gives 1 + 26 = 27 and '0' gives 52. '=' gives -1
// like any foreign character, and decode_base64 decides whether it is padding.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The file's lines without their line ends; a last line without "\n" counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final "\n" leaves the text empty and ends the loop, so "a\nb\n" is two lines and not
    // three. Blank lines do count, which matters because the parsers demand an exact number of
    // lines.
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// N comes from the destination array, so `bytes` must hold at least that many; nothing here checks
// it.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the callers cut exactly N bytes from a checked length
    std::memcpy(out.data(), bytes.data(), N);
}

// False covers both a signature that does not match and a failure inside OpenSSL; callers refuse
// the file either way.
bool ed25519_verifies(const std::array<std::uint8_t, 32>& public_key, const std::array<std::uint8_t, 64>& signature,
                      const unsigned char* message, std::size_t length) {
    std::unique_ptr<EVP_PKEY, FreeKey> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, FreeMdContext> context(EVP_MD_CTX_new());
    if (!key || !context) return false;
    // No digest is named because Ed25519 does its own hashing. OpenSSL offers it as a one-shot
    // operation, so the whole message must be in memory; that is why the old format needs
    // whole_file.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message, length) == 1;
}

// Size and contents are both taken through this one descriptor, so they concern the same file even
// if the path is replaced meanwhile.
Result<UniqueFd> open_signed_file(const std::filesystem::path& file, std::uint64_t& size) {
    UniqueFd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info{};
    if (in.get() < 0 || ::fstat(in.get(), &info) != 0)
        return system_error(errno).context("Файл пакета обновления недоступен");
    size = static_cast<std::uint64_t>(info.st_size);
    return in;
}

// Reads at most one block and starts over when a signal interrupts. `got` may be less than a block
// before the end of the file; only 0 means the end, so callers loop until then.
Result<void> read_block(int fd, std::vector<unsigned char>& block, std::size_t& got) {
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return {};
        }
        if (errno != EINTR) return system_error(errno).context("Файл пакета обновления не читается");
    }
}

// The BLAKE2b-512 digest of the whole file, read in blocks.
Result<std::array<unsigned char, 64>> blake2b_of(int fd) {
    std::unique_ptr<EVP_MD_CTX, FreeMdContext> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1)
        return Error(std::string(kNoBlake2b));
    std::vector<unsigned char> block(kReadBlock);
    for (;;) {
        std::size_t got = 0;
        TRY(read_block(fd, block, got));
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), block.data(), got);
    }
    std::array<unsigned char, 64> digest{};
    unsigned int length = 0;
    // The length check confirms that the whole 64-byte array was filled, since all of it is used
    // as the signed message.
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        return Error(std::string(kNoBlake2b));
    return digest;
}

Result<std::vector<unsigned char>> whole_file(int fd, std::uint64_t size) {
    // Refuses by the reported size before any memory is reserved for the contents.
    if (size > kMaxLegacySignedBytes) return Error(std::string(kTooLargeForLegacy));
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    std::vector<unsigned char> block(kReadBlock);
    for (;;) {
        std::size_t got = 0;
        TRY(read_block(fd, block, got));
        if (got == 0) break;
        bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
        // Checked again while reading, because the file can grow after its size was taken; the
        // limit holds for the bytes actually read.
        if (bytes.size() > kMaxLegacySignedBytes) return Error(std::string(kTooLargeForLegacy));
    }
    return bytes;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    // Padding is required, so unpadded text whose length is not a multiple of four is refused, and
    // so is empty text.
    if (text.empty() || text.size() % 4 != 0) return Error("Неверная длина base64");
    std::size_t padding = 0;
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with('=')) padding = 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        const bool last = i + 4 == text.size();
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int value = base64_value(c);
            if (value < 0) {
                // '=' only as the padding at the very end.
                if (!(c == '=' && last && j >= 4 - padding)) return Error("Недопустимый знак в base64");
                value = 0;
            }
            // Four six-bit values make 24 bits, then three bytes. For "TQ==" the values 19, 16, 0,
            // 0 give 0x4D0000; dropping two padding bytes at the end leaves "M".
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<char>(group >> 16));
        out.push_back(static_cast<char>((group >> 8) & 0xff));
        out.push_back(static_cast<char>(group & 0xff));
    }
    out.resize(out.size() - padding);
    return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
        return Error("Ожидались строка комментария и строка ключа");
    auto bytes = TRY(decode_base64(lines[1]).context("Строка ключа не читается"));
    // 2 bytes of algorithm mark, 8 of key id and 32 of public key; the fixed offsets below depend
    // on this check.
    if (bytes.size() != 42) return Error("Строка ключа неверной длины");
    if (!bytes.starts_with("Ed")) return Error("Ключ не Ed25519");
    MinisignKey key;
    copy_bytes(key.key_id, std::string_view(bytes).substr(2, 8));
    copy_bytes(key.public_key, std::string_view(bytes).substr(10, 32));
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return Error("Ожидались четыре строки подписи minisign");
    auto bytes = TRY(decode_base64(lines[1]).context("Строка подписи не читается"));
    // 2 bytes of algorithm mark, 8 of key id and 64 of signature, cut at the same first offsets as
    // the key.
    if (bytes.size() != 74) return Error("Строка подписи неверной длины");
    MinisignSignature signature;
    // The marks differ only in letter case. "ED" means the signature was made over the file's
    // BLAKE2b-512 digest, "Ed" over the file's bytes themselves.
    if (bytes.starts_with("ED")) signature.prehashed = true;
    else if (bytes.starts_with("Ed")) signature.prehashed = false;
    else return Error("Неизвестный алгоритм подписи");
    copy_bytes(signature.key_id, std::string_view(bytes).substr(2, 8));
    copy_bytes(signature.signature, std::string_view(bytes).substr(10, 64));
    // Kept without its prefix and line end, because exactly these bytes enter the second signature
    // check.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = TRY(decode_base64(lines[3]).context("Подпись доверенного комментария не читается"));
    if (global.size() != 64) return Error("Подпись доверенного комментария неверной длины");
    copy_bytes(signature.global_signature, global);
    return signature;
}

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                             const std::filesystem::path& file) {
    // The id merely tells which key was used and proves nothing; comparing it first gives a
    // clearer message than a failed signature and avoids reading the file.
    if (signature.key_id != key.key_id) return Error("Пакет обновления подписан другим ключом");
    std::uint64_t size = 0;
    UniqueFd in = TRY(open_signed_file(file, size));
    bool verified = false;
    if (signature.prehashed) {
        auto digest = TRY(blake2b_of(in.get()));
        verified = ed25519_verifies(key.public_key, signature.signature, digest.data(), digest.size());
    } else {
        auto bytes = TRY(whole_file(in.get(), size));
        verified = ed25519_verifies(key.public_key, signature.signature, bytes.data(), bytes.size());
    }
    if (!verified) return Error("Подпись пакета обновления не совпадает с его содержимым");

    // The second signature covers the 64 raw signature bytes followed by the comment, so a 20-byte
    // comment makes an 84-byte message. This ties the comment to this signature: one moved over
    // from another signature file would not verify. Callers should not act on trusted_comment
    // before this function has succeeded.
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    if (!ed25519_verifies(key.public_key, signature.global_signature,
                          reinterpret_cast<const unsigned char*>(global.data()), global.size()))
        return Error("Подпись доверенного комментария пакета обновления не совпадает");
    return {};
}

}  // namespace mirrowlane::platform::updater
