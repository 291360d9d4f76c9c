#pragma once

// Progress of one research run on the command's onProgress channel. A run reports on its own
// 0 to 100 scale; the reporter maps that onto its window of the bar, so that a main answer and
// its expansion can share one bar.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/generation/preview.hpp"
#include "platform/bridge/call.hpp"

namespace mirrowlane::research {

using app::ProgressEvent;

class ProgressReporter {
public:
    // `window_end` below `window_start` is taken as `window_start`.
    ProgressReporter(platform::Channel channel, std::uint8_t window_start = 0, std::uint8_t window_end = 100);

    // Stores and sends the percent (0 to 100) and message, unless the percent is below the last
    // one, or equal to it with the same message.
    void report(std::uint8_t percent, std::string_view message);
    // Stores and sends the counts with the last percent and message, unless both are unchanged.
    void set_counts(std::uint64_t cards, std::uint64_t files);

    // The last percent stored, on the run's own scale.
    std::uint8_t last_percent() const { return last_percent_; }
    const std::string& message() const { return message_; }
    std::uint64_t cards() const { return cards_; }
    std::uint64_t files() const { return files_; }
    // The percent as the bar shows it.
    std::uint8_t mapped(std::uint8_t percent) const;

private:
    void send() const;

    std::string message_;
    std::uint64_t cards_ = 0;
    std::uint64_t files_ = 0;
    std::uint8_t last_percent_ = 0;
    platform::Channel channel_;
    std::uint8_t window_start_;
    std::uint8_t window_end_;
};

// The names card generation calls these by.
inline void send_progress(ProgressReporter& reporter, std::uint8_t percent, std::string_view message) {
    reporter.report(percent, message);
}
inline void set_progress_counts(ProgressReporter& reporter, std::uint64_t cards, std::uint64_t files) {
    reporter.set_counts(cards, files);
}

}  // namespace mirrowlane::research
