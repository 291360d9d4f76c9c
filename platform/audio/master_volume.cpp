/*
 * Sets the default sink's volume through PulseAudio's asynchronous client interface, waiting for
 * each request in turn. Connection owns a main loop and a context; open has to succeed before any
 * request, and wait then runs the loop until the request is over. The callbacks run inside wait
 * and leave their answers in the caller's locals through the data pointer. set_master_volume looks
 * the sink up, sets it, and looks it up again for the level to answer.
 */
#include "platform/audio/master_volume.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace mirrowlane::platform {
namespace {

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

// One connection, driven on this thread until each request is answered.
class Connection {
public:
    Result<void> open() {
        loop_.reset(pa_mainloop_new());
        if (!loop_) return Error("Could not start the sound client");
        context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "Mirrowlane"));
        if (!context_) return Error("Could not start the sound client");
        // A null address means the default server, and NOAUTOSPAWN keeps the library from starting
        // one itself, so a missing server shows up as an error.
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return unreachable();
        // The context passes through several states before it is ready; a failed or terminated one
        // ends the wait. The 1 lets iterate block until something happens, so the loop does not
        // spin.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_.get());
            if (state == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(state)) return unreachable();
            if (pa_mainloop_iterate(loop_.get(), 1, nullptr) < 0) return unreachable();
        }
    }
    // Runs the loop until `op` is done.
    Result<void> wait(pa_operation* op) {
        if (!op) return failure();
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            if (pa_mainloop_iterate(loop_.get(), 1, nullptr) < 0) {
                pa_operation_unref(op);
                return failure();
            }
        pa_operation_unref(op);
        return {};
    }
    pa_context* context() const { return context_.get(); }
    Error failure() const { return Error(pa_strerror(pa_context_errno(context_.get()))); }
    // Nobody listening where the server should be (no socket, or a stale one) is a session
    // without a sound server.
    Error unreachable() const {
        const int code = pa_context_errno(context_.get());
        if (code == PA_ERR_CONNECTIONREFUSED)
            return Error(std::string(kNoSoundServer) + " (" + pa_strerror(code) + ")");
        return failure();
    }

private:
    // Declared before the context so that it is destroyed after it: the context works through this
    // loop's api until it is gone.
    std::unique_ptr<pa_mainloop, MainloopFree> loop_;
    std::unique_ptr<pa_context, ContextFree> context_;
};

struct SinkState {
    bool found = false;
    std::string name;
    pa_cvolume volume{};
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto* out = static_cast<std::optional<std::string>*>(data);
    if (info && info->default_sink_name) *out = info->default_sink_name;
}

// Called for the sink and once more with eol set, when there is no sink to read. The name is
// copied because info lasts only for the call.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* sink = static_cast<SinkState*>(data);
    if (eol || !info) return;
    sink->found = true;
    sink->name = info->name;
    sink->volume = info->volume;
}

void on_success(pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; }

Result<SinkState> default_sink(Connection& c) {
    std::optional<std::string> name;
    TRY(c.wait(pa_context_get_server_info(c.context(), on_server, &name)));
    if (!name || name->empty()) return Error("No default playback device");
    SinkState sink;
    TRY(c.wait(pa_context_get_sink_info_by_name(c.context(), name->c_str(), on_sink, &sink)));
    if (!sink.found) return Error("No default playback device");
    return sink;
}

}  // namespace

Result<int> set_master_volume(int percent) {
    Connection c;
    TRY(c.open());
    SinkState sink = TRY(default_sink(c));
    pa_cvolume level = sink.volume;
    // PA_VOLUME_NORM is 65,536, so 50 percent gives 32,768; 33 percent gives 21,626.88, rounded to
    // 21,627, which reads back as 33.
    const auto target = static_cast<pa_volume_t>(std::lround(static_cast<double>(PA_VOLUME_NORM) * percent / 100.0));
    // Gives the sink's channels one common level, so a difference between left and right is lost.
    pa_cvolume_set(&level, sink.volume.channels, target);
    int ok = 0;
    TRY(c.wait(pa_context_set_sink_volume_by_name(c.context(), sink.name.c_str(), &level, on_success, &ok)));
    // wait tells only that the request is over; ok tells whether the server carried it out.
    if (!ok) return c.failure();
    const SinkState after = TRY(default_sink(c));
    // The loudest channel stands for the whole sink.
    const double read_back = static_cast<double>(pa_cvolume_max(&after.volume)) * 100.0 / PA_VOLUME_NORM;
    return static_cast<int>(std::clamp(std::round(read_back), 0.0, 255.0));
}

}  // namespace mirrowlane::platform
