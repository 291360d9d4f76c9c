#include "app/sources/web_source.hpp"

#include "core/ai/web_url.hpp"
#include "platform/opener/opener.hpp"

namespace mirrowlane::app {

Result<void> open_web_source(const AppHandle& app, std::string_view url) {
    // The normalised form holds no space or control byte, so the opener reads it as one address.
    const std::optional<ai::WebUrl> link = ai::parse_web_url(url);
    if (!link) return Error(std::string(kInvalidWebLink));
    if (app.open_url) return app.open_url(link->href);
    return platform::open_url(link->href);
}

}  // namespace mirrowlane::app
