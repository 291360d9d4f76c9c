/*
 * Keeps the latest progress of a run and sends the whole state, percent, message and counts,
 * whenever part of it changes. Stored percents stay on the run's scale and are mapped to the
 * window only on sending.
 */
#include "app/research/progress.hpp"

#include <algorithm>
#include <utility>

namespace mirrowlane::research {

ProgressReporter::ProgressReporter(platform::Channel channel, std::uint8_t window_start, std::uint8_t window_end)
    : channel_(std::move(channel)), window_start_(window_start), window_end_(std::max(window_start, window_end)) {}

// With a window of 40 to 100, 50 percent gives 40 + 50 * 60 / 100 = 70. Values over 100 count as
// 100, so the result stays inside the window.
std::uint8_t ProgressReporter::mapped(std::uint8_t percent) const {
    const unsigned span = static_cast<unsigned>(window_end_ - window_start_);
    return static_cast<std::uint8_t>(window_start_ +
                                     static_cast<unsigned>(std::min<std::uint8_t>(percent, 100)) * span / 100);
}

void ProgressReporter::report(std::uint8_t percent, std::string_view message) {
    // A lower percent drops its message too, so the bar never moves back.
    if (percent < last_percent_ || (percent == last_percent_ && message == message_)) return;
    last_percent_ = percent;
    message_.assign(message);
    send();
}

void ProgressReporter::set_counts(std::uint64_t cards, std::uint64_t files) {
    if (cards == cards_ && files == files_) return;
    cards_ = cards;
    files_ = files;
    send();
}

void ProgressReporter::send() const {
    // Progress never fails a run: a channel that cannot deliver is simply not heard.
    if (!channel_.outlet) return;
    channel_.send_json_text(app::progress_event_json({mapped(last_percent_), message_, cards_, files_}));
}

}  // namespace mirrowlane::research
