#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/writer.hpp"
#include "platform/bridge/headless.hpp"
#include "platform/bridge/wire.hpp"
#include "platform/window/gtk_loop.hpp"
#include "platform/window/navigation.hpp"
#include "platform/window/window_system.hpp"

namespace mirrowlane::platform::window {
namespace {

// Lines pushed before the page can take them wait, as many as the headless stream keeps.
constexpr std::size_t kPendingLines = kPendingMessages;
constexpr std::size_t kPendingLineBytes = kPendingBytes;
constexpr std::string_view kCallPrefix = "/ipc/";
// Microseconds: a page process ending again this soon after the last is not reloaded.
constexpr gint64 kReloadPause = 10 * G_USEC_PER_SEC;

// Shared by the window and everything that outlives a call into it (answers still on their way,
// pushes from worker threads): cleared on the main thread when the window goes.
struct PageState {
    WebKitWebView* view = nullptr;
    bool page_ready = false;
    std::deque<std::string> pending;
    std::size_t pending_bytes = 0;
};

// g_signal_connect for a captureless lambda (the macro would split its braces at the commas).
template <class Handler>
void connect(gpointer instance, const char* signal, Handler* handler, gpointer data) {
    g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr, GConnectFlags{});
}

std::string valid_utf8(std::string text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

// The page's bundle starts only after its first frame, which can be after the page has loaded:
// until its receiver is in place the lines wait in the page, as many as wait here.
constexpr std::string_view kReceiveScript = R"(if (typeof window.__mirrowlaneReceive === 'function') {
  window.__mirrowlaneReceive(line);
} else {
  const early = (window.__mirrowlaneEarlyLines ??= []);
  early.push(line);
  if (early.length > limit) early.shift();
})";

