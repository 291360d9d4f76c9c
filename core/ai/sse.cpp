/*
 * Parses the data of stream events as JSON, singly or for a whole chunk, where the first event
 * that fails to parse ends the work.
 */
#include "core/ai/sse.hpp"

namespace mirrowlane::ai {

Result<json::Value> parse_sse_event(std::string_view data) {
    auto value = json::parse_value(data);
    if (!value) return std::move(value).error().context("Повреждено событие OpenAI");
    return std::move(*value);
}

Result<std::vector<json::Value>> parse_sse_chunk(SseBuffer& buffer, std::string_view chunk) {
    std::vector<json::Value> events;
    auto fed = buffer.feed(chunk, [&](std::string_view data) -> Result<bool> {
        events.push_back(TRY(parse_sse_event(data)));
        // No event ends the stream here, so every finished event of the chunk is collected.
        return true;
    });
    if (!fed) return std::move(fed).error();
    return events;
}

}  // namespace mirrowlane::ai
