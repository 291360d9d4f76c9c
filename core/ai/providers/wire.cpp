/*
 * Maps each wire family to its adapter; a value outside the four cases leaves the switch and gets
 * the chat-completions adapter.
 */
#include "core/ai/providers/wire.hpp"

#include "core/ai/providers/wire_common.hpp"

namespace mirrowlane::ai {

const WireAdapter& adapter_for(WireFamily family) {
    switch (family) {
    case WireFamily::responses: return responses_wire();
    case WireFamily::messages: return messages_wire();
    case WireFamily::gemini: return gemini_wire();
    case WireFamily::chat_completions: return chat_completions_wire();
    }
    return chat_completions_wire();
}

}  // namespace mirrowlane::ai
