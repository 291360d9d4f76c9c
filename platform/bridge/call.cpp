/*
 * Answers a command call and sends channel messages to the page. Copies of a resolver share one
 * slot, so the call is answered at most once whichever copy is used; channel messages pass
 * straight to the carrier's outlet.
 */
#include "platform/bridge/call.hpp"

#include <atomic>

#include "core/base/error.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::platform {

struct Resolver::Slot {
    std::function<void(Answer)> deliver;
    std::atomic<bool> answered = false;
};

Resolver::Resolver(std::function<void(Answer)> deliver) : slot_(std::make_shared<Slot>()) {
    slot_->deliver = std::move(deliver);
}

namespace {
void answer_once(Resolver::Slot& slot, Answer answer) {
    // The exchange sets the flag and reads its old value in one step, so of two threads answering
    // at once exactly one reaches `deliver`.
    if (slot.answered.exchange(true)) invariant_failed("a command call answered twice");
    slot.deliver(std::move(answer));
}
}  // namespace

void Resolver::resolve(const json::Value& value) { answer_once(*slot_, {Answer::Kind::json, json::to_text(value)}); }

void Resolver::resolve_json_text(std::string text) { answer_once(*slot_, {Answer::Kind::json, std::move(text)}); }

void Resolver::resolve_bytes(std::string bytes) { answer_once(*slot_, {Answer::Kind::bytes, std::move(bytes)}); }

void Resolver::reject(std::string text) { answer_once(*slot_, {Answer::Kind::error, std::move(text)}); }

void Resolver::not_found() { answer_once(*slot_, {Answer::Kind::not_found, {}}); }

std::string command_not_found_text(std::string_view name) {
    std::string out = "Command ";
    out.append(name);
    out.append(" not found");
    return out;
}

void Channel::send(const json::Value& message) const { send_json_text(json::to_text(message)); }

bool Channel::send_json_text(std::string_view message_json) const {
    // An unset `open` counts as open; a missing outlet or channel callback returns false instead
    // of calling an empty function.
    if (!outlet || !outlet->channel || (outlet->open && !outlet->open())) return false;
    outlet->channel(id, message_json);
    return true;
}

}  // namespace mirrowlane::platform
