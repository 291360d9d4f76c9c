// The window itself, in this process, on a virtual display of its own: its file dialogs as GTK
// shows them, and the page's calls and pushed lines over the program's scheme.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/json/value.hpp"
#include "platform/bridge/headless.hpp"
#include "platform/bridge/wire.hpp"
#include "platform/window/window_system.hpp"
#include "tests/support/brotli.hpp"
#include "tests/support/display.hpp"

namespace mirrowlane::platform::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using mirrowlane::testing::brotli;

// A page whose script keeps every pushed line.
struct TestPage {
    // The script tag has neither async nor defer, so /app.js has run by the time the load
    // finishes.
    std::string index = brotli("<!doctype html><title>t</title><script src=/app.js></script>");
    std::string script = brotli("window.pushed = []; window.__mirrowlaneReceive = (line) => window.pushed.push(line);");
    // A page whose bundle has not started yet: nothing receives.
    std::string not_started = brotli("window.pushed = null;");
    // The script must stay at index 0, because a test swaps files[0].brotli for not_started before
    // it opens the window. Members are initialised in declaration order, so the strings above have
    // to stay declared before this list.
    std::vector<EmbeddedFile> files{{"/app.js", "text/javascript; charset=utf-8", script},
                                    {"/index.html", "text/html; charset=utf-8", index}};
    EmbeddedAssets assets() const { return {files, {}}; }
};

// One display for the whole process: GTK opens its display once, and lets go of it before
// the server stops at exit, or losing the connection would end the process inside exit.
class SharedDisplay {
public:
    // Either both servers end up in the members or neither does. If one fails to start, get()
    // stays null and every WindowTest skips itself in SetUp.
    SharedDisplay() {
        // GTK's file chooser keeps a recently-used list and the session bus's settings service
        // writes its own: both go to a throw-away home, never the user's.
        std::string pattern = (std::filesystem::temp_directory_path() / "mirrowlane-window-home-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so pattern holds the real path
        // afterwards. On failure home_ stays empty and the XDG variables are left as they were.
        if (::mkdtemp(pattern.data())) {
            home_ = pattern;
            // Each variable gets a subfolder of its own, named after the variable, so the four
            // kinds of data do not mix.
            for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
                const auto folder = home_ / variable;
                std::filesystem::create_directories(folder);
                ::setenv(variable, folder.c_str(), 1);
            }
        }
        // Started only after the XDG variables are set, because child processes take their
        // environment at launch.
        auto bus = testing::SessionBus::start();
        auto started = testing::VirtualDisplay::start(1600, 1000);
        if (!bus || !started) return;
        bus_ = std::move(*bus);
        display_ = std::move(*started);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    // The body runs while the bus and the display server are still up, since the members are
    // destroyed only after it. That is why the GDK connection is closed and the bus flag cleared
    // here.
    ~SharedDisplay() {
        // There is no default display when GTK never opened one, for example when every test was
        // skipped.
        if (GdkDisplay* open = gdk_display_get_default()) gdk_display_close(open);
        // GLib ends the process when its session bus goes away; here that is expected.
        if (bus_) {
            // GLib keeps one shared connection per bus type, so this returns the connection GTK
            // uses as well, and the flag set on it holds for both. The call hands out a reference
            // of its own, which is dropped below.
            if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
                g_dbus_connection_set_exit_on_close(session, FALSE);
                g_object_unref(session);
            }
        }
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
    }
    testing::VirtualDisplay* get() const { return display_.get(); }

private:
    // Members are destroyed in reverse order: the display server goes first, then the bus.
    std::filesystem::path home_;
    std::unique_ptr<testing::SessionBus> bus_;
    std::unique_ptr<testing::VirtualDisplay> display_;
};

testing::VirtualDisplay* shared_display() {
    // Built on the first call and destroyed at process exit. Later tests share the same servers,
    // and a failed start is not tried again.
    static SharedDisplay display;
    return display.get();
}

// Runs the main loop until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    // The steady clock keeps the limit right even if the system time is changed while waiting.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds returns true without
    // running the loop, and one met late still wins over the timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE makes the iteration return at once when nothing is ready. A blocking one could
        // sleep past the deadline if no event came.
        g_main_context_iteration(nullptr, FALSE);
        // The pause keeps an idle wait from using a whole core. The condition can be evaluated
        // twice per pass, so it has to bear being repeated; some callers run a script in the page
        // from it.
        if (!done()) g_usleep(1000);
    }
    return true;
}

