#pragma once

// Semantic versions ("0.1.10", "1.2.0-beta.1+build.5") as the package information keeps them.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::config {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;  // empty: none
    std::string build;        // empty: none; takes no part in comparisons
};

// Fails on anything but MAJOR.MINOR.PATCH with optional "-PRE" and "+BUILD": numbers without
// leading zeros, identifiers of ASCII letters, digits and "-", none empty.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence order: numbers first, then a version with a pre-release part below the same one
// without; pre-release identifiers compare numerically when both are numbers.
std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
bool operator==(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace mirrowlane::config
