#pragma once

// The provider protocols' HTTP transport backed by the application's HTTP client.

#include "app/generation/preview.hpp"
#include "core/ai/connection.hpp"
#include "core/ai/tool_turn.hpp"
#include "core/ai/transport.hpp"
#include "platform/http/client.hpp"

namespace mirrowlane::app {

struct AppState;

// Borrows the client; it must outlive the transport.
ai::HttpTransport ai_http_transport(const platform::http::Client& client);

// The transport, the credential table and the usage tables of the state.
// Holds references into `state`.
struct AiAccess {
    ai::HttpTransport transport;
    ai::CredentialSource credentials;
    ai::AiContext context() { return {&transport, &credentials, usage}; }
    ai::UsageTables* usage = nullptr;
};
AiAccess ai_access(AppState& state);

}  // namespace mirrowlane::app
