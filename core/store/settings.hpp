#pragma once

// The device-wide choices kept in the store: the user's preferences (one row of compact JSON)
// and how freely the map assistant may run its tools (one row holding a JSON string).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/store/store.hpp"

namespace mirrowlane::store {

enum class ReasoningEffort : std::uint8_t { none, minimal, low, medium, high, xhigh, max, ultra, persistent };

// The lower-case text of the value: "none" ... "persistent".
std::string_view effort_text(ReasoningEffort effort);

inline constexpr std::string_view kDefaultProvider = "chatgpt";
inline constexpr std::string_view kDefaultModel = "gpt-6.2-sol";

// Fields in the order of the JSON form.
struct Preferences {
    std::string provider{kDefaultProvider};
    std::string model{kDefaultModel};
    ReasoningEffort effort = ReasoningEffort::medium;
    // Kept for the settings view; nothing here interprets it.
    std::string syncUrl;
    std::optional<std::string> lastProject;
    friend bool operator==(const Preferences&, const Preferences&) = default;
};

// Compact, every key always written, an absent last project as null.
std::string preferences_to_json(const Preferences& preferences);

// The stored record, or the defaults when there is none. A row that does not read as a record
// gives the fields of it that still read and the defaults for the rest: a damaged row must not
// lock the user out of every feature that reads the preferences, nor cost the fields it still
// holds at the next write. Only the database fails this.
Result<Preferences> read_preferences(const Store& store);

// When the stored row does not read as a record: keeps its text, byte for byte, in a new private
// file beside the database ("<database file>.settings-unreadable-<now>", never over an earlier
// one) and then replaces the row by what `read_preferences` makes of it. Answers the kept file;
// none when the row reads or there is none. Nothing is changed when the file cannot be written.
Result<std::optional<std::filesystem::path>> set_aside_unreadable_preferences(const Store& store, std::uint64_t now);
// Replaces the stored record whole.
Result<void> write_preferences(const Store& store, const Preferences& preferences);
// read_preferences, then write_preferences of what `change` made of them when it answers true, on
// one connection: a write that follows most reads of the record pays for one connection alone.
Result<void> change_preferences(const Store& store, const std::function<bool(Preferences&)>& change);

enum class ToolAccess : std::uint8_t { ask, sensitive, builtin };

// "ask", "sensitive", "builtin".
std::string_view tool_access_text(ToolAccess access);
// The JSON string form, quotes included.
std::string tool_access_to_json(ToolAccess access);

// Ask without a row, and whenever the stored text is not one of the three JSON strings: the
// level that asks before every tool call is the only safe reading of a damaged row.
Result<ToolAccess> read_tool_access(const Store& store);
Result<void> write_tool_access(const Store& store, ToolAccess access);

}  // namespace mirrowlane::store
