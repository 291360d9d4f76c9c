// The real program in its window, on a virtual display of its own: started by Debian's
// WebKitWebDriver as the browser it drives, so the test reads and works the live page. The
// page is served on the program's own scheme and talks to the back-end over it; a screenshot
// of the whole screen is kept in the build tree.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/test_temp_dir.hpp"
#include "core/json/value.hpp"
#include "core/model/records.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/store.hpp"
#include "tests/support/display.hpp"

namespace mirrowlane {
namespace {

namespace fs = std::filesystem;
using Json = json::Value;
using namespace std::chrono_literals;

constexpr const char* kProgram = MIRROWLANE_PROGRAM;
constexpr const char* kArtifacts = MIRROWLANE_ARTIFACTS;
constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // NOLINTNEXTLINE(bugprone-unused-return-value): loopback port 0 binds short of running out of ports
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

void seed_store(const fs::path& database, const std::vector<std::pair<std::string, std::string>>& projects) {
    auto store = store::open_store(database);
    ASSERT_TRUE(store) << store.error().joined();
    for (const auto& [id, title] : projects) {
        model::Project project;
        project.projectId = id;
        project.title = title;
        project.rootCardId = "root";
        project.cards = {model::Card{.id = "root", .title = title, .body = "Overview."}};
        auto saved = store::save_project(*store, store::ProjectView{.project = std::move(project)});
        ASSERT_TRUE(saved) << saved.error().joined();
    }
}

// Dark pixels in the rectangle: text drawn there.
bool shows_text(const testing::Screen& screen, int left, int top, int width, int height) {
    int dark = 0;
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x) {
            const auto p = screen.at(x, y);
            if (p.r < 0x80 && p.g < 0x80 && p.b < 0x80) ++dark;
        }
    return dark > 50;
}

// The pushed lines the page receives, recorded beside its own handling of them.
constexpr std::string_view kRecordPushes = R"(
    const receive = window.__mirrowlaneReceive;
    window.__pushed = [];
    window.__mirrowlaneReceive = (line) => { window.__pushed.push(line); receive(line); };
    return typeof receive;
)";

// A call from the page to its own origin, as the page's transport makes it.
constexpr std::string_view kCallFromPage = R"(
    const [command, body, done] = arguments;
    fetch('/ipc/' + encodeURIComponent(command), {method: 'POST', headers: {'Content-Type': 'application/json'}, body})
        .then((r) => r.text().then((text) => done({status: r.status, body: text})))
        .catch((e) => done({status: 0, body: String(e)}));
)";

