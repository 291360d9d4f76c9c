#include "app/startup/startup.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/account/service.hpp"
#include "app/account/sign_in.hpp"
#include "app/ai_connections/credentials.hpp"
#include "app/ai_connections/environment.hpp"
#include "app/commands/shell.hpp"
#include "app/config/app_context.hpp"
#include "app/imports/handover.hpp"
#include "app/mcp/directory.hpp"
#include "app/mcp/install.hpp"
#include "app/mcp/registry.hpp"
#include "app/native_update/update_feed.hpp"
#include "app/startup/commands.hpp"
#include "app/startup/shell_calls.hpp"
#include "core/ai/endpoints.hpp"
#include "core/base/clock.hpp"
#include "core/base/environment.hpp"
#include "core/base/system_error.hpp"
#include "core/base/utf8.hpp"
#include "core/model/digests.hpp"
#include "core/store/settings.hpp"
#include "platform/bridge/assets.hpp"
#include "platform/bridge/headless.hpp"
#include "platform/deep_links/deep_links.hpp"
#include "platform/opener/opener.hpp"
#include "platform/process/descriptor_limit.hpp"
#include "platform/process/large_stack_thread.hpp"
#include "platform/shell/main_loop.hpp"
#include "platform/shell/scripted_dialogs.hpp"
#include "platform/shell/stop_signals.hpp"
#include "platform/shell/window_host.hpp"
#include "platform/single_instance/single_instance.hpp"

namespace mirrowlane::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsSetAside =
    "Часть сохранённых настроек не читалась и заменена значениями по умолчанию. Прежний текст настроек "
    "сохранён в файле ";

}  // namespace

std::optional<std::string> data_directory_override() {
    return first_set({"MIRROWLANE_DATA_DIR", "PLUMTAB_DATA_DIR", "FERNHOLD_DATA_DIR"});
}

Result<std::string> profile_suffix(std::string_view override_text, const fs::path& current_folder) {
    if (override_text.empty()) return Error("cannot make an empty path absolute").context("absolute data directory");
    fs::path path(override_text);
    if (path.is_relative()) path = current_folder / path;
    // "." and ".." collapse; a trailing separator stays as written.
    auto absolute = path.lexically_normal();
    auto digest = model::content_digest(decode_utf8_lossy(absolute.native()));
    return ".profile-" + digest.substr(0, 16);
}

