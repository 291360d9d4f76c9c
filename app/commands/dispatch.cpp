/*
 * Takes a call from its name to its single answer: the table finds the command, the decoders read
 * its parameters from the payload, the body runs on the shell's runtime, and the resolver gets
 * either the reply or the joined error text. Asynchronous commands get a task of their own,
 * waiting for a lock first if they have one. Synchronous ones are also moved off the calling
 * thread, and those not listed as readers run in call order. Commands must be added to the table
 * before a lock can be attached to them.
 */
#include "app/commands/dispatch.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/base/text.hpp"
#include "core/json/messages.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::app {

std::string command_error_text(const Error& error) { return error.joined(); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out.append(key);
    out.append("` for command `");
    out.append(command);
    out.append("`: ");
    out.append(reason);
    return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out.append(command);
    out.append(" missing required key ");
    out.append(key);
    return out;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out.append(command);
    out.append(" expected a value for key ");
    out.append(key);
    out.append(" but the IPC call used a bytes payload");
    return out;
}

// Keeps three cases apart: an error for a bytes payload, null for an absent key, and otherwise a
// pointer to the value, which may itself be JSON null. The pointer leads into the call's payload,
// so it must not outlive the call. A payload that is JSON but not an object counts as having no
// keys, so a required argument then reports its key as missing.
Result<const json::Value*> argument_value(const CallContext& call, std::string_view key) {
    const auto* arguments = std::get_if<json::Value>(&call.call.payload);
    if (!arguments)
        return Error(invalid_args_text(key, call.call.command, bytes_payload_reason(call.call.command, key)));
    if (!arguments->is_object()) return nullptr;
    auto it = arguments->find(key);
    if (it == arguments->end()) return nullptr;
    return &*it;
}

namespace param {
namespace detail {

Error invalid(const CallContext& call, std::string_view key, const Error& reason) {
    return Error(invalid_args_text(key, call.call.command, reason.joined()));
}

Error missing(const CallContext& call, std::string_view key) {
    return Error(invalid_args_text(key, call.call.command, missing_key_reason(call.call.command, key)));
}

}  // namespace detail

namespace {

constexpr std::string_view kChannelKey = "__channel";
constexpr std::string_view kChannelExpecting = "a channel handle {\"__channel\": ID}";

Result<std::string> read_text_value(const json::Value& value) { return json::string_from_value(value); }
Result<bool> read_bool_value(const json::Value& value) { return json::bool_from_value(value); }
Result<std::uint64_t> read_whole_value(const json::Value& value) {
    return json::integer_from_value<std::uint64_t>(value, "usize");
}
Result<std::vector<std::string>> read_texts_value(const json::Value& value) {
    return json::read_sequence(value, [](const json::Value& item) { return json::string_from_value(item); });
}

}  // namespace

// Each required and optional pair shares one reader, so both accept the same values. They differ
// only for absent and null: the optional form answers none before its reader is asked.
Required<std::string> text(std::string_view key) { return {key, "text", read_text_value}; }
Optional<std::string> optional_text(std::string_view key) { return {key, "text", read_text_value}; }
Required<bool> boolean(std::string_view key) { return {key, "bool", read_bool_value}; }
Optional<bool> optional_boolean(std::string_view key) { return {key, "bool", read_bool_value}; }
Required<std::uint64_t> whole(std::string_view key) { return {key, "uint", read_whole_value}; }
Optional<std::uint64_t> optional_whole(std::string_view key) { return {key, "uint", read_whole_value}; }
Required<std::vector<std::string>> texts(std::string_view key) { return {key, "texts", read_texts_value}; }
Required<Language> language(std::string_view key) { return enumeration<Language>(key, "Language", kLanguageNames); }
Optional<Language> optional_language(std::string_view key) {
    return optional_enumeration<Language>(key, "Language", kLanguageNames);
}
ChannelArg channel(std::string_view key) { return {key}; }

Result<Channel> ChannelArg::decode(CallContext& call) const {
    const json::Value* value = TRY(argument_value(call, key));
    if (!value) return detail::missing(call, key);
    // Only {"__channel": ID} names a channel; anything else would send into nowhere.
    if (!value->is_object())
        return detail::invalid(call, key, Error(json::invalid_type(json::unexpected_of(*value), kChannelExpecting)));
    auto id = value->find(kChannelKey);
    // The size check refuses extra members: {"__channel": 7} gives channel 7, while {"__channel":
    // 7, "x": 1} is an error. The iterator is dereferenced only after this test has ruled out the
    // end.
    if (value->size() != 1 || id == value->end())
        return detail::invalid(call, key, Error(json::invalid_value(json::Unexpected::map(), kChannelExpecting)));
    auto number = json::integer_from_value<std::uint64_t>(*id, "u64");
    if (!number) return detail::invalid(call, key, number.error());
    // The channel combines the id from the page with the outlet of this very call.
    return Channel{*number, call.call.outlet};
}

}  // namespace param

std::shared_ptr<const Command> CommandTable::find(std::string_view name) const {
    // Keeps the index below within the array, which has slots 0 to 27; a longer name would read
    // past its end. A name such as "list_projects", 13 bytes long, is then compared only with the
    // commands in slot 13.
    if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
    for (const auto& command : by_length_[name.size()])
        if (command->name == name) return command;
    return nullptr;
}

