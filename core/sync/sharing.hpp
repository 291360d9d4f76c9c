#pragma once

// The sharing requests of the page and the bodies they become for the sync service: project
// links (create, join), shared projects (list, get, update, leave) and project chats.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::sync {

struct ListShared {};
struct CreateLink {
    std::string projectId;
    json::Value scheme;
    bool canEdit = false;
};
struct JoinLink {
    std::string code;
};
struct GetShared {
    std::string id;
};
struct UpdateShared {
    std::string id;
    std::uint64_t version = 0;
    json::Value scheme;
};
struct LeaveShared {
    std::string id;
};
using LinkRequest = std::variant<ListShared, CreateLink, JoinLink, GetShared, UpdateShared, LeaveShared>;

// An object tagged by `action`; each action's members required and of their type, others
// skipped. An unknown action is refused with the list of the known ones.
Result<LinkRequest> read_link_request(const json::Value& value);

// A join code as the service hands them out: 22 letters, digits, "-" or "_".
bool is_link_code(std::string_view code);

// {"canEdit", "projectId", "scheme"} and {"scheme", "version"}, compact, in that order.
std::string create_link_body(const CreateLink& create);
std::string update_shared_body(const UpdateShared& update);

// The string member `code` of the service's answer to a new link; none when it has none.
std::optional<std::string> created_link_code(const json::Value& reply);

// The string member `accountId` of a project chat request; none when it has none.
std::optional<std::string> chat_request_account(const json::Value& request);

}  // namespace mirrowlane::sync
