#include "core/ai/endpoints.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/ai/web_url.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/environment.hpp"
#include "core/base/web_host.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

namespace {

constexpr std::string_view kVariable = "MIRROWLANE_ENDPOINTS";
// A few dozen names fit in a few kilobytes; anything near this is not an endpoints file.
constexpr std::size_t kOverridesLimit = 1 << 20;

struct Installed {
    std::mutex mutex;
    // Replaced endpoints stay alive: callers hold references for the length of a request.
    std::vector<std::unique_ptr<const Endpoints>> all;
    std::atomic<const Endpoints*> current{nullptr};
};

Installed& installed() {
    static Installed state;
    return state;
}

}  // namespace

const std::string& Endpoints::origin(std::string_view name) const {
    auto it = origins.find(name);
    if (it == origins.end()) invariant_failed("known endpoint name");
    return it->second;
}

Endpoints default_endpoints() {
    Endpoints e;
    e.origins = {
        {"openai", "https://api.openai.com"},
        {"claude", "https://api.anthropic.com"},
        {"kimi", "https://api.moonshot.ai"},
        {"grok", "https://api.x.ai"},
        {"gemini", "https://generativelanguage.googleapis.com"},
        {"openrouter", "https://openrouter.ai"},
        // Google's OAuth 2.0 service: the sign-in page the browser opens, and the token endpoint.
        {"google_oauth_authorize", "https://accounts.google.com"},
        {"google_oauth_token", "https://oauth2.googleapis.com"},
        // The ChatGPT sign-in service (also the ID tokens' issuer and key set) and the web app.
        {"chatgpt_auth", "https://auth.openai.com"},
        {"chatgpt", "https://chatgpt.com"},
        // The public MCP registry API and the two README server lists of the MCP directory.
        {"mcp_registry", "https://registry.modelcontextprotocol.io"},
        {"mcp_community", "https://raw.githubusercontent.com"},
        {"mcp_remote", "https://raw.githubusercontent.com"},
        // The Node.js download site, for the runtime of installed catalog servers.
        {"node_dist", "https://nodejs.org"},
        // The update feed's host is a build setting; empty here means "as the build configured it".
        {"updater", ""},
    };
    return e;
}

Result<Endpoints> parse_endpoint_overrides(std::string_view json_text) {
    auto value = json::parse_value(json_text);
    if (!value)
        return std::move(value).error().context("Файл адресов служб (" + std::string(kVariable) + ") не читается");
    if (!value->is_object())
        return Error("Файл адресов служб (" + std::string(kVariable) + ") должен быть объектом JSON");
    Endpoints out = default_endpoints();
    for (auto& [name, origin] : value->items()) {
        auto it = out.origins.find(name);
        if (it == out.origins.end()) return Error("Неизвестная служба в " + std::string(kVariable) + ": " + name);
        if (!origin.is_string()) return Error("Адрес службы " + name + " должен быть строкой");
        const std::string& text = origin.get_ref<const std::string&>();
        auto url = parse_web_url(text);
        // An origin: scheme, host and port only.
        bool bare =
            url && url->path == "/" &&
            url->href == url->scheme + "://" + url->host + (url->port ? ":" + std::to_string(*url->port) : "") + "/";
        if (!bare) return Error("Адрес службы " + name + " должен иметь вид http://127.0.0.1:ПОРТ: " + text);
        if (!is_loopback_host(url->host))
            return Error("Адрес службы " + name + " можно заменить только адресом этого компьютера: " + text);
        it->second = url->href.substr(0, url->href.size() - 1);
    }
    return out;
}

Result<Endpoints> endpoints_from_environment() {
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the name is a literal, so a NUL ends it
    auto path = env_text(kVariable.data());
    if (!path) return default_endpoints();
    auto text = read_file(*path, kOverridesLimit);
    if (!text) {
        // The reader's own words name the file again; the system's reason is what adds to ours.
        const Error* reason = &text.error();
        while (reason->cause() != nullptr) reason = reason->cause();
        return Error(reason->message()).context("Не удалось прочитать файл адресов служб " + *path);
    }
    return parse_endpoint_overrides(*text);
}

const Endpoints& endpoints() {
    Installed& state = installed();
    if (const Endpoints* e = state.current.load(std::memory_order_acquire)) return *e;
    std::lock_guard lock(state.mutex);
    if (const Endpoints* e = state.current.load(std::memory_order_acquire)) return *e;
    state.all.push_back(std::make_unique<const Endpoints>(default_endpoints()));
    state.current.store(state.all.back().get(), std::memory_order_release);
    return *state.all.back();
}

void install_endpoints(Endpoints endpoints) {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    state.all.push_back(std::make_unique<const Endpoints>(std::move(endpoints)));
    state.current.store(state.all.back().get(), std::memory_order_release);
}

}  // namespace mirrowlane::ai
