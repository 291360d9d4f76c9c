#pragma once

// One running instance per application identifier. The first launch listens on a Unix socket
// in the user's runtime folder; later launches hand it their arguments and working folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::platform::single_instance {

// The running instance's way back to one later launch: each message sent reaches that launch,
// in order. The launch waits for messages until the last copy of its reply is gone.
class Reply {
public:
    struct Connection;
    // A reply that goes nowhere.
    Reply() = default;
    explicit Reply(std::shared_ptr<Connection> connection);
    // Any thread. False when the launch has gone (or this reply goes nowhere).
    bool send(std::string_view message) const;

private:
    std::shared_ptr<Connection> connection_;
};

// Called on the listener's own thread, once for every later launch, with that launch's
// arguments (program path first), working folder and the reply that reaches it.
using SecondInstanceHandler =
    std::function<void(std::vector<std::string> args, std::filesystem::path cwd, Reply reply)>;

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

// Another process holds the claim and has received this launch's arguments.
class Forwarded {
public:
    explicit Forwarded(std::shared_ptr<Reply::Connection> connection);
    // The running instance's next message to this launch; none once it has let go of the
    // launch (or went away). Blocks until then: an instance may answer only when work it was
    // handed is done.
    std::optional<std::string> next_message();

private:
    std::shared_ptr<Reply::Connection> connection_;
};

using Claim = std::variant<Primary, Forwarded>;

// Becomes the running instance of `identifier`, or forwards `args` and `cwd` to it.
Result<Claim> claim(std::string_view identifier, std::span<const std::string> args, const std::filesystem::path& cwd,
                    SecondInstanceHandler on_second_instance);

// The socket that the running instance of `identifier` listens on.
Result<std::filesystem::path> socket_path(std::string_view identifier);

}  // namespace mirrowlane::platform::single_instance
