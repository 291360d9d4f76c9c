#pragma once

// The command dispatcher: finds a served command by its name, decodes the command's parameters
// from the call in their declared order, runs it inside the call or as a detached task, and
// answers the call exactly once.
//
// A subsystem serves its commands from a registration function of its own:
//
//   void register_shell_commands(CommandTable& table) {
//       table.add("get_project", CommandMode::sync,
//                 [](AppState& state, std::string id) -> Result<store::ProjectView> { ... },
//                 param::state, param::text("id"));
//   }
//
// The body takes the decoded parameters in the order given; it returns a value with a
// `to_reply` (reply.hpp), a Result of one, Result<void> (answered as null) or a Reply.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/commands/command_catalog.hpp"
#include "app/commands/language.hpp"
#include "app/commands/reply.hpp"
#include "app/commands/shell.hpp"
#include "core/base/error.hpp"
#include "core/base/task_lock.hpp"
#include "core/json/decode.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::app {

// Names outside these lengths are never compared with a command's.
inline constexpr std::size_t kMinCommandName = 3;
inline constexpr std::size_t kMaxCommandName = 27;

// The carrier's rejection of a call the handler did not take.
using platform::command_not_found_text;
// The error's messages, outermost first, joined by ": ".
std::string command_error_text(const Error& error);
// "invalid args `KEY` for command `NAME`: REASON".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command NAME missing required key KEY".
std::string missing_key_reason(std::string_view command, std::string_view key);
// "command NAME expected a value for key KEY but the IPC call used a bytes payload".
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// One call as the parameter decoders see it.
struct CallContext {
    Shell& shell;
    Invocation& call;
    // Asks a task to stop; a synchronous command's never does.
    std::stop_token stop;
};

// A parameter as the catalog describes it.
struct ParamInfo {
    enum class Source : unsigned char { state, app, window, payload, stop, argument, channel };
    Source source = Source::argument;
    std::string_view key;
    // The catalog's type name of an argument ("text", "uint", "ToolAccess", ...).
    std::string_view type;
    bool optional = false;
};

// The value under `key` in the call's argument object, null when the key is absent (or the
// payload is not an object). A bytes payload fails for every key, with the invalid-args text.
Result<const json::Value*> argument_value(const CallContext& call, std::string_view key);

// Parameter decoders. Keys and type names are string literals: the table keeps views of them.
namespace param {

struct State {
    using Type = std::reference_wrapper<AppState>;
    ParamInfo info() const { return {ParamInfo::Source::state}; }
    Result<Type> decode(CallContext& call) const { return std::ref(call.shell.state); }
};
struct App {
    using Type = std::reference_wrapper<const AppHandle>;
    ParamInfo info() const { return {ParamInfo::Source::app}; }
    Result<Type> decode(CallContext& call) const { return std::cref(call.shell.app); }
};
// The calling window's label.
struct Window {
    using Type = std::string;
    ParamInfo info() const { return {ParamInfo::Source::window}; }
    Result<Type> decode(CallContext& call) const { return call.call.window; }
};
// The whole payload, for the command that takes raw bytes; its body tells the forms apart.
struct WholePayload {
    using Type = std::reference_wrapper<const Payload>;
    ParamInfo info() const { return {ParamInfo::Source::payload}; }
    Result<Type> decode(CallContext& call) const { return std::cref(call.call.payload); }
};
// The task's stop token; not part of the call's contract.
struct Stop {
    using Type = std::stop_token;
    ParamInfo info() const { return {ParamInfo::Source::stop}; }
    Result<Type> decode(CallContext& call) const { return call.stop; }
};

inline constexpr State state{};
inline constexpr App app{};
inline constexpr Window window{};
inline constexpr WholePayload payload{};
inline constexpr Stop stop{};

// Turns the value found under a key into the argument.
template <class T>
using Reader = std::function<Result<T>(const json::Value&)>;

namespace detail {
Error invalid(const CallContext& call, std::string_view key, const Error& reason);
Error missing(const CallContext& call, std::string_view key);
}  // namespace detail

// A required argument: absent is a missing-key error, null and other kinds are type errors.
template <class T>
struct Required {
    using Type = T;
    std::string_view key;
    std::string_view type;
    Reader<T> read;

    ParamInfo info() const { return {ParamInfo::Source::argument, key, type, false}; }
    Result<T> decode(CallContext& call) const {
        const json::Value* value = TRY(argument_value(call, key));
        if (!value) return detail::missing(call, key);
        auto out = read(*value);
        if (!out) return detail::invalid(call, key, out.error());
        return out;
    }
};

// An optional argument: absent and null are both none.
template <class T>
struct Optional {
    using Type = std::optional<T>;
    std::string_view key;
    std::string_view type;
    Reader<T> read;

    ParamInfo info() const { return {ParamInfo::Source::argument, key, type, true}; }
    Result<Type> decode(CallContext& call) const {
        const json::Value* value = TRY(argument_value(call, key));
        if (!value || value->is_null()) return Type();
        auto out = read(*value);
        if (!out) return detail::invalid(call, key, out.error());
        return Type(std::move(*out));
    }
};

// A per-call channel, sent as {"__channel": ID}.
struct ChannelArg {
    using Type = Channel;
    std::string_view key;

