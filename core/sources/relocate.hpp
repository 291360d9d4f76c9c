#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/model/records.hpp"
#include "core/sources/lines.hpp"

namespace mirrowlane::sources {

// The anchor search hashes at most this many windows that start on the anchor line.
inline constexpr std::size_t kAnchorCandidates = 64;
// Without an anchor, a fragment of at most kNearbyLines lines is sought this far either side.
inline constexpr std::size_t kNearbyReach = 60;
inline constexpr std::size_t kNearbyLines = 120;

// Where the fragment `source` cites now stands among `lines`, or nothing when it cannot be told
// for certain: the stored excerpt found exactly once; else one window of the recorded length
// whose first line hashes to the anchor and whose text hashes to the fragment's digest; else,
// without an anchor, one such window near the recorded start. Two candidates are no answer.
std::optional<LineRange> relocate_fragment(const model::Source& source, std::span<const std::string_view> lines,
                                           LineIndex& index);

}  // namespace mirrowlane::sources
