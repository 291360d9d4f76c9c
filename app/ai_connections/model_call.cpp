/*
 * Combines a ModelCall with the stored preferences into one AI request, runs it and returns its
 * answer or error, passing the pieces to the preview as they arrive.
 */
#include "app/ai_connections/model_call.hpp"

#include "app/ai_connections/ai_http.hpp"
#include "core/ai/connection.hpp"
#include "core/base/environment.hpp"

namespace mirrowlane::app {

std::chrono::milliseconds ai_request_limit() {
    return shortened_limit(std::chrono::seconds(160), "MIRROWLANE_TEST_AI_LIMIT_MS");
}

Result<std::string> run_model_call(AppState& state, const ModelCall& call) {
    store::Preferences read;
    if (!call.preferences) read = TRY(store::read_preferences(state.store));
    // Refers to the caller's preferences without a copy; the store is read, and can fail the call,
    // when none were given.
    const store::Preferences& preferences = call.preferences ? *call.preferences : read;
    AiAccess access = ai_access(state);
    ai::AiRequest request;
    request.connection_id = preferences.provider;
    request.time_limit = ai_request_limit();
    request.model = preferences.model;
    request.requested_effort = call.effort ? *call.effort : std::string(store::effort_text(preferences.effort));
    request.schema_name = call.schema_name;
    request.schema = call.schema;
    request.instructions = call.instructions;
    request.prompt = call.input;
    request.max_output_tokens = call.max_output_tokens;
    if (call.preview) {
        PreviewSink* preview = call.preview;
        // The sink keeps a plain pointer, so the preview must outlive run_ai_request.
        request.sink = [preview](std::string_view piece) { preview->push(piece); };
    }
    auto answer = ai::run_ai_request(access.context(), request);
    // Runs before the answer is looked at, so a failed request flushes its preview too.
    if (call.preview) call.preview->flush();
    return answer;
}

}  // namespace mirrowlane::app
