#include "core/ai/providers/catalog.hpp"

#include "core/ai/endpoints.hpp"

namespace mirrowlane::ai {

namespace {

struct Row {
    std::string_view id, name, path, key_variable;
};

constexpr Row kRows[] = {
    {"openai", "OpenAI", "/v1", "OPENAI_API_KEY"},     {"claude", "Claude", "/v1", "ANTHROPIC_API_KEY"},
    {"kimi", "Kimi", "/v1", "MOONSHOT_API_KEY"},       {"grok", "Grok", "/v1", "XAI_API_KEY"},
    {"gemini", "Gemini", "/v1beta", "GEMINI_API_KEY"}, {"openrouter", "OpenRouter", "/api/v1", "OPENROUTER_API_KEY"},
};

const Row& row(ApiProvider p) { return kRows[static_cast<std::size_t>(p)]; }

bool is_name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}
bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_name_part(std::string_view part) {
    if (part.empty() || !is_alnum(static_cast<unsigned char>(part[0]))) return false;
    for (unsigned char c : part)
        if (!is_name_byte(c)) return false;
    return true;
}

// Header values must not be able to end the header or smuggle another one.
bool safe_header_text(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

Error unsafe_secret() { return Error("Ключ доступа содержит недопустимые символы"); }

}  // namespace

std::optional<ApiProvider> parse_provider(std::string_view id) {
    for (ApiProvider p : kProviders)
        if (row(p).id == id) return p;
    return std::nullopt;
}

std::string_view provider_id(ApiProvider provider) { return row(provider).id; }
std::string_view display_name(ApiProvider provider) { return row(provider).name; }
std::string_view api_key_variable(ApiProvider provider) { return row(provider).key_variable; }

std::string provider_base_url(ApiProvider provider) {
    return endpoints().origin(row(provider).id) + std::string(row(provider).path);
}

std::string join_api_path(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    // The base's last segment ("/v1", "/api/v1", "/v1beta"), when the path starts with it again.
    const std::size_t slash = base.rfind('/');
    const std::size_t scheme = base.find("://");
    if (slash != std::string_view::npos && (scheme == std::string_view::npos || slash > scheme + 2)) {
        const std::string_view version = base.substr(slash);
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
    if (kind == ConnectionKind::google_session) return {secret, quota_project};
    return {secret, std::nullopt};
}

bool is_plain_model_name(std::string_view name) { return name.size() <= kMaxModelName && is_name_part(name); }

bool is_valid_model_name(ApiProvider provider, std::string_view name) {
    if (provider != ApiProvider::openrouter) return is_plain_model_name(name);
    if (name.size() > kMaxModelName) return false;
    auto slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return is_name_part(name.substr(0, slash)) && is_name_part(name.substr(slash + 1));
}

Result<std::string> ai_endpoint_path(ApiProvider provider, std::string_view model) {
    if (!is_valid_model_name(provider, model)) return Error(std::string(kInvalidModelName));
    switch (provider) {
    case ApiProvider::claude: return std::string("/messages");
    case ApiProvider::gemini: return "/models/" + std::string(model) + ":generateContent";
    case ApiProvider::openai:
    case ApiProvider::kimi:
    case ApiProvider::grok:
    case ApiProvider::openrouter: return std::string("/chat/completions");
    }
    return std::string("/chat/completions");
}

Result<Header> bearer_header(std::string_view secret) {
    if (!safe_header_text(secret)) return unsafe_secret();
    return Header{"Authorization", "Bearer " + std::string(secret)};
}

Result<HttpRequest> ai_request_builder(ApiProvider provider, std::string_view method, std::string_view path,
                                       const RequestCredential& credential) {
    if (!safe_header_text(credential.secret)) return unsafe_secret();
    if (credential.quota_project && !safe_header_text(*credential.quota_project)) return unsafe_secret();
    HttpRequest request;
    request.method = std::string(method);
    request.url = provider_url(provider, path);
    switch (provider) {
    case ApiProvider::claude:
        request.headers.push_back({"x-api-key", credential.secret});
        request.headers.push_back({"anthropic-version", "2023-06-01"});
        break;
    case ApiProvider::gemini:
        if (credential.quota_project) {
            request.headers.push_back({"Authorization", "Bearer " + credential.secret});
            request.headers.push_back({"x-goog-user-project", *credential.quota_project});
        } else {
            request.headers.push_back({"x-goog-api-key", credential.secret});
        }
        break;
    case ApiProvider::openrouter:
        request.headers.push_back({"Authorization", "Bearer " + credential.secret});
        request.headers.push_back({"X-OpenRouter-Title", "Mirrowlane"});
        break;
    case ApiProvider::openai:
    case ApiProvider::kimi:
    case ApiProvider::grok: request.headers.push_back({"Authorization", "Bearer " + credential.secret}); break;
    }
    return request;
}

}  // namespace mirrowlane::ai
