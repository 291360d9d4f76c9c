#include "app/native_update/update_feed.hpp"

#include <cstdlib>

#include "app/config/plugin_settings.hpp"
#include "app/native_update/plugin_settings.hpp"
#include "core/base/atomic_file.hpp"
#include "core/json/value.hpp"
#include "platform/http/url.hpp"
#include "platform/updater/updater.hpp"

namespace mirrowlane::native_update {
namespace {

constexpr std::string_view kEndpointsVariable = "MIRROWLANE_ENDPOINTS";
constexpr std::string_view kCaVariable = "MIRROWLANE_ENDPOINTS_CA";
constexpr std::size_t kMaxEndpointsFile = 1 << 20;

std::optional<std::string> env_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// "scheme://host:port" with nothing after it, on this machine.
Result<std::string> loopback_origin(const std::string& text) {
    const std::string shape = "Адрес службы " + std::string(kUpdaterEndpoint) + " должен иметь вид https://127.0.0.1:ПОРТ: " + text;
    auto url = platform::http::parse_url(text);
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->user.empty() || !url->password.empty() ||
        url->path != "/" || url->query || url->fragment || text.ends_with('/'))
        return Error(shape);
    if (!platform::updater::is_loopback_host(url->host))
        return Error("Адрес службы " + std::string(kUpdaterEndpoint) + " можно заменить только адресом этого компьютера: " + text);
    std::string origin = url->scheme + "://" + url->host;
    if (url->port) origin += ":" + std::to_string(*url->port);
    return origin;
}

}  // namespace

Result<UpdateFeed> choose_update_feed(std::vector<std::string> configured, const std::optional<std::string>& endpoints_text,
                                      const std::optional<std::filesystem::path>& ca_file) {
    UpdateFeed feed{.endpoints = std::move(configured)};
    if (!endpoints_text) return feed;
    const std::string file = "Файл адресов служб (" + std::string(kEndpointsVariable) + ")";
    auto value = TRY(json::parse_value(*endpoints_text).context(file + " не читается"));
    if (!value.is_object()) return Error(file + " должен быть объектом JSON");
    auto entry = value.find(kUpdaterEndpoint);
    if (entry == value.end()) return feed;
    if (!entry->is_string()) return Error("Адрес службы " + std::string(kUpdaterEndpoint) + " должен быть строкой");
    const std::string origin = TRY(loopback_origin(entry->get<std::string>()));
    feed.endpoints = {origin + std::string(config::kUpdateFeedPath)};
    feed.ca_file = ca_file;
    return feed;
}

Result<UpdateFeed> update_feed_from_environment() {
    std::optional<std::string> text;
    if (auto path = env_text(kEndpointsVariable)) {
        auto read = read_file(*path, kMaxEndpointsFile);
        if (!read) return std::move(read).error().context("Не удалось прочитать файл адресов служб " + *path);
        if (read->size() > kMaxEndpointsFile) return Error("Файл адресов служб " + *path + " больше 1 МиБ");
        text = std::move(*read);
    }
    std::optional<std::filesystem::path> ca_file;
    if (auto path = env_text(kCaVariable)) ca_file = std::filesystem::path(*path);
    auto plugin = TRY(compiled_updater_plugin_settings());
    return choose_update_feed(std::move(plugin.endpoints), text, ca_file);
}

}  // namespace mirrowlane::native_update
