#pragma once

// One call from the page as either carrier (window or headless bridge) delivers it, and the handles a command may be
// given: the answer, per-call channels and the application's events.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"

namespace mirrowlane::platform {

// The one label the program's window has; the headless session counts as it too.
inline constexpr std::string_view kMainWindow = "main";

// What a call carried: its JSON argument object, or raw bytes (the one command that takes them).
struct RawBytes {
    std::string bytes;
};
using Payload = std::variant<json::Value, RawBytes>;

// One answer: a JSON value, raw bytes, an error text, or "no such command".
struct Answer {
    enum class Kind { json, bytes, error, not_found };
    Kind kind = Kind::json;
    // The JSON text, the bytes, or the error text itself; empty for not_found (the carrier
    // words it with `command_not_found_text`).
    std::string body;
    friend bool operator==(const Answer&, const Answer&) = default;
};

// The call's answer handle. Answering twice is a broken invariant.
class Resolver {
public:
    explicit Resolver(std::function<void(Answer)> deliver);

    void resolve(const json::Value& value);
    // A JSON text written elsewhere, passed on as it is (keeps the writer's key order).
    void resolve_json_text(std::string text);
    void resolve_bytes(std::string bytes);
    void reject(std::string text);
    // The program serves no command of the call's name.
    void not_found();

    struct Slot;

private:
    std::shared_ptr<Slot> slot_;
};

// Where channel messages and application events go. The carrier pushes them to the page in
// the order they were sent.
struct Outlet {
    // Messages and payloads arrive as JSON text, so a sender may fix the order of an object's keys.
    std::function<void(std::uint64_t channel, std::string_view message_json)> channel;
    std::function<void(std::string_view event, std::string_view payload_json)> event;
    // False once the carrier delivers nothing more (its window is gone, the bridge has stopped);
    // unset for a carrier that always delivers.
    std::function<bool()> open;
};

// A per-call channel the page opened; it arrives as the argument `{"__channel": ID}`.
struct Channel {
    std::uint64_t id = 0;
    std::shared_ptr<const Outlet> outlet;

    void send(const json::Value& message) const;
    // A message already written as JSON text. False when it cannot reach the page (no carrier,
    // or one that has closed): a sender waiting for the page's answer need not wait.
    bool send_json_text(std::string_view message_json) const;
};

// "Command NAME not found": how a carrier rejects a call that the handler did not take.
std::string command_not_found_text(std::string_view name);

struct Invocation {
    std::string command;
    Payload payload;
    // The label of the calling window.
    std::string window{kMainWindow};
    Resolver resolver;
    // Where this call's channels deliver.
    std::shared_ptr<const Outlet> outlet;
    // The calling page's address when it is not one of the program's own pages.
    std::optional<std::string> foreign_page;
};

}  // namespace mirrowlane::platform
