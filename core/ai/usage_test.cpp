/*
 * Checks header parsing, event parsing and the tables through the public functions, using
 * hand-built response heads and JSON events. Each test owns a local UsageTables, so nothing
 * carries over between tests, but within a test the steps build on each other: later checks depend
 * on what earlier calls stored.
 */
#include "core/ai/usage.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::ai {
namespace {

using json::Value;

// The status text is left empty, since the parsers tested here do not read it.
ResponseHead head(std::uint16_t status, std::vector<Header> headers) {
    return ResponseHead{status, std::move(headers)};
}

TEST(RateLimitHeaders, Families) {
    UsageTables tables;
    UsageTarget target{"k", &tables};
    // A valid pair under status 500 must leave the table empty.
    record_rate_limit_headers(ApiProvider::kimi,
                              head(500,
                                   {{"x-ratelimit-limit-requests", "10"}, {"x-ratelimit-remaining-requests", "1"}}),
                              "m", target);
    EXPECT_FALSE(provider_usage_for(tables, ApiProvider::kimi, "k"));
    // Each family tests one rule. Requests pass with a plus sign but lose their 49-byte reset
    // text; tokens fail on the leading space, input tokens on a zero limit, output tokens on 11
    // left of 10. Project tokens pass with 5 of 5, and the anthropic names are ignored for Kimi.
    record_rate_limit_headers(ApiProvider::kimi,
                              head(429, {{"x-ratelimit-limit-requests", "+10"},
                                         {"x-ratelimit-remaining-requests", "1"},
                                         {"x-ratelimit-reset-requests", std::string(49, 's')},
                                         {"x-ratelimit-limit-tokens", " 10"},
                                         {"x-ratelimit-remaining-tokens", "1"},
                                         {"x-ratelimit-limit-input-tokens", "0"},
                                         {"x-ratelimit-remaining-input-tokens", "0"},
                                         {"x-ratelimit-limit-output-tokens", "10"},
                                         {"x-ratelimit-remaining-output-tokens", "11"},
                                         {"x-ratelimit-limit-project-tokens", "5"},
                                         {"x-ratelimit-remaining-project-tokens", "5"},
                                         {"x-ratelimit-reset-project-tokens", "1m2s"},
                                         {"anthropic-ratelimit-tokens-limit", "9"},
                                         {"anthropic-ratelimit-tokens-remaining", "9"}}),
                              "m", target);
    auto usage = provider_usage_for(tables, ApiProvider::kimi, "k");
    // FAIL returns from the test, so the code below never reads an empty optional.
    if (!usage) FAIL() << "usage is empty";
    EXPECT_EQ(usage->windows,
              (std::vector<RateLimitEntry>{{"requests", 10, 1, std::nullopt}, {"projectTokens", 5, 5, "1m2s"}}));
    EXPECT_FALSE(provider_usage_for(tables, ApiProvider::kimi, "other"));
    auto before = usage->observed_at;
    // A success without limit headers must keep the earlier record. Were it gone, value_or would
    // supply an observed time of 0 and the comparison would fail.
    record_rate_limit_headers(ApiProvider::kimi, head(200, {}), "m", target);
    EXPECT_EQ(provider_usage_for(tables, ApiProvider::kimi, "k").value_or(ProviderUsage{}).observed_at, before);
    // The reverse of the Kimi case: for Claude the x-ratelimit pair is ignored and only the
    // anthropic pair is recorded.
    record_rate_limit_headers(ApiProvider::claude,
                              head(200, {{"anthropic-ratelimit-tokens-limit", "9"},
                                         {"anthropic-ratelimit-tokens-remaining", "8"},
                                         {"x-ratelimit-limit-requests", "1"},
                                         {"x-ratelimit-remaining-requests", "1"}}),
                              std::nullopt, target);
    // Only the first 14 characters are compared, because the time that follows changes with every
    // run.
    EXPECT_EQ(provider_usage_text(provider_usage_for(tables, ApiProvider::claude, "k")).substr(0, 14),
              R"({"observedAt":)");
    EXPECT_EQ(provider_usage_for(tables, ApiProvider::claude, "k").value_or(ProviderUsage{}).windows,
              (std::vector<RateLimitEntry>{{"tokens", 9, 8, std::nullopt}}));
}

TEST(ChatgptWindows, HeadersEventsAndMerging) {
    // Zero use with neither minutes nor reset time says nothing, so no window results.
    EXPECT_TRUE(usage_windows(head(200, {{"x-codex-primary-used-percent", "0"}})).empty());
    // Windows are read despite status 500, and the refused NaN of the secondary window does not
    // cost the primary one.
    auto windows = usage_windows(head(500, {{"x-codex-primary-used-percent", "12.5"},
                                            {"x-codex-primary-window-minutes", "300"},
                                            {"x-codex-secondary-used-percent", "NaN"}}));
    EXPECT_EQ(windows, (std::vector<UsageWindow>{{"primary", 12.5, 300, std::nullopt}}));
    // The -1 parses as a number and is refused for being negative; the " 5" below already fails to
    // parse because of its space.
    EXPECT_TRUE(usage_windows(head(200, {{"x-codex-secondary-used-percent", "-1"}})).empty());
    EXPECT_TRUE(usage_windows(head(200, {{"x-codex-secondary-used-percent", " 5"}})).empty());

    auto event = [](const char* text) { return parse_rate_limit_event(Value::parse(text)); };
    EXPECT_EQ(
        event(
            R"({"type":"codex.rate_limits","metered_limit_name":"CODEX","rate_limits":{"primary":{"used_percent":1}}})")
            .size(),
        1u);
    EXPECT_TRUE(
        event(R"({"type":"codex.rate_limits","limit_name":"codex-other","rate_limits":{"primary":{"used_percent":1}}})")
            .empty());
    // A metered name that is not text falls back to limit_name, which matches.
    EXPECT_EQ(
        event(
            R"({"type":"codex.rate_limits","metered_limit_name":1,"limit_name":"codex","rate_limits":{"primary":{"used_percent":1}}})")
            .size(),
        1u);
    // A float for the minutes and a negative reset time leave both fields empty, yet the 1 percent
    // keeps the window.
    EXPECT_EQ(
        event(
            R"({"type":"codex.rate_limits","rate_limits":{"primary":{"used_percent":1,"window_minutes":10080.0,"reset_at":-1}}})"),
        (std::vector<UsageWindow>{{"primary", 1, std::nullopt, std::nullopt}}));
    // These minutes are one past the 32-bit range and are dropped; with 0 percent used nothing is
    // left, so the window goes too.
    EXPECT_EQ(
        event(
            R"({"type":"codex.rate_limits","rate_limits":{"primary":{"used_percent":0,"window_minutes":4294967296}}})")
            .size(),
        0u);

    UsageTables tables;
    // Stored out of order on purpose: the result must be sorted by name, with primary replaced by
    // the second call and secondary kept.
    store_provider_usage({"a", &tables}, std::vector<UsageWindow>{{"secondary", 2, 1, 1}, {"primary", 1, 1, 1}});
    store_provider_usage({"a", &tables}, std::vector<UsageWindow>{{"primary", 5, 1, 1}});
    EXPECT_EQ(chatgpt_windows_for(tables, "a"),
              (std::vector<UsageWindow>{{"primary", 5, 1, 1}, {"secondary", 2, 1, 1}}));
    // There is a single ChatGPT slot, so storing under b discards the windows of a.
    store_provider_usage({"b", &tables}, std::vector<UsageWindow>{{"primary", 7, 1, 1}});
    EXPECT_EQ(chatgpt_windows_for(tables, "b"), (std::vector<UsageWindow>{{"primary", 7, 1, 1}}));
    EXPECT_TRUE(chatgpt_windows_for(tables, "a").empty());
    // A fixed digest pins the key format; a change to how the secret is written before hashing
    // would show up here.
    EXPECT_EQ(credential_key("k"), "376ef11c501bb9f642d3213b8932e6da11dba03cc964c976cc04993d1a9978c8");
}

}  // namespace
}  // namespace mirrowlane::ai
