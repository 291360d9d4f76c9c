#pragma once

// The run_local_command host tool: a fixed catalog of read-only diagnostic programs, on the
// host or inside a running distribution, each started with its exact arguments and no shell.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "platform/process/diagnostic_process.hpp"

namespace mirrowlane::app::terminal {

enum class CommandEnvironment : std::uint8_t { host, wsl };

inline constexpr std::string_view kInvalidCommandArguments = "Invalid command arguments";
inline constexpr std::string_view kHostOrWsl =
    "Use the host without a distribution, or supply a running WSL distribution on Windows";
inline constexpr std::string_view kOutsideWindowsCatalog =
    "This program and argument combination is outside the Windows diagnostics catalog";
inline constexpr std::string_view kOutsideLinuxCatalog =
    "This program and argument combination is outside the local diagnostics catalog";
inline constexpr std::string_view kDistributionName = "Use an exact WSL distribution name";
inline constexpr std::string_view kSystemDirUnavailable = "Windows system directory unavailable";
inline constexpr std::string_view kDistributionNotRunning = "The selected WSL distribution is not running";

struct Request {
    CommandEnvironment environment = CommandEnvironment::host;
    std::optional<std::string> distribution;
    std::string program;
    std::vector<std::string> args;
};

enum class ExecutionKind : std::uint8_t { windows, cmd, powershell, wsl, linux, android };

struct PreparedCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    ExecutionKind execution = ExecutionKind::windows;
    std::optional<std::string> distribution;  // exactly for wsl
    bool consoleCodePage = false;
    // The host's "wsl.exe --list --running --quiet", which this system answers itself.
    bool listsDistributions = false;
};

json::Value local_command_tool();

Result<PreparedCommand> parse_local_command(std::string_view arguments);
Result<PreparedCommand> windows_diagnostics_catalog(std::string_view program, const std::vector<std::string>& args);
Result<std::string_view> linux_diagnostics_catalog(std::string_view program, const std::vector<std::string>& args);
Result<PreparedCommand> wsl_command(std::string_view distribution, std::string_view program,
                                    const std::vector<std::string>& args);
// SystemRoot joined with "System32", looked up afresh each time.
Result<std::filesystem::path> windows_system_dir();

// Runs the command; a command inside a distribution only when that distribution is running.
Result<platform::CommandOutput> run_in_wsl(const PreparedCommand& command, const platform::RunLimits& limits = {},
                                           std::stop_token stop = {});

// Console bytes as text: UTF-16LE when they look like it, UTF-8 after a byte-order mark, else
// UTF-8 with U+FFFD for what does not decode. This system has no OEM code page, so the console
// flag changes nothing here.
std::string decode_console_output(std::string_view bytes, bool console_code_page);

// {"kind": "windows"|"cmd"|"powershell"|"wsl", "distribution"} for the tool event.
json::Value execution_json(const PreparedCommand& command);

// The model's answer {"exitCode", "stdout", "stderr"}, or the failure on the way.
Result<json::Value> run_local_command(std::string_view arguments, const platform::RunLimits& limits = {},
                                      std::stop_token stop = {});

}  // namespace mirrowlane::app::terminal