void push_now(WebKitWebView* view, const std::string& line) {
    // The line goes in as an argument, not spliced into a script, so nothing in it is code.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "line", g_variant_new_string(line.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "limit", g_variant_new_uint32(static_cast<guint32>(kPendingLines)));
    webkit_web_view_call_async_javascript_function(view, kReceiveScript.data(),
                                                   static_cast<gssize>(kReceiveScript.size()),
                                                   g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
}

// Main thread only.
void push_line(PageState& page, std::string line) {
    if (!page.view) return;
    if (page.page_ready) return push_now(page.view, line);
    page.pending_bytes += line.size();
    page.pending.push_back(std::move(line));
    while (page.pending.size() > kPendingLines || page.pending_bytes > kPendingLineBytes) {
        page.pending_bytes -= page.pending.front().size();
        page.pending.pop_front();
    }
}

void flush_pending(PageState& page) {
    while (!page.pending.empty() && page.view) {
        push_now(page.view, page.pending.front());
        page.pending_bytes -= page.pending.front().size();
        page.pending.pop_front();
    }
}

struct Reply {
    int status = 200;
    std::string media_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

void finish(WebKitURISchemeRequest* request, Reply reply) {
    auto* owned = new std::string(std::move(reply.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    // WebKit takes this for the bare media type: with parameters a stylesheet would be refused
    // as "text/css; charset=utf-8". The full header goes along for the charset.
    webkit_uri_scheme_response_set_content_type(response, media_type_of(reply.media_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", reply.media_type.c_str());
    for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

Reply text_reply(int status, std::string_view text) {
    return {status, "application/json", json_string(text), {{"Cache-Control", "no-store"}}};
}

// One call waiting for its answer. The answer may come from any thread; the request is finished
// and let go on the main thread. A call whose resolver goes without an answer is finished with
// a failure instead of leaving the page waiting.
class PendingCall {
public:
    PendingCall(WebKitURISchemeRequest* request, std::string command, std::shared_ptr<PageState> page)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
          command_(std::move(command)),
          page_(std::move(page)) {}
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    ~PendingCall() {
        post_to_main([request = request_, page = page_, finished = finished_.load(), command = command_] {
            if (!finished && page->view)
                finish(request, text_reply(500, "Command " + command + " ended without an answer"));
            g_object_unref(request);
        });
    }

    static void answer(const std::shared_ptr<PendingCall>& call, Answer answer) {
        post_to_main([call, answer = std::move(answer)]() mutable {
            // A window that is gone takes no answers; the request is let go all the same.
            if (!call->page_->view) return;
            auto wire = wire_reply(std::move(answer), call->command_);
            finish(call->request_,
                   {wire.status, std::string(wire.media_type), std::move(wire.body), {{"Cache-Control", "no-store"}}});
            call->finished_ = true;
        });
    }

private:
    WebKitURISchemeRequest* request_;
    std::string command_;
    std::shared_ptr<PageState> page_;
    std::atomic<bool> finished_ = false;
};

Result<std::string> read_body(WebKitURISchemeRequest* request) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return std::string();
    std::string body;
    char buffer[64 * 1024];
    GError* error = nullptr;
    for (;;) {
        const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
        if (n < 0) {
            std::string message = error ? error->message : "unknown error";
            g_clear_error(&error);
            g_object_unref(stream);
            return Error("The call's body could not be read: " + message);
        }
        if (n == 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
        if (body.size() > kMaxRequestBody) {
            g_object_unref(stream);
            return Error("The request body is larger than 64 MiB");
        }
    }
    g_object_unref(stream);
    return body;
}

std::string percent_decoded(std::string_view text) {
    gchar* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
    if (!decoded) return std::string(text);
    std::string out(decoded);
    g_free(decoded);
    return out;
}

GtkFileFilter* file_filter(const FileFilter& filter) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
        if (extension == "*") {
            gtk_file_filter_add_pattern(gtk_filter, "*");
            continue;
        }
        // GTK compares patterns by case; "*.[jJ][sS][oO][nN]" finds "MAP.JSON" too.
        std::string pattern = "*.";
        for (char c : extension) {
            const char lower = g_ascii_tolower(c);
            const char upper = g_ascii_toupper(c);
            if (lower == upper)
                pattern +=
                    (c == '[' || c == ']' || c == '*' || c == '?') ? std::string("[") + c + "]" : std::string(1, c);
            else pattern += std::string("[") + lower + upper + "]";
        }
        gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    return gtk_filter;
}

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item; item = item->next) {
        paths.emplace_back(static_cast<const char*>(item->data));
        g_free(item->data);
    }
    g_slist_free(names);
    return paths;
}

// WebKit's choice of the GPU render node, which it otherwise asks EGL for; a path that is no
// device says there is none.
constexpr const char* kRenderNodeVariable = "WEBKIT_WEB_RENDER_DEVICE_FILE";
constexpr const char* kNoRenderNode = "/dev/dri/none";

bool has_gpu() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

class MainWindow final : public WindowHost {
public:
    MainWindow(WindowOptions options, bool gpu) : options_(std::move(options)), gpu_(gpu) {
        policy_ = page_policy(options_.security_policy, kWindowOrigin, options_.assets.csp_hashes);
        auto outlet = std::make_shared<Outlet>();
        outlet->channel = [page = page_](std::uint64_t id, std::string_view message) {
            post_to_main(
                [page, line = valid_utf8(channel_line(id, message))]() mutable { push_line(*page, std::move(line)); });
        };
        outlet->event = [page = page_](std::string_view name, std::string_view payload) {
            post_to_main(
                [page, line = valid_utf8(event_line(name, payload))]() mutable { push_line(*page, std::move(line)); });
        };
        outlet->open = [shown = shown_] { return shown->load(); };
        outlet_ = std::move(outlet);
    }

    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    ~MainWindow() override {
        if (window_) gtk_widget_destroy(window_);
        if (context_) g_object_unref(context_);
    }

    void build() {
        create_context();
        create_view();
        create_window();
        webkit_web_view_load_uri(view_, (std::string(kWindowOrigin) + "/").c_str());
        gtk_widget_show_all(window_);
        if (!options_.automation) gtk_window_present(GTK_WINDOW(window_));
    }

    std::shared_ptr<const Outlet> outlet() const override { return outlet_; }

    void minimize() override {
        if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    }

    void toggle_maximize() override {
        if (!window_ || !options_.resizable) return;
        if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
        else gtk_window_maximize(GTK_WINDOW(window_));
    }

    bool is_maximized() const override { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); }

    void close() override {
        if (window_) gtk_window_close(GTK_WINDOW(window_));
    }

    Theme theme() const override {
        if (theme_) return *theme_;
        GtkSettings* settings = gtk_settings_get_default();
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
        std::string theme_name = name ? name : "";
        g_free(name);
        for (auto& c : theme_name) c = g_ascii_tolower(c);
        return prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with(":dark") ? Theme::dark
                                                                                             : Theme::light;
    }

    void set_theme(std::optional<Theme> theme) override {
        GtkSettings* settings = gtk_settings_get_default();
        if (!desktop_prefers_dark_)
            g_object_get(settings, "gtk-application-prefer-dark-theme", &desktop_prefers_dark_.emplace(), nullptr);
        theme_ = theme;
        const gboolean dark = theme ? *theme == Theme::dark : *desktop_prefers_dark_;
        // WebKit follows this setting for the page's prefers-color-scheme.
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    }

    void start_dragging() override {
        if (!window_ || !press_) return;
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_->button),
                                   static_cast<gint>(press_->x_root), static_cast<gint>(press_->y_root), press_->time);
        press_.reset();
    }

    void present() override {
        if (window_) gtk_window_present(GTK_WINDOW(window_));
    }

    void open_dialog(const OpenDialogOptions& options, OpenDialogDone done) override {
        if (!window_) return done({});
        const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr,
                                                                   GTK_WINDOW(window_), action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        for (const auto& filter : options.filters) gtk_file_chooser_add_filter(chooser, file_filter(filter));
        if (options.default_path) {
            std::error_code ec;
            if (std::filesystem::is_directory(*options.default_path, ec))
                gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
            else gtk_file_chooser_set_filename(chooser, options.default_path->c_str());
        }
        run_dialog(dialog, [done = std::move(done)](GtkFileChooser* answered, bool accepted) {
            done(accepted ? chosen_paths(answered) : std::vector<std::filesystem::path>{});
        });
    }

    void save_dialog(const SaveDialogOptions& options, SaveDialogDone done) override {
        if (!window_) return done(std::nullopt);
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr, GTK_WINDOW(window_),
                                        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        for (const auto& filter : options.filters) gtk_file_chooser_add_filter(chooser, file_filter(filter));
        if (options.default_path) {
            const auto& path = *options.default_path;
            std::error_code ec;
            if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec))
                gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        }
        run_dialog(dialog, [done = std::move(done)](GtkFileChooser* answered, bool accepted) {
            auto paths = accepted ? chosen_paths(answered) : std::vector<std::filesystem::path>{};
            done(paths.empty() ? std::nullopt : std::optional(paths.front()));
        });
    }

