#pragma once

// Reasoning efforts: which a model accepts, which it gets when the user's choice does not fit.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

enum class ReasoningEffort : std::uint8_t { none, minimal, low, medium, high, xhigh, max, ultra, persistent };

inline constexpr std::array<std::string_view, 9> kEffortNames = {"none",  "minimal", "low",   "medium",    "high",
                                                                 "xhigh", "max",     "ultra", "persistent"};

std::string_view effort_text(ReasoningEffort effort);
// Exact text only: no trimming, no case folding.
std::optional<ReasoningEffort> parse_effort(std::string_view text);

struct ReasoningProfile {
    std::vector<ReasoningEffort> levels;  // empty: the model takes no effort parameter
    std::optional<ReasoningEffort> default_effort;
    friend bool operator==(const ReasoningProfile&, const ReasoningProfile&) = default;
};

struct ApiModel {
    std::string slug;
    std::string display_name;
    ReasoningProfile reasoning;
    friend bool operator==(const ApiModel&, const ApiModel&) = default;
};

// The built-in catalog's profile of a model; an empty profile for anything it does not know.
// "chatgpt" is looked up as "openai".
ReasoningProfile reasoning_profile_for(std::string_view provider_id, std::string_view model_id);

// The effort to send, or none when the model takes no effort.
std::optional<ReasoningEffort> resolve_effort(const ReasoningProfile& profile, std::string_view requested);

// The profile of one entry of a provider's model list ("chatgpt" for the subscription's list).
ReasoningProfile parse_reasoning_capabilities(std::string_view provider_id, std::string_view model_id,
                                              const json::Value& entry);

// JSON forms.
Result<ReasoningEffort> read_effort(json::TextReader& reader);
Result<ReasoningEffort> read_effort(const json::Value& value);
Result<ReasoningProfile> read_reasoning_profile(const json::Value& value);
Result<ApiModel> read_api_model(const json::Value& value);
Result<ApiModel> read_api_model_text(std::string_view text);
// {"slug":..,"displayName":..,"reasoning":{"levels":[..],"defaultEffort":..}}, in that key order.
std::string api_models_text(const std::vector<ApiModel>& models);

// The catalog as shipped (rows in order), for checks of its shape.
struct ReasoningFamily {
    std::string provider;
    std::vector<std::string> models;
    ReasoningProfile profile;
};
const std::vector<ReasoningFamily>& reasoning_catalog();

}  // namespace mirrowlane::ai
