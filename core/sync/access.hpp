#pragma once

// The signed-in user's access level to a synced project, as the sync service reports it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::sync {

enum class ProjectAccess : std::uint8_t { owner, edit, view, revoked };

// "owner", "edit", "view", "revoked".
std::string_view access_text(ProjectAccess access);

// A text from outside (a sync reply, a command argument): exactly one of the four, else the
// unknown-variant error that lists them.
Result<ProjectAccess> match_access(std::string_view text);
Result<ProjectAccess> read_access(json::TextReader& r);
Result<ProjectAccess> read_access(const json::Value& v);

// The level kept in a project's access record. No record means a project that was never
// shared with this user, which is their own. A text we never write grants nothing.
ProjectAccess stored_access(std::optional<std::string_view> text);

// Owner and edit may change the project; view and revoked may not.
bool may_change(ProjectAccess access);

}  // namespace mirrowlane::sync