private:
    using DialogDone = std::function<void(GtkFileChooser*, bool accepted)>;

    static void run_dialog(GtkFileChooserNative* dialog, DialogDone done) {
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        g_signal_connect_data(
            dialog, "response",
            reinterpret_cast<GCallback>(+[](GtkNativeDialog* answered, gint response, gpointer data) {
                (*static_cast<DialogDone*>(data))(GTK_FILE_CHOOSER(answered), response == GTK_RESPONSE_ACCEPT);
                g_object_unref(answered);
            }),
            new DialogDone(std::move(done)), +[](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); },
            GConnectFlags{});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    void create_context() {
        WebKitWebsiteDataManager* data =
            webkit_website_data_manager_new("base-data-directory", options_.web_data_directory.c_str(),
                                            "base-cache-directory", options_.web_cache_directory.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_register_uri_scheme(
            context_, std::string(kWindowScheme).c_str(),
            +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<MainWindow*>(self)->serve(request); },
            this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kWindowScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kWindowScheme).c_str());
        if (options_.automation) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            connect(
                context_, "automation-started",
                +[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                    static_cast<MainWindow*>(self)->automation_started(session);
                },
                this);
        }
    }

    void automation_started(WebKitAutomationSession* session) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, options_.title.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // The session drives the one window there is.
        connect(
            session, "create-web-view",
            +[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                return static_cast<MainWindow*>(self)->view_;
            },
            this);
    }

    void create_view() {
        view_ =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
        page_->view = view_;
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, options_.devtools);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
        if (!gpu_)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        gtk_widget_set_size_request(GTK_WIDGET(view_), options_.min_width, options_.min_height);

        connect(
            view_, "decide-policy",
            +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                gpointer self) -> gboolean { return static_cast<MainWindow*>(self)->decide(decision, type); },
            this);
        connect(
            view_, "load-changed",
            +[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                static_cast<MainWindow*>(self)->load_changed(event);
            },
            this);
        connect(
            view_, "web-process-terminated",
            +[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                static_cast<MainWindow*>(self)->page_ended(reason);
            },
            this);
        connect(
            view_, "button-press-event",
            +[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                if (event->type == GDK_BUTTON_PRESS)
                    static_cast<MainWindow*>(self)->press_ =
                        Press{event->button, event->x_root, event->y_root, event->time};
                return FALSE;
            },
            this);
        connect(
            view_, "button-release-event",
            +[](GtkWidget*, GdkEventButton*, gpointer self) -> gboolean {
                static_cast<MainWindow*>(self)->press_.reset();
                return FALSE;
            },
            this);
        connect(
            view_, "size-allocate",
            +[](GtkWidget*, GdkRectangle* allocation, gpointer self) {
                static_cast<MainWindow*>(self)->resized(allocation->width, allocation->height);
            },
            this);
        if (options_.automation) {
            // A WebDriver session closes its window when it ends.
            connect(
                view_, "close", +[](WebKitWebView*, gpointer self) { static_cast<MainWindow*>(self)->close(); }, this);
        }
    }

    void create_window() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_set_title(window, options_.title.c_str());
        gtk_window_set_resizable(window, options_.resizable);
        int extra_height = 0;
        if (!options_.decorations) {
            // No frame from the window manager: GTK draws the title bar itself, with the window's buttons.
            GtkWidget* bar = gtk_header_bar_new();
            gtk_header_bar_set_title(GTK_HEADER_BAR(bar), options_.title.c_str());
            gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
            gtk_window_set_titlebar(window, bar);
            int minimum = 0;
            gtk_widget_get_preferred_height(bar, &minimum, &extra_height);
        }
        // The size is the page's; the title bar comes on top.
        gtk_window_set_default_size(window, options_.width, options_.height + extra_height);
        if (options_.icon && options_.icon->width > 0 && options_.icon->height > 0 &&
            options_.icon->rgba.size() == std::size_t{options_.icon->width} * options_.icon->height * 4) {
            GBytes* pixels = g_bytes_new(options_.icon->rgba.data(), options_.icon->rgba.size());
            GdkPixbuf* icon =
                gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(options_.icon->width),
                                          static_cast<int>(options_.icon->height),
                                          static_cast<int>(options_.icon->width * 4));
            gtk_window_set_icon(window, icon);
            g_object_unref(icon);
            g_bytes_unref(pixels);
        }
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        connect(
            window_, "destroy", +[](GtkWidget*, gpointer self) { static_cast<MainWindow*>(self)->destroyed(); }, this);
    }

    void destroyed() {
        shown_->store(false);
        window_ = nullptr;
        view_ = nullptr;
        page_->view = nullptr;
        page_->pending.clear();
        page_->pending_bytes = 0;
        if (options_.closed) options_.closed();
    }

    // A page process that ended takes the page with it; it is loaded again, but not over and
    // over when it ends again at once.
    void page_ended(WebKitWebProcessTerminationReason reason) {
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                               : "was ended";
        const gint64 now = g_get_monotonic_time();
        const bool again = now - last_page_end_ > kReloadPause;
        last_page_end_ = now;
        std::cerr << "mirrowlane: the page's process " << why << (again ? "; loading the page again" : "") << '\n';
        if (again && view_) webkit_web_view_reload(view_);
    }

    void load_changed(WebKitLoadEvent event) {
        if (event == WEBKIT_LOAD_STARTED) page_->page_ready = false;
        // The page's scripts have run by now, so its receiver is in place.
        if (event == WEBKIT_LOAD_FINISHED) {
            page_->page_ready = true;
            flush_pending(*page_);
        }
    }

    void resized(int width, int height) {
        if (width == width_ && height == height_) return;
        // The first size is where the page starts, not a resize.
        const bool first = width_ < 0;
        width_ = width;
        height_ = height;
        if (first || resize_posted_) return;
        // A drag resizes many times a frame; the page hears the size once things settle.
        resize_posted_ = true;
        post_to_main([page = page_, outlet = outlet_, self = this] {
            if (!page->view) return;
            self->resize_posted_ = false;
            outlet->event(kResizedEvent,
                          json::to_text(json::Value{{"width", self->width_}, {"height", self->height_}}));
        });
    }

    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // Nothing is downloaded: a response the view cannot show goes nowhere.
            if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string target = uri ? uri : "";
        const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        switch (judge_navigation(target, new_window, webkit_navigation_action_is_user_gesture(action))) {
        case NavigationVerdict::follow: webkit_policy_decision_use(decision); return TRUE;
        case NavigationVerdict::open_outside:
            webkit_policy_decision_ignore(decision);
            if (options_.open_outside) options_.open_outside(target);
            return TRUE;
        case NavigationVerdict::refuse: webkit_policy_decision_ignore(decision); return TRUE;
        }
        return FALSE;
    }

    const std::string& asset_bytes(const EmbeddedFile& file, Result<void>& status) {
        auto it = decompressed_.find(file.path);
        if (it != decompressed_.end()) return it->second;
        auto bytes = decompressed(file);
        if (!bytes) {
            status = std::move(bytes).error();
            static const std::string kNone;
            return kNone;
        }
        return decompressed_.emplace(file.path, std::move(*bytes)).first->second;
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* uri_text = webkit_uri_scheme_request_get_uri(request);
        const std::string uri = uri_text ? uri_text : "";
        if (!is_own_page(uri))
            return finish(request, text_reply(404, "This scheme serves only " + std::string(kWindowOrigin)));
        const char* path_text = webkit_uri_scheme_request_get_path(request);
        const std::string path = path_text ? path_text : "/";
        const char* method_text = webkit_uri_scheme_request_get_http_method(request);
        const std::string_view method = method_text ? method_text : "GET";

        if (method == "POST" && path.starts_with(kCallPrefix))
            return serve_call(request, percent_decoded(path.substr(kCallPrefix.size())));
        if (method != "GET" && method != "HEAD")
            return finish(request, text_reply(405, "Only GET and POST are served"));
        serve_asset(request, path);
    }

    void serve_asset(WebKitURISchemeRequest* request, const std::string& path) {
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Security-Policy", policy_}};
        const EmbeddedFile* file = find_page_file(options_.assets, path);
        if (!file) {
            headers.emplace_back("Cache-Control", "no-store");
            const bool built = find_file(options_.assets, "/index.html") != nullptr;
            return finish(request,
                          {404, "application/json",
                           json_string(built ? "Not found" : "The front-end is not part of this build"), headers});
        }
        Result<void> status;
        const std::string& bytes = asset_bytes(*file, status);
        if (!status) return finish(request, text_reply(500, status.error().joined()));
        headers.emplace_back("Cache-Control", std::string(page_cache_control(*file)));
        finish(request, {200, std::string(file->media_type), bytes, std::move(headers)});
    }

    void serve_call(WebKitURISchemeRequest* request, std::string command) {
        if (webkit_uri_scheme_request_get_web_view(request) != view_)
            return finish(request, text_reply(403, "Calls are taken only from the program's own window"));
        auto body = read_body(request);
        if (!body) return finish(request, text_reply(413, body.error().joined()));
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* content_type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
        auto payload = read_call_payload(media_type_of(content_type ? content_type : ""), std::move(*body));
        if (!payload) return finish(request, text_reply(400, payload.error().joined()));

        std::optional<std::string> foreign_page;
        const char* page_uri = webkit_web_view_get_uri(view_);
        if (!page_uri || !is_own_page(page_uri)) foreign_page = page_uri ? page_uri : "";

        auto call = std::make_shared<PendingCall>(request, command, page_);
        options_.deliver(Invocation{
            .command = std::move(command),
            .payload = std::move(*payload),
            .resolver = Resolver([call](Answer answer) { PendingCall::answer(call, std::move(answer)); }),
            .outlet = outlet_,
            .foreign_page = std::move(foreign_page),
        });
    }

    struct Press {
        guint button = 0;
        double x_root = 0;
        double y_root = 0;
        guint32 time = 0;
    };

    WindowOptions options_;
    const bool gpu_;
    std::string policy_;
    std::shared_ptr<PageState> page_ = std::make_shared<PageState>();
    // Read from any thread by the outlet: whether the page can still be reached.
    std::shared_ptr<std::atomic<bool>> shown_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<const Outlet> outlet_;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::map<std::string_view, std::string> decompressed_;
    std::optional<Press> press_;
    std::optional<Theme> theme_;
    std::optional<gboolean> desktop_prefers_dark_;
    int width_ = -1;
    int height_ = -1;
    gint64 last_page_end_ = G_MININT64 / 2;
    bool resize_posted_ = false;
};

}  // namespace