class WindowProgram : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "WebKitWebDriver", "dbus-run-session"})
            if (!testing::find_program(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
        if (!fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";

        for (const char* folder : {"home", "data", "runtime", "cache", "config", "share"})
            fs::create_directories(root_ / folder);
        ::chmod((root_ / "runtime").c_str(), 0700);
        seed_store(root_ / "data" / "fernhold.db", {{"first", "Первый проект"}, {"second", "Second map"}});

        auto display = testing::VirtualDisplay::start(1600, 1000);
        ASSERT_TRUE(display) << display.error().joined();
        display_ = std::move(*display);

        env_ = testing::environment_with({
            "DISPLAY=" + display_->name(),
            "HOME=" + (root_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
            "XDG_DATA_HOME=" + (root_ / "share").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "MIRROWLANE_DATA_DIR=" + (root_ / "data").string(),
            "MIRROWLANE_OPENER_LOG=" + (root_ / "opened.log").string(),
            // The test answers the window's file dialogs; what they asked lands beside.
            "MIRROWLANE_DIALOG_ANSWERS=" + answers().string(),
            "WAYLAND_DISPLAY=",
            "MIRROWLANE_HEADLESS=",
            "NO_AT_BRIDGE=1",
            // In a sanitizer build: GTK and WebKit keep what they allocate until the process
            // ends, so only the checks other than the leak check at exit are of use.
            "ASAN_OPTIONS=detect_leaks=0",
        });
        port_ = free_port();
        auto driver = testing::ChildProcess::start({"dbus-run-session", "--", "WebKitWebDriver",
                                                    "--port=" + std::to_string(port_), "--host=127.0.0.1"},
                                                   env_, root_ / "driver.log");
        ASSERT_TRUE(driver) << driver.error().joined();
        driver_ = std::move(*driver);
        ASSERT_TRUE(eventually([&] {
            return request("GET", "/status").value("value", Json::object()).value("ready", false);
        })) << read_text(root_ / "driver.log");

        Json capabilities = {
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", kProgram}, {"args", Json::array({"--automation"})}}}}}}}};
        Json session = request("POST", "/session", capabilities);
        ASSERT_TRUE(session["value"].contains("sessionId")) << session.dump() << read_text(root_ / "driver.log");
        session_ = "/session/" + session["value"]["sessionId"].get<std::string>();
    }

    void TearDown() override {
        // Ending the session closes the window, which ends the program.
        if (!session_.empty()) request("DELETE", session_);
        driver_.reset();
        // What the program wrote, in a sanitizer build its reports among it.
        if (!root_.empty()) {
            const std::string log = read_text(root_ / "driver.log");
            EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
            EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
        }
        display_.reset();
    }

    Json request(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        httplib::Result result = method == "GET"      ? client.Get(path)
                                 : method == "DELETE" ? client.Delete(path)
                                                      : client.Post(path, body.dump(), "application/json");
        if (!result) return Json::object();
        auto parsed = json::parse_value(result->body);
        return parsed ? *parsed : Json::object();
    }

    Json script(std::string_view code, Json args = Json::array()) {
        return request("POST", session_ + "/execute/sync", {{"script", code}, {"args", std::move(args)}})["value"];
    }
    Json async_script(std::string_view code, Json args = Json::array()) {
        return request("POST", session_ + "/execute/async", {{"script", code}, {"args", std::move(args)}})["value"];
    }

    // Status and body of a call the page makes to its own origin.
    std::pair<int, std::string> call_from_page(const std::string& command, const std::string& body = "{}") {
        Json answer = async_script(kCallFromPage, {command, body});
        return {answer.value("status", -1), answer.value("body", "")};
    }

    void wait_for_library() {
        ASSERT_TRUE(eventually([&] {
            const Json text = script("return document.body ? document.body.innerText : ''");
            return text.is_string() && text.get<std::string>().find("Первый проект") != std::string::npos &&
                   text.get<std::string>().find("Second map") != std::string::npos;
        })) << script("return document.documentElement.outerHTML").dump();
    }

    fs::path answers() const { return root_ / "dialog-answers"; }

    // Lines of answers for the next dialogs, in order (see platform/shell/scripted_dialogs.hpp).
    void answer_dialogs(std::initializer_list<std::string> lines) {
        std::ofstream out(answers(), std::ios::app | std::ios::binary);
        for (const auto& line : lines) out << line << '\n';
    }

    // What the dialogs were asked, one JSON object each.
    std::vector<Json> asked() {
        std::vector<Json> out;
        std::istringstream lines(read_text(answers().string() + ".asked"));
        for (std::string line; std::getline(lines, line);)
            if (auto parsed = json::parse_value(line)) out.push_back(*parsed);
        return out;
    }

    // Clicks the first visible button whose text or label is `name`, as the user would; false
    // when there is none (yet).
    bool click(const std::string& name) {
        return script(R"(
            const [name] = arguments;
            const button = [...document.querySelectorAll('button, [role=menuitem]')].find((b) =>
                (b.textContent.trim() === name || b.getAttribute('aria-label') === name) && !b.disabled && b.offsetParent !== null);
            if (!button) return false;
            button.click();
            return true;
        )",
                      {name}) == true;
    }

    bool clicked_eventually(const std::string& name) {
        return eventually([&] { return click(name); });
    }

    // Clicks, once there is one, the first element matching `selector` whose text, or whose
    // label's text, holds `text`.
    bool clicked_element_eventually(const std::string& selector, const std::string& text) {
        return eventually([&] {
            return script(R"(
                const [selector, text] = arguments;
                const found = [...document.querySelectorAll(selector)].find(
                    (e) => (e.closest('label') ?? e).textContent.includes(text));
                if (!found) return false;
                found.click();
                return true;
            )",
                          {selector, text}) == true;
        });
    }

    std::string page_text() {
        const Json text = script("return document.body ? document.body.innerText : ''");
        return text.is_string() ? text.get<std::string>() : "";
    }

    bool pushed(const std::string& line) {
        const Json lines = script("return window.__pushed || []");
        for (const auto& item : lines)
            if (item == line) return true;
        return false;
    }

    TempDir temp_;
    fs::path root_ = temp_.path();
    std::unique_ptr<testing::VirtualDisplay> display_;
    std::unique_ptr<testing::ChildProcess> driver_;
    std::vector<std::string> env_;
    int port_ = 0;
    std::string session_;
};

TEST_F(WindowProgram, ShowsTheStoredProjectsFromItsOwnOrigin) {
    wait_for_library();
    EXPECT_EQ(script("return location.href"), "mirrowlane-app://main/");
    EXPECT_EQ(request("GET", session_ + "/title")["value"], "Mirrowlane");
    // The page's own size; the title bar GTK draws sits above it.
    EXPECT_EQ(script("return [innerWidth, innerHeight]"), Json::array({1320, 860}));

    // The policy admits the page's calls to its own origin (the list above) and nothing else.
    std::atomic<int> hits = 0;
    httplib::Server outside;
    outside.Get("/.*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("{}", "application/json");
    });
    const int outside_port = outside.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { outside.listen_after_bind(); });
    const Json refused = async_script(R"(
        const [url, done] = arguments;
        fetch(url).then(() => done('fetched'), (e) => done('refused: ' + e.name));
    )",
                                      {"http://127.0.0.1:" + std::to_string(outside_port) + "/"});
    outside.stop();
    serving.join();
    EXPECT_EQ(refused, "refused: TypeError");
    EXPECT_EQ(hits, 0);

    // The page draws a moment after its text is in place: the light workspace, the sidebar in a
    // shade of its own, and the project names written in it.
    Result<testing::Screen> screen = Error("not read");
    const auto light = [](testing::Pixel p) { return p.r >= 0xf0 && p.g >= 0xf0 && p.b >= 0xf0; };
    EXPECT_TRUE(eventually([&] {
        screen = display_->screen();
        if (!screen) return false;
        const auto workspace = screen->at(900, 500), sidebar = screen->at(120, 700);
        return light(workspace) && light(sidebar) && !(workspace == sidebar) && shows_text(*screen, 20, 120, 200, 100);
    }));
    ASSERT_TRUE(screen) << screen.error().joined();
    fs::create_directories(kArtifacts);
    const fs::path shot = fs::path(kArtifacts) / "main-window.png";
    ASSERT_TRUE(testing::write_png(*screen, shot, 1400, 960)) << shot;
}

