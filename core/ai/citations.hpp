#pragma once

// Web research: one request that lets the provider search the web, and the notes and numbered
// citations read out of any provider's answer.

#include <stop_token>
#include <string>
#include <vector>

#include "core/ai/providers/catalog.hpp"
#include "core/ai/transport.hpp"
#include "core/ai/usage.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

struct Citation {
    std::string title;  // at most 160 characters
    std::string url;    // normalised, at most 1024 bytes
    friend bool operator==(const Citation&, const Citation&) = default;
};

struct WebResearch {
    std::string notes;                // at most 12,000 characters
    std::vector<Citation> citations;  // at most 16, first met first, distinct addresses
};

inline constexpr std::size_t kMaxCitations = 16;
inline constexpr std::size_t kMaxNotes = 12000;

// {"notes":...,"citations":[{"title":...,"url":...}]}
std::string web_research_text(const WebResearch& research);

// Reads a Responses `output` array, or the one-item form other providers' answers are put into.
WebResearch output_citations(const json::Value& items);
std::vector<json::Value> claude_citations(const json::Value& response);
std::vector<json::Value> annotation_citations(const json::Value& response);
std::vector<json::Value> grounding_citations(const json::Value& response);

struct WebResearchRequest {
    ApiProvider provider = ApiProvider::claude;
    std::string model;
    std::string effort;
    RequestCredential credential;
    json::Value request;  // topic, focus, selection, question
};

Result<WebResearch> request_web_research(const HttpTransport& transport, std::stop_token stop,
                                         const UsageTarget& target, const WebResearchRequest& request);

}  // namespace mirrowlane::ai
