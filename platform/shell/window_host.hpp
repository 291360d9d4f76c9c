#pragma once

// The program's window as the rest of the program sees it, free of any toolkit: what start-up
// gives it, and the calls the page makes on it. The GTK window (platform/window) is the one
// real implementation; start-up is handed it by the program, so the application library and
// its tests never link the toolkit, and the program loads it only when it shows a window
// (platform/shell/window_module.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "platform/bridge/assets.hpp"
#include "platform/bridge/call.hpp"
#include "platform/shell/event_loop.hpp"

namespace mirrowlane::platform {

enum class Theme : std::uint8_t { light, dark };

struct FileFilter {
    std::string name;
    // Without the dot: "json".
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::optional<std::string> title;
    bool directory = false;
    bool multiple = false;
    std::vector<FileFilter> filters;
    // A folder to start in, or a file to preselect.
    std::optional<std::filesystem::path> default_path;
};

struct SaveDialogOptions {
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    // A file name, or a path whose folder the dialog starts in.
    std::optional<std::filesystem::path> default_path;
};

// The chosen paths, absolute; empty when the user cancelled.
using OpenDialogDone = std::function<void(std::vector<std::filesystem::path>)>;
// The chosen path, absolute; none when the user cancelled.
using SaveDialogDone = std::function<void(std::optional<std::filesystem::path>)>;

// The window "main". Every member runs on the main thread (the loop's), except `outlet`'s
// functions, which any thread may call.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    // Channel messages and events, pushed into the page in send order.
    virtual std::shared_ptr<const Outlet> outlet() const = 0;

    virtual void minimize() = 0;
    virtual void toggle_maximize() = 0;
    virtual bool is_maximized() const = 0;
    // Closing ends the program, as the window's own close button does.
    virtual void close() = 0;
    // The theme in effect: the one set last, else the desktop's.
    virtual Theme theme() const = 0;
    // None follows the desktop again.
    virtual void set_theme(std::optional<Theme> theme) = 0;
    // Moves the window with the pointer button that is held now; nothing when none is.
    virtual void start_dragging() = 0;
    // Restores the window when minimized and gives it the input focus.
    virtual void present() = 0;

    // Modal to the window; `done` is called once, on the main thread, when the user answers.
    virtual void open_dialog(const OpenDialogOptions& options, OpenDialogDone done) = 0;
    virtual void save_dialog(const SaveDialogOptions& options, SaveDialogDone done) = 0;
};

struct IconImage {
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel, not premultiplied
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What start-up hands the window when it opens it.
struct WindowOptions {
    std::string title;
    std::optional<IconImage> icon;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    // False: no frame from the window manager; the window draws its own title bar.
    bool decorations = true;
    // The web inspector; off in release builds.
    bool devtools = false;
    // The compiled-in content security policy; the window adds its own origin to connect-src.
    std::string security_policy;
    EmbeddedAssets assets;
    // The web view's own data (local storage, cookies) and its caches, kept per identifier.
    std::filesystem::path web_data_directory;
    std::filesystem::path web_cache_directory;
    // The program was started by a WebDriver service, which drives this window.
    bool automation = false;
    // Every call of the page, on the main thread; its resolver is answered once, from any thread.
    std::function<void(Invocation)> deliver;
    // A link the window does not follow itself, for the system's handler.
    std::function<void(const std::string& url)> open_outside;
    // The window went away (closed by the user or by `close`).
    std::function<void()> closed;
};

// How the program gets its window. Start-up takes the loop first, before it knows whether it is
// the running instance, and opens the window only once it is.
struct WindowSystem {
    // The loop the window runs on; posting works before the toolkit is started. Fails when the
    // toolkit's libraries cannot be loaded.
    std::function<Result<std::unique_ptr<EventLoop>>()> make_loop;
    // Starts the toolkit on the display and opens the window, which starts loading the page.
    std::function<Result<std::unique_ptr<WindowHost>>(WindowOptions options)> open;
};

// "mirrowlane-app://main": the window's page origin. Fixed, so that what the page keeps in its
// local storage is found again after a restart.
inline constexpr std::string_view kWindowScheme = "mirrowlane-app";
inline constexpr std::string_view kWindowOrigin = "mirrowlane-app://main";

// The window's size notification, pushed to the page as {"width":W,"height":H} in CSS pixels.
inline constexpr std::string_view kResizedEvent = "window://resized";

}  // namespace mirrowlane::platform
