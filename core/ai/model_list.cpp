/*
 * Walks a provider's paged model list and turns the entries that pass the name and usability
 * checks into ApiModel values. What differs between providers comes from the provider row and the
 * wire adapter, so the loop itself names none. A failed request or a page without a list ends the
 * call with an error and drops the pages already read. Repeats are removed after the last page,
 * and only then is an empty result refused and the order settled.
 */
#include "core/ai/model_list.hpp"

#include <algorithm>
#include <numeric>

#include "core/ai/exchange.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/wire.hpp"
#include "core/base/utf8.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

// Works byte by byte, so "a/b=" becomes "a%2Fb%3D" and a multi-byte character becomes several
// escapes. The unsigned type matters: a negative char would index outside kHex.
std::string encode_query(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Drops every model whose slug an earlier one has, keeping the order of the rest: pages may
// repeat an entry. Sorting positions costs no copy of the slugs, which a set of them would.
void keep_first_of_each_slug(std::vector<ApiModel>& models) {
    std::vector<std::size_t> order(models.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stability keeps equal slugs in list order, so the first of each run is the earliest. Slugs
    // b, a, b sort to positions 1, 0, 2; position 2 is marked and b, a remain.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return models[a].slug < models[b].slug; });
    std::vector<bool> repeated(models.size());
    for (std::size_t i = 1; i < order.size(); ++i)
        if (models[order[i]].slug == models[order[i - 1]].slug) repeated[order[i]] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < models.size(); ++i)
        if (!repeated[i]) {
            // Skips moving an element onto itself, which could empty its strings.
            if (kept != i) models[kept] = std::move(models[i]);
            ++kept;
        }
    models.erase(models.begin() + static_cast<std::ptrdiff_t>(kept), models.end());
}

}  // namespace

bool is_usable_model(ApiProvider provider, const json::Value& entry, std::string_view id) {
    return provider_row(provider).usable_model(entry, id);
}

Result<std::vector<ApiModel>> list_provider_models(const HttpTransport& transport, std::stop_token stop,
                                                   ApiProvider provider, const RequestCredential& credential) {
    const ProviderRow& row = provider_row(provider);
    const WireAdapter& wire = adapter_for(row.wire);
    std::vector<ApiModel> models;
    std::optional<std::string> cursor;
    // Reaching the cap is no error: the models gathered so far are still returned.
    for (std::size_t page = 0; page < kMaxModelPages; ++page) {
        std::string path(row.models_path);
        std::string query(wire.models_query);
        if (cursor) {
            if (!query.empty()) query += '&';
            // The value follows models_cursor directly, so the adapter's text must bring its own
            // "=".
            query += std::string(wire.models_cursor) + encode_query(*cursor);
        }
        if (!query.empty()) path += "?" + query;
        HttpRequest request = TRY(ai_request_builder(provider, "GET", path, credential));
        request.time_limit = std::chrono::seconds(10);
        Value body = TRY(exchange_json(transport, stop, provider, std::move(request), nullptr, std::nullopt));
        const Value& list = at(body, wire.models_key);
        if (!list.is_array()) return Error("AI вернул некорректный список моделей");
        for (const Value& entry : list) {
            std::string_view id;
            // An "id" wins; otherwise a "name" such as "models/abc" gives "abc", 7 being the
            // length of the prefix. Entries with neither are skipped. The views point into body,
            // so they are copied before the page ends.
            if (const std::string* s = text_of(at(entry, "id"))) id = *s;
            else if (const std::string* n = text_of(at(entry, "name")); n && n->starts_with("models/"))
                id = std::string_view(*n).substr(7);
            else continue;
            if (!is_valid_model_name(provider, id) || !is_usable_model(provider, entry, id)) continue;
            ReasoningProfile profile = parse_reasoning_capabilities(provider_id(provider), id, entry);
            std::string_view name = id;
            if (const std::string* d = text_of(at(entry, "display_name"))) name = *d;
            else if (const std::string* d2 = text_of(at(entry, "displayName"))) name = *d2;
            else if (row.model_name_field)
                if (const std::string* n = text_of(at(entry, "name"))) name = *n;
            models.push_back({std::string(id), std::string(cut_scalars(name, 160)), std::move(profile)});
        }
        std::optional<std::string> next = wire.next_models_cursor(body);
        // A cursor equal to the last one would fetch the same page again. Cursors that alternate
        // are stopped only by the page cap.
        if (!next || next->empty() || next == cursor) break;
        cursor = std::move(next);
    }
    keep_first_of_each_slug(models);
    // Also reached when the provider did list models but the checks dropped every one.
    if (models.empty()) return Error(std::string(display_name(provider)) + " не вернул доступных текстовых моделей");
    // Compares slugs as text and reads no date; without the flag the provider's own order stands.
    if (row.models_newest_first)
        std::sort(models.begin(), models.end(), [](const ApiModel& a, const ApiModel& b) { return a.slug > b.slug; });
    return models;
}

}  // namespace mirrowlane::ai
