#pragma once

// The commands that update the program in place: `check_native_update` answers the version a
// newer release publishes (or null); `install_native_update` downloads, verifies and installs
// it, sending the download's percentage over its `progress` channel. Only one install runs at a
// time; a second one fails at once with "UPDATE_IN_PROGRESS".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/commands/dispatch.hpp"
#include "app/native_update/update_feed.hpp"
#include "core/base/error.hpp"
#include "platform/updater/updater.hpp"

namespace mirrowlane::native_update {

inline constexpr std::string_view kUpdateInProgress = "UPDATE_IN_PROGRESS";
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::chrono::seconds kDownloadTimeout{300};

// One permit, only ever tried: a second install never queues behind the first.
class InstallLock {
public:
    bool try_lock() { return !taken_.exchange(true, std::memory_order_acquire); }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// The process's one lock, there before any command runs.
InstallLock& install_lock();

// received × 100 / total, capped at 100; a product too large to hold counts as the largest value.
std::uint64_t download_percent(std::uint64_t received, std::uint64_t total);

// Counts the received bytes and sends each new, higher percentage; nothing without a total.
class DownloadProgress {
public:
    explicit DownloadProgress(std::function<void(std::uint64_t percent)> send) : send_(std::move(send)) {}
    void on_chunk(std::size_t length, std::optional<std::uint64_t> total);

private:
    std::function<void(std::uint64_t)> send_;
    std::uint64_t received_ = 0;
    std::uint64_t last_sent_ = 0;
};

// Whether `published` is a newer semantic version than `current`.
Result<bool> is_newer_version(std::string_view current, std::string_view published);

// The updater as this build configures it: the compiled-in key, `feed`, this program's own
// folder and a restart into the new program.
Result<platform::updater::Settings> compiled_updater_settings(const UpdateFeed& feed);

// The command bodies over any updater settings; errors are the updater's own message.
Result<std::optional<std::string>> check_native_update(const platform::updater::Settings& settings,
                                                       std::stop_token stop);
Result<bool> install_native_update(const platform::updater::Settings& settings, InstallLock& lock,
                                   const app::Channel& progress, std::stop_token stop);

void register_native_update_commands(app::CommandTable& table);

}  // namespace mirrowlane::native_update
