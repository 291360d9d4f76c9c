/*
 * Runs one turn of a model that may call tools and returns the items it answered with. Provider
 * keys and Google sessions fetch one whole answer through run_tool_turn, and the preview is then
 * filled from the calls in it. OpenAI connections stream, and the preview follows the arguments as
 * they arrive. Either way the previewed tool's call reaches the preview as a reset, then its text,
 * then the finished call. A stop requested by the end of the exchange makes the result
 * Interrupted, whatever the exchange itself gave.
 */
#include "core/ai/tool_turn.hpp"

#include "core/ai/exchange.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/wire.hpp"
#include "core/ai/responses.hpp"
#include "core/ai/sse.hpp"
#include "core/ai/text_request.hpp"

namespace mirrowlane::ai {

using json::Value;

Result<std::vector<json::Value>> parse_tool_turn(ApiProvider provider, const json::Value& answer,
                                                 std::size_t sent_items) {
    return adapter_for(wire_family(provider)).tool_turn(answer, sent_items);
}

Result<std::vector<json::Value>> run_tool_turn(const HttpTransport& transport, std::stop_token stop,
                                               const UsageTarget& target, const ToolRequest& request,
                                               const RequestCredential& credential, ApiProvider provider) {
    Value body = tool_request_body(provider, request);
    std::string path = TRY(ai_endpoint_path(provider, request.model));
    Value answer = TRY(send_ai_request(transport, stop, target, provider, path, credential, body, request.timeout));
    return parse_tool_turn(provider, answer, request.items.size());
}

Result<AssistantTurn> run_assistant_turn(std::stop_token run_state, const HttpTransport& transport,
                                         const ResolvedConnection& connection, const UsageTarget& target,
                                         const ToolRequest& request, const ToolPreview& preview) {
    if (connection.kind == ConnectionKind::provider_key || connection.kind == ConnectionKind::google_session) {
        auto items = run_tool_turn(transport, run_state, target, request, connection.credential(), connection.family());
        // Asked before the result is looked at, so an exchange broken off by the stop is not
        // reported as a failure.
        if (run_state.stop_requested()) return AssistantTurn(Interrupted{});
        if (!items) return std::move(items).error();
        for (const Value& item : *items) {
            if (!is_text(at(item, "type"), "function_call")) continue;
            // An unreadable call fails the whole turn, even if earlier calls have already been
            // handed to the preview.
            ToolCall call = TRY(read_tool_call(item));
            if (call.name == request.preview_tool) {
                preview.reset();
                preview.push(call.arguments);
            }
            // `finished` may be left empty; reset and push are called without a test and must be
            // usable.
            if (preview.finished) preview.finished(call);
        }
        return AssistantTurn(std::move(*items));
    }

    const bool chatgpt = connection.kind == ConnectionKind::chatgpt;
    // The body names the request's model as it is.
    std::string body = responses_tools_body_text(request, connection.kind);
    const std::string& model = request.model;

    // The item id of the call being previewed. Deltas are matched against it, so the arguments of
    // other calls stay out of the preview.
    std::optional<std::string> preview_id;
    // Tells whether argument text has already reached the preview, so the done event does not push
    // it a second time.
    bool streamed_arguments = false;
    // The shared events are read by the stream; these feed the preview of the previewed tool.
    auto on_event = [&](std::string_view type, const Value& event) -> Result<void> {
        if (type == "response.output_item.added") {
            const Value& item = at(event, "item");
            if (is_text(at(item, "name"), request.preview_tool)) {
                const std::string* id = text_of(at(item, "id"));
                // Without an id no delta can be matched, so the preview then waits for the done
                // event unless the item brought its arguments along.
                preview_id = id ? std::optional<std::string>(*id) : std::nullopt;
                const std::string* args = text_of(at(item, "arguments"));
                // Arguments of "" leave this false; a later delta of "{" sets it, and the done
                // event then skips its push. If no delta follows, the done event pushes the whole
                // text.
                streamed_arguments = args != nullptr && !args->empty();
                preview.reset();
                if (args) preview.push(*args);
            }
        } else if (type == "response.function_call_arguments.delta") {
            if (preview_id && is_text(at(event, "item_id"), *preview_id))
                if (const std::string* delta = text_of(at(event, "delta"))) {
                    if (!delta->empty()) streamed_arguments = true;
                    preview.push(*delta);
                }
        } else if (type == "response.output_item.done") {
            const Value& item = at(event, "item");
            if (is_text(at(item, "type"), "function_call")) {
                auto call = read_tool_call(item);
                if (!call) return std::move(call).error().context("Повреждён вызов инструмента OpenAI");
                if (call->name == request.preview_tool && !streamed_arguments) {
                    preview.reset();
                    preview.push(call->arguments);
                }
                // Called for every finished function call, not just those of the previewed tool.
                if (preview.finished) preview.finished(*call);
            }
        }
        return {};
    };
    // No glance is given, so each event is parsed in full before on_event sees it.
    ResponsesEvents events(chatgpt, model, &target, on_event);
    auto streamed =
        stream_responses({&transport, chatgpt, connection.secret, request.timeout, &target}, std::move(body), model,
                         run_state, [&](std::string_view chunk) { return events.feed(chunk); });
    // A change of the run state wins over anything that arrived with it.
    if (run_state.stop_requested()) return AssistantTurn(Interrupted{});
    TRY(std::move(streamed));
    const Value output = TRY(events.output());
    // The items come from the completed response; the item events before it served only the
    // preview. output() holds an array whenever it succeeds, so the range is valid even when
    // empty.
    return AssistantTurn(std::vector<Value>(output.begin(), output.end()));
}

}  // namespace mirrowlane::ai
