/*
 * Turns the results of command bodies into JSON replies; the overload is chosen by the result's
 * type, and store types are written by the store's own functions.
 */
#include "app/commands/reply.hpp"

#include "core/json/writer.hpp"
#include "core/store/texts.hpp"

namespace mirrowlane::app {

Reply to_reply(const json::Value& value) { return Reply::json_text(json::to_text(value)); }

// Quotes and escapes, so text that is already JSON must use `Reply::json_text` instead.
Reply to_reply(const std::string& text) {
    std::string out;
    json::append_string(out, text);
    return Reply::json_text(std::move(out));
}

// A bare string literal passed to `to_reply` would land here, because pointer-to-bool beats
// conversion to std::string.
Reply to_reply(bool value) { return Reply::json_text(value ? "true" : "false"); }

Reply to_reply(std::uint64_t value) { return Reply::json_text(std::to_string(value)); }

Reply to_reply(const std::vector<std::string>& texts) { return Reply::json_text(store::id_list_json(texts)); }

Reply to_reply(const store::ProjectView& view) { return Reply::json_text(store::project_view_to_json(view)); }

Reply to_reply(const std::vector<store::ProjectSummary>& summaries) {
    return Reply::json_text(store::project_summaries_to_json(summaries));
}

Reply to_reply(store::ToolAccess access) { return Reply::json_text(store::tool_access_to_json(access)); }

}  // namespace mirrowlane::app
