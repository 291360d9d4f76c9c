#include "app/lib/startup.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "app/account/service.hpp"
#include "app/ai_connections/environment.hpp"
#include "app/config/app_context.hpp"
#include "app/imports/handover.hpp"
#include "app/lib/commands.hpp"
#include "app/lib/environment.hpp"
#include "app/lib/shell.hpp"
#include "app/mcp/registry.hpp"
#include "core/ai/endpoints.hpp"
#include "core/base/utf8.hpp"
#include "core/model/digests.hpp"
#include "platform/bridge/assets.hpp"
#include "platform/bridge/headless.hpp"
#include "platform/opener/opener.hpp"
#include "platform/shell/main_loop.hpp"
#include "platform/single_instance/single_instance.hpp"

namespace mirrowlane::app {

namespace fs = std::filesystem;

std::optional<std::string> data_directory_override() {
    return first_set({"MIRROWLANE_DATA_DIR", "PLUMTAB_DATA_DIR", "FERNHOLD_DATA_DIR"});
}

Result<std::string> profile_suffix(std::string_view override_text, const fs::path& current_folder) {
    if (override_text.empty())
        return Error("cannot make an empty path absolute").context("absolute data directory");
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

Result<std::unique_ptr<AppState>> setup_app(std::string_view identifier, const std::optional<std::string>& data_override,
                                            std::span<const std::string> args) {
    // The application data folder is resolved first, also when an override is given.
    auto app_folder = TRY(application_data_folder(identifier));
    fs::path data_directory = data_override ? fs::path(*data_override) : app_folder;

    auto state = std::make_unique<AppState>();
    state->data_directory = data_directory;
    state->store = TRY(store::open_store(data_directory / "fernhold.db"));
    state->http = TRY(platform::http::Client::create({}));
    state->chatgpt = chatgpt_paths(data_directory);
    state->account = TRY(init_account_service(data_directory));
    state->ai = provider_keys_from_env(data_directory);
    // Outside services are pointed elsewhere only for tests on this machine; anything else stops the start.
    ai::install_endpoints(TRY(ai::endpoints_from_environment()));
    state->mcp = TRY(load_server_registry(data_directory));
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

// The configuration is built on a thread with a generous stack, joined at once.
config::AppContext build_context_on_large_stack() {
    constexpr std::size_t kStack = 8 * 1024 * 1024;
    struct Job {
        std::optional<Result<config::AppContext>> result;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attributes,
        [](void* raw) -> void* {
            static_cast<Job*>(raw)->result.emplace(config::build_app_context(platform::embedded_frontend()));
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result)
        fail("could not build the application configuration: " +
             (job.result ? job.result->error().joined() : std::string("no result")));
    return std::move(**job.result);
}

// Signals end the loop from a thread of their own, so the main thread can still clean up.
void stop_on_signals(platform::MainLoop& loop) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, &loop] {
        int received = 0;
        sigwait(&signals, &received);
        loop.quit();
    }).detach();
}

std::vector<std::string> arguments_of(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace

int run(int argc, char** argv) {
    // Blocked before any thread starts, so every thread inherits the mask.
    platform::MainLoop loop;
    stop_on_signals(loop);

    // 1. Data-directory override.
    auto data_override = data_directory_override();

    // 2. The compiled-in context.
    auto context = build_context_on_large_stack();

    // 3. A profile suffix per data directory.
    std::string identifier = context.identifier;
    if (data_override) {
        std::error_code ec;
        auto current = fs::current_path(ec);
        if (ec) fail("absolute data directory: " + ec.message());
        auto suffix = profile_suffix(*data_override, current);
        if (!suffix) fail(suffix.error().joined());
        identifier += *suffix;
    }

    // 4. One instance per identifier: a second launch hands its arguments to the first and ends.
    std::error_code cwd_error;
    auto cwd = fs::current_path(cwd_error);
    auto args = arguments_of(argc, argv);
    // Set only once the loop runs; a later launch's arguments are handled on the main thread.
    std::optional<Shell> shell;
    auto claim = platform::single_instance::claim(
        identifier, args, cwd, [&loop, &shell](std::vector<std::string> later_args, fs::path later_cwd) {
            loop.post([&shell, later_args = std::move(later_args), later_cwd = std::move(later_cwd)] {
                handle_import_arguments(*shell, later_args, later_cwd);
            });
        });
    if (!claim) fail("could not start Mirrowlane: " + claim.error().joined());
    if (std::holds_alternative<platform::single_instance::Forwarded>(*claim)) return 0;

    // 5. Set-up, before any command is served.
    auto state = setup_app(identifier, data_override, args);
    if (!state) fail(state.error().joined());

    TaskRunner runtime;
    auto bridge_port = env_value("MIRROWLANE_BRIDGE_PORT");
    std::optional<std::uint16_t> port;
    if (bridge_port) {
        auto parsed = platform::parse_bridge_port(*bridge_port);
        if (!parsed) fail("could not start Mirrowlane: " + parsed.error().joined());
        port = *parsed;
    }

    // 6. The loop: without a window the same calls are served over loopback HTTP.
    auto bridge = platform::HeadlessBridge::start({
        .data_directory = (*state)->data_directory,
        .port = port,
        .security_policy = context.content_security_policy,
        .assets = context.assets,
        .deliver =
            [&loop, &shell](Invocation invocation) {
                loop.post([&shell, invocation = std::move(invocation)]() mutable {
                    auto resolver = invocation.resolver;
                    if (!invoke_handler(*shell, std::move(invocation))) resolver.not_found();
                });
            },
    });
    if (!bridge) fail("could not start Mirrowlane: " + bridge.error().joined());
    shell.emplace(Shell{**state, AppHandle{.events = (*bridge)->outlet(), .open_url = platform::open_url, .state = state->get()}, runtime});
    std::cout << (*bridge)->address() << std::endl;

    loop.run();
    (*bridge)->stop();
    return 0;
}

}  // namespace mirrowlane::app