TEST_F(WindowProgram, ShellCallsFromThePage) {
    wait_for_library();
    struct Case {
        std::string command;
        std::string body;
        int status;
        std::string answer;
    };
    for (const auto& [command, body, status, answer] : std::initializer_list<Case>{
             {"plugin:window|is_maximized", "{}", 200, "false"},
             {"plugin:window|theme", "{}", 200, "\"light\""},
             {"plugin:window|set_theme", R"({"value":"dark"})", 200, "null"},
             {"plugin:window|theme", "{}", 200, "\"dark\""},
             {"plugin:window|set_theme", R"({"value":"sepia"})", 400,
              "\"invalid args `value` for command `plugin:window|set_theme`: unknown variant `sepia`, expected `light` "
              "or `dark`\""},
             {"plugin:window|set_theme", R"({"value":null})", 200, "null"},
             {"plugin:window|theme", "{}", 200, "\"light\""},
             // Allowed by the table, not served by this program.
             {"plugin:event|listen", "{}", 404, "\"Command plugin:event|listen not found\""},
             // Not allowed from the page at all.
             {"plugin:window|maximize", "{}", 400, "\"Command plugin:window|maximize not allowed by ACL\""},
             {"plugin:dialog|message", "{}", 400, "\"Command plugin:dialog|message not allowed by ACL\""},
             {"plugin:opener|open_url", R"({"url":"https://example.org/"})", 400,
              "\"Command plugin:opener|open_url not allowed by ACL\""},
             // No save dialog chose this path.
             {"plugin:fs|write_text_file", R"({"path":"/tmp/mirrowlane-window-test-unchosen.json","contents":"{}"})",
              400,
              "\"Writing to /tmp/mirrowlane-window-test-unchosen.json is not allowed: it was not chosen in a save "
              "dialog\""},
             {"no_such_command", "{}", 404, "\"Command no_such_command not found\""},
             {"list_projects", "not json", 400, ""},
         }) {
        auto [got_status, got_body] = call_from_page(command, body);
        EXPECT_EQ(got_status, status) << command << " " << got_body;
        if (!answer.empty()) {
            EXPECT_EQ(got_body, answer) << command;
        }
    }
    EXPECT_FALSE(fs::exists("/tmp/mirrowlane-window-test-unchosen.json"));

    auto [status, listed] = call_from_page("list_projects");
    EXPECT_EQ(status, 200);
    auto projects = json::parse_value(listed);
    ASSERT_TRUE(projects && projects->is_array()) << listed;
    EXPECT_EQ(projects->size(), 2u);
}

