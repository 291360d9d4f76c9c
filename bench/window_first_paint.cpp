// Launch of the program to the first paint of its window, on a virtual display: from starting
// the process on a fresh data directory to the moment the screen shows the window's title bar,
// and to the moment it shows the page itself (its workspace background). Repeated in rounds;
// with --load, each round launches once on the quiet machine and once while THREADS busy threads
// spin, in turns, so both figures see the same machine. Prints the median and the maximum of
// each, and fails when the page's median (under load, when asked for) is above the target.
//
//   window_first_paint PROGRAM [--runs N] [--load THREADS]

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/test_temp_dir.hpp"
#include "tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mirrowlane::testing::Pixel;

constexpr double kTargetSeconds = 0.5;
constexpr auto kGiveUp = 20s;
// The page's background, where the workspace starts (the light theme's --bg in frontend/src/styles.css):
// not the empty web view's white, not GTK's grey.
constexpr Pixel kPageBackground{0xf4, 0xf5, 0xf7};
constexpr int kPageX = 1250, kPageY = 120;
// Inside the title bar GTK draws.
constexpr int kBarX = 300, kBarY = 20;
constexpr Pixel kBlack{0, 0, 0};

struct Times {
    double window = 0;
    double page = 0;
};

// Threads that keep cores busy while they live.
class BusyThreads {
public:
    explicit BusyThreads(int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                std::uint64_t x = 1;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1442695040888963407u;
                sink_.fetch_add(x, std::memory_order_relaxed);
            });
    }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;
    ~BusyThreads() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<std::uint64_t> sink_ = 0;
    std::vector<std::thread> threads_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<Times> one_run(const std::string& program, const mirrowlane::testing::VirtualDisplay& display,
                             const mirrowlane::testing::SessionBus& bus) {
    const mirrowlane::TempDir temp;
    const fs::path& root = temp.path();
    for (const char* folder : {"home", "data", "runtime", "cache", "share", "config"})
        fs::create_directories(root / folder);
    ::chmod((root / "runtime").c_str(), 0700);
    const auto env = mirrowlane::testing::environment_with({
        "DISPLAY=" + display.name(),
        "WAYLAND_DISPLAY=",
        "MIRROWLANE_HEADLESS=",
        "NO_AT_BRIDGE=1",
        "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
        "HOME=" + (root / "home").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "XDG_DATA_HOME=" + (root / "share").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "MIRROWLANE_DATA_DIR=" + (root / "data").string(),
    });

    std::optional<Times> times;
    const auto start = std::chrono::steady_clock::now();
    auto child = mirrowlane::testing::ChildProcess::start({program}, env, root / "program.log");
    if (child) {
        Times seen;
        bool window = false;
        while (std::chrono::steady_clock::now() - start < kGiveUp) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!window) {
                auto bar = display.pixel(kBarX, kBarY);
                if (bar && *bar != kBlack) window = true, seen.window = elapsed;
            }
            auto page = display.pixel(kPageX, kPageY);
            if (page && *page == kPageBackground) {
                seen.page = elapsed;
                if (!window) seen.window = elapsed;
                times = seen;
                break;
            }
            if ((*child)->wait_for_exit(0ms)) break;
            std::this_thread::sleep_for(1ms);
        }
        (*child)->stop();
    }
    // The next run starts on an empty screen again.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto bar = display.pixel(kBarX, kBarY);
        auto page = display.pixel(kPageX, kPageY);
        if (bar && page && *bar == kBlack && *page == kBlack) break;
        std::this_thread::sleep_for(10ms);
    }
    return times;
}

struct Series {
    std::vector<double> window, page;

    void print(const char* name, int load) const {
        std::printf("%s", name);
        if (load > 0) std::printf(" (%d busy threads)", load);
        std::printf(": title bar median %.3f s, max %.3f s; page median %.3f s, max %.3f s\n", median(window),
                    *std::max_element(window.begin(), window.end()), median(page),
                    *std::max_element(page.begin(), page.end()));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_first_paint PROGRAM [--runs N] [--load THREADS]\n");
        return 2;
    }
    const std::string program = fs::absolute(argv[1]).string();
    int runs = 5;
    int load = 0;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--load") load = std::max(0, std::atoi(argv[i + 1]));
    }

    auto bus = mirrowlane::testing::SessionBus::start();
    auto display = mirrowlane::testing::VirtualDisplay::start(1600, 1000);
    if (!bus || !display) {
        std::fprintf(stderr, "window_first_paint: %s\n", (!bus ? bus.error() : display.error()).joined().c_str());
        return 2;
    }
    Series quiet, loaded;
    for (int run = 0; run < runs; ++run) {
        for (const bool busy : {false, true}) {
            if (busy && load == 0) continue;
            std::optional<Times> times;
            {
                std::optional<BusyThreads> spinning;
                if (busy) spinning.emplace(load);
                times = one_run(program, **display, **bus);
            }
            if (!times) {
                std::fprintf(stderr, "window_first_paint: run %d%s: the page did not appear within %lld s\n", run + 1,
                             busy ? " under load" : "", static_cast<long long>(kGiveUp.count()));
                return 1;
            }
            Series& series = busy ? loaded : quiet;
            series.window.push_back(times->window);
            series.page.push_back(times->page);
        }
    }
    std::printf("window first paint over %d runs each (target: page median %.1f s%s)\n", runs, kTargetSeconds,
                load > 0 ? " under load" : "");
    quiet.print("quiet", 0);
    if (load > 0) loaded.print("loaded", load);
    return median((load > 0 ? loaded : quiet).page) <= kTargetSeconds ? 0 : 1;
}
