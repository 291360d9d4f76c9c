#pragma once

// For the window's tests and benchmark: a virtual X display (Xvfb) whose screen can be read at
// any moment, PNG files of what it shows, and child processes in process groups of their own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::testing {

// The executable `name` in PATH, or none.
std::optional<std::filesystem::path> find_program(const std::string& name);

struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};

struct Screen {
    int width = 0;
    int height = 0;
    std::vector<Pixel> pixels;  // rows top to bottom
    Pixel at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
};

// Writes the part of `screen` from (0,0) to `width` x `height` (the whole when 0) as an RGB PNG.
Result<void> write_png(const Screen& screen, const std::filesystem::path& path, int width = 0, int height = 0);

class VirtualDisplay {
public:
    // Xvfb on a display number it picks itself, its screen mirrored into a file.
    static Result<std::unique_ptr<VirtualDisplay>> start(int width, int height);
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    // Stops the server and removes its files.
    ~VirtualDisplay();

    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }
    // What the screen shows now.
    Result<Screen> screen() const;
    // One pixel of the screen now, without reading the rest.
    Result<Pixel> pixel(int x, int y) const;

private:
    VirtualDisplay() = default;
    pid_t pid_ = -1;
    std::string name_;
    std::filesystem::path folder_;
};

// A D-Bus session bus of its own (dbus-daemon --session), so that nothing the toolkit starts
// goes looking for the user's bus or launches one tied to the display.
class SessionBus {
public:
    static Result<std::unique_ptr<SessionBus>> start();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    ~SessionBus();

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    SessionBus() = default;
    pid_t pid_ = -1;
    std::string address_;
};

// A child started with its own process group, so that stopping it stops what it started too.
class ChildProcess {
public:
    // `env` replaces the environment; `output` (optional) receives standard output and error.
    static Result<std::unique_ptr<ChildProcess>> start(
        const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::optional<std::filesystem::path>& output = std::nullopt);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Stops the group.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Waits up to `limit` for the child to end; its exit status, or none.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    // SIGTERM to the group, then SIGKILL after a grace period; reaps the child.
    void stop();

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The environment of this process, with `changes` ("NAME=value") replacing or adding entries.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

}  // namespace mirrowlane::testing