// Finds the visible file chooser among the process's top-level windows, or null when there is
// none. Tests poll it both for a dialog to appear and for it to go away; if several are visible
// the last one listed wins.
GtkWidget* file_chooser_dialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_WIDGET(item->data);
    // Only the list is the caller's to free; the windows in it still belong to GTK.
    g_list_free(windows);
    return found;
}

// Returns the filters' visible names in the chooser's order, and an empty vector when it has no
// filters, so a test can compare the whole list at once.
std::vector<std::string> filter_names(GtkFileChooser* chooser) {
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item; item = item->next)
        names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
    // Frees the list cells only, as the filters stay with the chooser.
    g_slist_free(filters);
    return names;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!shared_display()) GTEST_SKIP() << "Xvfb or dbus-daemon is not installed (scripts/setup installs them)";
        ::setenv("DISPLAY", shared_display()->name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override {
        // The window goes first, so that the drain below handles what its destruction queued. The
        // drain's result is ignored: two seconds is an upper bound, not a requirement.
        window_.reset();
        // What the window still had queued is let go before the next test's window.
        spin_until([] { return !g_main_context_pending(nullptr); }, 2s);
    }

    // By default every call from the page is answered with null, which is enough for tests that
    // look only at dialogs or pushed lines. The page's files are taken from page_ at this moment,
    // so a test that changes them has to do so before calling this.
    void open(std::function<void(Invocation)> deliver = [](Invocation invocation) {
        invocation.resolver.resolve(nullptr);
    }) {
        auto window = open_main_window({
            .title = "Mirrowlane",
            .width = 900,
            .height = 600,
            .min_width = 760,
            .min_height = 560,
            .decorations = false,
            .assets = page_.assets(),
            .web_data_directory = root_ / "web",
            .web_cache_directory = root_ / "cache",
            .deliver = std::move(deliver),
        });
        ASSERT_TRUE(window) << window.error().joined();
        window_ = std::move(*window);
    }

    // Looks for a top-level window whose direct child is a web view, which leaves out file
    // dialogs. The result is null once the window has been destroyed, and the pointer is borrowed
    // from GTK, so callers fetch it anew rather than keep it.
    WebKitWebView* view() {
        GList* windows = gtk_window_list_toplevels();
        WebKitWebView* found = nullptr;
        for (GList* item = windows; item; item = item->next) {
            GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
            if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
        }
        g_list_free(windows);
        return found;
    }

    // Runs `body` as an async function in the page and answers its result as JSON text.
    std::string in_page(const std::string& body) {
        // Lives on this stack frame and is filled in by the callback, which is why the function
        // waits for done before returning.
        struct Outcome {
            bool done = false;
            std::string json;
        } outcome;
        // The body runs in an async arrow function, so it may use await and return. Results come
        // back as JSON: the string object arrives with its quotes, the number 4 as plain 4. A body
        // that returns undefined gives the bare text undefined, which is not JSON. The null world
        // name means the page's own script world, where window.pushed lives.
        webkit_web_view_call_async_javascript_function(
            view(), ("return JSON.stringify(await (async () => {" + body + "})());").c_str(), -1, nullptr, nullptr,
            nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    // Both the text and the value are owned here and have to be released
                    // separately.
                    gchar* text = jsc_value_to_string(value);
                    out->json = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    // A script failure is returned as text starting with "error: ", so it cannot
                    // match an expected JSON result and shows up in the failed comparison.
                    out->json = std::string("error: ") + (error ? error->message : "?");
                    g_clear_error(&error);
                }
                out->done = true;
            },
            &outcome);
        // This runs the main loop inside the test, and it also lets the window handle a fetch that
        // the body is waiting for.
        EXPECT_TRUE(spin_until([&] { return outcome.done; })) << body;
        return outcome.json;
    }

    void wait_for_page() {
        // A view that has not begun loading also reports that it is not loading, but it has no URI
        // yet. Checking all three tells a finished load from one that has not started.
        ASSERT_TRUE(spin_until(
            [&] { return view() && !webkit_web_view_is_loading(view()) && webkit_web_view_get_uri(view()); }));
        // Before /app.js has run, the typeof is undefined. An array and null both give object, so
        // this proves that the script ran, not that a receiver is in place.
        ASSERT_TRUE(spin_until([&] { return in_page("return typeof window.pushed") == "\"object\""; }));
    }

    // Declared before root_, which reads its path during initialisation, and destroyed after the
    // members that follow it.
    TempDir temp_;
    fs::path root_ = temp_.path();
    TestPage page_;
    std::unique_ptr<WindowHost> window_;
};

