/*
 * Checks one-shot and incremental hashing against a shared table of known digests. One test sends
 * each message through the one-shot overloads and a fresh hasher, and another feeds the same
 * messages in pieces, so a mismatch there points at how state is carried between updates. The
 * remaining tests cover reuse of a hasher after finishing and the hex formatting by itself.
 */
#include "core/base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace mirrowlane {
namespace {

// The span only views the characters of `s`, so the text must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Vector {
    const char* name;
    std::string message;
    std::string_view hex;
};

// FIPS 180-2 examples, plus lengths either side of the 55/56-byte padding edge.
std::vector<Vector> vectors() {
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    };
}

TEST(Sha256, EveryEntryPointGivesTheKnownDigest) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(sha256_hex(v.message), v.hex);
        EXPECT_EQ(sha256_hex(as_bytes(v.message)), v.hex);
        EXPECT_EQ(to_hex(sha256_digest(v.message)), v.hex);
        EXPECT_EQ(sha256_digest(as_bytes(v.message)), sha256_digest(v.message));

        // The rvalue overload consumes its argument, so it gets a copy and the table's message
        // stays intact.
        std::vector<std::uint8_t> owned(v.message.begin(), v.message.end());
        EXPECT_EQ(sha256_hex(std::move(owned)), v.hex);

        Sha256 hasher;
        hasher.update(v.message);
        EXPECT_EQ(hasher.finish_hex(), v.hex);
    }
}

TEST(Sha256, ChunkedUpdatesEqualOneShot) {
    // Chunk sizes that straddle the 64-byte block in different ways.
    const std::size_t chunk_sizes[] = {1, 3, 63, 64, 65, 1000, 65536};
    for (const Vector& v : vectors()) {
        for (std::size_t chunk : chunk_sizes) {
            SCOPED_TRACE(std::string(v.name) + " in chunks of " + std::to_string(chunk));
            Sha256 hasher;
            std::string_view rest = v.message;
            // Alternates the two update overloads within one message, so both must append to the
            // same running state.
            bool as_span = false;
            while (!rest.empty()) {
                const std::string_view piece = rest.substr(0, chunk);
                if (as_span) hasher.update(as_bytes(piece));
                else hasher.update(piece);
                as_span = !as_span;
                // The last piece may be shorter than `chunk`: 55 bytes in threes leave a final
                // piece of 1, and removing 3 there would run past the end.
                rest.remove_prefix(piece.size());
            }
            // An empty update must not change the digest; for the empty message it is the only
            // update made.
            hasher.update(std::string_view());
            EXPECT_EQ(hasher.finish_hex(), v.hex);
        }
    }
}

TEST(Sha256, FinishStartsANewMessage) {
    Sha256 hasher;
    hasher.update("first message");
    (void)hasher.finish();
    hasher.update("abc");
    // Moves the hasher with "abc" still pending, so the move must carry the unfinished message
    // along.
    Sha256 moved = std::move(hasher);
    EXPECT_EQ(moved.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Nothing was added since the previous finish, so this is the digest of the empty message.
    EXPECT_EQ(moved.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, HexIsLowerCaseTwoDigitsPerByte) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string_view hex;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x00, 0x0F, 0xA0, 0xFF, 0x5C}, "000fa0ff5c"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_hex(c.bytes), c.hex);
}

}  // namespace
}  // namespace mirrowlane
