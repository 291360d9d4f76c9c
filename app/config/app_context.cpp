/*
 * Assembles the AppContext from the constants below and from the builders of the policy, plug-in
 * settings, catalog and access table. build_app_context runs the steps that can fail through TRY,
 * so the caller gets either a complete context or the first error. The address functions parse and
 * print http(s) addresses, and share default_port so that both agree on when a port may be left
 * out.
 */
#include "app/config/app_context.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <utility>

namespace mirrowlane::config {
namespace {

constexpr std::string_view kProductName = "Mirrowlane";
constexpr std::string_view kVersion = "0.1.10";
constexpr std::string_view kIdentifier = "app.fernhold.reader";
constexpr std::string_view kDevUrl = "http://localhost:8081/";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kPackageName = "mirrowlane";

// Expects a scheme already checked to be http or https; anything but https gets 80.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

MainWindowSettings main_window_settings() {
    MainWindowSettings window;
    window.width = 1320;
    window.height = 860;
    window.min_width = 760;
    window.min_height = 560;
    window.title = std::string(kProductName);
    // The front-end draws its own title bar.
    window.decorations = false;
    return window;
}

BundleSettings bundle_settings() {
    return {.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                      "icons/icon.ico", "icons/icon.icns"}};
}

}  // namespace

Result<HttpUrl> parse_http_url(std::string_view text) {
    auto invalid = [&] { return Error("invalid address \"" + std::string(text) + "\""); };
    HttpUrl url;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return invalid();
    url.scheme = std::string(text.substr(0, scheme_end));
    if (url.scheme != "http" && url.scheme != "https") return invalid();
    std::string_view rest = text.substr(scheme_end + 3);
    if (rest.find_first_of("?#@\\") != std::string_view::npos) return invalid();

    auto slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes the whole rest as the authority.
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::string_view host = authority;
    url.port = default_port(url.scheme);
    // The last colon splits host and port, as a bracketed host has colons of its own: "[::1]:8081"
    // gives "[::1]" and 8081. In "[::1]" the closing bracket shows that there is no port.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos && !authority.ends_with(']')) {
        std::string_view digits = authority.substr(colon + 1);
        host = authority.substr(0, colon);
        unsigned port = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // The end check refuses trailing characters, as in "80a". The number is parsed as
        // unsigned, so 65536 is still seen as too large before the cast to 16 bits.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535)
            return invalid();
        url.port = static_cast<std::uint16_t>(port);
    }
    bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (host.empty() || (!bracketed && !std::all_of(host.begin(), host.end(), is_host_char))) return invalid();
    url.host = std::string(host);
    return url;
}

std::string url_text(const HttpUrl& url) {
    std::string out = url.scheme + "://" + url.host;
    // A default port is left out: port 8081 on http is printed, 443 on https is not.
    if (url.port != default_port(url.scheme)) out += ":" + std::to_string(url.port);
    return out + url.path;
}

std::string_view program_version() { return kVersion; }

Result<AppContext> build_app_context(platform::EmbeddedAssets assets) {
    AppContext context;
    context.product_name = std::string(kProductName);
    context.version = std::string(kVersion);
    context.identifier = std::string(kIdentifier);

    context.main_window = main_window_settings();
    context.security_policy = TRY(build_security_policy());
    // Rendered from the policy stored just above, so it must come second; a later change to the
    // policy would need a new rendering.
    context.content_security_policy = render_security_policy(context.security_policy);

    context.build.dev_url = TRY(parse_http_url(kDevUrl).context("development server address"));
    context.build.frontend_dist = std::filesystem::path(kFrontendDist);
    context.bundle = bundle_settings();
    context.plugins = TRY(build_plugin_settings(built_updater_host(), built_updater_pubkey()));

    context.assets = assets;
    context.default_window_icon = default_window_icon(embedded_icon_png(), std::cerr);

    context.package = {.name = std::string(kProductName),
                       .version = TRY(parse_semantic_version(kVersion).context("package version")),
                       .authors = "",
                       .description = "",
                       .package_name = kPackageName};

    auto catalog = TRY(build_permission_catalog());
    auto table = TRY(build_access_table());
    context.access = AccessAuthority{std::move(catalog), std::move(table)};
    return context;
}

}  // namespace mirrowlane::config
