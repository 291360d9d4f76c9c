#pragma once

// The live preview of a streamed structured answer, and the payloads of the per-call preview
// and progress channels.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "platform/bridge/call.hpp"

namespace mirrowlane::app {

inline constexpr std::size_t kPreviewTextLimit = 262'144;
inline constexpr std::chrono::nanoseconds kPreviewInterval = std::chrono::milliseconds(32);

struct PreviewPayload {
    std::optional<std::string> title;
    std::string body;
    friend bool operator==(const PreviewPayload&, const PreviewPayload&) = default;
};
// {"title":…,"body":…}, keys in this order.
std::string preview_payload_json(const PreviewPayload& payload);

struct ProgressEvent {
    std::uint8_t percent = 0;
    std::string message;
    std::uint64_t cards = 0;
    std::uint64_t files = 0;
};
// {"percent":…,"message":…,"cards":…,"files":…}, keys in this order.
std::string progress_event_json(const ProgressEvent& event);

// Buffers one request's streamed answer and sends its body field (and "title") over the preview
// channel, at most every 32 ms and only when it changed. Used by one task at a time.
class PreviewSink {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    PreviewSink(platform::Channel channel, std::string body_field, Clock clock = std::chrono::steady_clock::now);

    void push(std::string_view piece);
    void flush();
    // Forgets the text and the last preview, for the next model call of the same request.
    void reset();

private:
    platform::Channel channel_;
    std::string body_field_;
    Clock clock_;
    std::string text_;
    std::optional<PreviewPayload> last_sent_;
    std::chrono::steady_clock::time_point last_sent_at_{};
};

}  // namespace mirrowlane::app
