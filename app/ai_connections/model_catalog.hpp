#pragma once

// The models each connection offers, as it listed them last in this run, and the reasoning
// effort a request sends for the chosen model.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/ai/reasoning/reasoning.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

// The models of a connection ("chatgpt" or a provider id, exact text), fetched now with its
// credential and remembered in the model catalog. A failure leaves the catalog as it was.
Result<std::vector<ai::ApiModel>> fetch_model_catalog(AppState& state, std::string_view connection_id,
                                                      std::stop_token stop = {});
// The same as the JSON list that ai_models answers; the catalog takes the models without a copy.
Result<std::string> fetch_model_catalog_text(AppState& state, std::string_view connection_id,
                                             std::stop_token stop = {});

// Replaces the connection's catalog entry as a whole.
void remember_models(AppState& state, std::string_view connection_id, std::vector<ai::ApiModel> models);

// The model's profile from the connection's last list, else from the built-in catalog.
ai::ReasoningProfile model_profile_lookup(AppState& state, std::string_view connection_id, std::string_view model);

// The effort to send for the model ("" sends none), given the effort the user asked for.
std::string effective_effort_name(AppState& state, std::string_view connection_id, std::string_view model,
                                  std::string_view requested);

}  // namespace mirrowlane::app
