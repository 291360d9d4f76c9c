/*
 * Makes random version 4 UUIDs and turns the accepted text forms of a UUID into one lower-case
 * hyphenated form. Parsing first strips a wrapper, then gathers the 32 digits without hyphens, and
 * only then checks, lowers and regroups them, so all forms share the last steps.
 */
#include "core/base/uuid.hpp"

#include "core/base/error.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace mirrowlane {

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) invariant_failed("secure random source");
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant, bits 10

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    id.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The index counts bytes, two digits each, so hyphens before bytes 4, 6, 8 and 10 give
        // groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(kDigits[bytes[i] >> 4]);
        id.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return id;
}

}  // namespace mirrowlane

namespace mirrowlane {

namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<std::string> parse_uuid(std::string_view text) {
    std::string_view body = text;
    // At most one wrapper is removed: braces after "urn:uuid:" stay in the body and fail the
    // length check.
    if (body.size() >= 9 && same_ascii_case_insensitive(body.substr(0, 9), "urn:uuid:")) body.remove_prefix(9);
    else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') body = body.substr(1, body.size() - 2);
    std::string digits;
    // The hyphenated form may stand in a wrapper, but the bare 32-digit form is taken only when
    // nothing was stripped.
    if (body.size() == 36) {
        for (std::size_t i = 0; i < body.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            // The two tests must agree, which catches both a missing hyphen and one in the wrong
            // place.
            if (hyphen_place != (body[i] == '-'))
                return Error("invalid UUID: expected groups of 8, 4, 4, 4 and 12 hexadecimal digits");
            if (!hyphen_place) digits.push_back(body[i]);
        }
    } else if (body.size() == 32 && text.size() == 32) {
        digits = body;
    } else {
        return Error("invalid UUID: expected 32 hexadecimal digits, found " + std::to_string(body.size()) +
                     " characters");
    }
    // A hyphen inside the 32-character form is rejected here, as it is no hexadecimal digit.
    for (char& c : digits) {
        if (!is_hex_digit(c)) return Error(std::string("invalid UUID: `") + c + "` is not a hexadecimal digit");
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // These positions count digits alone, unlike 8, 13, 18 and 23 above, which also count the
        // hyphens before them.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace mirrowlane
