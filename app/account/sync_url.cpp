#include "app/account/sync_url.hpp"

#include <array>
#include <utility>

#include "core/base/text.hpp"
#include "platform/http/url.hpp"

namespace mirrowlane::app {
namespace {

// Plain HTTP is allowed only to this computer.
constexpr std::array<std::string_view, 3> kLocalHosts = {"localhost", "127.0.0.1", "[::1]"};

bool is_local(const platform::http::Url& url) {
    for (std::string_view host : kLocalHosts) {
        if (url.host == host) return true;
    }
    return false;
}

}  // namespace

Result<std::string> validate_sync_url(std::string_view text) {
    auto url = TRY(platform::http::parse_url(trim_white_space(text)).context("Укажите адрес сервера синхронизации"));
    if (url.host.empty() || !(url.scheme == "https" || (url.scheme == "http" && is_local(url)))) {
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
