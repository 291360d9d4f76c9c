#pragma once

// The six AI providers as one table of rows: identifiers, names, base addresses, the wire family
// each speaks, and the few ways a provider differs from the rest of its family.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ai/transport.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

enum class ApiProvider : std::uint8_t { openai, claude, kimi, grok, gemini, openrouter };

inline constexpr ApiProvider kProviders[] = {ApiProvider::openai, ApiProvider::claude, ApiProvider::kimi,
                                             ApiProvider::grok,   ApiProvider::gemini, ApiProvider::openrouter};
// The providers' identifiers, in the order of `kProviders`, as commands and settings name them.
inline constexpr std::string_view kProviderIds[] = {"openai", "claude", "kimi", "grok", "gemini", "openrouter"};

// The request and answer shapes a provider speaks; code that differs by shape goes through the
// family's adapter (wire.hpp), and everything else that differs by provider is data in its row.
enum class WireFamily : std::uint8_t { responses, messages, gemini, chat_completions };

// How a provider searches the web for research.
enum class WebSearch : std::uint8_t {
    unavailable,
    search_endpoint,  // a search call of its own, answered with the results
    responses_tool,   // a Responses request with the web_search tool
    request_tool,     // the family's own request with the row's search tool
};

// What a provider tells of the account's money, and where.
enum class AccountUsageKind : std::uint8_t {
    none,
    balance,     // {"code":0,"data":{"available_balance":N}}
    key_budget,  // {"data":{"limit","limit_remaining","limit_reset","usage",...}}
};

// The sign-in a provider offers besides an API key.
enum class SignIn : std::uint8_t { none, openrouter_key_exchange, google_oauth };

// Whether a listed model can serve the program (text in and out, tools).
using ModelFilter = bool (*)(const json::Value& entry, std::string_view id);

// A row names only what differs from the defaults below.
struct ProviderRow {
    ApiProvider provider;
    std::string_view id, name;
    std::string_view endpoint;  // the origin's name in the endpoint configuration
    std::string_view api_path;  // appended to the origin: "/v1", "/v1beta", "/api/v1"
    std::string_view key_variable;
    WireFamily wire;
    // An extra header on every request, as "name" and "value"; empty name sends none.
    std::string_view extra_header_name = {}, extra_header_value = {};
    bool vendor_model_names = false;  // "vendor/model" instead of a plain name
    // Chat completions: at least this many output tokens, and {"reasoning":{"effort"}} instead
    // of "reasoning_effort".
    std::uint32_t min_output_tokens = 0;
    bool nested_reasoning = false;
    // Tool turns force a tool call for the models whose names start with this; null for none.
    const char* tool_choice_models = nullptr;
    WebSearch web_search = WebSearch::unavailable;
    std::string_view web_search_tool = {};  // request_tool: the tool's JSON
    std::string_view models_path = "/models";
    bool models_newest_first = false;  // listed by name, descending
    bool model_name_field = false;     // "name" is the display name when no other is given
    ModelFilter usable_model;
    AccountUsageKind account_usage = AccountUsageKind::none;
    std::string_view account_usage_path = {};
    SignIn sign_in = SignIn::none;
};

// In the order of `kProviders`.
std::span<const ProviderRow> provider_rows();
const ProviderRow& provider_row(ApiProvider provider);
WireFamily wire_family(ApiProvider provider);

// Exact, case-sensitive; "chatgpt" is no provider.
std::optional<ApiProvider> parse_provider(std::string_view id);
std::string_view provider_id(ApiProvider provider);
std::string_view display_name(ApiProvider provider);
// The environment variable that may hold the provider's API key ("OPENAI_API_KEY", ...).
std::string_view api_key_variable(ApiProvider provider);

// Scheme, host and the provider's API path, without a trailing slash.
std::string provider_base_url(ApiProvider provider);
// The base address joined with a path; a path that repeats the base's version ("/v1/responses"
// on ".../v1") takes it once.
std::string join_api_path(std::string_view base, std::string_view path);
std::string provider_url(ApiProvider provider, std::string_view path);

// What a request authenticates with: an API key or token, and for a Google access token
// its quota project.
struct RequestCredential {
    std::string secret;
    std::optional<std::string> quota_project;
};

enum class ConnectionKind : std::uint8_t { openai_key, chatgpt, provider_key, google_session };

// The credential of one model request.
struct ResolvedConnection {
    std::string secret;
    ConnectionKind kind = ConnectionKind::openai_key;
    ApiProvider provider = ApiProvider::openai;  // provider_key only
    std::string quota_project;                   // google_session only

    // The provider whose family serves this connection (OpenAI for both Responses kinds).
    ApiProvider family() const;
    RequestCredential credential() const;
};

inline constexpr std::size_t kMaxModelName = 160;
inline constexpr std::string_view kInvalidModelName = "Некорректное название модели";

bool is_plain_model_name(std::string_view name);
// OpenRouter takes vendor/model; every other provider a plain name.
bool is_valid_model_name(ApiProvider provider, std::string_view name);

// "/messages", "/models/M:generateContent" or "/chat/completions"; fails for an invalid model.
Result<std::string> ai_endpoint_path(ApiProvider provider, std::string_view model);

// A request to the base address plus `path` with the provider's authentication headers.
// A secret or quota project with control characters is refused before it reaches a header.
Result<HttpRequest> ai_request_builder(ApiProvider provider, std::string_view method, std::string_view path,
                                       const RequestCredential& credential);

// "Bearer " and the secret, checked the same way.
Result<Header> bearer_header(std::string_view secret);

}  // namespace mirrowlane::ai
