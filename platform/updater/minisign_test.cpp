/*
 * Checks base64 decoding, the two minisign text parsers and signature verification against a file
 * signed during the run. The fixture writes one 70,000-byte file and makes two key pairs; a test
 * signs the file, parses the resulting text and hands the parsed key and signature to
 * verify_minisign. Damage is done to one input at a time, so the exact message shows which check
 * refused it. A test that changes the file has to put it back before signing again, because a
 * signature covers what is on disk at that moment.
 */
#include "platform/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "tests/fakes/update_feed.hpp"

namespace mirrowlane::platform::updater {
namespace {

using namespace mirrowlane::testing::update_feed;

// Turns an outcome into one comparable string, so an unexpected pass shows up as "<ok>" against
// the refusal text that was wanted.
std::string error_of(const Result<void>& result) { return result ? "<ok>" : result.error().joined(); }

TEST(Base64, DecodesOnlyPaddedStandardText) {
    struct Case {
        std::string_view text;
        std::string_view decoded;  // empty: refused
        std::string_view error;
    };
    // A wrong length and a wrong character are separate refusals: "TWF" has three characters,
    // while "TW\nF" has four and fails on the line break. Padding counts only at the very end, so
    // "TQ==TWFu" is refused although both of its groups are valid alone. Empty text is an error
    // too, not an empty result.
    for (auto [text, decoded, error] : std::initializer_list<Case>{
             {"TWFu", "Man", ""},
             {"TWE=", "Ma", ""},
             {"TQ==", "M", ""},
             {"+/8=", "\xfb\xff", ""},
             {"", "", "Неверная длина base64"},
             {"TWF", "", "Неверная длина base64"},
             {"TW\nF", "", "Недопустимый знак в base64"},
             {"TW=u", "", "Недопустимый знак в base64"},
             {"T===", "", "Недопустимый знак в base64"},
             {"TQ==TWFu", "", "Недопустимый знак в base64"},
             {"TW-u", "", "Недопустимый знак в base64"},
         }) {
        auto out = decode_base64(text);
        if (error.empty()) {
            ASSERT_TRUE(out) << text << ": " << out.error().joined();
            EXPECT_EQ(*out, decoded) << text;
        } else {
            ASSERT_FALSE(out) << text;
            EXPECT_EQ(out.error().joined(), error) << text;
        }
    }
}

class MinisignTest : public ::testing::Test {
protected:
    // Declared first because the members below build their paths from it during construction; for
    // the same reason it is destroyed last.
    TempDir folder;
    SigningKey signer{folder.path() / "keys"};
    SigningKey other{folder.path() / "other"};
    fs::path file = folder.path() / "package.tar.gz";

    void SetUp() override {
        std::string bytes;
        // Cut to a byte, i * 7 runs through 256 different values before it repeats, since 7 and
        // 256 share no factor.
        for (int i = 0; i < 70'000; ++i) bytes.push_back(static_cast<char>(i * 7));
        write_bytes(file, bytes);
    }
    MinisignKey key_of(const SigningKey& pair) {
        auto key = parse_minisign_key(read_bytes(pair.public_file()));
        EXPECT_TRUE(key) << key.error().joined();
        // EXPECT_TRUE lets the test go on, so a key that did not parse is replaced by a default
        // one instead of being read from a failed result.
        return key.value_or(MinisignKey{});
    }
    MinisignSignature signature_of(std::string_view text) {
        auto signature = parse_minisign_signature(text);
        EXPECT_TRUE(signature) << signature.error().joined();
        return signature.value_or(MinisignSignature{});
    }
};

TEST_F(MinisignTest, ChecksBothFormsThatMinisignWrites) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string text = signer.signature_file(file, legacy);
        auto signature = signature_of(text);
        EXPECT_EQ(signature.prehashed, !legacy);
        EXPECT_EQ(signature.trusted_comment, "mirrowlane update");
        EXPECT_EQ(error_of(verify_minisign(key_of(signer), signature, file)), "<ok>");

        // Another key pair: its key id differs, so it is told apart before any arithmetic.
        EXPECT_EQ(error_of(verify_minisign(key_of(other), signature, file)), "Пакет обновления подписан другим ключом");
        // The right key id with another public key: only the arithmetic can tell.
        MinisignKey impostor = key_of(other);
        impostor.key_id = key_of(signer).key_id;
        EXPECT_EQ(error_of(verify_minisign(impostor, signature, file)),
                  "Подпись пакета обновления не совпадает с его содержимым");