std::vector<std::shared_ptr<const Command>> CommandTable::commands() const {
    std::vector<std::shared_ptr<const Command>> out;
    for (const auto& bucket : by_length_) out.insert(out.end(), bucket.begin(), bucket.end());
    return out;
}

void CommandTable::insert(Command command) {
    // The length is tested first, so the slot used below exists. A name that is already present
    // breaks the invariant instead of replacing the earlier command.
    if (command.name.size() < kMinCommandName || command.name.size() > kMaxCommandName || find(command.name))
        invariant_failed("command table: " + command.name);
    // The slot is picked before the argument is evaluated, so the name's length is read before the
    // command is moved away.
    by_length_[command.name.size()].push_back(std::make_shared<Command>(std::move(command)));
}

void CommandTable::hold_for_whole_run(std::string_view name, TaskLock& (*lock)(AppState&)) {
    if (name.size() >= kMinCommandName && name.size() <= kMaxCommandName)
        for (auto& command : by_length_[name.size()])
            if (command->name == name && command->mode == CommandMode::async) {
                command->whole_run_lock = lock;
                return;
            }
    invariant_failed("command table: no asynchronous command " + std::string(name));
}

namespace {

// Every path hands the resolver one answer and returns. A new Reply kind needs its own case here,
// or its calls would be left without an answer.
void answer(Resolver& resolver, Result<Reply> reply) {
    if (!reply) return resolver.reject(command_error_text(reply.error()));
    switch (reply->kind) {
    case Reply::Kind::json: return resolver.resolve_json_text(std::move(reply->body));
    case Reply::Kind::bytes: return resolver.resolve_bytes(std::move(reply->body));
    }
}

}  // namespace

void spawn_command_task(Shell& shell, Invocation call, std::shared_ptr<const Command> command) {
    if (!command->whole_run_lock) {
        shell.runtime.spawn(
            [shell, call = std::move(call), command = std::move(command)](std::stop_token stop) mutable {
                // The context only refers to the shell and the call, so both are captured by value
                // and live in the task for as long as the body runs. The lambda is mutable because
                // decoding and answering need a non-const call.
                CallContext context{shell, call, std::move(stop)};
                answer(call.resolver, command->run(context));
            });
        return;
    }
    // Parked on the lock until its turn, so waiting calls leave the workers to the others.
    TaskLock* lock = &command->whole_run_lock(shell.state);
    // The continuation does no work of its own beyond starting a task, so the body runs on the
    // runtime and not on whichever thread let go of the lock.
    lock->lock_then([shell, call = std::move(call), command = std::move(command), lock]() mutable {
        shell.runtime.spawn(
            [shell, call = std::move(call), command = std::move(command), lock](std::stop_token stop) mutable {
                // The lock was obtained on behalf of this call before the task started, so the
                // task takes it over instead of locking again. This has to happen before the guard
                // below, which with adopt_lock assumes ownership and only unlocks.
                lock->adopt();
                // The inner lambda limits the guard to the body: the lock is released on leaving
                // it, before the answer is sent, so delivering a reply does not hold up the next
                // waiting call.
                Result<Reply> reply = [&] {
                    std::lock_guard held(*lock, std::adopt_lock);
                    CallContext context{shell, call, std::move(stop)};
                    return command->run(context);
                }();
                answer(call.resolver, std::move(reply));
            });
    });
}

namespace {

// Synchronous commands that only read: each runs on a task of its own, beside the others.
constexpr std::array<std::string_view, 10> kReadingCommands = {
    "list_projects", "get_project", "get_card_prompts", "get_reading_questions", "inspect_project_folder",
    "chatgpt_usage", "mcp_servers", "mcp_catalog",      "list_conflicts",        "system_locales"};

// A synchronous command missing from the list is treated as one that changes something and keeps
// its place in the call order. A new reader therefore works without an entry, but waits behind the
// others.
bool only_reads(std::string_view name) {
    return std::find(kReadingCommands.begin(), kReadingCommands.end(), name) != kReadingCommands.end();
}

}  // namespace

// True means only that the call was taken; a failure of the command itself reaches the page
// through the resolver. On false the resolver has not been used.
bool invoke_handler(const CommandTable& table, Shell& shell, Invocation call) {
    auto command = table.find(call.command);
    if (!command) return false;
    if (command->mode == CommandMode::async) {
        spawn_command_task(shell, std::move(call), std::move(command));
        return true;
    }
    // Synchronous commands leave the calling thread (the window's): a slow one, such as a
    // listing of large maps, would hold up the window and every call behind it. The ones that
    // change something keep their call order among themselves; the readers run side by side.
    auto run = [shell, call = std::move(call), command](std::stop_token) mutable {
        // An empty stop token can never be asked to stop, so the token the runtime passes in is
        // ignored here.
        CallContext context{shell, call, {}};
        answer(call.resolver, command->run(context));
    };
    // The command's name is still needed at this point, which is why the closure above copied the
    // pointer instead of moving it.
    if (only_reads(command->name)) shell.runtime.spawn(std::move(run));
    else shell.runtime.spawn_in_order(std::move(run));
    return true;
}

}  // namespace mirrowlane::app