TEST_F(WindowTest, SaveDialogShowsThePagesTitleFilterAndName) {
    open();
    // The outer optional says whether the callback ran, the inner one whether a path was chosen.
    // With a single optional, a cancelled dialog would look like one still open.
    std::optional<std::optional<fs::path>> answer;
    window_->save_dialog({.title = "Сохранить карту",
                          .filters = {{"Карта Mirrowlane", {"json"}}},
                          .default_path = root_ / "Проект.json"},
                         [&](std::optional<fs::path> path) { answer = std::move(path); });
    // Assigned inside the wait's condition, so once the wait succeeds it points at the dialog that
    // ended it.
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = file_chooser_dialog()) != nullptr; }));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Сохранить карту");
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_EQ(filter_names(chooser), std::vector<std::string>{"Карта Mirrowlane"});
    // The name is the last part of default_path; the rest of that path is checked as the folder
    // below. GTK returns a newly allocated string.
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(name, "Проект.json");
    g_free(name);
    // The chooser opens the folder in the background.
    EXPECT_TRUE(spin_until([&] {
        // The folder can be null until the chooser has settled on one, and g_free accepts null.
        gchar* folder = gtk_file_chooser_get_current_folder(chooser);
        const bool there = folder && fs::path(folder) == root_;
        g_free(folder);
        return there;
    }));

    // As the user would: another name, then the dialog's accept button.
    gtk_file_chooser_set_current_name(chooser, "экспорт.json");
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
    // The answer is the chooser's current folder joined with the name typed last, not the
    // suggested one.
    EXPECT_EQ(answer, root_ / "экспорт.json");
}

TEST_F(WindowTest, CancelledDialogsAnswerNothing) {
    open();
    // Each row gives the kind of dialog to ask for and what GTK's chooser should then report. The
    // filters column holds only the expected names, in order.
    struct Case {
        bool save;
        GtkFileChooserAction action;
        bool multiple;
        std::vector<std::string> filters;
    };
    for (const auto& [save, action, multiple, filters] : std::initializer_list<Case>{
             {false, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, true, {}},
             {false, GTK_FILE_CHOOSER_ACTION_OPEN, false, {"JSON"}},
             {true, GTK_FILE_CHOOSER_ACTION_SAVE, false, {"Markdown", "Все файлы"}},
         }) {
        // Fresh for every row, so an answer to an earlier dialog cannot satisfy this one's wait.
        // Both are captured by reference, and the loop body waits for the callback before they go
        // out of scope.
        bool answered = false;
        bool empty = false;
        if (save) {
            window_->save_dialog({.title = "Создать документ", .filters = {{"Markdown", {"md"}}, {"Все файлы", {"*"}}}},
                                 [&](std::optional<fs::path> path) { answered = true, empty = !path; });
        } else {
            // The title and the directory flag both follow from the expected action, so a row
            // cannot ask for a folder while expecting a file chooser.
            OpenDialogOptions options{.title = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                   ? "Папки проекта"
                                                   : "Выбрать JSON OAuth-клиента",
                                      .directory = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                      .multiple = multiple};
            // The folder row has no filters, and its chooser must then list none.
            if (!filters.empty()) options.filters = {{"JSON", {"json"}}};
            window_->open_dialog(options, [&](std::vector<fs::path> paths) { answered = true, empty = paths.empty(); });
        }
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(spin_until([&] { return (dialog = file_chooser_dialog()) != nullptr; }));
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), action);
        EXPECT_EQ(gtk_file_chooser_get_select_multiple(chooser), multiple);
        EXPECT_EQ(filter_names(chooser), filters);
        // Sends the response directly, which takes the same signal path as pressing Cancel.
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(spin_until([&] { return answered; }));
        EXPECT_TRUE(empty);
        // The old dialog has to be gone before the next row starts, or file_chooser_dialog() could
        // return it in place of the new one.
        ASSERT_TRUE(spin_until([&] { return file_chooser_dialog() == nullptr; }));
    }
}

