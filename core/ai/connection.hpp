#pragma once

// The connection the user configured, the balance of an account, and the wrapper that sends
// one structured request over it.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/ai/providers/catalog.hpp"
#include "core/ai/text_request.hpp"
#include "core/ai/transport.hpp"
#include "core/ai/usage.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::ai {

// No usable connection is selected.
inline constexpr std::string_view kConnectAi = "Подключите AI в настройках";
// The provider has no credential.
inline constexpr std::string_view kConnectProvider = "Подключите провайдера AI в настройках";

// A provider's credential for one request: a key, or a Google token with its quota project.
struct ProviderAccess {
    std::string token;
    std::optional<std::string> quota_project;
};

// Where credentials come from; the application fills these from its credential store.
struct CredentialSource {
    std::function<Result<ProviderAccess>(ApiProvider)> provider_access;
    std::function<Result<std::string>()> chatgpt_access;  // a ChatGPT access token
    // The effort to send for a model ("" sends none).
    std::function<std::string(std::string_view connection_id, std::string_view model, std::string_view requested)>
        effort;
};

struct AiContext {
    const HttpTransport* transport = nullptr;
    const CredentialSource* credentials = nullptr;
    UsageTables* usage = nullptr;
};

Result<ResolvedConnection> resolve_ai_connection(const AiContext& context, std::string_view connection_id);

struct AiRequest {
    std::string connection_id;
    std::chrono::nanoseconds time_limit{std::chrono::seconds(160)};
    std::string model;
    std::string requested_effort;
    std::string schema_name;
    std::string schema;
    std::string instructions;
    std::string prompt;
    std::uint32_t max_output_tokens = 8000;
    TextSink sink;
};

Result<std::string> run_ai_request(const AiContext& context, const AiRequest& request, std::stop_token stop = {});

// The balance of a Kimi account or the budget of an OpenRouter key; none for other providers
// or an answer of another shape.
struct AccountUsage {
    enum class Type : std::uint8_t { balance, budget } type = Type::balance;
    double available = 0;  // balance
    double used = 0;       // budget
    std::optional<double> limit;
    std::optional<std::string> period;  // "daily", "weekly", "monthly"
};

Result<std::optional<AccountUsage>> provider_account_usage(const AiContext& context, ApiProvider provider,
                                                           std::stop_token stop = {});
// null, {"type":"balance","available":..} or {"type":"budget","used":..,"limit":..,"period":..}
std::string account_usage_text(const std::optional<AccountUsage>& usage);

}  // namespace mirrowlane::ai