    ParamInfo info() const { return {ParamInfo::Source::channel, key, "channel", false}; }
    Result<Channel> decode(CallContext& call) const;
};

Required<std::string> text(std::string_view key);
Optional<std::string> optional_text(std::string_view key);
Required<bool> boolean(std::string_view key);
Optional<bool> optional_boolean(std::string_view key);
// A non-negative whole number.
Required<std::uint64_t> whole(std::string_view key);
Optional<std::uint64_t> optional_whole(std::string_view key);
// A JSON array of strings.
Required<std::vector<std::string>> texts(std::string_view key);
Required<Language> language(std::string_view key = "language");
Optional<Language> optional_language(std::string_view key = "language");
ChannelArg channel(std::string_view key);

// An enumeration by the name of its value; `names` (static storage) in the order of E's values.
template <class E>
Reader<E> enumeration_reader(std::span<const std::string_view> names) {
    return [names](const json::Value& value) -> Result<E> {
        return static_cast<E>(TRY(json::variant_from_value(value, names)));
    };
}
template <class E>
Required<E> enumeration(std::string_view key, std::string_view type, std::span<const std::string_view> names) {
    return {key, type, enumeration_reader<E>(names)};
}
template <class E>
Optional<E> optional_enumeration(std::string_view key, std::string_view type, std::span<const std::string_view> names) {
    return {key, type, enumeration_reader<E>(names)};
}

// A record read by its own reader (keyed or positional form, with the reader's messages).
template <class T>
Required<T> record(std::string_view key, std::string_view type, Reader<T> read) {
    return {key, type, std::move(read)};
}
template <class T>
Optional<T> optional_record(std::string_view key, std::string_view type, Reader<T> read) {
    return {key, type, std::move(read)};
}
// A JSON array of records.
template <class T>
Required<std::vector<T>> list(std::string_view key, std::string_view type, Reader<T> read) {
    return {key, type, [read = std::move(read)](const json::Value& value) {
                return json::read_sequence(value, [&](const json::Value& item) { return read(item); });
            }};
}

}  // namespace param

// A served command: its name, mode, parameters and the code that decodes and runs it.
struct Command {
    std::string name;
    CommandMode mode = CommandMode::sync;
    std::vector<ParamInfo> params;
    // Decodes the parameters in order and runs the body; the first failure is the answer.
    std::function<Result<Reply>(CallContext&)> run;
    // The lock an asynchronous command holds for its whole run, when it has one: the call waits
    // for it parked on the lock, without a worker, and its body takes it again freely.
    TaskLock& (*whole_run_lock)(AppState&) = nullptr;
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
Result<Reply> reply_of(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (IsResult<V>::value) {
        if (!value.has_value()) return std::forward<T>(value).error();
        if constexpr (std::is_void_v<typename V::value_type>) return Reply{};
        else return reply_of(*std::forward<T>(value));
    } else if constexpr (std::is_same_v<V, Reply>) {
        return std::forward<T>(value);
    } else {
        return to_reply(value);
    }
}

template <class Body, class Params, std::size_t... I>
Result<Reply> decode_and_run(CallContext& call, const Body& body, const Params& params, std::index_sequence<I...>) {
    std::tuple<std::optional<typename std::tuple_element_t<I, Params>::Type>...> values;
    std::optional<Error> failure;
    [[maybe_unused]] auto decode_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        auto value = std::get<J>(params).decode(call);
        if (!value) {
            failure.emplace(std::move(value).error());
            return false;
        }
        std::get<J>(values).emplace(std::move(*value));
        return true;
    };
    // Left to right, stopping at the first failure: later parameters are not looked at.
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a decoder that answers false has set `failure`
    if (!(decode_one(std::integral_constant<std::size_t, I>{}) && ...)) return std::move(*failure);
    if constexpr (std::is_void_v<decltype(body(std::move(*std::get<I>(values))...))>) {
        body(std::move(*std::get<I>(values))...);
        return Reply{};
    } else {
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): every decoder answered true, so each value is set
        return reply_of(body(std::move(*std::get<I>(values))...));
    }
}

}  // namespace detail

// The commands a build serves, found by name length and then by the whole name.
class CommandTable {
public:
    // Adds a command. A name outside 3 to 27 bytes or given twice is a broken invariant.
    template <class Body, class... P>
    void add(std::string_view name, CommandMode mode, Body body, P... params) {
        Command command{std::string(name), mode, {params.info()...}, {}};
        command.run = [body = std::move(body), params = std::make_tuple(std::move(params)...)](CallContext& call) {
            return detail::decode_and_run(call, body, params, std::index_sequence_for<P...>{});
        };
        insert(std::move(command));
    }

    // Marks an added asynchronous command as holding `lock` for its whole run.
    void hold_for_whole_run(std::string_view name, TaskLock& (*lock)(AppState&));

    // The command of exactly that name, or null.
    std::shared_ptr<const Command> find(std::string_view name) const;
    // Every command, by name length and then in the order they were added.
    std::vector<std::shared_ptr<const Command>> commands() const;

private:
    void insert(Command command);

    std::array<std::vector<std::shared_ptr<Command>>, kMaxCommandName + 1> by_length_;
};

// Moves the call into a detached task on the shell's runtime, which decodes, runs and answers.
void spawn_command_task(Shell& shell, Invocation call, std::shared_ptr<const Command> command);

// Takes a call for one of `table`'s commands and answers it, now (sync) or from a task (async):
// true. False for any other name: the call is dropped unanswered, so the carrier keeps a copy
// of its resolver to reject it with command_not_found_text.
bool invoke_handler(const CommandTable& table, Shell& shell, Invocation call);

}  // namespace mirrowlane::app
