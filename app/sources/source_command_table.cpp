/*
 * Connects the source commands to the functions that do the work. Each entry lists its argument
 * readers in the order of the lambda's parameters, and the asynchronous ones turn the result into
 * JSON text. TRY leaves a lambda at the first error, so that error becomes the result and no
 * partial JSON is returned. Opening a web source is the one synchronous entry and returns its
 * function's result directly.
 */
#include "app/sources/source_commands.hpp"

#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"
#include "app/sources/changed_sources.hpp"
#include "app/sources/web_source.hpp"
#include "core/json/messages.hpp"
#include "core/store/texts.hpp"

namespace mirrowlane::app {
namespace {

// {"cardId": text, "index": whole number}; other keys are ignored.
Result<SourceExcerptRequest> read_excerpt_request(const json::Value& value) {
    // Becomes part of the error text when the value is not an object, so changing it changes what
    // the caller reads.
    constexpr std::string_view kExpecting = "struct SourceExcerptRequest";
    if (!value.is_object()) return Error(json::invalid_type(json::unexpected_of(value), kExpecting));
    const auto card = value.find("cardId");
    // Both keys must be present before either value is converted: an empty object reports
    // `cardId`, and {"cardId": 5} reports the absent `index`, not the wrong type.
    if (card == value.end()) return Error(json::missing_field("cardId"));
    const auto index = value.find("index");
    if (index == value.end()) return Error(json::missing_field("index"));
    // Braces evaluate from left to right, so when both values are wrong the error is about
    // `cardId`.
    return SourceExcerptRequest{TRY(json::string_from_value(*card)),
                                TRY(json::integer_from_value<std::uint64_t>(*index, "u64"))};
}

}  // namespace

void register_source_commands(CommandTable& table) {
    table.add(
        "read_source", CommandMode::async,
        [](AppState& state, std::string id, std::string card_id, std::uint64_t index) -> Result<Reply> {
            return Reply::json_text(source_read_view_to_json(TRY(read_source(state, id, card_id, index))));
        },
        param::state, param::text("id"), param::text("cardId"), param::whole("index"));
    table.add(
        "prefetch_source_excerpts", CommandMode::async,
        [](AppState& state, std::string id, std::vector<SourceExcerptRequest> excerpts) -> Result<Reply> {
            auto views = TRY(prefetch_source_excerpts(state, id, excerpts));
            std::string out = "[";
            for (std::size_t i = 0; i < views.size(); ++i) {
                if (i > 0) out += ',';
                // An empty entry is written as null and not skipped, so later views keep their
                // positions: three views with the second empty give [first,null,third].
                out += views[i] ? source_read_view_to_json(*views[i]) : "null";
            }
            out += ']';
            return Reply::json_text(std::move(out));
        },
        param::state, param::text("id"),
        param::list<SourceExcerptRequest>("excerpts", "list of SourceExcerptRequest", read_excerpt_request));
    table.add(
        "open_source", CommandMode::async,
        [](AppState& state, std::string id, std::string card_id, std::uint64_t index,
           std::optional<std::uint64_t> line) -> Result<Reply> {
            return Reply::json_text(source_location_to_json(TRY(open_source(state, id, card_id, index, line))));
        },
        param::state, param::text("id"), param::text("cardId"), param::whole("index"), param::optional_whole("line"));
    table.add(
        "open_web_source", CommandMode::sync,
        [](const AppHandle& app, std::string url) { return open_web_source(app, url); }, param::app,
        param::text("url"));
    table.add(
        "changed_source_cards", CommandMode::async,
        [](const AppHandle& app, std::string id, bool recheck) -> Result<Reply> {
            // This entry receives the app handle, so it fetches the state itself; a failed lookup
            // ends the command before any source is checked.
            AppState* state = TRY(managed_state(app));
            return Reply::json_text(store::id_list_json(TRY(changed_source_cards(*state, id, recheck))));
        },
        param::app, param::text("id"), param::boolean("recheck"));
}

}  // namespace mirrowlane::app
