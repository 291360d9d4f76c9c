#pragma once

// What command bodies may be handed besides their arguments: the application state, the
// application handle and the runtime that asynchronous commands run on.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "app/state/runtime.hpp"
#include "core/base/error.hpp"
#include "core/json/writer.hpp"
#include "platform/bridge/call.hpp"
#include "platform/deep_links/deep_links.hpp"

namespace mirrowlane::app {

using platform::Answer;
using platform::Channel;
using platform::Invocation;
using platform::kMainWindow;
using platform::Outlet;
using platform::Payload;
using platform::RawBytes;
using platform::Resolver;

// The running application: its events and the system's opener.
struct AppHandle {
    std::shared_ptr<const Outlet> events;
    std::function<Result<void>(const std::string& url)> open_url;
    // The state the shell manages, for the commands that take only the handle.
    AppState* state = nullptr;
    // Links of the program's schemes opened by the desktop; set-up steps subscribe to them.
    std::shared_ptr<platform::DeepLinks> deep_links;
    // Restores and focuses the window "main" (from any thread); none without a window.
    std::function<void()> present_window;

    // Sends an application-wide event to the page.
    void emit(std::string_view event, const json::Value& payload) const {
        if (events && events->event) events->event(event, json::to_text(payload));
    }
};

struct Shell {
    AppState& state;
    AppHandle app;
    TaskRunner& runtime;
};

}  // namespace mirrowlane::app
