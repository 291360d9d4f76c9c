#pragma once

// The main loop of the window: GTK's, with posted work run on it as GLib idle callbacks.

#include <functional>
#include <memory>

#include "platform/shell/event_loop.hpp"

namespace mirrowlane::platform::window {

// Runs `work` on the main thread's GLib context, after the work posted before it. Any thread.
void post_to_main(std::function<void()> work);

// Posting needs no display; run and quit need the toolkit started (see window_system.hpp).
std::unique_ptr<EventLoop> make_gtk_loop();

}  // namespace mirrowlane::platform::window