TEST_F(WindowProgram, TellsThePageItsNewSize) {
    wait_for_library();
    ASSERT_EQ(script(kRecordPushes), "function");
    request("POST", session_ + "/window/rect", {{"width", 1000}, {"height", 720}});
    std::string expected;
    EXPECT_TRUE(eventually([&] {
        const Json size = script("return [innerWidth, innerHeight]");
        if (!size.is_array() || size[0] == 1320) return false;
        expected = R"({"event":"window://resized","payload":{"height":)" + size[1].dump() + R"(,"width":)" +
                   size[0].dump() + "}}";
        return pushed(expected);
    })) << script("return window.__pushed").dump()
        << " expected " << expected;
    // Never smaller than the configured minimum.
    request("POST", session_ + "/window/rect", {{"width", 300}, {"height", 200}});
    EXPECT_TRUE(eventually([&] { return script("return innerWidth >= 760 && innerHeight >= 560") == true; }));
}

TEST_F(WindowProgram, OutsideLinksOpenInTheSystemBrowser) {
    wait_for_library();
    script(R"(
        for (const [id, target] of [['blank', '_blank'], ['same', '']]) {
            const a = document.createElement('a');
            a.id = id;
            a.href = 'https://example.org/' + id;
            if (target) a.target = target;
            a.textContent = id;
            a.style = 'position:fixed;top:' + (id === 'blank' ? 300 : 340) + 'px;left:600px;z-index:9';
            document.body.append(a);
        }
    )");
    for (const char* id : {"blank", "same"}) {
        Json found =
            request("POST", session_ + "/element", {{"using", "css selector"}, {"value", std::string("#") + id}});
        const std::string element = found["value"].value(std::string(kElementKey), "");
        ASSERT_FALSE(element.empty()) << found.dump();
        request("POST", session_ + "/element/" + element + "/click");
    }
    EXPECT_TRUE(eventually([&] {
        return read_text(root_ / "opened.log") == "https://example.org/blank\nhttps://example.org/same\n";
    })) << read_text(root_ / "opened.log");
    EXPECT_EQ(script("return location.href"), "mirrowlane-app://main/");
    // A script on its own sends the user nowhere.
    script("location.href = 'https://example.org/scripted'");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(script("return location.href"), "mirrowlane-app://main/");
    EXPECT_EQ(read_text(root_ / "opened.log"), "https://example.org/blank\nhttps://example.org/same\n");
}

