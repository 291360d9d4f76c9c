#pragma once

// One running instance per application identifier. The first launch listens on a Unix socket
// in the user's runtime folder; later launches hand it their arguments and working folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::platform::single_instance {

// Called on the listener's own thread, once for every later launch, with that launch's
// arguments (program path first) and working folder.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;

// This process is the running instance; it stays so, and keeps listening, until destroyed.
class Primary {
public:
    struct Listener;
    explicit Primary(std::unique_ptr<Listener> listener);
    Primary(Primary&&) noexcept;
    Primary& operator=(Primary&&) noexcept;
    // Stops listening, removes the socket and releases the claim.
    ~Primary();

private:
    std::unique_ptr<Listener> listener_;
};

// Another process holds the claim and has received this launch's arguments; exit now.
struct Forwarded {};

using Claim = std::variant<Primary, Forwarded>;

// Becomes the running instance of `identifier`, or forwards `args` and `cwd` to it.
Result<Claim> claim(std::string_view identifier, std::span<const std::string> args, const std::filesystem::path& cwd,
                    SecondInstanceHandler on_second_instance);

// The socket that the running instance of `identifier` listens on.
Result<std::filesystem::path> socket_path(std::string_view identifier);

}  // namespace mirrowlane::platform::single_instance
