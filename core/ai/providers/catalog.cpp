/*
 * Holds one constant table with a row per AI provider and answers questions about a provider from
 * its row. Lookups index the table by the enum value, so the row order is checked at compile time.
 * The filters at the top judge entries of a provider's model list and are reached through the
 * rows. A request is put together in steps: the model name is validated and turned into a path,
 * the path is joined to the base address, and the credential is checked before the family's
 * adapter writes it into headers.
 */
#include "core/ai/providers/catalog.hpp"

#include <algorithm>

#include "core/ai/endpoints.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/wire.hpp"

namespace mirrowlane::ai {

namespace {

// Matches a word anywhere in the id, so "gpt-image-1" is caught by "image" although it starts like
// a usable model.
bool has(std::string_view id, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return id.find(w) != std::string_view::npos; });
}

// A value that is not an array holds nothing, so a listing entry without the field fails the
// filter instead of passing it.
bool array_holds(const json::Value& v, std::string_view text) {
    return v.is_array() && std::any_of(v.begin(), v.end(), [&](const json::Value& e) { return is_text(e, text); });
}

bool any_model(const json::Value&, std::string_view) { return true; }

bool openai_model(const json::Value&, std::string_view id) {
    // The length is tested before id[1] is read. "o3-mini" counts as family, while "omni-x" does
    // not, because a digit must follow the "o".
    bool family = id.starts_with("gpt-") || (id.size() >= 2 && id[0] == 'o' && id[1] >= '0' && id[1] <= '9');
    return family && !has(id, {"audio", "realtime", "tts", "transcribe", "image", "deep-research"});
}

bool grok_model(const json::Value&, std::string_view id) { return !has(id, {"imagine", "image", "voice", "video"}); }

bool gemini_model(const json::Value& entry, std::string_view id) {
    return id.starts_with("gemini-") && !has(id, {"image", "audio", "tts", "robotics", "computer-use"}) &&
           array_holds(at(entry, "supportedGenerationMethods"), "generateContent");
}

bool openrouter_model(const json::Value& entry, std::string_view) {
    return array_holds(at(at(entry, "architecture"), "output_modalities"), "text") &&
           array_holds(at(entry, "supported_parameters"), "tools");
}

// Rows must stand in enum order, since row() uses the enum value as the index. In
// tool_choice_models null and "" differ: null forces a tool call for no model, while Grok's "" is
// a prefix of every name and forces it for all of them. Kimi's "kimi-k3" takes in "kimi-k3-pro"
// but not "kimi-k2".
constexpr ProviderRow kRows[] = {
    {.provider = ApiProvider::openai,
     .id = "openai",
     .name = "OpenAI",
     .endpoint = "openai",
     .api_path = "/v1",
     .key_variable = "OPENAI_API_KEY",
     .wire = WireFamily::responses,
     .models_newest_first = true,
     .usable_model = openai_model},
    {.provider = ApiProvider::claude,
     .id = "claude",
     .name = "Claude",
     .endpoint = "claude",
     .api_path = "/v1",
     .key_variable = "ANTHROPIC_API_KEY",
     .wire = WireFamily::messages,
     .web_search = WebSearch::request_tool,
     .web_search_tool = R"({"type":"web_search_20250305","name":"web_search","max_uses":5})",
     .usable_model = any_model},
    // Kimi's thinking models need room beyond the answer itself.
    {.provider = ApiProvider::kimi,
     .id = "kimi",
     .name = "Kimi",
     .endpoint = "kimi",
     .api_path = "/v1",
     .key_variable = "MOONSHOT_API_KEY",
     .wire = WireFamily::chat_completions,
     .min_output_tokens = 16000,
     .tool_choice_models = "kimi-k3",
     .web_search = WebSearch::search_endpoint,
     .models_newest_first = true,
     .usable_model = any_model,
     .account_usage = AccountUsageKind::balance,
     .account_usage_path = "/users/me/balance"},
    {.provider = ApiProvider::grok,
     .id = "grok",
     .name = "Grok",
     .endpoint = "grok",
     .api_path = "/v1",
     .key_variable = "XAI_API_KEY",
     .wire = WireFamily::chat_completions,
     .tool_choice_models = "",
     .web_search = WebSearch::responses_tool,
     .models_newest_first = true,
     .usable_model = grok_model},
    {.provider = ApiProvider::gemini,
     .id = "gemini",
     .name = "Gemini",
     .endpoint = "gemini",
     .api_path = "/v1beta",
     .key_variable = "GEMINI_API_KEY",
     .wire = WireFamily::gemini,
     .web_search = WebSearch::request_tool,
     .web_search_tool = R"({"googleSearch":{}})",
     .usable_model = gemini_model,
     .sign_in = SignIn::google_oauth},
    {.provider = ApiProvider::openrouter,
     .id = "openrouter",
     .name = "OpenRouter",
     .endpoint = "openrouter",
     .api_path = "/api/v1",
     .key_variable = "OPENROUTER_API_KEY",
     .wire = WireFamily::chat_completions,
     .extra_header_name = "X-OpenRouter-Title",
     .extra_header_value = "Mirrowlane",
     .vendor_model_names = true,
     .nested_reasoning = true,
     .web_search = WebSearch::request_tool,
     .web_search_tool = R"({"type":"openrouter:web_search"})",
     .models_path = "/models/user",
     .model_name_field = true,
     .usable_model = openrouter_model,
     .account_usage = AccountUsageKind::key_budget,
     .account_usage_path = "/key",
     .sign_in = SignIn::openrouter_key_exchange},
};

