/*
 * Turns work from any thread into one-shot GLib idle sources, which the loop dispatches inside
 * gtk_main or while iterating the default context; quitting uses the same queue.
 */
#include "platform/window/gtk_loop.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <functional>

namespace mirrowlane::platform::window {

void post_to_main(std::function<void()> work) {
    // Sources of one priority run in the order they were added, which keeps posted work in order.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Ends the source after one run; GLib then calls the destroy callback, which frees the
            // heap copy.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

class GtkLoop final : public EventLoop {
public:
    void post(std::function<void()> work) override { post_to_main(std::move(work)); }

    void run() override {
        if (quit_requested_) return;
        gtk_main();
    }

    // An iteration may block, so a change to what done() reads goes unnoticed until some source
    // wakes the context.
    void run_until(const std::function<bool()>& done) override {
        while (!quit_requested_ && !done()) g_main_context_iteration(nullptr, TRUE);
    }

    void quit() override {
        quit_requested_ = true;
        // The flag alone wakes nothing; this source does, and the level is 0 when only run_until
        // is iterating.
        post([] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

private:
    // Never reset, so run() after quit() returns at once.
    std::atomic<bool> quit_requested_ = false;
};

}  // namespace

std::unique_ptr<EventLoop> make_gtk_loop() { return std::make_unique<GtkLoop>(); }

}  // namespace mirrowlane::platform::window
