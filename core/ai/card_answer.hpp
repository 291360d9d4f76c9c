#pragma once

// The answer format of one written or rewritten card, and its acceptance check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::ai {

struct Draft {
    std::string title;
    std::string body;
    std::vector<std::uint64_t> sourceIndexes;
    std::vector<std::uint64_t> cardIndexes;
    std::optional<std::string> layerIcon;
};

inline constexpr std::size_t kMaxDraftTitle = 160;
inline constexpr std::size_t kMaxDraftBody = 12000;
inline constexpr std::size_t kMaxDraftIndexes = 48;

// The accepted draft with its title and body trimmed, or the reason it is refused.
Result<Draft> parse_card_answer(std::string_view answer);

}  // namespace mirrowlane::ai
