/*
 * Turns an upload into the text of a push, and the server's answers into typed values. Writing
 * goes straight through one json::Writer, from the push to each patch and on to the delta and
 * history writers. Reading first parses the whole text into a json::Value and then picks the
 * members out by name; deltas and conflicts are turned back into text for the readers in
 * snapshot_json. The first failure leaves through TRY, so a caller gets a full result or an error.
 */
#include "core/sync/sync_wire.hpp"

#include <utility>

#include "core/history/json_forms.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/model/digests.hpp"
#include "core/sync/access.hpp"
#include "core/sync/snapshot_json.hpp"

namespace mirrowlane::sync {
namespace {

using json::Value;

Error missing_member(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }

// The pointer leads into the object and lasts only as long as the object does. A member given as
// null is found here; refusing it is left to the callers.
Result<const Value*> member(const Value& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) return missing_member(name);
    return &*it;
}

// Missing or null both count as absent.
const Value* optional_member(const Value& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Nothing is converted: -1, 1.5 and "1" are each refused, so the get below meets exactly the type
// it asks for.
Result<std::uint64_t> read_unsigned(const Value& value, std::string_view name) {
    if (!value.is_number_unsigned())
        return Error("invalid type for `" + std::string(name) + "`: expected an unsigned 64-bit number");
    return value.get<std::uint64_t>();
}

Result<std::string> read_text(const Value& value, std::string_view name) {
    if (!value.is_string()) return Error("invalid type for `" + std::string(name) + "`: expected a string");
    return value.get<std::string>();
}

Result<std::uint64_t> unsigned_member(const Value& object, std::string_view name) {
    const Value* value = TRY(member(object, name));
    return read_unsigned(*value, name);
}

Result<std::string> text_member(const Value& object, std::string_view name) {
    const Value* value = TRY(member(object, name));
    return read_text(*value, name);
}

Result<const Value*> array_member(const Value& object, std::string_view name) {
    const Value* value = TRY(member(object, name));
    if (!value->is_array()) return Error("invalid type for `" + std::string(name) + "`: expected an array");
    return value;
}

// The delta goes back to text for the one reader of its form, so line and column in an error count
// within that rewritten text and not within the reply.
Result<Delta> read_delta_value(const Value& value) { return read_delta(json::to_text(value)); }

// Members are checked in a fixed order, so of several faults the first in that order is the one
// reported.
Result<Event> read_event(const Value& value) {
    if (!value.is_object()) return Error("invalid type for an event: expected an object");
    Event event;
    event.revision = TRY(unsigned_member(value, "revision"));
    event.projectId = TRY(text_member(value, "projectId"));
    const Value* delta = TRY(member(value, "delta"));
    event.delta = TRY(read_delta_value(*delta));
    const Value* conflicts = TRY(array_member(value, "conflicts"));
    for (const Value& conflict : *conflicts) event.conflicts.push_back(TRY(read_conflict(json::to_text(conflict))));
    const Value* resolved = TRY(array_member(value, "resolved"));
    for (const Value& id : *resolved) event.resolved.push_back(TRY(read_text(id, "resolved")));
    // An absent or null history leaves the optional unset, while [] sets it to an empty list. The
    // pointer's name does not get in the way of history::read_operation, since a name before :: is
    // looked up among namespaces and types only.
    if (const Value* history = optional_member(value, "history")) {
        if (!history->is_array()) return Error("invalid type for `history`: expected an array");
        std::vector<history::Operation> operations;
        for (const Value& operation : *history) operations.push_back(TRY(history::read_operation(operation)));
        event.history = std::move(operations);
    }
    if (const Value* access = optional_member(value, "access")) event.access = TRY(read_access(*access));
    return event;
}

Result<Value> parse_object(std::string_view text) {
    auto value = TRY(json::parse_value(text));
    if (!value.is_object()) return Error("invalid type: expected an object");
    return value;
}

}  // namespace

// The digest covers the two strings as a list, so the border between them counts: ("ab", "c") and
// ("a", "bc") give different scopes.
std::string account_sync_scope(std::string_view api_url, std::string_view account_id) {
    return std::string(kAccountScopePrefix) +
           model::content_digest(std::vector<std::string>{std::string(api_url), std::string(account_id)});
}

void write_sync_patch(json::Writer& w, const Patch& patch) {
    w.begin_object();
    w.key("projectId");
    w.string(patch.projectId);
    w.key("baseCursor");
    w.integer(patch.baseCursor);
    // The hash describes the header that the delta replaces, so without a header in the delta it
    // is dropped even when set.
    if (patch.beforeHeader && patch.delta.header) {
        w.key("beforeHeader");
        w.string(*patch.beforeHeader);
    }
    // Written even when empty, as is the delta; a card without a hash gets null, so its id is
    // still listed.
    w.key("beforeCards");
    w.begin_object();
    for (const auto& [id, hash] : patch.beforeCards) {
        w.key(id);
        if (hash) w.string(*hash);
        else w.null();
    }
    w.end_object();
    w.key("delta");
    write_delta(w, patch.delta);
    if (!patch.resolves.empty()) {
        w.key("resolves");
        w.begin_array();
        for (const auto& id : patch.resolves) w.string(id);
        w.end_array();
    }
    if (!patch.history.empty()) {
        w.key("history");
        w.begin_array();
        for (const auto& operation : patch.history) history::write_operation(w, operation);
        w.end_array();
    }
    w.end_object();
}

std::string write_sync_push(const Upload& upload) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("cursor");
    w.integer(upload.baseCursor);
    w.key("patches");
    w.begin_array();
    for (const auto& patch : upload.patches) write_sync_patch(w, patch);
    w.end_array();
    w.end_object();
    return out;
}

// The local reply owns the parsed tree, and the pointers from array_member lead into it, so it has
// to live until the last event is read.
Result<Reply> read_sync_reply(std::string_view text) {
    const Value reply = TRY(parse_object(text));
    Reply out;
    out.cursor = TRY(unsigned_member(reply, "cursor"));
    const Value* events = TRY(array_member(reply, "events"));
    for (const Value& event : *events) out.events.push_back(TRY(read_event(event)));
    return out;
}

Result<std::uint64_t> read_revision_reply(std::string_view text) {
    const Value reply = TRY(parse_object(text));
    return unsigned_member(reply, "cursor");
}

}  // namespace mirrowlane::sync
