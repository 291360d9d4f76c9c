#pragma once

// Runs one short read-only program and captures what it prints: the program gets its arguments
// one by one (never a shell), standard input from /dev/null, and a process group of its own,
// which is killed and reaped whenever the run ends before the program did.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::platform {

inline constexpr std::size_t kCommandOutputLimit = 32'768;
inline constexpr std::chrono::milliseconds kCommandDeadline{8000};

inline constexpr std::string_view kCommandTimedOut = "Command timed out";
inline constexpr std::string_view kOutputOverLimit = "Command output exceeded the limit";
inline constexpr std::string_view kCommandCancelled = "Command cancelled";

struct CommandOutput {
    // The exit status, or 128 + the signal's number for a program killed by a signal.
    std::int32_t exitCode = 0;
    std::string stdoutBytes;
    std::string stderrBytes;
    friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

struct RunLimits {
    std::chrono::milliseconds deadline = kCommandDeadline;  // on the monotonic clock
    std::size_t outputLimit = kCommandOutputLimit;          // per stream; one byte more fails
    // Off for a launcher whose program may leave a child running on purpose (an opened
    // application); the pipes are then read until the program exits and a short grace after.
    bool killGroupOnExit = true;
    // The program's working folder; ours when none.
    std::optional<std::filesystem::path> workingFolder;
    // NAME=VALUE entries, the program's whole environment; ours when none.
    std::optional<std::vector<std::string>> environment;
    // Both outputs go to the null device: only the exit code counts.
    bool discardOutput = false;
};

// "Could not start " and the path over the system's error; "Command timed out";
// "Command output exceeded the limit"; "Command cancelled" once `stop` is requested. A program
// that exits while a child of its own still holds the pipes finishes: the rest of its group is
// killed then.
Result<CommandOutput> run_diagnostic_process(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments, const RunLimits& limits = {},
                                             std::stop_token stop = {});

}  // namespace mirrowlane::platform
