#pragma once

// What providers say about the user's limits: rate-limit headers of API providers and the
// usage windows of a ChatGPT subscription. Records are kept under a digest of the credential,
// never the credential itself.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ai/providers/catalog.hpp"
#include "core/ai/transport.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

struct RateLimitEntry {
    std::string name;  // "requests", "tokens", "inputTokens", "outputTokens", "projectTokens"
    std::uint64_t limit = 0;
    std::uint64_t remaining = 0;
    std::optional<std::string> reset;  // as received, at most 48 bytes
    friend bool operator==(const RateLimitEntry&, const RateLimitEntry&) = default;
};

struct ProviderUsage {
    std::uint64_t observed_at = 0;
    std::optional<std::string> model;
    std::vector<RateLimitEntry> windows;
};

struct UsageWindow {
    std::string name;  // "primary" or "secondary"
    double used_percent = 0;
    std::optional<std::uint32_t> window_minutes;
    std::optional<std::uint64_t> resets_at;
    friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

struct RateLimits {
    std::vector<RateLimitEntry> entries;
    std::optional<std::string> model;
    std::uint64_t observed_at = 0;
    ApiProvider provider = ApiProvider::openai;
};
using UsageObservation = std::variant<std::vector<UsageWindow>, RateLimits>;

// The two tables of the application state.
struct UsageTables {
    struct ProviderRecord {
        std::string credential_key;
        ProviderUsage usage;
    };
    struct ChatgptSlot {
        std::string credential_key;
        std::vector<UsageWindow> windows;  // sorted by name
    };
    std::mutex provider_mutex;  // "provider usage mutex"
    std::map<ApiProvider, ProviderRecord> provider;
    std::mutex usage_mutex;  // "usage mutex"
    std::optional<ChatgptSlot> chatgpt;
};

struct UsageTarget {
    std::string credential_key;  // json_sha256 of the secret
    UsageTables* tables = nullptr;
};

// The lower-case hex SHA-256 of the secret written as a JSON string.
std::string credential_key(std::string_view secret);

void record_rate_limit_headers(ApiProvider provider, const ResponseHead& response,
                               const std::optional<std::string>& model, const UsageTarget& target);
std::vector<UsageWindow> usage_windows(const ResponseHead& response);
std::optional<UsageWindow> parse_rate_limit_headers(const ResponseHead& response, std::string_view name);
std::vector<UsageWindow> parse_rate_limit_event(const json::Value& event);
std::optional<UsageWindow> parse_rate_limits_json(const json::Value& event, std::string_view name);
void store_provider_usage(const UsageTarget& target, UsageObservation observation);

// Readers: the record when it was stored under `credential_key`.
std::optional<ProviderUsage> provider_usage_for(UsageTables& tables, ApiProvider provider,
                                                std::string_view credential_key);
std::vector<UsageWindow> chatgpt_windows_for(UsageTables& tables, std::string_view credential_key);

// JSON forms, keys in declared order.
std::string provider_usage_text(const std::optional<ProviderUsage>& usage);
std::string usage_windows_text(const std::vector<UsageWindow>& windows);

}  // namespace mirrowlane::ai
