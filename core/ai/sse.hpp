#pragma once

// Server-sent events: lines in, the data of each finished event out.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

inline constexpr std::size_t kMaxSsePending = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxSseData = 4 * 1024 * 1024 - 1;

// The state of one stream. Single-line events, by far the most common, are handed out as
// views into the received chunk without being copied.
class SseBuffer {
public:
    // Feeds one chunk; calls `on_data(std::string_view)` with each completed event's data, in
    // order ("[DONE]" left out). The view lives until the call returns. `on_data` answers
    // Result<bool>: false stops at once (the rest of the chunk is dropped), an error ends the feed.
    template <class F>
    Result<void> feed(std::string_view chunk, F&& on_data);

    std::size_t pending_size() const { return pending_.size(); }

private:
    std::string_view data() const { return view_ ? view_data_ : owned_; }
    template <class F>
    Result<bool> line(std::string_view text, bool stable, F& on_data);
    static Error too_large() { return Error("Событие OpenAI превышает допустимый размер"); }

    std::string pending_;
    std::string owned_;
    std::string_view view_data_;
    bool view_ = false;
};

// The events of one chunk parsed as JSON. A failure drops the events of this chunk.
Result<std::vector<json::Value>> parse_sse_chunk(SseBuffer& buffer, std::string_view chunk);

// Parses one event's data; a failure is "Повреждено событие OpenAI" with the parser's error beneath.
Result<json::Value> parse_sse_event(std::string_view data);

template <class F>
Result<bool> SseBuffer::line(std::string_view text, bool stable, F& on_data) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) {
        std::string_view d = data();
        if (d.empty()) return true;
        bool go_on = true;
        if (d != "[DONE]") go_on = TRY(on_data(d));
        owned_.clear();
        view_ = false;
        return go_on;
    }
    if (text.size() < 5 || std::memcmp(text.data(), "data:", 5) != 0) return true;
    std::string_view value = text.substr(5);
    std::size_t current = data().size();
    if (current + value.size() > kMaxSseData) return too_large();
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (current == 0) {
        if (stable) {
            view_ = true;
            view_data_ = value;
        } else {
            owned_.assign(value);
        }
        return true;
    }
    if (view_) {
        owned_.assign(view_data_);
        view_ = false;
    }
    owned_ += '\n';
    owned_ += value;
    return true;
}

template <class F>
Result<void> SseBuffer::feed(std::string_view chunk, F&& on_data) {
    if (pending_.size() + chunk.size() > kMaxSsePending) return too_large();
    bool go_on = true;
    if (!pending_.empty()) {
        const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
        if (nl == nullptr) {
            pending_.append(chunk);
            return {};
        }
        std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data());
        pending_.append(chunk.substr(0, n));
        chunk.remove_prefix(n + 1);
        std::string line_text = std::move(pending_);
        pending_.clear();
        go_on = TRY(line(line_text, false, on_data));
    }
    while (go_on) {
        const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
        if (nl == nullptr) {
            pending_.assign(chunk);
            break;
        }
        std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data());
        go_on = TRY(line(chunk.substr(0, n), true, on_data));
        chunk.remove_prefix(n + 1);
    }
    // An event still open keeps its data past this chunk.
    if (view_) {
        owned_.assign(view_data_);
        view_ = false;
    }
    return {};
}

}  // namespace mirrowlane::ai
