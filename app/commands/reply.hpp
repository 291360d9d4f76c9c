#pragma once

// What a command answers and how its result values become that answer. A result type of
// another subsystem gets its own `Reply to_reply(const T&)` in the type's namespace.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/store/projects.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

struct Reply {
    enum class Kind : unsigned char { json, bytes };
    Kind kind = Kind::json;
    // The JSON text, or the raw bytes.
    std::string body = "null";

    static Reply json_text(std::string text) { return {Kind::json, std::move(text)}; }
    static Reply raw_bytes(std::string bytes) { return {Kind::bytes, std::move(bytes)}; }
};

Reply to_reply(const json::Value& value);
Reply to_reply(const std::string& text);
Reply to_reply(bool value);
Reply to_reply(std::uint64_t value);
Reply to_reply(const std::vector<std::string>& texts);
Reply to_reply(const store::ProjectView& view);
Reply to_reply(const std::vector<store::ProjectSummary>& summaries);
Reply to_reply(store::ToolAccess access);

// None answers null.
template <class T>
Reply to_reply(const std::optional<T>& value) {
    if (!value) return Reply{};
    return to_reply(*value);
}

}  // namespace mirrowlane::app
