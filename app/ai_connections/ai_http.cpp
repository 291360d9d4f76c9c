/*
 * Turns the provider protocols' requests into calls on the platform HTTP client. A request is
 * copied field by field into the client's own type, and the streamed head and chunks travel back
 * through two small adapters to the caller's handlers. The same transport is then bundled with
 * credential lookups and usage tables that all refer to one AppState.
 */
#include "app/ai_connections/ai_http.hpp"

#include "app/ai_connections/chatgpt_access.hpp"
#include "app/ai_connections/credentials.hpp"
#include "app/ai_connections/model_catalog.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/reasoning/reasoning.hpp"
#include "platform/http/status_text.hpp"

namespace mirrowlane::app {

namespace {

namespace http = platform::http;

// The match is exact and case-sensitive: "post" or an unknown name falls through to GET.
http::Method method_of(std::string_view name) {
    if (name == "POST") return http::Method::post;
    if (name == "PUT") return http::Method::put;
    if (name == "PATCH") return http::Method::patch;
    if (name == "DELETE") return http::Method::delete_;
    if (name == "HEAD") return http::Method::head;
    return http::Method::get;
}

}  // namespace

ai::HttpTransport ai_http_transport(const platform::http::Client& client) {
    ai::HttpTransport t;
    t.exchange = [&client](const ai::HttpRequest& request, std::stop_token stop, const ai::HeadHandler& on_head,
                           const ai::ChunkHandler& on_chunk) -> Result<void> {
        http::Request r;
        r.method = method_of(request.method);
        r.url = request.url;
        for (const ai::Header& h : request.headers) r.headers.add(h.name, h.value);
        if (request.body) r.body = *request.body;
        // The cast cuts towards zero, so a limit finer than a millisecond loses its fraction.
        r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.time_limit);
        r.body_limit = request.body_limit;
        // A provider answers a repeated request again; a kept connection saves each round a
        // handshake.
        r.may_repeat = true;
        http::StreamHandlers handlers;
        handlers.on_head = [&](const http::ResponseHead& head) -> Result<http::Flow> {
            ai::ResponseHead h;
            h.status = static_cast<std::uint16_t>(head.status);
            h.status_text = http::status_text(h.status);
            for (const auto& field : head.headers) h.headers.push_back({field.name, field.value});
            // A false answer from the caller's handler ends the transfer as a stop, not as an
            // Error.
            return on_head(h) ? http::Flow::proceed : http::Flow::stop;
        };
        handlers.on_chunk = [&](std::string_view chunk) -> Result<http::Flow> {
            return on_chunk(chunk) ? http::Flow::proceed : http::Flow::stop;
        };
        return client.stream(r, stop, handlers);
    };
    return t;
}

AiAccess ai_access(AppState& state) {
    // context() hands out pointers to this object's own members, so the AiAccess must stay alive
    // and in place while a context is in use.
    AiAccess access;
    access.transport = ai_http_transport(state.http);
    access.usage = &state.ai_usage;
    access.credentials.provider_access = [&state](ai::ApiProvider provider) {
        return provider_access(state.ai, state.http, provider);
    };
    access.credentials.chatgpt_access = [&state]() -> Result<std::string> { return chatgpt_access(state); };
    access.credentials.effort = [&state](std::string_view connection_id, std::string_view model,
                                         std::string_view requested) {
        return effective_effort_name(state, connection_id, model, requested);
    };
    return access;
}

}  // namespace mirrowlane::app
