#include "core/ai/model_list.hpp"

#include <algorithm>
#include <set>

#include "core/ai/exchange.hpp"
#include "core/ai/json_access.hpp"
#include "core/base/utf8.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

bool has(std::string_view id, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return id.find(w) != std::string_view::npos; });
}

bool array_holds(const Value& v, std::string_view text) {
    return v.is_array() && std::any_of(v.begin(), v.end(), [&](const Value& e) { return is_text(e, text); });
}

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

}  // namespace

bool is_usable_model(ApiProvider provider, const json::Value& entry, std::string_view id) {
    switch (provider) {
    case ApiProvider::openai: {
        bool family = id.starts_with("gpt-") || (id.size() >= 2 && id[0] == 'o' && id[1] >= '0' && id[1] <= '9');
        return family && !has(id, {"audio", "realtime", "tts", "transcribe", "image", "deep-research"});
    }
    case ApiProvider::grok: return !has(id, {"imagine", "image", "voice", "video"});
    case ApiProvider::gemini:
        return id.starts_with("gemini-") && !has(id, {"image", "audio", "tts", "robotics", "computer-use"}) &&
               array_holds(at(entry, "supportedGenerationMethods"), "generateContent");
    case ApiProvider::openrouter:
        return array_holds(at(at(entry, "architecture"), "output_modalities"), "text") &&
               array_holds(at(entry, "supported_parameters"), "tools");
    case ApiProvider::claude:
    case ApiProvider::kimi: return true;
    }
    return false;
}

Result<std::vector<ApiModel>> list_provider_models(const HttpTransport& transport, std::stop_token stop,
                                                   ApiProvider provider, const RequestCredential& credential) {
    bool gemini = provider == ApiProvider::gemini;
    std::vector<ApiModel> models;
    std::set<std::string, std::less<>> taken;
    std::optional<std::string> cursor;
    for (std::size_t page = 0; page < kMaxModelPages; ++page) {
        std::string path = provider == ApiProvider::openrouter ? "/models/user" : "/models";
        std::string query;
        if (gemini) query = "pageSize=100";
        if (cursor) {
            if (!query.empty()) query += '&';
            query += (gemini ? "pageToken=" : "after_id=") + encode_query(*cursor);
        }
        if (!query.empty()) path += "?" + query;
        HttpRequest request = TRY(ai_request_builder(provider, "GET", path, credential));
        request.time_limit = std::chrono::seconds(10);
        Value body = TRY(exchange_json(transport, stop, provider, request, nullptr, std::nullopt));
        const Value& list = at(body, gemini ? "models" : "data");
        if (!list.is_array()) return Error("AI вернул некорректный список моделей");
        for (const Value& entry : list) {
            std::string id;
            if (const std::string* s = text_of(at(entry, "id"))) id = *s;
            else if (const std::string* n = text_of(at(entry, "name")); n && n->starts_with("models/"))
                id = n->substr(7);
            else continue;
            if (!is_valid_model_name(provider, id) || !is_usable_model(provider, entry, id)) continue;
            if (!taken.insert(id).second) continue;
            ReasoningProfile profile = parse_reasoning_capabilities(provider_id(provider), id, entry);
            std::string name = id;
            if (const std::string* d = text_of(at(entry, "display_name"))) name = *d;
            else if (const std::string* d2 = text_of(at(entry, "displayName"))) name = *d2;
            else if (provider == ApiProvider::openrouter)
                if (const std::string* n = text_of(at(entry, "name"))) name = *n;
            models.push_back({id, std::string(cut_scalars(name, 160)), std::move(profile)});
        }
        std::optional<std::string> next;
        if (gemini) {
            if (const std::string* t = text_of(at(body, "nextPageToken"))) next = *t;
        } else if (provider == ApiProvider::claude && at(body, "has_more") == Value(true)) {
            if (const std::string* t = text_of(at(body, "last_id"))) next = *t;
        }
        if (!next || next->empty() || next == cursor) break;
        cursor = std::move(next);
    }
    if (models.empty()) return Error(std::string(display_name(provider)) + " не вернул доступных текстовых моделей");
    if (provider == ApiProvider::openai || provider == ApiProvider::kimi || provider == ApiProvider::grok)
        std::sort(models.begin(), models.end(), [](const ApiModel& a, const ApiModel& b) { return a.slug > b.slug; });
    return models;
}

}  // namespace mirrowlane::ai
