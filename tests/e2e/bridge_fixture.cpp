// A stand-in program for browser tests of the headless transport: the real bridge and the real
// embedded front-end in front of a few fake commands.
//
//   echo            answers its arguments (or its raw bytes) unchanged
//   stream          sends {"percent":i} for i < count on the channel onProgress, then answers "done"
//   fail            rejects with the text in `text`
//   delivered       answers how many calls reached the commands before it
//   list_projects   answers --projects JSON (default []), or rejects with --list-error TEXT
//   any other name  is not served
//
// The data directory comes from MIRROWLANE_DATA_DIR, the port from MIRROWLANE_BRIDGE_PORT.
// Prints the address, then serves until SIGINT or SIGTERM.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "app/config/security_policy.hpp"
#include "core/json/value.hpp"
#include "platform/bridge/assets.hpp"
#include "platform/bridge/call.hpp"
#include "platform/bridge/headless.hpp"

namespace {

using namespace mirrowlane;
using namespace mirrowlane::platform;

std::atomic<std::uint64_t> delivered = 0;

struct Settings {
    json::Value projects = json::Value::array();
    std::optional<std::string> list_error;
};

void deliver(Invocation call, const Settings& settings) {
    const auto count = delivered++;
    const json::Value* args = std::get_if<json::Value>(&call.payload);
    if (call.command == "echo") {
        if (auto* bytes = std::get_if<RawBytes>(&call.payload)) return call.resolver.resolve_bytes(bytes->bytes);
        return call.resolver.resolve(*args);
    }
    if (call.command == "delivered") return call.resolver.resolve(json::Value(count));
    if (call.command == "list_projects") {
        if (settings.list_error) return call.resolver.reject(*settings.list_error);
        return call.resolver.resolve(settings.projects);
    }
    if (!args) return call.resolver.reject("this command takes JSON arguments");
    if (call.command == "fail") return call.resolver.reject(args->value("text", std::string("failed")));
    if (call.command == "stream") {
        const auto& handle = (*args)["onProgress"];
        if (!handle.is_object() || !handle["__channel"].is_number_unsigned())
            return call.resolver.reject("onProgress is not a channel");
        Channel channel{handle["__channel"].get<std::uint64_t>(), call.outlet};
        const auto messages = args->value("count", 0);
        // Streams from a task of its own, as asynchronous commands do.
        std::thread([channel, messages, resolver = call.resolver]() mutable {
            for (int i = 0; i < messages; ++i) channel.send(json::Value{{"percent", i}});
            resolver.resolve(json::Value("done"));
        }).detach();
        return;
    }
    call.resolver.not_found();
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--list-error" && i + 1 < argc) {
            settings.list_error = argv[++i];
        } else if (arg == "--projects" && i + 1 < argc) {
            auto projects = json::parse_value(argv[++i]);
            if (!projects) {
                std::cerr << "bridge_fixture: --projects: " << projects.error().joined() << "\n";
                return 2;
            }
            settings.projects = std::move(*projects);
        } else {
            std::cerr << "usage: bridge_fixture [--projects JSON] [--list-error TEXT]\n";
            return 2;
        }
    }
    const char* data_dir = std::getenv("MIRROWLANE_DATA_DIR");
    if (!data_dir || !*data_dir) {
        std::cerr << "bridge_fixture: MIRROWLANE_DATA_DIR is not set\n";
        return 2;
    }
    std::optional<std::uint16_t> port;
    if (const char* text = std::getenv("MIRROWLANE_BRIDGE_PORT")) {
        auto parsed = parse_bridge_port(text);
        if (!parsed) {
            std::cerr << "bridge_fixture: " << parsed.error().joined() << "\n";
            return 2;
        }
        port = *parsed;
    }

    // The program's compiled-in policy, as the real start-up hands it over.
    auto policy = config::build_security_policy();
    if (!policy) {
        std::cerr << "bridge_fixture: " << policy.error().joined() << "\n";
        return 1;
    }

    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto bridge =
        HeadlessBridge::start({.data_directory = data_dir,
                               .port = port,
                               .security_policy = config::render_security_policy(*policy),
                               .assets = embedded_frontend(),
                               .deliver = [settings](Invocation call) { deliver(std::move(call), settings); }});
    if (!bridge) {
        std::cerr << "bridge_fixture: " << bridge.error().joined() << "\n";
        return 1;
    }
    std::cout << (*bridge)->address() << std::endl;

    int signal = 0;
    sigwait(&stop_signals, &signal);
    (*bridge)->stop();
    return 0;
}