TEST_F(WindowTest, ExtensionFiltersIgnoreLetterCase) {
    open();
    window_->open_dialog({.title = "Выбрать JSON OAuth-клиента", .filters = {{"JSON", {"json"}}}},
                         [](std::vector<fs::path>) {});
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = file_chooser_dialog()) != nullptr; }));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    ASSERT_NE(filters, nullptr);
    GtkFileFilter* filter = GTK_FILE_FILTER(filters->data);
    // The filter remains valid after the list is freed, because the chooser keeps it while the
    // dialog is open.
    g_slist_free(filters);
    // The last two names mark the limits of the match: client.jsonl shows that the extension must
    // end the name, and json that a dot is needed before it.
    for (auto [name, shown] : std::initializer_list<std::pair<const char*, bool>>{{"client.json", true},
                                                                                  {"CLIENT.JSON", true},
                                                                                  {"client.Json", true},
                                                                                  {"client.jsonl", false},
                                                                                  {"json", false}}) {
        GtkFileFilterInfo info{};
        // Tells GTK which fields of the structure are filled in. A rule that needs any other field
        // does not match, so the filter has to work from the display name alone.
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info), shown) << name;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
}

TEST_F(WindowTest, CallsAndAnswersOverTheScheme) {
    // Records each command as it is delivered, before any answer, so the final check covers
    // delivery as well as replies.
    std::vector<std::string> seen;
    open([&](Invocation invocation) {
        seen.push_back(invocation.command);
        if (invocation.command == "echo") return invocation.resolver.resolve(std::get<json::Value>(invocation.payload));
        if (invocation.command == "fails") return invocation.resolver.reject("Файл карты недоступен");
        // The explicit length is needed because the data starts with a zero byte, where a plain C
        // string would end and come out empty.
        if (invocation.command == "bytes") return invocation.resolver.resolve_bytes(std::string("\x00\xff", 2));
        if (invocation.command == "plugin:window|theme") return invocation.resolver.not_found();
        // "dropped": the resolver goes without an answer.
    });
    wait_for_page();
    // COMMAND and BODY are placeholders that run() fills in. The command is percent-encoded since
    // names such as plugin:window|theme hold characters that do not belong in a path segment. The
    // result lists the status, the content type, the decoded text and the length in bytes.
    const std::string call = R"(
        const r = await fetch('/ipc/' + encodeURIComponent(COMMAND), {method: 'POST', headers: {'Content-Type': 'application/json'}, body: BODY});
        const bytes = new Uint8Array(await r.arrayBuffer());
        return [r.status, r.headers.get('Content-Type'), new TextDecoder().decode(bytes), Array.from(bytes).length];
    )";
    auto run = [&](std::string_view command, std::string_view body) {
        std::string text = call;
        // The values become single-quoted JavaScript literals without escaping, so they must
        // contain no single quote, backslash or line break. The 7 and the 4 below are the lengths
        // of the placeholders.
        text.replace(text.find("COMMAND"), 7, "'" + std::string(command) + "'");
        text.replace(text.find("BODY"), 4, "'" + std::string(body) + "'");
        return in_page(text);
    };
    // The length counts bytes, not characters: the answer has 13 characters, but ж takes two bytes
    // in UTF-8, which makes 14.
    EXPECT_EQ(run("echo", R"({"a":[1,"ж"]})"), R"([200,"application/json","{\"a\":[1,\"ж\"]}",14])");
    // A rejection is a JSON string with status 400: 19 Cyrillic letters at two bytes each, two
    // spaces and two quotes make 42.
    EXPECT_EQ(run("fails", "{}"), R"([400,"application/json","\"Файл карты недоступен\"",42])");
    // 0xff is not valid UTF-8, so the decoder shows the replacement character. The length of 2 is
    // what proves that the raw bytes came through unchanged.
    EXPECT_EQ(run("bytes", "{}"), R"([200,"application/octet-stream","\u0000�",2])");
    EXPECT_EQ(run("plugin:window|theme", "{}"),
              R"([404,"application/json","\"Command plugin:window|theme not found\"",39])");
    // A resolver destroyed unanswered still completes the request, with status 500, so the page's
    // fetch does not hang.
    EXPECT_EQ(run("dropped", "{}"), R"([500,"application/json","\"Command dropped ended without an answer\"",41])");
    // An array is valid JSON but not an object, so the call is refused before the handler sees it.
    // That is why echo appears only once in the list below.
    EXPECT_EQ(run("echo", "[1]"), R"([400,"application/json","\"The call's arguments must be a JSON object\"",44])");
    // The one refused before delivery never reached the program.
    EXPECT_EQ(seen, (std::vector<std::string>{"echo", "fails", "bytes", "plugin:window|theme", "dropped"}));
}