Result<std::unique_ptr<WindowHost>> open_main_window(WindowOptions options) {
    if (!options.deliver) invariant_failed("a window without a call handler");
    // Without a GPU every GL path of GDK and WebKit runs on Mesa's software rasteriser: starting
    // it costs a few hundred milliseconds before the first paint, and it paints slower than
    // WebKit's CPU path. So GDK skips probing GL, here and in the page's process (which opens the
    // display with GDK too); WebKit does not start EGL here only to learn there is no render node;
    // the view skips its DMA-BUF renderer and the page is painted on the CPU (create_view). The
    // first two are read only while the window starts: by GDK as it opens the display (here in
    // gtk_init, in the page's process as the view starts it in build), by WebKit as it starts the
    // page's process; programs opened from the window later do not inherit them. Values the user
    // set are kept.
    const bool gpu = has_gpu();
    std::vector<const char*> set_for_the_start;
    if (!gpu) {
        for (const auto& [name, value] :
             {std::pair{"GDK_GL", "disable"}, std::pair{kRenderNodeVariable, kNoRenderNode}}) {
            if (g_getenv(name)) continue;
            g_setenv(name, value, TRUE);
            set_for_the_start.push_back(name);
        }
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    }
    auto started_up = [&set_for_the_start] {
        for (const char* name : set_for_the_start) g_unsetenv(name);
    };
    if (!gtk_init_check(nullptr, nullptr)) {
        started_up();
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        std::string name = wayland && *wayland ? wayland : display ? display : "";
        return Error("cannot open the display " + name);
    }
    auto window = std::make_unique<MainWindow>(std::move(options), gpu);
    window->build();
    started_up();
    return std::unique_ptr<WindowHost>(std::move(window));
}

WindowSystem gtk_window_system() {
    return {.make_loop = []() -> Result<std::unique_ptr<EventLoop>> { return make_gtk_loop(); },
            .open = open_main_window};
}

}  // namespace mirrowlane::platform::window
