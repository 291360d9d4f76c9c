#pragma once

// The run_local_command host tool: a fixed catalog of read-only diagnostic programs, run on
// this machine with their exact arguments and no shell. WSL exists only on Windows: a request
// for a distribution is checked like any other and then refused, as none is running here.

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
inline constexpr std::string_view kOutsideLinuxCatalog =
    "This program and argument combination is outside the local diagnostics catalog";
inline constexpr std::string_view kDistributionName = "Use an exact WSL distribution name";
inline constexpr std::string_view kDistributionNotRunning = "The selected WSL distribution is not running";

struct Request {
    CommandEnvironment environment = CommandEnvironment::host;
    std::optional<std::string> distribution;
    std::string program;
    std::vector<std::string> args;
};

enum class ExecutionKind : std::uint8_t { windows, cmd, powershell, wsl, linux, android };

struct PreparedCommand {
    // Empty for a WSL command: nothing on this system could start it.
    std::filesystem::path program;
    std::vector<std::string> arguments;
    ExecutionKind execution = ExecutionKind::linux;
    std::optional<std::string> distribution;  // exactly for wsl
    bool consoleCodePage = false;
};

json::Value local_command_tool();

Result<PreparedCommand> parse_local_command(std::string_view arguments);
// The catalogued program with its arguments, started here through /usr/bin/env with the C locale.
Result<PreparedCommand> host_command(std::string_view program, const std::vector<std::string>& args);
Result<std::string_view> linux_diagnostics_catalog(std::string_view program, const std::vector<std::string>& args);
// The distribution's command line as WSL would take it; run_in_wsl refuses it here.
Result<PreparedCommand> wsl_command(std::string_view distribution, std::string_view program,
                                    const std::vector<std::string>& args);

// What a diagnostic program's environment holds: the variables every MCP child gets and those
// the sound programs need to reach the user's sound server, taken from ours when set. Nothing
// else of ours, so the provider keys stay in this process.
std::vector<std::string> diagnostic_environment();

// Runs the command with `diagnostic_environment` unless `limits` give one. A command inside a
// distribution is refused without starting anything: no distribution runs on Linux.
Result<platform::CommandOutput> run_in_wsl(const PreparedCommand& command, const platform::RunLimits& limits = {},
                                           std::stop_token stop = {});

// Console bytes as text: UTF-16LE when they look like it, UTF-8 after a byte-order mark, else
// UTF-8 with U+FFFD for what does not decode. This system has no OEM code page, so the console
// flag changes nothing here.
std::string decode_console_output(std::string_view bytes, bool console_code_page);

// The tool event's compact {"kind", "distribution"} text, `kind` first; the distribution only
// for wsl.
std::string execution_text(const PreparedCommand& command);

// The model's answer {"exitCode", "stdout", "stderr"}, or the failure on the way.
Result<json::Value> run_local_command(std::string_view arguments, const platform::RunLimits& limits = {},
                                      std::stop_token stop = {});

}  // namespace mirrowlane::app::terminal