TEST_F(WindowTest, PushedLinesArriveInOrderAlsoWhenSentBeforeThePageLoaded) {
    open();
    // The thread gets its own copy of this handle, and the test goes on using it afterwards.
    auto outlet = window_->outlet();
    // Sent before the page exists, from another thread, then after.
    std::thread([outlet] {
        // The payload is passed as JSON text and placed in the line as it stands, so a string
        // message needs its own quotes, as in the channel line below.
        outlet->event("mirrowlane-import", R"({"id":"p1","error":null})");
        outlet->channel(7, R"("первый")");
    }).join();
    // The thread has been joined by now, so both of its lines were sent before this wait runs the
    // main loop, and their order is fixed.
    wait_for_page();
    outlet->channel(7, R"({"done":true})");
    outlet->event("deep-link://new-url", R"(["mirrowlane://account/complete?code=a&state=b"])");
    // Waits for the count first, so the comparison below checks order and content without racing
    // the delivery. On a timeout the message shows which lines did arrive.
    ASSERT_TRUE(spin_until([&] { return in_page("return window.pushed.length") == "4"; }))
        << in_page("return window.pushed");
    // Each pushed line is a JSON text held as a string in the array, so turning the array into
    // JSON escapes the quotes inside it once more.
    EXPECT_EQ(
        in_page("return window.pushed"),
        R"(["{\"event\":\"mirrowlane-import\",\"payload\":{\"id\":\"p1\",\"error\":null}}","{\"channel\":7,\"message\":\"первый\"}","{\"channel\":7,\"message\":{\"done\":true}}","{\"event\":\"deep-link://new-url\",\"payload\":[\"mirrowlane://account/complete?code=a&state=b\"]}"])");
}

TEST_F(WindowTest, ChannelsSayWhenThePageIsGone) {
    open();
    wait_for_page();
    const Channel channel{7, window_->outlet()};
    EXPECT_TRUE(channel.send_json_text(R"("first")"));
    // Destroys the GTK window under the host object: window_ still exists, but the page is gone,
    // as when the user closes the window.
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view())));
    // The channel still holds its outlet, so sending remains possible and reports the loss by
    // returning false.
    EXPECT_FALSE(channel.send_json_text(R"("second")"));
}

TEST_F(WindowTest, LinesWaitInThePageUntilItsReceiverIsInPlace) {
    // Index 0 is /app.js. The swap has to come before open(), which hands the files to the window.
    page_.files[0].brotli = page_.not_started;
    open();
    ASSERT_TRUE(
        spin_until([&] { return view() && !webkit_web_view_is_loading(view()) && webkit_web_view_get_uri(view()); }));
    // The value null shows that the replacement script ran and that no receiver was installed, so
    // the lines sent next have to wait.
    ASSERT_TRUE(spin_until([&] { return in_page("return window.pushed") == "null"; }));
    auto outlet = window_->outlet();
    outlet->channel(7, R"("первый")");
    // The loop's bound is inclusive, so with the channel line two more lines are sent than are
    // kept. If the limit were 3, the channel line and events 0 to 3 would be sent, and events 1, 2
    // and 3 would remain.
    for (std::size_t i = 0; i <= kPendingMessages; ++i) outlet->event("e", std::to_string(i));
    // As many wait as the window keeps before the page has loaded; the oldest go first.
    const std::string last = json_string(event_line("e", std::to_string(kPendingMessages)));
    // The optional chaining covers the time before the array exists, when the result is undefined
    // and the wait goes on. Once the newest line is last, all earlier ones have been handled too.
    ASSERT_TRUE(spin_until([&] { return in_page("return window.__mirrowlaneEarlyLines?.at(-1)") == last; }));
    EXPECT_EQ(in_page("return window.__mirrowlaneEarlyLines.length"), std::to_string(kPendingMessages));
    // Event 0 and the channel line before it were the two dropped, so event 1 is now the oldest.
    EXPECT_EQ(in_page("return window.__mirrowlaneEarlyLines[0]"), json_string(event_line("e", "1")));
}