Result<fs::path> application_data_folder(std::string_view identifier) {
    if (auto xdg = env_value("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / identifier;
    auto home = env_value("HOME");
    if (!home || home->empty() || !fs::path(*home).is_absolute())
        return Error("could not find the user's data folder: HOME is not set");
    return fs::path(*home) / ".local" / "share" / identifier;
}

Result<fs::path> data_directory_for(std::string_view identifier, const std::optional<std::string>& data_override) {
    auto app_folder = TRY(application_data_folder(identifier));
    fs::path folder = data_override ? fs::path(*data_override) : app_folder;
    TRY(store::create_data_folder(folder));
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) return Error(ec.message()).context("Cannot open the data folder " + folder.string());
    return canonical;
}

Result<std::unique_ptr<AppState>> setup_app(std::string_view identifier,
                                            const std::optional<std::string>& data_override,
                                            std::span<const std::string> args) {
    // The application data folder is resolved first, also when an override is given.
    auto app_folder = TRY(application_data_folder(identifier));
    fs::path data_directory = data_override ? fs::path(*data_override) : app_folder;

    auto state = std::make_unique<AppState>();
    state->data_directory = data_directory;
    state->store = TRY(store::open_store(data_directory / kStoreFileName));
    // A settings row that no longer reads is kept in a file and repaired before anything reads it;
    // the page says so once. A file that cannot be written changes nothing: the row stays.
    if (auto kept = store::set_aside_unreadable_preferences(state->store, now_millis() / 1000); !kept)
        std::cerr << "mirrowlane: the unreadable settings were left as they are: " << kept.error().joined() << '\n';
    else if (*kept) state->startup_notice = std::string(kSettingsSetAside) + (*kept)->string();
    state->chatgpt.paths = chatgpt_paths(data_directory);
    state->account = TRY(init_account_service(data_directory));
    load_ai_connections(state->ai, data_directory);
    // Outside services are pointed elsewhere only for tests on this machine; anything else stops the start.
    ai::install_endpoints(TRY(ai::endpoints_from_environment()));
    // Services pointed at this machine for tests may speak TLS under a test authority.
    platform::http::ClientSettings http_settings;
    if (auto authority = env_text("MIRROWLANE_ENDPOINTS_CA"); authority && env_text("MIRROWLANE_ENDPOINTS"))
        http_settings.ca_file = *authority;
    state->http = TRY(platform::http::Client::create(http_settings));
    TRY(load_server_registry(state->mcp, data_directory, http_settings.ca_file));
    {
        // Before any install or list write can start: what killed ones left goes.
        std::lock_guard install(state->mcp.install_lock);
        mcp_servers::remove_install_leftovers(state->mcp);
    }
    TRY(load_mcp_directory(state->mcp_directory, data_directory, http_settings.ca_file));
    // After the endpoints: the feed may be one of them.
    state->update_feed = TRY(native_update::update_feed_from_environment());
    // A map file named on the command line is imported before the page asks for anything.
    auto pending = TRY(startup_import(*state, args));
    {
        std::lock_guard lock(state->startup_import.mutex);
        state->startup_import.value = std::move(pending);
    }
    return state;
}

namespace {

[[noreturn]] void fail(std::string_view message) {
    std::cerr << message << '\n';
    std::exit(kStartupFailure);
}

// Runs `body` on a thread with a generous stack; the caller joins it.
platform::LargeStackThread start_on_large_stack(std::function<void()> body) {
    auto thread = platform::LargeStackThread::start(std::move(body));
    if (!thread) fail(std::string("unable to create thread with 8MiB stack: ") + thread.error().message());
    return std::move(*thread);
}

// The configuration is built on a thread with a generous stack, joined at once.
config::AppContext build_context_on_large_stack() {
    std::optional<Result<config::AppContext>> result;
    std::function<void()> build = [&result] {
        result.emplace(config::build_app_context(platform::embedded_frontend()));
    };
    start_on_large_stack(build).join();
    if (!result || !*result)
        fail("could not build the application configuration: " +
             (result ? result->error().joined() : std::string("no result")));
    return std::move(**result);
}

// Set-up on a thread of its own while `loop` runs on this one: the window's page process waits
// on this process as it starts, and the page's files are served from here. Returns when set-up is
// done, also when the loop was asked to quit meanwhile.
Result<std::unique_ptr<AppState>> set_up_beside(platform::EventLoop& loop,
                                                const std::function<Result<std::unique_ptr<AppState>>()>& setup) {
    std::optional<Result<std::unique_ptr<AppState>>> result;
    std::atomic<bool> done = false;
    std::function<void()> body = [&] {
        result.emplace(setup());
        done = true;
        loop.post([] {});
    };
    platform::LargeStackThread thread = start_on_large_stack(body);
    loop.run_until([&done] { return done.load(); });
    thread.join();
    if (!result) return Error("set-up ended without a result");
    return std::move(*result);
}

std::vector<std::string> arguments_of(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// The window needs a display; MIRROWLANE_HEADLESS=1 asks for the loopback bridge instead.
bool wants_window() {
    if (env_value("MIRROWLANE_HEADLESS") == "1") return false;
    auto set = [](const char* name) {
        auto value = env_value(name);
        return value && !value->empty();
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// The web view's caches: $XDG_CACHE_HOME (else ~/.cache) joined with the identifier.
Result<fs::path> application_cache_folder(std::string_view identifier) {
    if (auto xdg = env_value("XDG_CACHE_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / identifier;
    auto home = env_value("HOME");
    if (!home || home->empty() || !fs::path(*home).is_absolute())
        return Error("could not find the user's cache folder: HOME is not set");
    return fs::path(*home) / ".cache" / identifier;
}

std::vector<std::string> deep_link_schemes(const config::PluginSettings& plugins) {
    std::vector<std::string> schemes;
    auto entry = plugins.find("deep-link");
    if (entry == plugins.end()) return schemes;
    const auto& desktop = entry->second.find("desktop");
    if (desktop == entry->second.end() || !desktop->contains("schemes")) return schemes;
    for (const auto& scheme : (*desktop)["schemes"])
        if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
    return schemes;
}

platform::WindowOptions window_options(const config::AppContext& context) {
    const auto& settings = context.main_window;
    platform::WindowOptions options{
        .title = settings.title,
        .width = static_cast<int>(settings.width),
        .height = static_cast<int>(settings.height),
        .min_width = static_cast<int>(settings.min_width.value_or(0)),
        .min_height = static_cast<int>(settings.min_height.value_or(0)),
        .resizable = settings.resizable,
        .decorations = settings.decorations,
#ifdef NDEBUG
        .devtools = settings.devtools.value_or(false),
#else
        .devtools = settings.devtools.value_or(true),
#endif
        .security_policy = context.content_security_policy,
        .assets = context.assets,
    };
    if (context.default_window_icon) {
        const auto& icon = *context.default_window_icon;
        options.icon = platform::IconImage{icon.rgba, icon.width, icon.height};
    }
    return options;
}

// What the running instance tells a later launch first: the address its page is served at.
constexpr std::string_view kPageReply = "page ";

// A later launch of the same identifier, on the main thread: its links first, then the window
// comes to the front (or the launch learns where the page is), then a map file it names is
// imported, and the launch hears how that went.
void on_second_instance(const Shell& shell, const std::vector<std::string>& args, const fs::path& cwd,
                        platform::single_instance::Reply reply, const std::string& page_address) {
    if (shell.app.deep_links) shell.app.deep_links->deliver_from(args);
    if (shell.app.present_window) shell.app.present_window();
    if (!page_address.empty()) (void)reply.send(std::string(kPageReply) + page_address);
    handle_import_arguments(shell, args, cwd, std::move(reply));
}

// This launch handed its arguments to the running instance: says so, prints what the instance
// answers (its page's address; how an import it was handed went) and answers the status to
// end with.
int report_hand_over(platform::single_instance::Forwarded& forwarded) {
    std::cerr << "mirrowlane: Mirrowlane is already running; handed this launch's arguments to the running instance"
              << std::endl;
    int status = 0;
    while (auto message = forwarded.next_message()) {
        const std::string_view text = *message;
        if (text.starts_with(kPageReply)) {
            std::cout << text.substr(kPageReply.size()) << std::endl;
        } else if (text.starts_with(kImportFailedReply)) {
            std::cerr << "mirrowlane: the import failed: " << text.substr(kImportFailedReply.size()) << std::endl;
            status = 1;
        } else if (text.starts_with(kImportedReply)) {
            std::cerr << "mirrowlane: imported project " << text.substr(kImportedReply.size()) << std::endl;
        }
    }
    return status;
}

constexpr std::string_view kUsage = R"(Usage: mirrowlane [import PATH [--receipt ID | --queued ID]] [LINK...]
       mirrowlane --help | --version

Mirrowlane builds and keeps project maps: cards that explain a software project, a folder of
documents or a topic. With a display it opens its window; without one, or with
MIRROWLANE_HEADLESS=1, it serves its page on 127.0.0.1 and prints the address to open in a
browser. One instance runs per data folder: a later launch hands its arguments to it, prints
what it answers (the page's address, how an import went) and ends.

  import PATH        import the map file PATH (a project's JSON file); on failure the error
                     goes to standard error and a later launch ends with status 1
  --receipt ID       also leave .import-result-ID.json beside the map file (ID: 32 hex digits)
  --queued ID        import only if .import-request-ID beside the map file is still there
  LINK               a mirrowlane:, plumtab: or slatecue: link, handed to the program
  --help             print this text and end
  --version          print the version and end

Environment:
  MIRROWLANE_DATA_DIR     the data folder (default: $XDG_DATA_HOME/app.fernhold.reader)
  MIRROWLANE_HEADLESS=1   serve the page over loopback HTTP instead of opening the window
  MIRROWLANE_BRIDGE_PORT  the port for that (default: a free one)
)";

// "--help" and "--version" answer at once, before anything starts.
std::optional<int> answer_informational(const std::vector<std::string>& args) {
    if (args.size() != 2) return std::nullopt;
    if (args[1] == "--help" || args[1] == "-h") {
        std::cout << kUsage;
        return 0;
    }
    if (args[1] == "--version") {
        std::cout << "mirrowlane " << config::program_version() << '\n';
        return 0;
    }
    return std::nullopt;
}

}  // namespace

int run(int argc, char** argv, const platform::WindowSystem* windows) {
    if (auto answered = answer_informational(arguments_of(argc, argv))) return *answered;
    // Many bridge connections, store connections and files at once fit under 1,024 descriptors
    // only just; the hard limit is ours to take.
    platform::raise_descriptor_limit();
    const bool windowed = windows && wants_window();
    std::unique_ptr<platform::EventLoop> loop;
    if (windowed) {
        auto made = windows->make_loop();
        if (!made) fail("could not start Mirrowlane: " + made.error().joined());
        loop = std::move(*made);
    } else {
        loop = std::make_unique<platform::MainLoop>();
    }
    auto signals = platform::StopOnSignals::start(*loop);
    if (!signals) fail("could not start Mirrowlane: " + signals.error().message());

    // Where the data lives when the environment overrides it.
    auto data_override = data_directory_override();

    // The compiled-in configuration, tables and assets.
    auto context = build_context_on_large_stack();

    // Each overridden data directory gets a profile of its own.
    std::string identifier = context.identifier;
    if (data_override) {
        std::error_code ec;
        auto current = fs::current_path(ec);
        if (ec) fail("absolute data directory: " + ec.message());
        auto suffix = profile_suffix(*data_override, current);
        if (!suffix) fail(suffix.error().joined());
        identifier += *suffix;
    }

    // One instance per store: a second launch hands its arguments to the first and ends.
    // The claim is keyed on the data folder as the system resolves it, so "D", "D/" and a link
    // to D all reach the one instance; the lock on the store then keeps out any process that
    // still got past the claim.
    auto data_folder = data_directory_for(identifier, data_override);
    if (!data_folder) fail(data_folder.error().joined());
    std::error_code cwd_error;
    auto cwd = fs::current_path(cwd_error);
    auto args = arguments_of(argc, argv);
    // Set once set-up is done; a later launch's arguments and the page's calls are handled on the
    // main thread, and what comes before the shell waits for it, in order.
    std::optional<Shell> shell;
    std::vector<std::function<void()>> waiting_for_shell;
    auto with_shell = [&loop, &shell, &waiting_for_shell](std::function<void()> work) {
        loop->post([&shell, &waiting_for_shell, work = std::move(work)]() mutable {
            if (shell) work();
            else waiting_for_shell.push_back(std::move(work));
        });
    };
    // Set with the shell.
    std::string page_address;
    auto on_later_launch = [&with_shell, &shell, &page_address](std::vector<std::string> later_args, fs::path later_cwd,
                                                                platform::single_instance::Reply reply) {
        with_shell([&shell, &page_address, later_args = std::move(later_args), later_cwd = std::move(later_cwd),
                    reply = std::move(reply)]() mutable {
            on_second_instance(*shell, later_args, later_cwd, std::move(reply), page_address);
        });
    };
    auto claim =
        platform::single_instance::claim(context.identifier + ":" + data_folder->native(), args, cwd, on_later_launch);
    if (!claim) fail("could not start Mirrowlane: " + claim.error().joined());
    if (auto* forwarded = std::get_if<platform::single_instance::Forwarded>(&*claim))
        return report_hand_over(*forwarded);
    auto store_lock = store::lock_store(*data_folder / kStoreFileName);
    if (!store_lock) fail("could not start Mirrowlane: " + store_lock.error().joined());

    ShellFacilities facilities{.access = &context.access};
    auto deliver = [&with_shell, &shell, &facilities](Invocation invocation) {
        with_shell([&shell, &facilities, invocation = std::move(invocation)]() mutable {
            route_call(*shell, facilities, std::move(invocation));
        });
    };

    // The window, when there is a display, before set-up: its page's processes start while
    // set-up runs beside the loop. Nothing the page asks is served before set-up is done.
    std::unique_ptr<platform::WindowHost> window;
    std::unique_ptr<platform::WindowHost> scripted_window;
    if (windowed) {
        auto options = window_options(context);
        auto web_data = application_data_folder(identifier);
        auto web_cache = application_cache_folder(identifier);
        if (!web_data || !web_cache)
            fail("could not start Mirrowlane: " + (web_data ? web_cache.error() : web_data.error()).joined());
        options.web_data_directory = *web_data;
        options.web_cache_directory = *web_cache;
        options.automation = std::find(args.begin() + 1, args.end(), kAutomationArgument) != args.end();
        options.deliver = deliver;
        options.open_outside = [](const std::string& url) {
            if (auto opened = platform::open_url(url); !opened)
                std::cerr << "mirrowlane: could not open " << url << ": " << opened.error().joined() << '\n';
        };
        options.closed = [&loop] { loop->quit(); };
        auto opened = windows->open(std::move(options));
        if (!opened) fail("could not start Mirrowlane: " + opened.error().joined());
        window = std::move(*opened);
        facilities.window = window.get();
        // Tests that drive the real window answer its file dialogs from a file.
        if (auto answers = platform::dialog_answers_from_environment()) {
            scripted_window = platform::with_scripted_dialogs(*window, std::move(*answers));
            facilities.window = scripted_window.get();
        }
    }

    // Set-up, before any command is served.
    auto set_up = [&] { return setup_app(identifier, data_override, args); };
    auto state = windowed ? set_up_beside(*loop, set_up) : set_up();
    if (!state) fail(state.error().joined());
    // A map file named on the command line that could not be imported: said here too, for
    // whoever started the program from a terminal; the page shows it as well.
    if (auto request = parse_import_arguments(args, cwd); request && !request->id) {
        std::lock_guard lock((*state)->startup_import.mutex);
        if (const auto& event = (*state)->startup_import.value; event && event->error)
            std::cerr << "mirrowlane: the import failed: " << *event->error << std::endl;
    }

    auto deep_links = std::make_shared<platform::DeepLinks>(deep_link_schemes(context.plugins));
    deep_links->set_current(args);
    // The page hears of every later link; the program's own handlers subscribe beside it.
    deep_links->listen([&shell](const json::Value& links) {
        if (shell) shell->app.emit(platform::kNewUrlEvent, links);
    });

    // Declared after the state: its end waits for every task still using it.
    TaskRunner runtime;

    // Without a window the same calls are served over loopback HTTP.
    std::unique_ptr<platform::HeadlessBridge> bridge;
    std::shared_ptr<const Outlet> events = window ? window->outlet() : nullptr;
    if (!window) {
        auto bridge_port = env_value("MIRROWLANE_BRIDGE_PORT");
        std::optional<std::uint16_t> port;
        if (bridge_port) {
            auto parsed = platform::parse_bridge_port(*bridge_port);
            if (!parsed) fail("could not start Mirrowlane: " + parsed.error().joined());
            port = *parsed;
        }
        auto started = platform::HeadlessBridge::start({
            .data_directory = (*state)->data_directory,
            .port = port,
            .security_policy = context.content_security_policy,
            .assets = context.assets,
            .deliver = deliver,
        });
        if (!started) fail("could not start Mirrowlane: " + started.error().joined());
        bridge = std::move(*started);
        events = bridge->outlet();
    }
    AppHandle app{.events = events, .open_url = platform::open_url, .state = state->get(), .deep_links = deep_links};
    // Callable from any thread: the window is only touched on the main thread.
    if (window) app.present_window = [&loop, &window] { loop->post([&window] { window->present(); }); };
    if (bridge) page_address = bridge->address();
    shell.emplace(Shell{**state, std::move(app), runtime});
    // With the state managed: sign-in links, at start and from later launches, reach the account.
    register_sign_in_link_handler(*shell);
    for (auto& work : std::exchange(waiting_for_shell, {})) work();
    if (bridge) std::cout << page_address << std::endl;

    // The loop, until the window closes or a signal ends it.
    loop->run();
    if (bridge) bridge->stop();
    return 0;
}

}  // namespace mirrowlane::app