        // The trusted comment is signed too.
        MinisignSignature retold = signature;
        retold.trusted_comment = "mirrowlane update 9.9.9";
        EXPECT_EQ(error_of(verify_minisign(key_of(signer), retold, file)),
                  "Подпись доверенного комментария пакета обновления не совпадает");
    }
}

TEST_F(MinisignTest, OneChangedByteAnywhereFails) {
    const std::string original = read_bytes(file);
    for (bool legacy : {false, true}) {
        // Signed while the file still holds its original bytes; from here on only the file
        // changes.
        auto signature = signature_of(signer.signature_file(file, legacy));
        for (std::size_t at : {std::size_t{0}, original.size() / 2, original.size() - 1}) {
            SCOPED_TRACE(std::to_string(at) + (legacy ? " legacy" : " prehashed"));
            // Starts from the original each time, so exactly one byte differs: at 0, at 35,000 or
            // at 69,999.
            std::string changed = original;
            changed[at] = static_cast<char>(changed[at] ^ 0x01);
            write_bytes(file, changed);
            EXPECT_EQ(error_of(verify_minisign(key_of(signer), signature, file)),
                      "Подпись пакета обновления не совпадает с его содержимым");
        }
        // The same content one byte short, 69,999 bytes, must fail as well.
        write_bytes(file, original.substr(0, original.size() - 1));
        EXPECT_EQ(error_of(verify_minisign(key_of(signer), signature, file)),
                  "Подпись пакета обновления не совпадает с его содержимым");
        // The next pass signs the file again and needs the original content for that.
        write_bytes(file, original);
    }
}

TEST_F(MinisignTest, RefusesMalformedFiles) {
    const std::string key_text = read_bytes(signer.public_file());
    // Two algorithm bytes, an 8-byte id and a 32-byte key are 42 bytes, which base64 writes as 42
    // / 3 * 4 = 56 characters without padding.
    const std::string key_line = key_text.substr(key_text.find('\n') + 1, 56);
    const std::string signature_text = signer.signature_file(file);
    // Counts lines from 0 and leaves out the line break: line(1) is the signature, line(3) the
    // global signature.
    auto line = [&](int n) {
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) at = signature_text.find('\n', at) + 1;
        return signature_text.substr(at, signature_text.find('\n', at) - at);
    };

    struct KeyCase {
        std::string text;
        std::string_view error;
    };
    // The first row shows that CRLF line ends are accepted. The key line cut to 52 characters
    // still consists of whole base64 groups, so it decodes to 39 bytes and is refused for its
    // length, not its encoding. Putting "QW" in front alters the algorithm bytes and leaves the
    // length right.
    for (const auto& [text, error] : std::vector<KeyCase>{
             {"untrusted comment: k\r\n" + key_line + "\r\n", ""},
             {key_line + "\n", "Ожидались строка комментария и строка ключа"},
             {"comment: k\n" + key_line + "\n", "Ожидались строка комментария и строка ключа"},
             {"untrusted comment: k\n" + key_line + "\nextra\n", "Ожидались строка комментария и строка ключа"},
             {"untrusted comment: k\n" + key_line.substr(0, 52) + "\n", "Строка ключа неверной длины"},
             {"untrusted comment: k\nQW" + key_line.substr(2) + "\n", "Ключ не Ed25519"},
             {"untrusted comment: k\n" + key_line.substr(0, 55) + "*\n",
              "Строка ключа не читается: Недопустимый знак в base64"},
         }) {
        auto key = parse_minisign_key(text);
        EXPECT_EQ(key ? std::string("<ok>") : key.error().joined(), error.empty() ? "<ok>" : error) << text;
    }

    struct SignatureCase {
        std::string text;
        std::string_view error;
    };
    const std::string comment = "untrusted comment: s\n";
    const std::string trusted = "trusted comment: t\n";
    // The signature line packs 2 + 8 + 64 = 74 bytes into 100 characters, the global signature 64
    // bytes into 88. The cuts to 96 and 84 fall between base64 groups and leave 72 and 63 readable
    // bytes, so the length rule is what refuses them.
    for (const auto& [text, error] : std::vector<SignatureCase>{
             {signature_text, ""},
             {comment + line(1) + "\n" + trusted, "Ожидались четыре строки подписи minisign"},
             {comment + line(1) + "\ncomment: t\n" + line(3) + "\n", "Ожидались четыре строки подписи minisign"},
             {comment + line(1).substr(0, 96) + "\n" + trusted + line(3) + "\n", "Строка подписи неверной длины"},
             {comment + "QU" + line(1).substr(2) + "\n" + trusted + line(3) + "\n", "Неизвестный алгоритм подписи"},
             {comment + line(1) + "\n" + trusted + line(3).substr(0, 84) + "\n",
              "Подпись доверенного комментария неверной длины"},
             {comment + line(1) + "\n" + trusted + "?" + line(3).substr(1) + "\n",
              "Подпись доверенного комментария не читается: Недопустимый знак в base64"},
         }) {
        auto signature = parse_minisign_signature(text);
        EXPECT_EQ(signature ? std::string("<ok>") : signature.error().joined(), error.empty() ? "<ok>" : error) << text;
    }
}

}  // namespace
}  // namespace mirrowlane::platform::updater
