/*
 * Routes each answer to the adapter of its provider's wire family, passing the provider row along
 * for stream events but not for whole answers.
 */
#include "core/ai/providers/answers.hpp"

#include "core/ai/providers/wire.hpp"

namespace mirrowlane::ai {

Result<TextEvent> parse_stream_text_event(ApiProvider provider, const json::Value& event) {
    const ProviderRow& row = provider_row(provider);
    return adapter_for(row.wire).stream_text_event(row, event);
}

std::string response_text(ApiProvider provider, const json::Value& answer) {
    return adapter_for(wire_family(provider)).answer_text(answer);
}

}  // namespace mirrowlane::ai