// Equality covers length as well as order, so a provider added to kProviders without a row here
// stops the build.
static_assert(std::ranges::equal(kRows, kProviders, {}, &ProviderRow::provider),
              "provider rows are in the order of kProviders");
static_assert(std::ranges::equal(kRows, kProviderIds, {}, &ProviderRow::id), "provider rows carry the identifiers");

// No range check: the value must be one of the enumerators, or the index runs past the table.
const ProviderRow& row(ApiProvider p) { return kRows[static_cast<std::size_t>(p)]; }

// A slash, space, "?" or "%" is not among these bytes, nor is any byte above 0x7f, so a name made
// of them stays within one segment of a URL path.
bool is_name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}
bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_name_part(std::string_view part) {
    // The empty case comes first because part[0] needs a byte to read. Names such as "-a" or ".."
    // fail on their first byte.
    if (part.empty() || !is_alnum(static_cast<unsigned char>(part[0]))) return false;
    for (unsigned char c : part)
        if (!is_name_byte(c)) return false;
    return true;
}

// Header values must not be able to end the header or smuggle another one.
bool safe_header_text(std::string_view text) {
    // Reading the bytes as unsigned matters: with a signed char, UTF-8 bytes above 0x7f would be
    // negative, fall below 0x20 and be refused. Tab is refused along with CR, LF and NUL.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

Error unsafe_secret() { return Error("Ключ доступа содержит недопустимые символы"); }

}  // namespace

std::span<const ProviderRow> provider_rows() { return kRows; }
const ProviderRow& provider_row(ApiProvider provider) { return row(provider); }
WireFamily wire_family(ApiProvider provider) { return row(provider).wire; }

std::optional<ApiProvider> parse_provider(std::string_view id) {
    for (ApiProvider p : kProviders)
        if (row(p).id == id) return p;
    return std::nullopt;
}

std::string_view provider_id(ApiProvider provider) { return row(provider).id; }
std::string_view display_name(ApiProvider provider) { return row(provider).name; }
std::string_view api_key_variable(ApiProvider provider) { return row(provider).key_variable; }

// The origin is looked up by the row's endpoint name while the version path is fixed in the row,
// so another origin still gets "/v1beta" or "/api/v1".
std::string provider_base_url(ApiProvider provider) {
    return endpoints().origin(row(provider).endpoint) + std::string(row(provider).api_path);
}

std::string join_api_path(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    // The base's last segment ("/v1", "/api/v1", "/v1beta"), when the path starts with it again.
    const std::size_t slash = base.rfind('/');
    const std::size_t scheme = base.find("://");
    if (slash != std::string_view::npos && (scheme == std::string_view::npos || slash > scheme + 2)) {
        const std::string_view version = base.substr(slash);
        // The match must end at a segment border: "/v10/models" starts with "/v1", but the next
        // byte is "0", so nothing is cut and the path is added whole.
        if (path.starts_with(version) && (path.size() == version.size() || path[version.size()] == '/'))
            path.remove_prefix(version.size());
    }
    std::string url(base);
    if (!path.empty() && path.front() != '/') url += '/';
    url += path;
    return url;
}

std::string provider_url(ApiProvider provider, std::string_view path) {
    return join_api_path(provider_base_url(provider), path);
}

ApiProvider ResolvedConnection::family() const {
    switch (kind) {
    case ConnectionKind::openai_key:
    case ConnectionKind::chatgpt: return ApiProvider::openai;
    case ConnectionKind::provider_key: return provider;
    case ConnectionKind::google_session: return ApiProvider::gemini;
    }
    return ApiProvider::openai;
}

RequestCredential ResolvedConnection::credential() const {
    // Only a Google session fills the optional project; the other kinds leave it unset, whatever
    // the field holds.
    if (kind == ConnectionKind::google_session) return {secret, quota_project};
    return {secret, std::nullopt};
}

bool is_plain_model_name(std::string_view name) { return name.size() <= kMaxModelName && is_name_part(name); }

bool is_valid_model_name(ApiProvider provider, std::string_view name) {
    if (!row(provider).vendor_model_names) return is_plain_model_name(name);
    if (name.size() > kMaxModelName) return false;
    auto slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    // Splitting at the first slash is enough: "a/b/c" gives "a" and "b/c", and the second part
    // fails because a slash is not a name byte. An empty side fails too.
    return is_name_part(name.substr(0, slash)) && is_name_part(name.substr(slash + 1));
}

Result<std::string> ai_endpoint_path(ApiProvider provider, std::string_view model) {
    // Validation comes before the path is made because the Gemini path carries the model name
    // itself.
    if (!is_valid_model_name(provider, model)) return Error(std::string(kInvalidModelName));
    return adapter_for(wire_family(provider)).endpoint_path(model);
}

Result<Header> bearer_header(std::string_view secret) {
    if (!safe_header_text(secret)) return unsafe_secret();
    return Header{"Authorization", "Bearer " + std::string(secret)};
}

Result<HttpRequest> ai_request_builder(ApiProvider provider, std::string_view method, std::string_view path,
                                       const RequestCredential& credential) {
    // Both values are checked before the request is started, so a refused credential leaves no
    // half-built request.
    if (!safe_header_text(credential.secret)) return unsafe_secret();
    if (credential.quota_project && !safe_header_text(*credential.quota_project)) return unsafe_secret();
    HttpRequest request;
    request.method = std::string(method);
    request.url = provider_url(provider, path);
    adapter_for(wire_family(provider)).authenticate(request.headers, credential);
    if (const ProviderRow& r = row(provider); !r.extra_header_name.empty())
        request.headers.push_back({std::string(r.extra_header_name), std::string(r.extra_header_value)});
    return request;
}

}  // namespace mirrowlane::ai
