/*
 * Parses semantic versions and orders them by precedence. Parsing peels off the build part, then
 * the pre-release part, and requires exactly three numbers in what remains; failures quote the
 * whole input text. Comparison relies on what parsing guarantees, above all that numeric
 * pre-release identifiers have no leading zeros. Splitting at dots serves both sides and hands out
 * views into its input, which must outlive them.
 */
#include "app/config/version.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace mirrowlane::config {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Leading zeros are refused but a lone 0 is allowed. from_chars reports overflow through ec, so
// 18446744073709551616, one above the 64-bit maximum, fails although it is all digits.
Result<std::uint64_t> version_number(std::string_view part, std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (!all_digits(part) || (part.size() > 1 && part[0] == '0') || ec != std::errc{} ||
        end != part.data() + part.size())
        return Error("invalid version \"" + std::string(text) + "\"");
    return n;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto dot = s.find('.', start);
        // For the last part dot is npos, and substr clamps the oversized count. Empty parts are
        // kept: "a..b" gives "a", "" and "b", and an empty input gives one empty part.
        parts.push_back(s.substr(start, dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    for (auto id : split_dots(s)) {
        if (id.empty()) return false;
        if (!std::all_of(id.begin(), id.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            }))
            return false;
        if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

// Numbers are compared as text, so identifiers of any length work without overflow: 2 is below 11
// because it is shorter.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool na = all_digits(a);
    bool nb = all_digits(b);
    if (na && nb) {
        // Without leading zeros, the longer number is the larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::string_view core = text;
    // The plus goes first because a build part may contain dashes: "1.0.0+a-b" has build "a-b" and
    // no pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!valid_identifiers(version.build, false)) return Error("invalid version \"" + std::string(text) + "\"");
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (!valid_identifiers(version.pre_release, true))
            return Error("invalid version \"" + std::string(text) + "\"");
    }
    auto numbers = split_dots(core);
    if (numbers.size() != 3) return Error("invalid version \"" + std::string(text) + "\"");
    version.major = TRY(version_number(numbers[0], text));
    version.minor = TRY(version_number(numbers[1], text));
    version.patch = TRY(version_number(numbers[2], text));
    return version;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Here true is above false, so the version without a pre-release is the greater, and two
    // without are equal.
    if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
    auto ia = split_dots(a.pre_release);
    auto ib = split_dots(b.pre_release);
    for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i)
        if (auto c = compare_identifier(ia[i], ib[i]); c != 0) return c;
    return ia.size() <=> ib.size();
}

bool operator==(const SemanticVersion& a, const SemanticVersion& b) { return (a <=> b) == 0; }

}  // namespace mirrowlane::config
