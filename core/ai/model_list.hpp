#pragma once

// The models a provider lets the credential use, filtered to those that can do our work.

#include <stop_token>
#include <vector>

#include "core/ai/providers/catalog.hpp"
#include "core/ai/reasoning/reasoning.hpp"
#include "core/ai/transport.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

// A provider that keeps handing out new cursors is not followed forever.
inline constexpr std::size_t kMaxModelPages = 50;

Result<std::vector<ApiModel>> list_provider_models(const HttpTransport& transport, std::stop_token stop,
                                                   ApiProvider provider, const RequestCredential& credential);

bool is_usable_model(ApiProvider provider, const json::Value& entry, std::string_view id);

}  // namespace mirrowlane::ai
