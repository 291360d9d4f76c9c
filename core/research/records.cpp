/*
 * Turns a message into none, the unchanged text or a refusal, testing size first so that only
 * texts within the limit are trimmed.
 */
#include "core/research/records.hpp"

#include "core/base/text.hpp"

namespace mirrowlane::research {

Result<std::optional<std::string>> check_message_length(std::optional<std::string> text) {
    if (!text) return std::optional<std::string>();
    if (text->size() > kMessageLimit) return Error(ErrorKind::too_long, std::string(kMessageTooLong));
    if (trim_white_space(*text).empty()) return std::optional<std::string>();
    return text;
}

}  // namespace mirrowlane::research
