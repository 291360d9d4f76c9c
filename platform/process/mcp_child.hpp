#pragma once

// An MCP server run as a child process: its standard input and output carry the session, its
// standard error goes where ours does unless the command discards it. The child has a process
// group of its own and is killed with it, and reaped, when the transport ends.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/mcp/transport.hpp"

namespace mirrowlane::platform {

struct ChildCommand {
    // A path, or a bare name looked up in the absolute entries of PATH.
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    // NAME=VALUE entries; none keeps our own environment.
    std::optional<std::vector<std::string>> environment;
    // Sends the child's standard error to the null device instead of ours.
    bool discard_stderr = false;
};

// Starts the child; the error is the system's message.
Result<std::unique_ptr<mcp::Transport>> spawn_mcp_child(const ChildCommand& command);

}  // namespace mirrowlane::platform
