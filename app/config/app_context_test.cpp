/*
 * Checks the context that build_app_context returns, setting by setting, and the HTTP address
 * parser beside it. One context is built before the first Context test and shared by that group
 * through a static pointer, so a test must not change it. Expected values are written out as
 * literals, which means a changed setting has to be repeated in its test. The address test at the
 * end needs no context and sends text through parse_http_url and url_text.
 */
#include "app/config/app_context.hpp"

#include <array>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace mirrowlane::config {
namespace {

class Context : public ::testing::Test {
protected:
    // On a failed build ASSERT_TRUE prints the joined error and returns at once, so context_ stays
    // null.
    static void SetUpTestSuite() {
        auto built = build_app_context(platform::EmbeddedAssets{kFiles, {}});
        ASSERT_TRUE(built) << built.error().joined();
        context_ = new AppContext(std::move(*built));
    }
    // Deleting a null pointer does nothing, so this also works after a failed build.
    static void TearDownTestSuite() { delete context_; }

    // Static because the context refers to this very array: the asset test compares data pointers.
    // The array must outlive the context.
    static constexpr std::array<platform::EmbeddedFile, 1> kFiles = {
        platform::EmbeddedFile{"/index.html", "text/html", "<!doctype html>"}};
    static AppContext* context_;
};
AppContext* Context::context_ = nullptr;

TEST_F(Context, Identity) {
    EXPECT_EQ(context_->product_name, "Mirrowlane");
    EXPECT_EQ(context_->version, "0.1.10");
    EXPECT_EQ(context_->identifier, "app.fernhold.reader");
}

TEST_F(Context, MainWindow) {
    const MainWindowSettings& w = context_->main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_TRUE(w.create);
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 1320);
    EXPECT_EQ(w.height, 860);
    EXPECT_EQ(w.min_width, 760);
    EXPECT_EQ(w.min_height, 560);
    EXPECT_FALSE(w.max_width);
    EXPECT_FALSE(w.max_height);
    EXPECT_FALSE(w.x);
    EXPECT_FALSE(w.y);
    EXPECT_FALSE(w.center);
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.focus);
    EXPECT_FALSE(w.maximized);
    EXPECT_TRUE(w.resizable);
    EXPECT_EQ(w.title, "Mirrowlane");
    // No system frame, but the shadow stays.
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.shadow);
    EXPECT_EQ(w.title_bar_style, TitleBarStyle::standard);
    EXPECT_EQ(w.scroll_bar_style, "default");

    // Everything else is what a window gets when its settings leave the key out.
    MainWindowSettings rest = w;
    // The six settings that differ on purpose are set back to their defaults in the copy, so one
    // comparison covers the rest. A further setting that should differ needs a line here and its
    // own check above.
    const MainWindowSettings defaults;
    rest.width = defaults.width;
    rest.height = defaults.height;
    rest.min_width = defaults.min_width;
    rest.min_height = defaults.min_height;
    rest.title = defaults.title;
    rest.decorations = defaults.decorations;
    EXPECT_EQ(rest, defaults);
}

TEST_F(Context, SecurityPolicyText) {
    EXPECT_EQ(context_->content_security_policy,
              "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob: https:; font-src 'self'");
    // The stored text must equal the rendered structured policy, so the two forms cannot drift
    // apart.
    EXPECT_EQ(context_->content_security_policy, render_security_policy(context_->security_policy));
}

TEST_F(Context, BuildAndBundleSettings) {
    EXPECT_EQ(url_text(context_->build.dev_url), "http://localhost:8081/");
    EXPECT_EQ(context_->build.dev_url.host, "localhost");
    EXPECT_EQ(context_->build.dev_url.port, 8081);
    EXPECT_EQ(context_->build.dev_url.path, "/");
    EXPECT_EQ(context_->build.frontend_dist, std::filesystem::path("../dist"));
    EXPECT_EQ(context_->bundle.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.png", "icons/icon.ico", "icons/icon.icns"}));
}

TEST_F(Context, PackageInformation) {
    const PackageInfo& p = context_->package;
    EXPECT_EQ(p.name, "Mirrowlane");
    EXPECT_EQ(p.version.major, 0u);
    EXPECT_EQ(p.version.minor, 1u);
    EXPECT_EQ(p.version.patch, 10u);
    EXPECT_EQ(p.version.pre_release, "");
    EXPECT_EQ(p.version.build, "");
    // Versions compare by number: patch 10 is above 9, although "0.1.10" sorts before "0.1.9" as
    // text.
    EXPECT_GT(p.version, *parse_semantic_version("0.1.9"));
    EXPECT_EQ(p.authors, "");
    EXPECT_EQ(p.description, "");
    EXPECT_EQ(p.package_name, "mirrowlane");
}

TEST_F(Context, PluginsIconAccessAndAssets) {
    EXPECT_EQ(context_->plugins.size(), 2u);
    EXPECT_TRUE(context_->plugins.contains("deep-link"));
    EXPECT_TRUE(context_->plugins.contains("updater"));

    const auto& icon = context_->default_window_icon;
    // FAIL returns from the test, so the lines below can dereference the icon.
    if (!icon) FAIL() << "no default window icon";
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);

    EXPECT_EQ(context_->access.catalog.size(), 15u);
    // A total over the resolved table, so granting or dropping a command shows up even when no
    // test names it.
    EXPECT_EQ(context_->access.table.allowed.size(), 104u);
    // This is the key command_key builds from manifest "core:window" and command "minimize".
    EXPECT_TRUE(authorize_shell_command(context_->access, "plugin:window|minimize", Caller{"main", "main", {}}));

    // The caller's collection, unchanged.
    EXPECT_EQ(context_->assets.files.data(), kFiles.data());
    EXPECT_EQ(context_->assets.files.size(), 1u);
}

TEST(HttpUrl, ParsesAndWrites) {
    struct Case {
        std::string_view text, written;
    };
    // An absent path becomes "/", the default https port 443 is dropped, port 8081 is kept, and an
    // IPv6 host keeps its brackets.
    for (auto [text, written] : std::initializer_list<Case>{{"http://localhost:8081/", "http://localhost:8081/"},
                                                            {"http://localhost:8081", "http://localhost:8081/"},
                                                            {"https://example.org:443/a/b", "https://example.org/a/b"},
                                                            {"http://[::1]:9000/x", "http://[::1]:9000/x"}}) {
        auto url = parse_http_url(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url_text(*url), written);
    }
    // In order: no scheme, a scheme other than HTTP, no host, port 0, port 65536 (one above the
    // highest), a port that is no number, user information, a query, a fragment and a space in the
    // host.
    for (auto text : {"localhost:8081", "ftp://x/", "http://", "http://a:0/", "http://a:65536/", "http://a:x/",
                      "http://user@a/", "http://a/?q", "http://a/#f", "http://a b/"}) {
        auto url = parse_http_url(text);
        ASSERT_FALSE(url) << text;
        EXPECT_EQ(url.error().joined(), "invalid address \"" + std::string(text) + "\"");
    }
}

}  // namespace
}  // namespace mirrowlane::config
