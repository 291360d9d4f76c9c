/*
 * Resolves a connection id to a secret with its kind and provider, sends one structured text
 * request over it, and reads an account's balance or budget. run_ai_request resolves first and
 * then fills a TextRequest from the connection and the caller's fields. provider_account_usage
 * goes around that path: it asks for the provider's credential directly and sends a short GET.
 * Both draw on the credential source in AiContext, so that pointer must be set.
 */
#include "core/ai/connection.hpp"

#include <cmath>

#include "core/ai/exchange.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/reasoning/reasoning.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

}  // namespace

// The id "chatgpt" is handled before parse_provider because it uses an access token and not a
// provider credential; it is reported under the openai provider. An error from the credential
// source is passed on unchanged, while an unknown id gives the general request to connect.
Result<ResolvedConnection> resolve_ai_connection(const AiContext& context, std::string_view connection_id) {
    if (connection_id == "chatgpt") {
        std::string token = TRY(context.credentials->chatgpt_access());
        return ResolvedConnection{std::move(token), ConnectionKind::chatgpt, ApiProvider::openai, {}};
    }
    auto provider = parse_provider(connection_id);
    if (!provider) return Error(std::string(kConnectAi));
    ProviderAccess access = TRY(context.credentials->provider_access(*provider));
    // The presence of a quota project marks a Google session, not the id that was asked for, so
    // this test has to come before the ones for plain keys.
    if (access.quota_project)
        return ResolvedConnection{std::move(access.token), ConnectionKind::google_session, ApiProvider::gemini,
                                  *access.quota_project};
    if (*provider == ApiProvider::openai)
        return ResolvedConnection{std::move(access.token), ConnectionKind::openai_key, *provider, {}};
    return ResolvedConnection{std::move(access.token), ConnectionKind::provider_key, *provider, {}};
}

Result<std::string> run_ai_request(const AiContext& context, const AiRequest& r, std::stop_token stop) {
    ResolvedConnection connection = TRY(resolve_ai_connection(context, r.connection_id));
    TextRequest request;
    // Must run before the secret is moved into the request further down; afterwards the usage key
    // would be derived from a moved-from string.
    request.target = UsageTarget{credential_key(connection.secret), context.usage};
    request.kind = connection.kind;
    request.provider = connection.family();
    request.quota_project = connection.quota_project;
    request.time_limit = r.time_limit;
    request.model = r.model;
    // The credential source has the last word: the requested effort is only an input, and an empty
    // result means that none is sent.
    request.effort = context.credentials->effort(r.connection_id, r.model, r.requested_effort);
    request.schema_name = r.schema_name;
    request.schema = r.schema;
    request.instructions = r.instructions;
    request.prompt = r.prompt;
    request.max_output_tokens = r.max_output_tokens;
    request.client = context.transport;
    request.secret = std::move(connection.secret);
    request.sink = r.sink;
    return request_text(request, stop);
}

Result<std::optional<AccountUsage>> provider_account_usage(const AiContext& context, ApiProvider provider,
                                                           std::stop_token stop) {
    const ProviderRow& row = provider_row(provider);
    // Returns before the credential is asked for, so a provider without such an endpoint gives an
    // empty result and not a complaint about a missing connection.
    if (row.account_usage == AccountUsageKind::none) return std::optional<AccountUsage>();
    ProviderAccess access = TRY(context.credentials->provider_access(provider));
    HttpRequest request = TRY(ai_request_builder(provider, "GET", row.account_usage_path,
                                                 RequestCredential{access.token, access.quota_project}));
    request.time_limit = std::chrono::seconds(8);
    Value answer = TRY(exchange_json(*context.transport, stop, provider, std::move(request), nullptr, std::nullopt));
    const Value& data = at(answer, "data");
    if (row.account_usage == AccountUsageKind::balance) {
        const Value& code = at(answer, "code");
        // Only an integer code of 0 counts as success. Any other answer gives an empty result, not
        // an error, so callers can tell it from a failed request.
        if (!code.is_number_integer() || code.get<std::int64_t>() != 0) return std::optional<AccountUsage>();
        const Value& balance = at(data, "available_balance");
        if (!balance.is_number()) return std::optional<AccountUsage>();
        return std::optional<AccountUsage>(AccountUsage{AccountUsage::Type::balance, balance.get<double>(), 0, {}, {}});
    }
    AccountUsage usage;
    usage.type = AccountUsage::Type::budget;
    const Value& limit = at(data, "limit");
    if (limit.is_number() && limit.get<double>() >= 0) usage.limit = limit.get<double>();
    std::string key = "usage";
    // The reset period also selects the usage counter: "weekly" sets the period and reads
    // "usage_weekly". With no known period the total in "usage" is read and the period stays
    // unset.
    for (std::string_view period : {"monthly", "weekly", "daily"})
        if (is_text(at(data, "limit_reset"), period)) {
            usage.period = std::string(period);
            key = "usage_" + std::string(period);
        }
    const Value& remaining = at(data, "limit_remaining");
    // When both numbers are there, the used amount is their difference: a limit of 20 with 12.5
    // remaining gives 7.5. More remaining than the limit gives 0, never a negative amount.
    if (usage.limit && remaining.is_number()) {
        usage.used = std::max(0.0, *usage.limit - remaining.get<double>());
    } else {
        // Without that pair the chosen counter is required, and a missing or negative one makes
        // the whole result empty.
        const Value& used = at(data, key);
        if (!used.is_number() || used.get<double>() < 0) return std::optional<AccountUsage>();
        usage.used = used.get<double>();
    }
    return std::optional<AccountUsage>(std::move(usage));
}

std::string account_usage_text(const std::optional<AccountUsage>& usage) {
    std::string out;
    json::Writer w(out);
    if (!usage) {
        w.null();
        return out;
    }
    // JSON has no notation for infinity or NaN, so such a number is written as null to keep the
    // text valid.
    auto number = [&](double d) {
        if (std::isfinite(d)) w.floating(d);
        else w.null();
    };
    w.begin_object();
    w.key("type");
    if (usage->type == AccountUsage::Type::balance) {
        w.string("balance");
        w.key("available");
        number(usage->available);
    } else {
        w.string("budget");
        w.key("used");
        number(usage->used);
        w.key("limit");
        if (usage->limit) number(*usage->limit);
        else w.null();
        w.key("period");
        if (usage->period) w.string(*usage->period);
        else w.null();
    }
    w.end_object();
    return out;
}

}  // namespace mirrowlane::ai