TEST_F(WindowProgram, LinkOpenedByALaterLaunchReachesThePage) {
    wait_for_library();
    ASSERT_EQ(script(kRecordPushes), "function");
    const std::string link = "mirrowlane://account/complete?code=c1&state=s1";
    auto second = testing::ChildProcess::start({kProgram, link}, env_, root_ / "second.log");
    ASSERT_TRUE(second) << second.error().joined();
    EXPECT_EQ((*second)->wait_for_exit(20s), 0) << read_text(root_ / "second.log");
    EXPECT_TRUE(eventually([&] { return pushed(R"({"event":"deep-link://new-url","payload":[")" + link + R"("]})"); }))
        << script("return window.__pushed").dump();
    // The running instance is still the one on screen.
    EXPECT_EQ(script("return location.href"), "mirrowlane-app://main/");
}

// Export → "Save JSON" through the real page: the save dialog is asked for the project's name
// with the map filter, a cancelled one writes and reports nothing, an accepted one writes exactly
// the export's text where the user chose, and a write that fails says why in the dialog. (The
// page speaks English here: the test's environment names no Russian locale.)
TEST_F(WindowProgram, ExportSavesTheMapWhereTheSaveDialogSays) {
    wait_for_library();
    const fs::path saved = root_ / "exports" / "Первый.json";
    fs::create_directories(saved.parent_path());
    answer_dialogs({"cancel", saved.string(), (root_ / "no-such-folder" / "x.json").string()});
    const std::string dialog_open = "return !!document.querySelector('[role=dialog]')";

    ASSERT_TRUE(clicked_eventually("Actions for “Первый проект”")) << page_text();
    ASSERT_TRUE(clicked_eventually("Export")) << page_text();
    ASSERT_TRUE(clicked_eventually("Save JSON")) << page_text();
    ASSERT_TRUE(eventually([&] { return asked().size() == 1; }));
    const Json expected_question = {{"dialog", "save"},
                                    {"title", nullptr},
                                    {"defaultPath", "first.json"},
                                    {"filters", Json::array({{{"name", "Mirrowlane map"},
                                                              {"extensions", Json::array({"json"})}}})}};
    EXPECT_EQ(asked()[0], expected_question);
    // Cancelled: once the button is back, the export dialog is still there and nothing was
    // written or reported.
    ASSERT_TRUE(eventually([&] {
        return script(
                   "return [...document.querySelectorAll('[role=dialog] button')].some((b) => b.textContent.trim() === "
                   "'Save JSON' && !b.disabled)") == true;
    }));
    EXPECT_EQ(script(dialog_open), true);
    EXPECT_EQ(page_text().find("Map saved"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(saved.parent_path()));
    ASSERT_TRUE(click("Save JSON"));
    ASSERT_TRUE(eventually([&] { return asked().size() == 2; }));
    EXPECT_EQ(asked().back(), expected_question);

    ASSERT_TRUE(eventually([&] { return fs::exists(saved) && page_text().find("Map saved") != std::string::npos; }))
        << page_text();
    EXPECT_EQ(script(dialog_open), false);
    auto [status, exported] = call_from_page("export_project", R"({"id":"first","includedPaths":[]})");
    ASSERT_EQ(status, 200) << exported;
    auto text = json::parse_value(exported);
    ASSERT_TRUE(text && text->is_string()) << exported;
    EXPECT_EQ(read_text(saved), text->get<std::string>());
    EXPECT_EQ(fs::directory_iterator(saved.parent_path())->path(), saved)
        << "only the map itself is left in the folder";

    // A write that cannot happen: the dialog stays open with the reason, and nothing says saved.
    ASSERT_TRUE(clicked_eventually("Actions for “Первый проект”"));
    ASSERT_TRUE(clicked_eventually("Export"));
    ASSERT_TRUE(clicked_eventually("Save JSON"));
    ASSERT_TRUE(eventually([&] {
        return script(
                   "const e = document.querySelector('[role=dialog] .dialog-error'); return e ? e.textContent : ''") !=
               "";
    })) << page_text();
    EXPECT_NE(script("return document.querySelector('[role=dialog] .dialog-error').textContent")
                  .get<std::string>()
                  .find("x.json"),
              std::string::npos);
    EXPECT_EQ(script(dialog_open), true);
    EXPECT_FALSE(fs::exists(root_ / "no-such-folder"));
}

// Writing a binary document goes the same way: the bytes land exactly where the save dialog
// pointed, and nowhere a dialog did not.
TEST_F(WindowProgram, ABinaryFileIsWrittenOnlyWhereTheSaveDialogPointed) {
    wait_for_library();
    const fs::path chosen = root_ / "Итоги.pdf";
    answer_dialogs({chosen.string()});
    auto [status, path] =
        call_from_page("plugin:dialog|save",
                       R"({"options":{"defaultPath":"Итоги.pdf","filters":[{"name":"PDF","extensions":["pdf"]}]}})");
    ASSERT_EQ(status, 200) << path;
    EXPECT_EQ(json::parse_value(path).value_or(Json()), chosen.string());
    const Json write = {{"path", chosen.string()}, {"contents", Json::array({37, 80, 68, 70, 0, 255, 10})}};
    EXPECT_EQ(call_from_page("plugin:fs|write_file", write.dump()).first, 200);
    EXPECT_EQ(read_text(chosen), std::string("%PDF\0\xff\n", 7));
    const Json elsewhere = {{"path", (root_ / "other.pdf").string()}, {"contents", Json::array({1})}};
    EXPECT_EQ(call_from_page("plugin:fs|write_file", elsewhere.dump()).first, 400);
    EXPECT_FALSE(fs::exists(root_ / "other.pdf"));
}

// Raw bytes from the page reach a command whole: the chat-background upload judges its payload
// by form and size before anything else (signed out here, so nothing leaves the machine).
TEST_F(WindowProgram, RawBytesFromThePageReachTheCommandWhole) {
    wait_for_library();
    const Json answers = async_script(R"(
        const done = arguments[0];
        const send = (body, type) => fetch('/ipc/upload_chat_background',
            {method: 'POST', headers: {'Content-Type': type}, body}).then((r) => r.text());
        const limit = 8 * 1024 * 1024;
        Promise.all([
            send(new Uint8Array(limit), 'application/octet-stream'),
            send(new Uint8Array(limit + 1), 'application/octet-stream'),
            send('{"image":"x"}', 'application/json'),
        ]).then(done, (e) => done(String(e)));
    )");
    EXPECT_EQ(answers,
              Json::array({R"("UNAUTHENTICATED")", R"("BACKGROUND_TOO_LARGE")", R"("BACKGROUND_INVALID_IMAGE")"}));
}

// "Attach folders" opens the folder chooser (folders only, several), and the two folders chosen
// there become the project's.
TEST_F(WindowProgram, AttachesFoldersChosenInTheFolderChooser) {
    wait_for_library();
    const fs::path alpha = root_ / "src" / "alpha", beta = root_ / "src" / "бета";
    fs::create_directories(alpha);
    fs::create_directories(beta);
    answer_dialogs({alpha.string() + "\t" + beta.string()});

    ASSERT_TRUE(clicked_element_eventually("button:not([aria-label])", "Первый проект")) << page_text();
    ASSERT_TRUE(clicked_eventually("Project folders")) << page_text();
    ASSERT_TRUE(clicked_eventually("Attach folders")) << page_text();
    ASSERT_TRUE(eventually([&] { return asked().size() == 1; }));
    EXPECT_EQ(asked()[0], (Json{{"dialog", "open"},
                                {"title", "Project folders"},
                                {"directory", true},
                                {"multiple", true},
                                {"defaultPath", nullptr},
                                {"filters", Json::array()}}));
    Json folders;
    ASSERT_TRUE(eventually([&] {
        auto [status, view] = call_from_page("get_project", R"({"id":"first"})");
        auto parsed = json::parse_value(view);
        if (status != 200 || !parsed) return false;
        folders = (*parsed)["folders"];
        return folders.size() == 2;
    })) << folders.dump();
    EXPECT_EQ(folders[0]["path"], alpha.string());
    EXPECT_EQ(folders[1]["path"], beta.string());
    EXPECT_TRUE(eventually([&] {
        const std::string text = page_text();
        return text.find(alpha.string()) != std::string::npos && text.find(beta.string()) != std::string::npos;
    })) << page_text();
}

// The page's close button: the window goes and the program with it, letting go of its claim
// as the running instance.
// The Mermaid preview of selected cards draws in the window's own engine. The page's build patches
// Mermaid, and one patch takes an empty SVG text to measure 0 by 0, as this engine must agree.
TEST_F(WindowProgram, DrawsTheMermaidPreviewOfSelectedCards) {
    wait_for_library();
    {
        auto store = store::open_store(root_ / "data" / "fernhold.db");
        ASSERT_TRUE(store) << store.error().joined();
        model::Project project{.projectId = "diagram", .title = "Diagram map", .rootCardId = "d0"};
        for (int i = 0; i < 4; ++i)
            project.cards.push_back(
                model::Card{.id = "d" + std::to_string(i), .title = "Step " + std::to_string(i), .body = "Text."});
        // Edges of both kinds: the tree's, without a label, and a relation's, with one.
        project.cards[0].children = std::vector<std::string>{"d1", "d2", "d3"};
        project.cards[1].relations.push_back(model::Relation{.target = "d2", .label = "next"});
        auto saved = store::save_project(*store, store::ProjectView{.project = std::move(project)});
        ASSERT_TRUE(saved) << saved.error().joined();
    }
    // Every card selected in the diagram view, as the page keeps a selection, and the page read again.
    script(R"(
        localStorage.setItem('slatecue.project-view.diagram', JSON.stringify(
            {mode: 'scheme', version: 2, preset: 0, selectedIds: ['d0', 'd1', 'd2', 'd3'], branchRoots: []}));
        location.reload();
    )");
    ASSERT_TRUE(clicked_element_eventually(".library-open", "Diagram map")) << page_text();
    ASSERT_TRUE(clicked_eventually("Create document")) << page_text();
    ASSERT_TRUE(clicked_element_eventually("[role=dialog] input[type=radio]", "Mermaid")) << page_text();
    ASSERT_TRUE(clicked_eventually("Preview")) << page_text();
    ASSERT_TRUE(eventually([&] { return script("return !!document.querySelector('.document-mermaid svg')") == true; }))
        << page_text();
    EXPECT_EQ(script("return document.querySelectorAll('.document-mermaid svg .node').length"), 4);
    EXPECT_EQ(script("return document.querySelectorAll('.document-mermaid svg .edgePaths path').length"), 4);
    const std::string drawn = script("return document.querySelector('.document-mermaid svg').textContent").dump();
    for (const char* text : {"Step 0", "Step 3", "next"}) EXPECT_NE(drawn.find(text), std::string::npos) << drawn;
    EXPECT_EQ(script(R"(
        const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
        const text = document.createElementNS('http://www.w3.org/2000/svg', 'text');
        svg.append(text);
        document.body.append(svg);
        const box = text.getBBox();
        svg.remove();
        return [box.width, box.height];
    )"),
              Json::array({0, 0}));
}

TEST_F(WindowProgram, ClosingFromThePageEndsTheProgram) {
    wait_for_library();
    auto claims = [&] {
        int sockets = 0;
        for (const auto& entry : fs::directory_iterator(root_ / "runtime"))
            if (entry.path().extension() == ".sock") ++sockets;
        return sockets;
    };
    ASSERT_EQ(claims(), 1);
    script("fetch('/ipc/' + encodeURIComponent('plugin:window|close'), {method: 'POST', body: '{}'})");
    EXPECT_TRUE(eventually([&] { return claims() == 0; }));
}

}  // namespace
}  // namespace mirrowlane