bool has_render_node() {
    // With the error_code overload, a missing /dev/dri gives an empty iteration, and so false,
    // instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

// The environment of this process's child named `name` (as /proc shows it), one entry a line.
std::optional<std::vector<std::string>> child_environment(std::string_view name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Only the entries of /proc whose names are all digits are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The stat line reads like "42 (name) S 7 ...", and the name may itself contain spaces or
        // parentheses. Taking the first opening and the last closing one keeps it whole. A process
        // that ended in the meantime gives empty text and is skipped.
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // Skips the closing parenthesis and the space after it, so the next two fields are the
        // state and the parent's pid.
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid() || text.substr(open + 1, close - open - 1) != name) continue;
        std::ifstream environ(entry.path() / "environ");
        std::vector<std::string> variables;
        // Entries in environ are separated by zero bytes, not newlines, and a value may contain a
        // newline. The file shows the environment the process was started with.
        for (std::string variable; std::getline(environ, variable, '\0');) variables.push_back(variable);
        return variables;
    }
    return std::nullopt;
}

// Without a GPU, Mesa's software GL (slow to start) is not started for GDK's probe, here or in
// the page's process, nor here for WebKit to learn there is no render node; programs opened from
// the window later are not told so.
TEST_F(WindowTest, WithoutAGpuNoGlStartsHereAndNothingLaterInheritsThat) {
    // A variable already set by the user would make the null checks below fail, and with a render
    // node the case under test does not arise.
    if (has_render_node() || g_getenv("GDK_GL") || g_getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"))
        GTEST_SKIP() << "a GPU, or the variables set by the user";
    open();
    wait_for_page();
    // Read after the page has loaded: the page's process was started with GDK_GL=disable, yet this
    // process must no longer carry it.
    EXPECT_EQ(g_getenv("GDK_GL"), nullptr);
    EXPECT_EQ(g_getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), nullptr);
    // The kernel keeps only 15 characters of a process name, hence the missing last letter. If no
    // such child is found, the empty list makes the check below fail.
    const auto page_process = child_environment("WebKitWebProces").value_or(std::vector<std::string>{});
    EXPECT_THAT(page_process, ::testing::Contains("GDK_GL=disable"));
    // Lists every file mapped into this process, so a Mesa driver library that had been loaded
    // would show up by its name.
    std::ifstream maps("/proc/self/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_EQ(mapped.find("libEGL_mesa"), std::string::npos);
    EXPECT_EQ(mapped.find("libGLX_mesa"), std::string::npos);
}

TEST_F(WindowTest, APageProcessThatEndsIsLoadedAgainButNotOverAndOver) {
    open();
    wait_for_page();
    // Counts only reloads, because the handler is connected after the first load has finished.
    int loads = 0;
    // The signal fires for several stages of a load, and only the finished stage counts. The plus
    // sign turns the lambda into the plain function pointer that G_CALLBACK can cast.
    g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                         if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(count);
                     }),
                     &loads);
    webkit_web_view_terminate_web_process(view());
    ASSERT_TRUE(spin_until([&] { return loads == 1; }));
    // An empty array shows that /app.js ran again in a new page and that the page answers scripts
    // once more.
    EXPECT_EQ(in_page("return window.pushed.length"), "0");

    // Ended again at once: the window stays as it is rather than reloading in a loop.
    webkit_web_view_terminate_web_process(view());
    // The condition never holds, so this simply runs the main loop for a second and a half, giving
    // an unwanted reload time to appear. The false result is expected.
    spin_until([] { return false; }, 1500ms);
    EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace mirrowlane::platform::window
