#include "core/ai/json_access.hpp"

namespace mirrowlane::ai {

const json::Value& null_value() {
    static const json::Value null;
    return null;
}

std::string compact(const json::Value& v) {
    // Invalid UTF-8 cannot come in through our readers; replace rather than abort if it ever does.
    return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace mirrowlane::ai
