#include "app/account/sync_url.hpp"

#include <utility>

#include "core/base/text.hpp"
#include "core/base/web_host.hpp"
#include "platform/http/url.hpp"

namespace mirrowlane::app {

Result<std::string> validate_sync_url(std::string_view text) {
    auto url = TRY(platform::http::parse_url(trim_white_space(text)).context("Укажите адрес сервера синхронизации"));
    // Plain HTTP is allowed only to this computer, and then to the very host the rule judged.
    const bool local = is_loopback_host(url.host);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a loopback host is a web host
    if (local) url.host = *parse_web_host(url.host);
    if (url.host.empty() || !(url.scheme == "https" || (url.scheme == "http" && local))) {
        return Error("Для удалённого сервера нужен адрес HTTPS. HTTP доступен на этом компьютере");
    }
    if (!url.user.empty() || !url.password.empty() || url.query || url.fragment) {
        return Error("Адрес сервера должен содержать только протокол, хост и путь");
    }
    while (url.path.ends_with('/')) url.path.pop_back();
    url.path += '/';
    return platform::http::to_string(url);
}

std::optional<std::string> non_empty_trimmed(std::string text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.size() == text.size()) return text;
    return std::string(trimmed);
}

}  // namespace mirrowlane::app
