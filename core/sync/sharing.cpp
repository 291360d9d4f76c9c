/*
 * Turns the page's loosely typed JSON into one typed request per action, and typed requests back
 * into JSON bodies. Reading stops at the first missing or mistyped member and names it, so the
 * order of the checks decides which error the page sees. The optional lookups at the end report
 * nothing instead of failing.
 */
#include "core/sync/sharing.hpp"

#include <algorithm>

#include "core/json/writer.hpp"

namespace mirrowlane::sync {
namespace {

using json::Value;

// The pointer refers into the object, so it is valid only while that object lives and is
// unchanged. The object check must come first; read_link_request does it once for all its members.
Result<const Value*> member(const Value& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) return Error("missing field `" + std::string(name) + "`");
    return &*it;
}

Result<std::string> text_member(const Value& object, std::string_view name) {
    const Value* value = TRY(member(object, name));
    if (!value->is_string()) return Error("invalid type for `" + std::string(name) + "`: expected a string");
    return value->get<std::string>();
}

// Makes its own object check, since it is called on whole replies and requests of unknown shape. A
// missing member and one of another type both give none, but an empty string is returned as it is.
std::optional<std::string> optional_text(const Value& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Result<LinkRequest> read_link_request(const Value& value) {
    if (!value.is_object()) return Error("invalid type: expected an object tagged by `action`");
    const std::string action = TRY(text_member(value, "action"));
    if (action == "list") return ListShared{};
    if (action == "create") {
        CreateLink create{.projectId = TRY(text_member(value, "projectId"))};
        const Value* scheme = TRY(member(value, "scheme"));
        // Any JSON value will do as a scheme, null included; only its absence is an error.
        create.scheme = *scheme;
        const Value* can_edit = TRY(member(value, "canEdit"));
        if (!can_edit->is_boolean()) return Error("invalid type for `canEdit`: expected a boolean");
        create.canEdit = can_edit->get<bool>();
        return create;
    }
    if (action == "join") return JoinLink{TRY(text_member(value, "code"))};
    if (action == "get") return GetShared{TRY(text_member(value, "id"))};
    if (action == "leave") return LeaveShared{TRY(text_member(value, "id"))};
    if (action == "update") {
        UpdateShared update{.id = TRY(text_member(value, "id"))};
        const Value* scheme = TRY(member(value, "scheme"));
        update.scheme = *scheme;
        const Value* version = TRY(member(value, "version"));
        // Refuses negative numbers and fractions before the conversion, so -1 can't turn into a
        // huge version.
        if (!version->is_number_unsigned())
            return Error("invalid type for `version`: expected an unsigned 64-bit integer");
        update.version = version->get<std::uint64_t>();
        return update;
    }
    return Error("unknown variant `" + action +
                 "`, expected one of `list`, `create`, `join`, `get`, `update`, `leave`");
}

bool is_link_code(std::string_view code) {
    // Counts bytes, not characters. The ranges below are plain ASCII, so the result doesn't depend
    // on the locale.
    if (code.size() != 22) return false;
    return std::ranges::all_of(code, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string create_link_body(const CreateLink& create) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("canEdit");
    w.boolean(create.canEdit);
    w.key("projectId");
    w.string(create.projectId);
    w.key("scheme");
    w.value(create.scheme);
    w.end_object();
    return body;
}

// The id is not part of the body; the caller still has it in the request.
std::string update_shared_body(const UpdateShared& update) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("scheme");
    w.value(update.scheme);
    w.key("version");
    w.integer(update.version);
    w.end_object();
    return body;
}

std::optional<std::string> created_link_code(const Value& reply) { return optional_text(reply, "code"); }

std::optional<std::string> chat_request_account(const Value& request) { return optional_text(request, "accountId"); }

}  // namespace mirrowlane::sync
