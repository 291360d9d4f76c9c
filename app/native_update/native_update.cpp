/*
 * Connects the page's two update commands to the platform updater. Each command builds fresh
 * settings from the compiled-in key, the running executable and the feed in the app state, then
 * hands them to a body that works with any settings. The bodies go through build and check, and an
 * install goes on to download and install, stopping at the first error. An install holds the lock
 * from before its first request until it returns, while a check takes none.
 */
#include "app/native_update/native_update.hpp"

#include <filesystem>
#include <limits>
#include <system_error>

#include "app/config/app_context.hpp"
#include "app/config/version.hpp"
#include "app/native_update/plugin_settings.hpp"
#include "app/state/app_state.hpp"

namespace mirrowlane::native_update {
namespace {

namespace updater = platform::updater;

// The commands answer the updater's message alone, not a chain of contexts of their own.
Error updater_error(const Error& error) { return Error(error.joined()); }

// Releases the install lock on every way out of the command.
struct LockRelease {
    InstallLock& lock;
    // Unlocks without asking who holds the permit, so create this only after a successful
    // try_lock; otherwise a refused call would free the running install's lock.
    ~LockRelease() { lock.unlock(); }
};

}  // namespace

InstallLock& install_lock() {
    // A function-local static is initialised once even when threads race to the first call.
    static InstallLock lock;
    return lock;
}

// `total` must not be zero; on_chunk filters that out. Multiplying before dividing keeps small
// shares: 10 of 1000 gives 1000 / 1000 = 1, where 10 / 1000 first would give 0.
std::uint64_t download_percent(std::uint64_t received, std::uint64_t total) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(received, std::uint64_t{100}, &product))
        product = std::numeric_limits<std::uint64_t>::max();
    return std::min<std::uint64_t>(product / total, 100);
}

// Bytes are counted even when a piece comes without a total, so a later piece with one still gives
// the right share.
void DownloadProgress::on_chunk(std::size_t length, std::optional<std::uint64_t> total) {
    received_ += length;
    if (!total || *total == 0) return;
    const std::uint64_t percent = download_percent(received_, *total);
    // Starting from 0 and rising strictly up to the cap of 100, this sends at most 100 messages,
    // and never a 0.
    if (percent <= last_sent_) return;
    last_sent_ = percent;
    send_(percent);
}

// An unreadable version on either side is an error, not a "no".
Result<bool> is_newer_version(std::string_view current, std::string_view published) {
    auto ours = TRY(config::parse_semantic_version(current));
    auto theirs = TRY(config::parse_semantic_version(published));
    return theirs > ours;
}

Result<updater::Settings> compiled_updater_settings(const UpdateFeed& feed) {
    auto plugin = TRY(compiled_updater_plugin_settings());
    std::error_code error;
    auto program = std::filesystem::canonical("/proc/self/exe", error);
    if (error) return Error(error.message()).context("Не удалось найти установленную программу");
    const std::string current(config::program_version());
    // The callbacks outlive this function inside the returned settings, so they hold their own
    // copies of `current` and `program`.
    return updater::Settings{
        .endpoints = feed.endpoints,
        .pubkey = plugin.pubkey,
        .current_version = current,
        .is_newer = [current](std::string_view published) { return is_newer_version(current, published); },
        .ca_file = feed.ca_file,
        .program = program,
        .restart = [program]() { return updater::restart_program(program); },
    };
}

Result<std::optional<std::string>> check_native_update(const updater::Settings& settings, std::stop_token stop) {
    auto built = updater::Updater::build(settings, kRequestTimeout);
    if (!built) return updater_error(built.error());
    auto update = built->check(stop);
    if (!update) return updater_error(update.error());
    // Two levels: the result says whether the check worked, the optional inside whether there is
    // anything newer.
    if (!*update) return std::optional<std::string>();
    return std::optional<std::string>((*update)->version);
}

Result<bool> install_native_update(const updater::Settings& settings, InstallLock& lock, const app::Channel& progress,
                                   std::stop_token stop) {
    // Tried before the updater is built, so a refused call sends no request.
    if (!lock.try_lock()) return Error(std::string(kUpdateInProgress));
    LockRelease release{lock};

    auto built = updater::Updater::build(settings, kRequestTimeout);
    if (!built) return updater_error(built.error());
    auto update = built->check(stop);
    if (!update) return updater_error(update.error());
    if (!*update) return false;
    (*update)->download_timeout = kDownloadTimeout;

    DownloadProgress counter([&progress](std::uint64_t percent) { progress.send(json::Value(percent)); });
    auto package = built->download(
        **update,
        [&counter](std::size_t length, std::optional<std::uint64_t> total) { counter.on_chunk(length, total); }, [] {},
        stop);
    if (!package) return updater_error(package.error());
    // Reached only with a package that `download` has returned without an error; it is moved
    // because nothing here needs it again.
    auto installed = built->install(std::move(*package));
    if (!installed) return updater_error(installed.error());
    return true;
}

void register_native_update_commands(app::CommandTable& table) {
    // The feed chosen at start; a state without one has no feed and the check says so.
    auto feed_of = [](const app::AppHandle& app) { return app.state ? app.state->update_feed : UpdateFeed{}; };
    table.add(
        "check_native_update", app::CommandMode::async,
        [feed_of](const app::AppHandle& app, std::stop_token stop) -> Result<std::optional<std::string>> {
            // Built inside the call, so a failure becomes this command's answer instead of
            // stopping the registration.
            auto settings = TRY(compiled_updater_settings(feed_of(app)));
            return check_native_update(settings, stop);
        },
        app::param::app, app::param::stop);
    table.add(
        "install_native_update", app::CommandMode::async,
        [feed_of](const app::AppHandle& app, app::Channel progress, std::stop_token stop) -> Result<bool> {
            auto settings = TRY(compiled_updater_settings(feed_of(app)));
            return install_native_update(settings, install_lock(), progress, stop);
        },
        app::param::app, app::param::channel("progress"), app::param::stop);
}

}  // namespace mirrowlane::native_update
